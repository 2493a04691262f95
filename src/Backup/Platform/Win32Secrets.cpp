// Secrets at rest on Windows: the system's data protection service, with the key of the current
// user (CryptProtectData). The protected blob is kept as base64 after the protected-form prefix.
#include "Backup/Platform.hpp"
#include "Backup/Platform/Win32Internal.hpp"

#include <windows.h>
#include <dpapi.h>

namespace Backup {

namespace {

// A blob that the service allocated, wiped (it may hold the clear token) and freed.
class ServiceBlob {
public:
    ServiceBlob() = default;
    ServiceBlob(const ServiceBlob&) = delete;
    ServiceBlob& operator=(const ServiceBlob&) = delete;
    ~ServiceBlob() {
        if (blob.pbData != nullptr) {
            ::SecureZeroMemory(blob.pbData, blob.cbData);
            ::LocalFree(blob.pbData);
        }
    }
    DATA_BLOB blob{};
};

}  // namespace

// The system keeps the user's key; there is no key file.
std::string tokenKeyFile() { return {}; }

std::string protectToken(const Bytes& clearToken) {
    DATA_BLOB in{static_cast<DWORD>(clearToken.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(clearToken.data()))};
    ServiceBlob out;
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        throwLastWindowsError("CryptProtectData", "token protection");
    return std::string(protectedTokenPrefix) +
           base64Encode(std::string_view(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData));
}

std::optional<Bytes> unprotectToken(const std::string& storedText) {
    if (storedText.compare(0, protectedTokenPrefix.size(), protectedTokenPrefix) != 0) return storedText;
    auto decoded = base64Decode(std::string_view(storedText).substr(protectedTokenPrefix.size()));
    if (!decoded || decoded->empty()) return std::nullopt;
    DATA_BLOB in{static_cast<DWORD>(decoded->size()), reinterpret_cast<BYTE*>(decoded->data())};
    ServiceBlob out;
    // Another user's value, one from another machine or a damaged one does not turn back.
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        return std::nullopt;
    return Bytes(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace Backup

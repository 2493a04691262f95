// Configuration decoder: any file content either gives no configuration or one that is written and
// read back to the same record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Backup/Json.hpp"
#include "Backup/Types.hpp"
#include "FuzzSupport.hpp"

namespace {

// A stand-in for the store's protection of the token: a marked text that reads back.
std::string protect(const Backup::Bytes& token) { return "protected:" + token; }
std::optional<Backup::Bytes> unprotect(const Backup::Bytes& stored) {
    if (stored.rfind("protected:", 0) == 0) return stored.substr(10);
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = FuzzSupport::asText(data, size);
    // Both token readers: the clear form only, and a protected form beside the clear one.
    const auto clearOnly = Backup::decodeConfText(text, Backup::TokenUnprotector{});
    const auto conf = Backup::decodeConfText(text, unprotect);
    if (clearOnly) (void)Backup::show(*clearOnly);
    if (!conf) return 0;
    std::string written;
    try {
        written = Backup::encodeConfText(*conf, protect);
    } catch (const Backup::EncodeError&) {
        // A protected token that is not UTF-8 after unprotection cannot be written; fine.
        return 0;
    }
    const auto again = Backup::decodeConfText(written, unprotect);
    FuzzSupport::check(again.has_value(), "a written configuration reads back", written);
    FuzzSupport::check(Backup::show(*again) == Backup::show(*conf), "the configuration reads back unchanged", written);
    return 0;
}

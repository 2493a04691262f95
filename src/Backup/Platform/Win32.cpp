// The platform layer on Windows: failures, process and standard streams, paths, files, time,
// addresses and the system's settings. Every file call is a wide-character one: path text is
// UTF-8 and becomes UTF-16 at the call.
#include "Backup/Platform.hpp"
#include "Backup/Platform/Win32Internal.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <process.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Backup/Utf8.hpp"

namespace Backup {

// ---- Failures ---------------------------------------------------------------------------------

namespace {

std::string trimTrailingBlanks(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The portable kind of the common codes, so that `code() == std::errc::...` holds as on POSIX.
std::optional<std::errc> portableKind(int code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME: return std::errc::no_such_file_or_directory;
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST: return std::errc::no_such_device;
        case ERROR_ACCESS_DENIED:
        case ERROR_INVALID_ACCESS:
        case ERROR_CANNOT_MAKE:
        case ERROR_CURRENT_DIRECTORY:
        case ERROR_NOACCESS:
        case ERROR_WRITE_PROTECT:
        case ERROR_PRIVILEGE_NOT_HELD: return std::errc::permission_denied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
        case ERROR_BUSY_DRIVE:
        case ERROR_DEVICE_IN_USE:
        case ERROR_OPEN_FILES:
        case ERROR_DELETE_PENDING: return std::errc::device_or_resource_busy;
        case ERROR_LOCK_VIOLATION:
        case ERROR_LOCKED: return std::errc::no_lock_available;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return std::errc::file_exists;
        case ERROR_DIR_NOT_EMPTY: return std::errc::directory_not_empty;
        case ERROR_DIRECTORY: return std::errc::not_a_directory;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return std::errc::no_space_on_device;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BUFFER_OVERFLOW: return std::errc::filename_too_long;
        case ERROR_NOT_SAME_DEVICE: return std::errc::cross_device_link;
        case ERROR_TOO_MANY_OPEN_FILES: return std::errc::too_many_files_open;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return std::errc::not_enough_memory;
        case ERROR_INVALID_HANDLE: return std::errc::bad_file_descriptor;
        case ERROR_INVALID_PARAMETER:
        case ERROR_NEGATIVE_SEEK: return std::errc::invalid_argument;
        case ERROR_INVALID_FUNCTION: return std::errc::function_not_supported;
        case ERROR_NOT_SUPPORTED: return std::errc::not_supported;
        case ERROR_NOT_READY:
        case ERROR_RETRY: return std::errc::resource_unavailable_try_again;
        case ERROR_OPERATION_ABORTED: return std::errc::operation_canceled;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return std::errc::broken_pipe;
        case ERROR_CANT_RESOLVE_FILENAME: return std::errc::too_many_symbolic_link_levels;
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT:
        case ERROR_CANTOPEN:
        case ERROR_CANTREAD:
        case ERROR_CANTWRITE:
        case ERROR_OPEN_FAILED:
        case ERROR_SEEK:
        case ERROR_CRC: return std::errc::io_error;
        case WSAEINTR: return std::errc::interrupted;
        case WSAEBADF: return std::errc::bad_file_descriptor;
        case WSAEACCES: return std::errc::permission_denied;
        case WSAEFAULT: return std::errc::bad_address;
        case WSAEINVAL: return std::errc::invalid_argument;
        case WSAEMFILE: return std::errc::too_many_files_open;
        case WSAEWOULDBLOCK: return std::errc::operation_would_block;
        case WSAEINPROGRESS: return std::errc::operation_in_progress;
        case WSAEALREADY: return std::errc::connection_already_in_progress;
        case WSAENOTSOCK: return std::errc::not_a_socket;
        case WSAEDESTADDRREQ: return std::errc::destination_address_required;
        case WSAEMSGSIZE: return std::errc::message_size;
        case WSAEPROTOTYPE: return std::errc::wrong_protocol_type;
        case WSAENOPROTOOPT: return std::errc::no_protocol_option;
        case WSAEPROTONOSUPPORT: return std::errc::protocol_not_supported;
        case WSAEOPNOTSUPP: return std::errc::operation_not_supported;
        case WSAEAFNOSUPPORT: return std::errc::address_family_not_supported;
        case WSAEADDRINUSE: return std::errc::address_in_use;
        case WSAEADDRNOTAVAIL: return std::errc::address_not_available;
        case WSAENETDOWN: return std::errc::network_down;
        case WSAENETUNREACH: return std::errc::network_unreachable;
        case WSAENETRESET: return std::errc::network_reset;
        case WSAECONNABORTED: return std::errc::connection_aborted;
        case WSAECONNRESET: return std::errc::connection_reset;
        case WSAENOBUFS: return std::errc::no_buffer_space;
        case WSAEISCONN: return std::errc::already_connected;
        case WSAENOTCONN: return std::errc::not_connected;
        case WSAETIMEDOUT: return std::errc::timed_out;
        case WSAECONNREFUSED: return std::errc::connection_refused;
        case WSAELOOP: return std::errc::too_many_symbolic_link_levels;
        case WSAENAMETOOLONG: return std::errc::filename_too_long;
        case WSAEHOSTUNREACH: return std::errc::host_unreachable;
        case WSAENOTEMPTY: return std::errc::directory_not_empty;
        default: return std::nullopt;
    }
}

// For a system without a message of its own for the code (wine has none for the socket codes).
std::string fallbackMessage(int code) {
    const char* text = nullptr;
    switch (code) {
        case WSAEADDRINUSE: text = "Address already in use"; break;
        case WSAEADDRNOTAVAIL: text = "Cannot assign requested address"; break;
        case WSAEACCES: text = "Permission denied"; break;
        case WSAETIMEDOUT: text = "Connection timed out"; break;
        case WSAECONNREFUSED: text = "Connection refused"; break;
        case WSAECONNRESET: text = "Connection reset by peer"; break;
        case WSAECONNABORTED: text = "Software caused connection abort"; break;
        case WSAENETDOWN: text = "Network is down"; break;
        case WSAENETUNREACH: text = "Network is unreachable"; break;
        case WSAEHOSTUNREACH: text = "No route to host"; break;
        case WSAENOTCONN: text = "Transport endpoint is not connected"; break;
        case WSAENOBUFS: text = "No buffer space available"; break;
        case WSAEMFILE: text = "Too many open sockets"; break;
        case WSAEWOULDBLOCK: text = "Resource temporarily unavailable"; break;
        case WSAEINVAL: text = "Invalid argument"; break;
        case WSAENOTSOCK: text = "Socket operation on non-socket"; break;
        case WSAEAFNOSUPPORT: text = "Address family not supported by protocol"; break;
        case WSASYSNOTREADY: text = "The network subsystem is unavailable"; break;
        case WSAVERNOTSUPPORTED: text = "The requested version of the socket layer is not supported"; break;
        case WSANOTINITIALISED: text = "The socket layer is not started"; break;
        default: break;
    }
    const std::string number = "Windows error " + std::to_string(static_cast<unsigned long>(code));
    return text != nullptr ? std::string(text) + " (" + number + ")" : number;
}

// The system's own message for a code, in the user's language, as UTF-8 (taken wide: no code
// page stands between the system and the program's text); nothing when it has none.
std::optional<std::string> systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || buffer == nullptr) return std::nullopt;
    std::unique_ptr<wchar_t, decltype(&::LocalFree)> owner(buffer, &::LocalFree);
    std::string text = trimTrailingBlanks(toUtf8(std::wstring_view(buffer, n)));
    if (text.empty()) return std::nullopt;
    return text;
}

class WindowsCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "windows"; }

    std::string message(int code) const override {
        return systemMessage(static_cast<DWORD>(code)).value_or(fallbackMessage(code));
    }

    std::error_condition default_error_condition(int code) const noexcept override {
        if (auto kind = portableKind(code)) return std::make_error_condition(*kind);
        return {code, *this};
    }
};

}  // namespace

const std::error_category& windowsCategory() {
    static const WindowsCategory category;
    return category;
}

std::error_code windowsError(unsigned long code) { return {static_cast<int>(code), windowsCategory()}; }

void throwWindowsError(unsigned long code, const std::string& operation, const std::string& location) {
    throw IOError(windowsError(code), operation, location);
}

void throwLastWindowsError(std::string_view operation, std::string_view location) {
    const DWORD code = ::GetLastError();
    throwWindowsError(code, std::string(operation), std::string(location));
}

std::optional<std::string> systemStatusMessage(std::uint32_t code) {
    const std::optional<std::string> message = systemMessage(code);
    if (!message) return std::nullopt;
    std::string line = trimTrailingBlanks(message->substr(0, message->find_first_of("\r\n")));
    if (line.empty()) return std::nullopt;
    return line;
}

std::error_code lastSystemError() { return windowsError(::GetLastError()); }
std::error_code lastSocketError() { return windowsError(static_cast<unsigned long>(::WSAGetLastError())); }

// ---- Text -------------------------------------------------------------------------------------

std::wstring toWide(std::string_view utf8, const std::string& operation) {
    std::wstring out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const auto byte = static_cast<unsigned char>(utf8[pos]);
        if (byte < 0x80) {
            out.push_back(static_cast<wchar_t>(byte));
            ++pos;
            continue;
        }
        const Utf8Char c = decodeUtf8At(utf8, pos);
        if (!c.wellFormed)
            throw IOError(std::errc::invalid_argument, operation + " (text not in UTF-8)", lenientUtf8(utf8));
        if (c.code >= 0x10000) {
            const char32_t v = c.code - 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c.code));
        }
        pos += c.length;
    }
    return out;
}

std::string toUtf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(wide[i]));
        char32_t code = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size()) {
            const auto low = static_cast<char32_t>(static_cast<std::uint16_t>(wide[i + 1]));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
        appendUtf8(out, code);
    }
    return out;
}

namespace {

bool isSeparatorW(wchar_t c) { return c == L'\\' || c == L'/'; }
bool isLetterW(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// An absolute path ("C:\..." or "\\server\share\...") in the extended-length form, which the
// system passes on without its usual rewriting: names keep a final "." or blank, "nul" or "con"
// are files like any other, and the length limit of 260 characters falls. Separators are made
// "\", repeated ones and "." taken out and ".." applied to the text, as the usual rewriting does;
// other paths (relative ones, device paths, paths already in this form) stay as they are.
std::wstring extendedLength(std::wstring w) {
    std::wstring root;
    std::size_t rest;
    if (w.size() >= 3 && isLetterW(w[0]) && w[1] == L':' && isSeparatorW(w[2])) {
        root = L"\\\\?\\" + w.substr(0, 2) + L"\\";
        rest = 3;
    } else if (w.size() >= 3 && isSeparatorW(w[0]) && isSeparatorW(w[1]) && !isSeparatorW(w[2]) && w[2] != L'?' &&
               w[2] != L'.') {
        root = L"\\\\?\\UNC\\";
        rest = 2;
    } else {
        return w;
    }
    std::vector<std::wstring> parts;
    std::size_t pos = rest;
    while (pos <= w.size()) {
        std::size_t end = pos;
        while (end < w.size() && !isSeparatorW(w[end])) ++end;
        std::wstring part = w.substr(pos, end - pos);
        if (part == L"..") {
            // Never above the drive, nor above the share of a UNC path.
            const std::size_t keep = root.size() > 4 && root[4] == L'U' ? 2 : 0;
            if (parts.size() > keep) parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(std::move(part));
        }
        pos = end + 1;
    }
    std::wstring out = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += L'\\';
        out += parts[i];
    }
    return out;
}

}  // namespace

std::wstring widePath(const std::string& path, const std::string& operation) {
    std::wstring w = toWide(path, operation);
    if (w.find(L'\0') != std::wstring::npos) throw IOError(std::errc::invalid_argument, operation, lenientUtf8(path));
    return extendedLength(std::move(w));
}

// ---- Process and standard streams ---------------------------------------------------------------

namespace {

// One character in a code page; nothing when the code page cannot represent it exactly (no best
// fit: "é" is no "e" and U+00C3 no "A").
class CodePageEncoder {
public:
    explicit CodePageEncoder(unsigned codePage) : codePage_(codePage) {
        CPINFO info{};
        singleByte_ = ::GetCPInfo(codePage, &info) && info.MaxCharSize == 1;
        if (!singleByte_) return;
        // Each byte's character; the first byte that gives a character is its form.
        for (unsigned b = 0; b < 256; ++b) {
            const char byte = static_cast<char>(b);
            wchar_t w = 0;
            if (::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, &byte, 1, &w, 1) == 1)
                table_.emplace(static_cast<char32_t>(static_cast<std::uint16_t>(w)), byte);
        }
    }

    bool append(char32_t code, std::string& out) const {
        if (singleByte_) {
            const auto it = table_.find(code);
            if (it == table_.end()) return false;
            out += it->second;
            return true;
        }
        wchar_t units[2];
        int count = 1;
        if (code >= 0x10000) {
            units[0] = static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            units[1] = static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
            count = 2;
        } else {
            units[0] = static_cast<wchar_t>(code);
        }
        char bytes[16];
        BOOL usedDefault = FALSE;
        int n = ::WideCharToMultiByte(codePage_, WC_NO_BEST_FIT_CHARS, units, count, bytes, sizeof bytes, nullptr,
                                      &usedDefault);
        if (n == 0) {
            // Some code pages take neither flags nor the default-character report: the round
            // trip below decides alone.
            usedDefault = FALSE;
            n = ::WideCharToMultiByte(codePage_, 0, units, count, bytes, sizeof bytes, nullptr, nullptr);
        }
        if (n <= 0 || usedDefault) return false;
        wchar_t back[4];
        const int m = ::MultiByteToWideChar(codePage_, MB_ERR_INVALID_CHARS, bytes, n, back, 4);
        if (m != count || std::wmemcmp(back, units, static_cast<std::size_t>(count)) != 0) return false;
        out.append(bytes, static_cast<std::size_t>(n));
        return true;
    }

private:
    unsigned codePage_;
    bool singleByte_ = false;
    std::unordered_map<char32_t, char> table_;
};

const CodePageEncoder& encoderFor(unsigned codePage) {
    static std::mutex mutex;
    static std::map<unsigned, std::unique_ptr<CodePageEncoder>> encoders;
    std::lock_guard lock(mutex);
    auto& slot = encoders[codePage];
    if (!slot) slot = std::make_unique<CodePageEncoder>(codePage);
    return *slot;
}

bool isValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace

unsigned consoleCodePage() {
    static const unsigned codePage = [] {
        const UINT console = ::GetConsoleCP();
        return console != 0 ? console : ::GetACP();
    }();
    return codePage;
}

std::string consoleLineBytesIn(unsigned codePage, std::string_view utf8Line) {
    if (codePage == CP_UTF8) return encodeConsoleLine(utf8Line, nullptr);
    const CodePageEncoder& encoder = encoderFor(codePage);
    return encodeConsoleLine(utf8Line, [&encoder](char32_t code, std::string& out) { return encoder.append(code, out); });
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return {argv, argv + argc};
    const std::unique_ptr<wchar_t*, decltype(&::LocalFree)> owner(wide, &::LocalFree);
    // Even where the C runtime splits the line into another number of arguments: its argv is in
    // the ANSI code page, not UTF-8.
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(toUtf8(wide[i]));
    return arguments;
}

void holdStandardDescriptors() {
    // A stream that the process was started without is held on the null device, so that its
    // writes succeed and go nowhere, as on POSIX.
    struct Standard {
        DWORD id;
        FILE* stream;
        const char* mode;
    };
    for (const Standard& s : {Standard{STD_INPUT_HANDLE, stdin, "rb"}, Standard{STD_OUTPUT_HANDLE, stdout, "wb"},
                              Standard{STD_ERROR_HANDLE, stderr, "wb"}}) {
        const HANDLE h = ::GetStdHandle(s.id);
        ::SetLastError(NO_ERROR);
        const bool usable = isValidHandle(h) && (::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR);
        if (!usable && std::freopen("NUL", s.mode, s.stream) != nullptr)
            ::SetStdHandle(s.id, reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(s.stream))));
        // Binary: the line ends are written here, and stored bytes never gain a CR.
        ::_setmode(::_fileno(s.stream), _O_BINARY);
    }
    (void)consoleCodePage();  // taken once, at start
    (void)flushEachLine();
}

std::string consoleLineBytes(std::string_view utf8Line) { return consoleLineBytesIn(consoleCodePage(), utf8Line); }

bool flushEachLine() {
    static const bool console = [] {
        const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        return isValidHandle(out) && ::GetFileType(out) == FILE_TYPE_CHAR && ::GetConsoleMode(out, &mode) != 0;
    }();
    return console;
}

std::string bytesAsText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char b : bytes) appendUtf8(out, static_cast<unsigned char>(b));
    return out;
}

unsigned long processId() { return ::GetCurrentProcessId(); }

namespace {

// An access list, of the process or of its threads, as a security descriptor text: SYSTEM has
// every right; the owner (through OWNER RIGHTS, which also takes away the owner's own rights
// beyond `rights`, such as changing the list) and the user of `userSid` (the program's user, also
// when another owns the process, as the Administrators own an elevated one) have `rights`, and
// nothing more. Without a user SID, the owner's entry alone.
std::wstring accountAccessRules(DWORD rights, std::wstring_view userSid) {
    wchar_t hex[16] = {};
    std::swprintf(hex, std::size(hex), L"0x%lX", static_cast<unsigned long>(rights));
    std::wstring rules = L"D:P(A;;GA;;;SY)(A;;" + std::wstring(hex) + L";;;OW)";
    if (!userSid.empty()) rules += L"(A;;" + std::wstring(hex) + L";;;" + std::wstring(userSid) + L")";
    return rules;
}

// The rights of the account's programs on the process: they may end it, wait for its end and ask
// its name and state.
constexpr DWORD processRights = PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
static_assert(threadRights == (SYNCHRONIZE | THREAD_QUERY_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION));

// The security descriptor of a rules text, freed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(const std::wstring& rules) {
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                    nullptr)) {
            error_ = ::GetLastError();
            descriptor_ = nullptr;
        }
    }
    // Why the text did not convert.
    DWORD error() const { return error_; }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (descriptor_ != nullptr) ::LocalFree(descriptor_);
    }
    // Its access list; nothing when the text did not convert.
    PACL dacl() const {
        BOOL present = FALSE, defaulted = FALSE;
        PACL list = nullptr;
        if (descriptor_ == nullptr || !::GetSecurityDescriptorDacl(descriptor_, &present, &list, &defaulted) || !present)
            return nullptr;
        return list;
    }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    DWORD error_ = ERROR_SUCCESS;
};

// The first failure of the security calls, described as "<call> : <system's message>".
class SecurityFailures {
public:
    void note(std::string_view call, DWORD error) {
        if (!first_) first_ = std::string(call) + " : " + windowsError(error).message();
    }
    std::optional<std::string> first() const { return first_; }

private:
    std::optional<std::string> first_;
};

// Gives the process's threads the thread access list: the token's default list, which the system
// gives every thread started from now on, and the list of each thread of the process already
// running.
void restrictThreads(PACL dacl, SecurityFailures& failures) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_DEFAULT, &token)) {
        failures.note("OpenProcessToken", ::GetLastError());
    } else {
        TOKEN_DEFAULT_DACL defaultDacl{dacl};
        if (!::SetTokenInformation(token, TokenDefaultDacl, &defaultDacl, sizeof defaultDacl))
            failures.note("SetTokenInformation (TokenDefaultDacl)", ::GetLastError());
        ::CloseHandle(token);
    }
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return failures.note("CreateToolhelp32Snapshot", ::GetLastError());
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = ::GetCurrentProcessId();
    BOOL more = ::Thread32First(snapshot, &entry);
    if (!more) failures.note("Thread32First", ::GetLastError());
    for (; more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != self) continue;
        const HANDLE thread = ::OpenThread(WRITE_DAC, FALSE, entry.th32ThreadID);
        if (thread == nullptr) {
            const DWORD error = ::GetLastError();
            if (threadOpeningFailed(error)) failures.note("OpenThread", error);
            continue;
        }
        if (const DWORD error =
                ::SetSecurityInfo(thread, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
            error != ERROR_SUCCESS)
            failures.note("SetSecurityInfo (thread)", error);
        ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
}

// The SID of the user that runs this process, in its text form; empty when it cannot be had.
std::wstring processUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    const std::unique_ptr<void, decltype(&::CloseHandle)> owner(token, &::CloseHandle);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

// Asks Windows Error Reporting to leave this program out (for the current user), under the
// file name of its executable. wer.dll is taken at run time: the program imports nothing for it.
void excludeFromErrorReporting() {
    std::vector<wchar_t> path(32768);
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) return;
    const wchar_t* name = path.data() + n;
    while (name > path.data() && !isSeparatorW(name[-1])) --name;
    const HMODULE wer = ::LoadLibraryExW(L"wer.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (wer == nullptr) return;
    using AddExcluded = HRESULT(WINAPI*)(PCWSTR, BOOL);
    const auto add = reinterpret_cast<AddExcluded>(
        reinterpret_cast<void (*)()>(::GetProcAddress(wer, "WerAddExcludedApplication")));
    if (add != nullptr) add(name, FALSE);
}

}  // namespace

bool threadOpeningFailed(unsigned long error) {
    // The thread has ended since the walk's snapshot, or it started once the token's default list
    // was set and has the list already (which lets nobody change it).
    return error != ERROR_INVALID_PARAMETER && error != ERROR_ACCESS_DENIED;
}

std::optional<std::string> makeProcessNonDumpable() {
    // No error report box, and no report (with its dump) of this program at all.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    excludeFromErrorReporting();
    // The process's access list (processRights): its user may end it, wait for its end and ask its
    // name and state; no program may read or write its memory, take a handle from it or put a
    // thread in it. SYSTEM keeps full access. Its threads take a list (threadRights) that lets the
    // account only wait for a thread and ask its state, so that none can be ended (which would
    // leave the store locked with no console to stop the program, or the heap locked), suspended,
    // opened to read or change its registers, given code to run or given another list. The
    // program's own code opens its threads only to give them this list (WRITE_DAC, before they
    // have it); its handles from the threads' start keep their access.
    SecurityFailures failures;
    const std::wstring user = processUserSid();
    const Descriptor process(accountAccessRules(processRights, user));
    if (const PACL dacl = process.dacl()) {
        if (const DWORD error = ::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                                  nullptr, nullptr, dacl, nullptr);
            error != ERROR_SUCCESS)
            failures.note("SetSecurityInfo (process)", error);
    } else {
        failures.note("ConvertStringSecurityDescriptorToSecurityDescriptorW (process)", process.error());
    }
    const Descriptor threads(accountAccessRules(threadRights, user));
    if (const PACL dacl = threads.dacl())
        restrictThreads(dacl, failures);
    else
        failures.note("ConvertStringSecurityDescriptorToSecurityDescriptorW (thread)", threads.error());
    return failures.first();
}

// Handles have no such small limit: the number the console allows itself.
std::size_t raiseOpenFileLimit() { return 16384; }

std::size_t processorCount() {
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        std::size_t count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    return std::max<std::size_t>(1, ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

void limitAllocatorPools() {}

void releaseFreeMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

namespace {
unsigned __stdcall runThread(void* body) {
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return 0;
}
}  // namespace

void startThread(std::function<void()> body, std::size_t stackBytes) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    const std::uintptr_t thread = ::_beginthreadex(nullptr, static_cast<unsigned>(stackBytes), runThread, owned.get(),
                                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) throw std::system_error(std::error_code(errno, std::generic_category()), "_beginthreadex");
    owned.release();
    ::CloseHandle(reinterpret_cast<HANDLE>(thread));
}

// ---- Paths and folders -------------------------------------------------------------------------

std::string getSystemDbRootDir() {
    wchar_t folder[MAX_PATH] = {};
    const HRESULT result = ::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
    if (FAILED(result))
        throw IOError(std::errc::operation_not_supported, "unsupported operation",
                      "getSystemDbRootDir: roaming application data folder (SHGetFolderPathW, CSIDL_APPDATA)");
    // The maker folder is appended whatever the folder text ends with.
    return windowsPathJoin(toUtf8(folder) + "\\Corvanel", "backup");
}

std::string pathJoin(std::string_view left, std::string_view right) { return windowsPathJoin(left, right); }

bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

std::pair<std::string, std::string> splitFolderAndName(const std::string& path) {
    const std::size_t sep = path.find_last_of("\\/");
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (sep == std::string::npos) {
        if (drive) return {path.substr(0, 2), path.substr(2)};  // "C:name": the drive's current folder
        return {".", path};
    }
    // The root keeps its separator: "\name", "C:\name".
    if (sep == 0 || (drive && sep == 2)) return {path.substr(0, sep + 1), path.substr(sep + 1)};
    return {path.substr(0, sep), path.substr(sep + 1)};
}

std::wstring asideName(const std::wstring& path) {
    static std::atomic<unsigned long> counter{0};
    std::size_t sep = path.size();
    while (sep > 0 && !isSeparatorW(path[sep - 1])) --sep;
    const std::string name = steppedAsideName(::GetCurrentProcessId(), counter.fetch_add(1));
    return path.substr(0, sep) + std::wstring(name.begin(), name.end());
}

// Removals and replacements of a file held open elsewhere take two steps (see removeFileEntry
// and replaceFile).
bool filesStepAside() { return true; }

namespace {

std::time_t unixSeconds(const FILETIME& ft) {
    // 100 ns units since 1601-01-01.
    const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    constexpr std::int64_t epoch = 116444736000000000;  // 1970-01-01
    constexpr std::int64_t perSecond = 10000000;
    std::int64_t since = ticks - epoch;
    std::int64_t seconds = since / perSecond;
    if (since % perSecond < 0) --seconds;
    return static_cast<std::time_t>(seconds);
}

FileInfo toInfo(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, const FILETIME& modified) {
    FileInfo info;
    info.isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.isRegular = !info.isFolder && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
    info.size = info.isFolder ? 0 : (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow;
    info.modified = unixSeconds(modified);
    return info;
}

// A handle of the system, closed when it goes out of scope.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (isValidHandle(h_)) ::CloseHandle(h_);
    }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return isValidHandle(h_); }

private:
    HANDLE h_;
};

// A folder search, closed when it goes out of scope.
class Search {
public:
    explicit Search(HANDLE h) : h_(h) {}
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    ~Search() {
        if (h_ != INVALID_HANDLE_VALUE) ::FindClose(h_);
    }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The rename with flags (Windows 10 1709 and later), which the headers show only to builds for
// those versions.
constexpr auto fileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

DWORD attributesOf(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

bool isFolderPath(const std::wstring& path) {
    const DWORD a = attributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

struct Entry {
    std::wstring name;
    DWORD attributes;
};

// Each entry of a folder but "." and "..", in enumeration order, handed to `onEntry`. The
// search's own failures become the IOError of `operation` (with ":openDirStream" or
// ":readDirStream"); a failure of `onEntry` passes out, the search closed.
template <class OnEntry>
void eachFolderEntry(const std::string& path, const std::string& operation, OnEntry&& onEntry) {
    const std::wstring pattern = widePath(windowsPathJoin(path, "*"), operation);
    WIN32_FIND_DATAW data{};
    Search search(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH));
    if (search.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // A folder without any entry at all (a drive's root may be one).
        if (error == ERROR_FILE_NOT_FOUND && isFolderPath(widePath(path, operation))) return;
        throwWindowsError(error, operation + ":openDirStream", path);
    }
    for (;;) {
        const std::wstring_view name(data.cFileName);
        if (name != L"." && name != L"..") onEntry(data);
        if (!::FindNextFileW(search.get(), &data)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES) return;
            throwWindowsError(error, operation + ":readDirStream", path);
        }
    }
}

// The entries of a folder but "." and "..", in enumeration order.
std::vector<Entry> folderEntries(const std::string& path, const std::string& operation) {
    std::vector<Entry> entries;
    eachFolderEntry(path, operation, [&](const WIN32_FIND_DATAW& data) {
        entries.push_back({std::wstring(data.cFileName), data.dwFileAttributes});
    });
    return entries;
}

// The byte of each character of a name: the low 8 bits of its code.
Bytes nameBytes(std::wstring_view name) {
    Bytes out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto code = static_cast<char32_t>(static_cast<std::uint16_t>(name[i]));
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < name.size()) {
            const auto low = static_cast<char32_t>(static_cast<std::uint16_t>(name[i + 1]));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        out.push_back(static_cast<char>(code & 0xFF));
    }
    return out;
}

// Clears the read-only attribute that stands in the way of a removal; false when there was none.
bool clearReadOnly(const std::wstring& path) {
    const DWORD a = attributesOf(path);
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_READONLY) == 0) return false;
    return ::SetFileAttributesW(path.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != 0;
}

// DeleteFileW or RemoveDirectoryW, once more after a read-only attribute was cleared.
void removeEntry(const std::wstring& path, bool folder, const std::string& operation, const std::string& location) {
    const auto attempt = [&] { return folder ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str()); };
    if (attempt()) return;
    DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED && clearReadOnly(path)) {
        if (attempt()) return;
        error = ::GetLastError();
    }
    throwWindowsError(error, operation, location);
}

// The rename with FILE_RENAME_FLAG_POSIX_SEMANTICS: false where the system or the file system
// does not have it, or it fails.
bool renameReplacingOpenFile(const std::wstring& source, const std::wstring& target) {
    Handle file(::CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, shareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return false;
    const std::size_t nameSize = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameSize);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameSize);
    std::memcpy(rename->FileName, target.c_str(), nameSize);
    if (!::SetFileInformationByHandle(file.get(), fileRenameInfoEx, rename, static_cast<DWORD>(buffer.size())))
        return false;
    ::FlushFileBuffers(file.get());
    return true;
}

// Removes a file, or a link to a file as a link. A file that nobody else has open goes at once;
// one that is open elsewhere (being served, its reader sharing deletion) first steps aside under
// a hidden name, so that its name is free at once even where the system keeps a removed open
// file's name until it is closed; the file itself goes when its reader closes it.
void removeFileEntry(const std::wstring& wide, const std::string& path) {
    for (int attempt = 0;; ++attempt) {
        const HANDLE h = ::CreateFileW(wide.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
            return;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) break;
        if (error == ERROR_ACCESS_DENIED && isFolderPath(wide)) throw IOError(std::errc::is_a_directory, "removeFile", path);
        if (error == ERROR_ACCESS_DENIED && attempt == 0 && clearReadOnly(wide)) continue;
        throwWindowsError(error, "removeFile", path);
    }
    const std::wstring aside = asideName(wide);
    const std::wstring& victim = ::MoveFileExW(wide.c_str(), aside.c_str(), 0) ? aside : wide;
    if (::DeleteFileW(victim.c_str())) return;
    const DWORD error = ::GetLastError();
    if (&victim == &aside) ::MoveFileExW(aside.c_str(), wide.c_str(), 0);
    throwWindowsError(error, "removeFile", path);
}

// Removes the folder at `path` with everything below it. The folder is opened without following
// a reparse point and held so that it cannot be renamed or removed meanwhile: what is emptied is
// the folder that was checked. Links among the entries are removed as links.
void removeTreeAt(const std::string& path) {
    const std::wstring wide = widePath(path, "removeDirectoryRecursive");
    {
        Handle folder(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!folder) throwLastWindowsError("removeDirectoryRecursive", path);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(folder.get(), &info)) throwLastWindowsError("removeDirectoryRecursive", path);
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            throw IOError(std::errc::not_a_directory, "removeDirectoryRecursive (not a folder)", path);
        for (const Entry& entry : folderEntries(path, "getDirectoryContents")) {
            const std::string entryPath = windowsPathJoin(path, toUtf8(entry.name));
            const bool isFolder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (isFolder && (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                removeTreeAt(entryPath);
            } else {
                // A file, or a link: a folder link (junction, symbolic link to a folder) goes with
                // RemoveDirectoryW, a file link with DeleteFileW; neither touches its target.
                if (isFolder)
                    removeEntry(widePath(entryPath, "removeDirectory"), true, "removeDirectory", entryPath);
                else
                    removeFileEntry(widePath(entryPath, "removeFile"), entryPath);
            }
        }
    }
    removeEntry(wide, true, "removeDirectory", path);
}

}  // namespace

std::optional<FileInfo> fileInfo(const std::string& path) {
    const std::wstring wide = widePath(path, "getFileStatus");
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return toInfo(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
    // A link: what it leads to.
    Handle target(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!target || !::GetFileInformationByHandle(target.get(), &info)) return std::nullopt;
    return toInfo(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow, info.ftLastWriteTime);
}

std::vector<Bytes> listFolder(const std::string& path) {
    const ReservedDescriptor place = ReservedDescriptor::draw();
    std::vector<Bytes> names;
    eachFolderEntry(path, "getDirectoryContents",
                    [&](const WIN32_FIND_DATAW& data) { names.push_back(nameBytes(data.cFileName)); });
    return names;
}

void forEachFolderEntry(const std::string& path, const std::function<void(std::string_view name)>& onEntry) {
    const ReservedDescriptor place = ReservedDescriptor::draw();
    eachFolderEntry(path, "getDirectoryContents", [&](const WIN32_FIND_DATAW& data) {
        const Bytes name = nameBytes(data.cFileName);
        onEntry(name);
    });
}

std::optional<FileIdentity> regularFileIdentity(const std::string& path) {
    std::wstring wide;
    try {
        wide = widePath(path, "getFileStatus");
    } catch (const IOError&) {
        return std::nullopt;
    }
    Handle file(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
    FILE_STANDARD_INFO standard{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard) ||
        standard.Directory || !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic))
        return std::nullopt;
    FileIdentity identity;
    FILE_ID_INFO id{};
    if (::GetFileInformationByHandleEx(file.get(), FileIdInfo, &id, sizeof id)) {
        identity.device = id.VolumeSerialNumber;
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, id.FileId.Identifier, 8);
        std::memcpy(&high, id.FileId.Identifier + 8, 8);
        identity.file = low ^ high;
    } else {
        // Without the 128-bit identifier (older systems, some file systems): the 64-bit index.
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
        identity.device = info.dwVolumeSerialNumber;
        identity.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    // 100 ns units since 1601-01-01, to nanoseconds since 1970-01-01.
    const auto ns = [](LARGE_INTEGER t) { return (static_cast<std::int64_t>(t.QuadPart) - 116444736000000000) * 100; };
    identity.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    identity.modifiedNs = ns(basic.LastWriteTime);
    identity.changedNs = ns(basic.ChangeTime);
    return identity;
}

bool createFolder(const std::string& path) {
    const std::wstring wide = widePath(path, "createDirectory");
    if (::CreateDirectoryW(wide.c_str(), nullptr)) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
    throwWindowsError(error, "createDirectory", path);
}

void removeFile(const std::string& path) { removeFileEntry(widePath(path, "removeFile"), path); }

void removeFolder(const std::string& path) {
    const std::wstring wide = widePath(path, "removeDirectory");
    if (!::RemoveDirectoryW(wide.c_str())) throwLastWindowsError("removeDirectory", path);
}

void removeTree(const std::string& path) { removeTreeAt(path); }

void replaceFile(const std::string& from, const std::string& to) {
    const std::wstring source = widePath(from, "renameFile");
    const std::wstring target = widePath(to, "renameFile");
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) throwWindowsError(error, "renameFile", to);
    // The file in the way is open (being served). Where the file system has it, the rename with
    // POSIX semantics replaces the name while the open file lives on unnamed.
    if (renameReplacingOpenFile(source, target)) return;
    // Elsewhere the open file first steps aside under a hidden name (the reader allows it), and
    // is removed once the new file has the name; it goes when the reader closes it.
    const std::wstring aside = asideName(target);
    if (!::MoveFileExW(target.c_str(), aside.c_str(), 0)) throwWindowsError(error, "renameFile", to);
    if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD moveError = ::GetLastError();
        ::MoveFileExW(aside.c_str(), target.c_str(), 0);
        throwWindowsError(moveError, "renameFile", to);
    }
    ::DeleteFileW(aside.c_str());
}

bool renameFolderNoReplace(const std::string& from, const std::string& to) {
    const std::wstring source = widePath(from, "renameDirectory");
    const std::wstring target = widePath(to, "renameDirectory");
    // Without MOVEFILE_REPLACE_EXISTING the rename never replaces what stands at the target.
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
    if (error == ERROR_ACCESS_DENIED && attributesOf(target) != INVALID_FILE_ATTRIBUTES) return false;
    throwWindowsError(error, "renameDirectory", to);
}

// The system gives no durable folder entries apart from the files' own flushes, and MoveFileExW
// with MOVEFILE_WRITE_THROUGH returns once the rename is on the disk.
void syncFolder(const std::string&) {}

void syncFile(const std::string& path) {
    const std::wstring wide = widePath(path, "openFile");
    const ReservedDescriptor place = ReservedDescriptor::draw();
    const Handle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, shareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    if (!file) throwLastWindowsError("openFile", path);
    if (!::FlushFileBuffers(file.get())) throwLastWindowsError("hFlush", path);
}

// ---- Files --------------------------------------------------------------------------------------

namespace {
HANDLE handleOf(File::Native h) { return reinterpret_cast<HANDLE>(h); }
File::Native nativeOf(HANDLE h) { return reinterpret_cast<File::Native>(h); }
DWORD chunk(std::size_t size) { return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)); }
}  // namespace

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        reset();
        h_ = o.h_;
        o.h_ = invalid;
        place_ = std::move(o.place_);
    }
    return *this;
}

void File::reset() {
    if (h_ != invalid) ::CloseHandle(handleOf(h_));
    h_ = invalid;
    place_.leave();
}

File File::openForReading(const std::string& path) {
    const std::wstring wide = widePath(path, "openFile");
    ReservedDescriptor place = ReservedDescriptor::draw();
    // Full sharing: the engine may replace or remove a file while it is being served.
    const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED && isFolderPath(wide)) throw IOError(std::errc::is_a_directory, "openFile", path);
        throwWindowsError(error, "openFile", path);
    }
    return File(nativeOf(h), std::move(place));
}

// `mode` has no counterpart: the new file takes the access rules of its folder (the user's
// profile keeps them private to the user).
File File::createNew(const std::string& path, unsigned) {
    const std::wstring wide = widePath(path, "openFile");
    ReservedDescriptor place = ReservedDescriptor::draw();
    const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, shareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) throwLastWindowsError("openFile", path);
    return File(nativeOf(h), std::move(place));
}

LockOpenFailure lockOpenFailure(unsigned long error, std::span<const std::wstring> folders,
                                const std::function<bool(const std::wstring& folder)>& folderTakesFiles) {
    switch (error) {
        case ERROR_SHARING_VIOLATION: return LockOpenFailure::TryAgain;
        case ERROR_WRITE_PROTECT:
        case ERROR_ACCESS_DENIED:
            // A store that takes no lock file is used without a lock: only where no program can
            // write there either.
            return std::any_of(folders.begin(), folders.end(), folderTakesFiles) ? LockOpenFailure::Fail
                                                                                  : LockOpenFailure::ReadOnlyStore;
        default: return LockOpenFailure::Fail;
    }
}

bool folderTakesNewFiles(const std::wstring& folder) {
    static std::atomic<unsigned long> counter{0};
    std::wstring probe = folder;
    if (!probe.empty() && !isSeparatorW(probe.back())) probe += L'\\';
    const std::string name = ".write-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++);
    probe += std::wstring(name.begin(), name.end());
    // Gone when closed, also when the program is killed meanwhile.
    const HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return true;
    }
    const DWORD error = ::GetLastError();
    return error != ERROR_ACCESS_DENIED && error != ERROR_WRITE_PROTECT && error != ERROR_PATH_NOT_FOUND;
}

std::optional<File> File::lockExclusively(const std::string& path, std::span<const std::string> others) {
    const std::wstring wide = widePath(path, "lockFile");
    // The folders that a read-only store must refuse new files in: the lock file's, then the others.
    std::vector<std::wstring> folders{wide};
    while (!folders[0].empty() && !isSeparatorW(folders[0].back())) folders[0].pop_back();
    for (const std::string& other : others) folders.push_back(widePath(other, "lockFile"));
    // The locks of a process that has just ended are freed after a delay, and another program may
    // hold the file open for a moment without sharing its writes: either is tried again for a
    // while before another program is taken to hold the store.
    constexpr int attempts = 31;
    File file;
    for (int attempt = 1;; ++attempt) {
        if (!file) {
            // Not inheritable (no security attributes): the lock ends with this process. Without
            // FILE_SHARE_DELETE nobody can rename or remove the file while it is open here, so the
            // name always leads to the lock held.
            const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                file = File(nativeOf(h));
            } else {
                const DWORD error = ::GetLastError();
                switch (lockOpenFailure(error, folders, folderTakesNewFiles)) {
                    case LockOpenFailure::TryAgain: break;
                    case LockOpenFailure::ReadOnlyStore:
                        throw IOError(std::errc::read_only_file_system, "lockFile", path);
                    case LockOpenFailure::Fail: throwWindowsError(error, "lockFile", path);
                }
            }
        }
        if (file) {
            OVERLAPPED at{};
            if (::LockFileEx(handleOf(file.native()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
                return file;
            const DWORD error = ::GetLastError();
            if (error != ERROR_LOCK_VIOLATION) throwWindowsError(error, "lockFile", path);
        }
        if (attempt == attempts) return std::nullopt;
        ::Sleep(100);
    }
}

// Folders take no byte-range lock; the lock file itself cannot be renamed or removed while held.
std::optional<File> File::lockFolderExclusively(const std::string&) { return File(); }

void File::releaseLock() noexcept {
    if (h_ == invalid) return;
    OVERLAPPED at{};
    ::UnlockFileEx(handleOf(h_), 0, 1, 0, &at);  // ERROR_NOT_LOCKED when none was held
    reset();
}

FileInfo File::info(const std::string& pathForErrors) const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handleOf(h_), &info)) throwLastWindowsError("hFileSize", pathForErrors);
    return toInfo(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow, info.ftLastWriteTime);
}

std::size_t File::read(char* data, std::size_t size, const std::string& pathForErrors) {
    DWORD got = 0;
    if (::ReadFile(handleOf(h_), data, chunk(size), &got, nullptr)) return got;
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
    throwWindowsError(error, "hGetContents", pathForErrors);
}

std::size_t readFileAt(std::intptr_t handle, char* data, std::size_t size, std::uint64_t offset,
                       const std::string& pathForErrors) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (::ReadFile(handleOf(handle), data, chunk(size), &got, &at)) return got;
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    throwWindowsError(error, "hGetContents", pathForErrors);
}

std::size_t File::readAt(char* data, std::size_t size, std::uint64_t offset, const std::string& pathForErrors) {
    return readFileAt(h_, data, size, offset, pathForErrors);
}

void File::writeAll(std::string_view bytes, const std::string& pathForErrors) {
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handleOf(h_), bytes.data(), chunk(bytes.size()), &written, nullptr))
            throwLastWindowsError("hPutBuf", pathForErrors);
        bytes.remove_prefix(written);
    }
}

void File::sync(const std::string& pathForErrors) {
    if (!::FlushFileBuffers(handleOf(h_))) throwLastWindowsError("hFlush", pathForErrors);
}

void File::close(const std::string& pathForErrors) {
    const HANDLE h = handleOf(h_);
    h_ = invalid;
    if (!::CloseHandle(h)) throwLastWindowsError("hClose", pathForErrors);
}

// ---- Time -------------------------------------------------------------------------------------

std::optional<std::tm> localCalendarTime(std::time_t t) {
    ::_tzset();  // follow a changed TZ, as the C library's localtime does
    std::tm local{};
    if (::localtime_s(&local, &t) != 0) return std::nullopt;
    return local;
}

// ---- Network addresses ------------------------------------------------------------------------

std::optional<std::vector<unsigned char>> ipAddressBytes(const std::string& text) {
    startSocketLayer();
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return std::vector<unsigned char>(buffer, buffer + 4);
    if (::inet_pton(AF_INET6, text.c_str(), buffer) == 1) return std::vector<unsigned char>(buffer, buffer + 16);
    return std::nullopt;
}

// ---- System settings --------------------------------------------------------------------------

namespace {

class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() {
        if (key_ != nullptr) ::RegCloseKey(key_);
    }
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// A string value (REG_SZ or REG_EXPAND_SZ, taken as written) as UTF-8; nothing when absent.
std::optional<std::string> stringValue(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    text.resize(bytes / sizeof(wchar_t));
    // The stored value may or may not hold its terminating NUL.
    if (const auto end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
    return toUtf8(text);
}

// ProxyEnable: a DWORD (as the system writes it); a non-zero value turns the proxy on.
bool enabledValue(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    unsigned char data[8] = {};
    DWORD size = sizeof data;
    if (::RegQueryValueExW(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS) return false;
    if (type == REG_DWORD || type == REG_BINARY || type == REG_QWORD) {
        for (DWORD i = 0; i < size; ++i)
            if (data[i] != 0) return true;
    }
    return false;
}

}  // namespace

std::optional<SystemProxySettings> proxySettingsFromKey(std::wstring_view subKey) {
    RegistryKey key;
    const std::wstring name(subKey);
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS)
        return std::nullopt;
    SystemProxySettings settings;
    settings.proxyEnable = enabledValue(key.get(), L"ProxyEnable");
    settings.proxyServer = stringValue(key.get(), L"ProxyServer").value_or("");
    settings.proxyOverride = stringValue(key.get(), L"ProxyOverride").value_or("");
    return settings;
}

std::optional<SystemProxySettings> systemProxyFromRegistry() { return proxySettingsFromKey(internetSettingsKey); }

// TLS verifies against the system's "ROOT" store.
std::optional<std::string> trustedCertificatesFile() { return std::nullopt; }

}  // namespace Backup

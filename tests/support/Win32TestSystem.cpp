// The test system on Windows (see TestSystem.hpp), with the helpers of StoreTestSupport.hpp that
// need it. The Windows test programs run under wine on the Linux machine that builds them: the
// helper programs of that machine are reached through wine's own functions (wine_get_*_file_name)
// and its ability to start a Linux program.
#include "support/StoreTestSupport.hpp"
#include "support/TestSystem.hpp"

#include "Backup/Platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winioctl.h>
#include <psapi.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace TestSystem {

namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::runtime_error systemFailure(const std::string& what, DWORD code = ::GetLastError()) {
    wchar_t* message = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = message != nullptr ? utf8(message) : "";
    if (message != nullptr) ::LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return std::runtime_error(what + ": " + (text.empty() ? "error " + std::to_string(code) : text));
}

// A function that wine's kernel32 exports for Windows programs (none outside wine).
template <class Function>
Function wineFunction(const char* name) {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const FARPROC f = kernel != nullptr ? ::GetProcAddress(kernel, name) : nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(f));
}

// Handles are made inheritable for one child at a time, so that a child started at the same
// moment by another thread takes none of them.
std::mutex& inheritMutex() {
    static std::mutex m;
    return m;
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_ != nullptr) ::CloseHandle(h_);
    }
    HANDLE get() const { return h_; }

private:
    HANDLE h_ = nullptr;
};

// A file handle that a child may inherit: the null device for reading, or a file (made empty)
// for writing.
HANDLE inheritableFile(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE h = write ? ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                           : ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw systemFailure("CreateFileW " + (write ? path : std::string("NUL")));
    return h;
}

// One argument of a command line, as the C runtime of the child reads it back.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::wstring commandLine(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& a : argv) line += (line.empty() ? L"" : L" ") + quoted(wide(a));
    return line;
}

// The environment block of this process with the changes: names compare without letter case.
std::wstring environmentBlock(const EnvironmentChanges& changes) {
    struct NoCase {
        bool operator()(const std::wstring& a, const std::wstring& b) const {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
                return std::towupper(x) < std::towupper(y);
            });
        }
    };
    std::map<std::wstring, std::wstring, NoCase> vars;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
        const std::wstring kv(p);
        const auto eq = kv.find(L'=', 1);  // names of drives' current folders begin with "="
        if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : changes) {
        if (value)
            vars[wide(name)] = wide(*value);
        else
            vars.erase(wide(name));
    }
    std::wstring out;
    for (const auto& [name, value] : vars) {
        out += name + L"=" + value;
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    return out;
}

// A program's path: one of the build machine ("/...") through wine's drive mapping.
std::wstring programFile(const std::string& path) { return wide(path.starts_with("/") ? localPath(path) : path); }

bool fileExists(const std::string& path) { return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// The folder of the support files on the build machine (this file's own, as the build names it).
std::string supportFolder() {
    const std::string self = __FILE__;
    return self.substr(0, self.find_last_of('/'));
}

}  // namespace

bool underWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// ---- Environment ------------------------------------------------------------------------------

void setEnvironmentVariable(const std::string& name, const std::optional<std::string>& value) {
    // The C runtime's copy (getenv) and the system's (GetEnvironmentVariable, which libcurl
    // reads); an empty value removes a variable from both.
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
    ::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

// ---- Files ------------------------------------------------------------------------------------

bool fileNameAllowed(const std::string& nameBytes) {
    if (nameBytes.empty()) return false;
    for (const char c : nameBytes)
        if (static_cast<unsigned char>(c) < 32 || std::strchr("<>:\"/\\|?*", c) != nullptr) return false;
    return true;
}

bool ignoresLetterCase(const std::string& folder) {
    const std::wstring lower = wide(folder + "/.letter-case-probe"), upper = wide(folder + "/.LETTER-CASE-PROBE");
    {
        Handle h(::CreateFileW(lower.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (h.get() == nullptr) throw systemFailure("CreateFileW " + folder);
    }
    const bool same = ::GetFileAttributesW(upper.c_str()) != INVALID_FILE_ATTRIBUTES;
    ::DeleteFileW(lower.c_str());
    return same;
}

namespace {

void removeTreeAt(const std::wstring& path) {
    WIN32_FIND_DATAW found{};
    const HANDLE find = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring entry = path + L"\\" + name;
            ::SetFileAttributesW(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
            const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            const bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            if (folder && !link) removeTreeAt(entry);
            if (folder)
                ::RemoveDirectoryW(entry.c_str());
            else
                ::DeleteFileW(entry.c_str());
        } while (::FindNextFileW(find, &found));
        ::FindClose(find);
    }
}

}  // namespace

void removeFolderTree(const std::string& path) {
    std::wstring w = wide(path);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    if (!w.starts_with(L"\\\\?\\")) w = L"\\\\?\\" + w;
    removeTreeAt(w);
    ::SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::RemoveDirectoryW(w.c_str());
}

bool makeFolderLink(const std::string& target, const std::string& link) {
    std::wstring print = wide(target);
    std::replace(print.begin(), print.end(), L'/', L'\\');
    const std::wstring substitute = L"\\??\\" + print;
    const std::wstring linkPath = wide(link);
    if (!::CreateDirectoryW(linkPath.c_str(), nullptr)) return false;
    struct MountPointBuffer {
        DWORD ReparseTag;
        WORD ReparseDataLength;
        WORD Reserved;
        WORD SubstituteNameOffset;
        WORD SubstituteNameLength;
        WORD PrintNameOffset;
        WORD PrintNameLength;
        wchar_t PathBuffer[1024];
    } buffer{};
    const auto bytes = [](const std::wstring& s) { return static_cast<WORD>(s.size() * sizeof(wchar_t)); };
    buffer.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    buffer.SubstituteNameLength = bytes(substitute);
    buffer.PrintNameOffset = static_cast<WORD>(bytes(substitute) + sizeof(wchar_t));
    buffer.PrintNameLength = bytes(print);
    std::memcpy(buffer.PathBuffer, substitute.c_str(), bytes(substitute) + sizeof(wchar_t));
    std::memcpy(reinterpret_cast<char*>(buffer.PathBuffer) + buffer.PrintNameOffset, print.c_str(), bytes(print) + sizeof(wchar_t));
    buffer.ReparseDataLength = static_cast<WORD>(8 + buffer.PrintNameOffset + bytes(print) + sizeof(wchar_t));
    bool made = false;
    {
        Handle h(::CreateFileW(linkPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        DWORD returned = 0;
        made = h.get() != nullptr && ::DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, &buffer, buffer.ReparseDataLength + 8u,
                                                       nullptr, 0, &returned, nullptr);
    }
    if (!made) ::RemoveDirectoryW(linkPath.c_str());
    return made;
}

std::optional<unsigned> permissionBits(const std::string&) { return std::nullopt; }

CreationMask::CreationMask(unsigned) {}

CreationMask::~CreationMask() = default;

void makeReadOnly(const std::string& path) {
    if (!::SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY)) throw systemFailure("SetFileAttributesW " + path);
}

void setModificationTime(const std::string& path, std::time_t seconds) {
    Handle h(::CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.get() == nullptr) throw systemFailure("CreateFileW " + path);
    // FILETIME counts 100 ns from 1601-01-01.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(seconds) + 11644473600ull) * 10000000ull;
    const FILETIME time{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    if (!::SetFileTime(h.get(), nullptr, &time, &time)) throw systemFailure("SetFileTime " + path);
}

bool makeFifo(const std::string&) { return false; }

// ---- Processes --------------------------------------------------------------------------------

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const EnvironmentChanges& env,
                               const std::string& outFile, const std::string& errFile, const std::vector<int>& closed) {
    const auto given = [&](int stream) { return std::find(closed.begin(), closed.end(), stream) == closed.end(); };
    std::wstring application = programFile(argv.at(0));
    std::wstring line = commandLine(argv);
    std::wstring environment = environmentBlock(env);
    PROCESS_INFORMATION info{};
    {
        std::lock_guard lock(inheritMutex());
        Handle in(inheritableFile("", false));
        Handle out(inheritableFile(outFile, true));
        Handle err(inheritableFile(errFile, true));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = given(0) ? in.get() : nullptr;
        startup.hStdOutput = given(1) ? out.get() : nullptr;
        startup.hStdError = given(2) ? err.get() : nullptr;
        // Without a console of its own (a hidden one would bring the console's code page): its
        // output is files, as when it is started with its output sent to a file or a pipe.
        if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                              CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, environment.data(), nullptr, &startup, &info))
            throw systemFailure("CreateProcessW " + argv.at(0));
    }
    ::CloseHandle(info.hThread);
    handle_ = reinterpret_cast<std::intptr_t>(info.hProcess);
    id_ = info.dwProcessId;
}

RunningProgram::~RunningProgram() {
    kill();
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<int> RunningProgram::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    if (::WaitForSingleObject(h, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(h, &code);
    status_ = static_cast<int>(code);
    return status_;
}

void RunningProgram::kill() {
    if (status_) return;
    ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), 128 + 9);
    wait(std::chrono::hours(1));
}

long peakResidentKiB() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    ::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

std::optional<std::string> descriptorTarget(unsigned long, int) { return std::nullopt; }

// ---- Helper programs of the build machine -----------------------------------------------------

std::string machinePath(const std::string& path) {
    using UnixFileName = char*(CDECL*)(LPCWSTR);
    const auto unixFileName = wineFunction<UnixFileName>("wine_get_unix_file_name");
    if (unixFileName == nullptr) throw std::runtime_error("no Linux path for " + path + ": these tests run under wine");
    char* name = unixFileName(wide(path).c_str());
    if (name == nullptr) throw std::runtime_error("no Linux path for " + path);
    std::string out = name;
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
}

std::string localPath(const std::string& machinePath) {
    using DosFileName = WCHAR*(CDECL*)(LPCSTR);
    const auto dosFileName = wineFunction<DosFileName>("wine_get_dos_file_name");
    if (dosFileName == nullptr) throw std::runtime_error("no Windows path for " + machinePath + ": these tests run under wine");
    WCHAR* name = dosFileName(machinePath.c_str());
    if (name == nullptr) throw std::runtime_error("no Windows path for " + machinePath);
    std::string out = utf8(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
}

// Wine starts a Linux program from a Windows one, with files (not pipes) as its standard streams,
// and no process handle: run-until-stopped keeps the program's input open until the stop file
// appears, and marks its end with the file "<stop file>.ended".
HelperProgram::HelperProgram(const std::vector<std::string>& argv, const std::string& outputFile)
    : stopFile_(outputFile + ".stop") {
    std::vector<std::string> args = {"sh", supportFolder() + "/run-until-stopped", machinePath(stopFile_)};
    args.insert(args.end(), argv.begin(), argv.end());
    const std::wstring application = wide(localPath("/bin/sh"));
    std::wstring line = commandLine(args);
    PROCESS_INFORMATION info{};
    {
        std::lock_guard lock(inheritMutex());
        Handle in(inheritableFile("", false));
        Handle out(inheritableFile(outputFile, true));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in.get();
        startup.hStdOutput = out.get();
        startup.hStdError = out.get();
        if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
            throw systemFailure("CreateProcessW " + argv.at(0));
    }
    // A Linux program has no process handle under wine.
    if (info.hThread != nullptr) ::CloseHandle(info.hThread);
    if (info.hProcess != nullptr) ::CloseHandle(info.hProcess);
}

HelperProgram::~HelperProgram() { stop(true); }

void HelperProgram::stop(bool terminate, std::chrono::milliseconds grace) {
    if (ended_) return;
    ended_ = true;
    {
        std::FILE* f = ::_wfopen(wide(stopFile_).c_str(), L"wb");
        if (f == nullptr) return;
        std::fputs(terminate ? "terminate\n" : "end\n", f);
        std::fclose(f);
    }
    // The wrapper gives the program 3 s after the end of its input, 3 s more after SIGTERM.
    const auto deadline = std::chrono::steady_clock::now() + grace + std::chrono::seconds(10);
    while (!fileExists(stopFile_ + ".ended") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool HelperProgram::ended() { return ended_ || fileExists(stopFile_ + ".ended"); }

// ---- Loopback sockets -------------------------------------------------------------------------

namespace {

void startWinsock() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
}

SOCKET native(std::intptr_t s) { return static_cast<SOCKET>(s); }

LoopbackSocket::Outcome failureOutcome() {
    const int code = ::WSAGetLastError();
    return code == WSAETIMEDOUT || code == WSAEWOULDBLOCK ? LoopbackSocket::Outcome::TimedOut : LoopbackSocket::Outcome::Failed;
}

SOCKET newSocket(int family) {
    startWinsock();
    // Never inherited: the programs that the tests start get only the handles meant for them.
    const SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw systemFailure("socket", static_cast<DWORD>(::WSAGetLastError()));
    return s;
}

}  // namespace

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
    if (this != &other) {
        close();
        s_ = other.s_;
        sendWaitMs_ = other.sendWaitMs_;
        other.s_ = invalid;
    }
    return *this;
}

LoopbackSocket::~LoopbackSocket() { close(); }

void LoopbackSocket::close() {
    if (s_ != invalid) ::closesocket(native(s_));
    s_ = invalid;
}

LoopbackSocket LoopbackSocket::connectTo(std::uint16_t port, bool ipv6) {
    LoopbackSocket s(static_cast<std::intptr_t>(newSocket(ipv6 ? AF_INET6 : AF_INET)));
    int r;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        r = ::connect(native(s.s_), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r = ::connect(native(s.s_), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) throw systemFailure("connect", static_cast<DWORD>(::WSAGetLastError()));
    return s;
}

LoopbackSocket LoopbackSocket::listenOn(std::uint16_t port, int backlog) {
    LoopbackSocket s(static_cast<std::intptr_t>(newSocket(AF_INET)));
    // For this test alone, as the program's own listeners.
    BOOL exclusive = TRUE;
    ::setsockopt(native(s.s_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(native(s.s_), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw systemFailure("bind", static_cast<DWORD>(::WSAGetLastError()));
    if (::listen(native(s.s_), backlog) != 0) throw systemFailure("listen", static_cast<DWORD>(::WSAGetLastError()));
    return s;
}

std::uint16_t LoopbackSocket::port() const {
    sockaddr_storage a{};
    int len = sizeof a;
    if (::getsockname(native(s_), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw systemFailure("getsockname", static_cast<DWORD>(::WSAGetLastError()));
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

std::optional<LoopbackSocket> LoopbackSocket::accept() const {
    const SOCKET s = ::accept(native(s_), nullptr, nullptr);
    if (s == INVALID_SOCKET) return std::nullopt;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return LoopbackSocket(static_cast<std::intptr_t>(s));
}

bool LoopbackSocket::readable(int ms) const {
    WSAPOLLFD p{native(s_), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, ms) > 0;
}

void LoopbackSocket::setSendTimeout(int ms) const { sendWaitMs_ = ms; }

LoopbackSocket::Transfer LoopbackSocket::send(const char* data, std::size_t size) const {
    const int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    if (sendWaitMs_ < 0) {
        const int n = ::send(native(s_), data, want, 0);
        if (n == SOCKET_ERROR) return {failureOutcome()};
        return {Outcome::Data, static_cast<std::size_t>(n)};
    }
    // A bounded wait for room, then a send that takes what fits without waiting: either some bytes
    // went and the count says how many, or none did.
    WSAPOLLFD p{native(s_), POLLWRNORM, 0};
    const int ready = ::WSAPoll(&p, 1, sendWaitMs_);
    if (ready == 0) return {Outcome::TimedOut};
    if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return {Outcome::Failed};
    u_long nonBlocking = 1;
    ::ioctlsocket(native(s_), FIONBIO, &nonBlocking);
    const int n = ::send(native(s_), data, want, 0);
    const int code = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    nonBlocking = 0;
    ::ioctlsocket(native(s_), FIONBIO, &nonBlocking);
    if (n == SOCKET_ERROR) return {code == WSAEWOULDBLOCK ? Outcome::TimedOut : Outcome::Failed};
    return {Outcome::Data, static_cast<std::size_t>(n)};
}

LoopbackSocket::Transfer LoopbackSocket::receive(char* data, std::size_t size) const {
    const int n = ::recv(native(s_), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    if (n == SOCKET_ERROR) return {failureOutcome()};
    if (n == 0) return {Outcome::End};
    return {Outcome::Data, static_cast<std::size_t>(n)};
}

void LoopbackSocket::shutdownBoth() const { ::shutdown(native(s_), SD_BOTH); }

bool canConnect(std::uint16_t port) {
    try {
        LoopbackSocket::connectTo(port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace TestSystem

namespace StoreTest {

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    static std::mt19937_64 random{std::random_device{}()};
    static std::mutex mutex;
    {
        std::lock_guard lock(mutex);
        file_ = text(std::filesystem::temp_directory_path() / ("corvanel-stdout-" + std::to_string(random())));
    }
    const int fd = ::_wopen(TestSystem::wide(file_).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) throw std::runtime_error("cannot create " + file_);
    saved_ = ::_dup(1);
    ::_dup2(fd, 1);
    ::_close(fd);
    // The bytes as they are written: no CR added by the C runtime.
    savedMode_ = ::_setmode(1, _O_BINARY);
}

std::string StdoutCapture::take() {
    if (!done_) {
        std::fflush(stdout);
        ::_dup2(saved_, 1);
        ::_close(saved_);
        ::_setmode(1, savedMode_);
        done_ = true;
    }
    return readFile(file_);
}

StdoutCapture::~StdoutCapture() {
    take();
    ::_wunlink(TestSystem::wide(file_).c_str());
}

namespace {

// True when `path` lies in the wine prefix of the test build (a path of the build machine).
bool inTestPrefix(const std::string& path) {
#ifdef CORVANEL_TEST_WINEPREFIX
    try {
        const std::string prefix = std::string(CORVANEL_TEST_WINEPREFIX) + "/";
        return TestSystem::machinePath(path).starts_with(prefix);
    } catch (const std::runtime_error&) {
        return false;
    }
#else
    (void)path;
    return false;
#endif
}

void removeFolder(const std::string& path) { TestSystem::removeFolderTree(path); }

}  // namespace

ProgramHome::ProgramHome() {
    root_ = Backup::getSystemDbRootDir();
    makerFolder_ = Backup::splitFolderAndName(root_).first;
    // The roaming application data folder exists in every prefix; the store may not yet.
    usable_ = inTestPrefix(Backup::splitFolderAndName(makerFolder_).first);
    if (usable_) removeFolder(makerFolder_);
}

ProgramHome::~ProgramHome() {
    if (usable_) removeFolder(makerFolder_);
}

TestSystem::EnvironmentChanges ProgramHome::environment() const { return {}; }

}  // namespace StoreTest

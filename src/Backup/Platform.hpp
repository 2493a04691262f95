// The platform layer: every call that depends on the operating system's conventions for the
// user's folders, path text, secrets at rest and system settings lives here, so that the rest of
// the program reads the same on every system. This build targets POSIX systems with XDG folders;
// where the Windows form differs, the comment of the function says how.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "Backup/Types.hpp"

namespace Backup {

// An I/O failure of the file system or of the platform: carries the operation, the path (or other
// location) and the system's error. `code()` is the errno value (std::generic_category), so a caller
// can tell the kind (std::errc::no_such_file_or_directory, std::errc::invalid_argument, ...);
// `what()` reads "<location>: <operation>: <system's description>".
class IOError : public std::system_error {
public:
    IOError(std::errc kind, const std::string& operation, const std::string& location);
    IOError(int errnoValue, const std::string& operation, const std::string& location);

    const std::string& operation() const noexcept { return operation_; }
    const std::string& location() const noexcept { return location_; }

private:
    std::string operation_;
    std::string location_;
};

// An open file descriptor (file, folder or socket), closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Closes now and gives the close's own result (0, or -1 with errno), for writers that must
    // know that their data reached the file.
    int close();

private:
    int fd_ = -1;
};

// Throws IOError for the current errno.
[[noreturn]] void throwErrno(const std::string& operation, const std::string& location);

// Writes all the bytes to an open file, going on after short writes and interruptions; throws
// the "hPutBuf" IOError for `path` when the system refuses.
void writeAll(int fd, std::string_view bytes, const std::string& path);

// Hands each entry name of the folder to `onEntry` as the system enumerates it ("." and ".." left
// out), without holding the names: a folder of a million files costs no list of them. Fails with
// the IOError "getDirectoryContents:openDirStream" (or ":readDirStream") naming the folder; a
// failure of `onEntry` passes out unchanged, the folder closed. (On Windows: FindFirstFileW and
// FindNextFileW on "<folder>\*", each name turned to UTF-8.)
void forEachDirectoryEntry(const std::string& folder, const std::function<void(std::string_view name)>& onEntry);

// What tells one version of a file from another without reading it: the file (device and file
// number), its size, and the times of its last change of content and of any change at all (the
// latter cannot be set back by a program). Times are nanoseconds since 1970-01-01 UTC, on the
// same clock as std::chrono::system_clock.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at the path, links followed; nothing when there is none (no
// such file, a folder, a pipe) or it cannot be looked up. Opens nothing. (On Windows: CreateFileW
// with no access rights but FILE_READ_ATTRIBUTES and every share mode, then
// GetFileInformationByHandleEx: FileIdInfo for the volume serial number and the 128-bit file id
// (folded to 64 bits), FileStandardInfo for the size and the folder flag, FileBasicInfo for
// LastWriteTime and ChangeTime, turned from 100 ns since 1601 to ns since 1970; a file system
// that keeps no ChangeTime gives 0 for it, and then LastWriteTime alone must be trusted.)
std::optional<FileIdentity> regularFileIdentity(const std::string& path);

// Keeps the three standard descriptors taken, once, first thing in the program: one that the
// process was started without is opened on /dev/null for reading only. Nothing that the program
// opens later (a store file, a socket) can then take its number, and writing a line on a closed
// standard output or error still fails (EBADF) as on a closed stream.
void holdStandardDescriptors();

// Prepares the process for network use, once, before any thread starts. On POSIX: a write to a
// closed socket or pipe reports EPIPE instead of ending the process. (On Windows: the socket
// layer's start-up, version 2.2.)
void startSocketLayer();

// The store root: the current user's data folder, then "Corvanel", then "backup".
// Here the data folder is $XDG_DATA_HOME when it is an absolute path, or else
// $HOME/.local/share (on Windows: the roaming application data folder). Nothing is created. With neither variable set it fails with the
// "unsupported operation" IOError.
std::string getSystemDbRootDir();

// Joins a folder path and a name or relative path: a right part that begins with "/" stands
// alone; an empty part gives the other; else the two with one "/" between them unless the left
// part already ends with one. Nothing is normalised. (On Windows the separator is "\" and a
// right part that begins with a drive also stands alone.)
std::string pathJoin(std::string_view left, std::string_view right);

// The authentication token at rest, protected for the current user: AES-256-GCM with a random
// per-user key kept outside the store ($XDG_CONFIG_HOME/Corvanel/token.key when that variable is
// an absolute path, or else $HOME/.config/Corvanel/token.key; created once with mode 0600). The protected form is
// `protectedTokenPrefix` followed by the base64 of nonce | ciphertext | tag.
// (On Windows: the data protection API of the current user.)
inline constexpr std::string_view protectedTokenPrefix = "protected:v1:";

// Gives the protected form of a token. Throws IOError when the key cannot be had.
std::string protectToken(const Bytes& clearToken);
// Gives the token back from a stored "auth-token" text: a text that is not in the protected form
// is the token in clear; a protected form that cannot be turned back (another user's key, a
// damaged value, no key) gives nothing.
std::optional<Bytes> unprotectToken(const std::string& storedText);
// The key file's path (for tests and diagnostics; the key itself is never shown).
std::string tokenKeyFile();

// The proxy settings of the system beyond the environment variables. On Windows they come from
// the current user's "Internet Settings" registry key; this platform has no such store.
struct SystemProxySettings {
    bool proxyEnable = false;
    std::string proxyServer;    // "host:port" or "scheme=host:port;..."
    std::string proxyOverride;  // ";"-separated exception list
};
std::optional<SystemProxySettings> systemProxyFromRegistry();

}  // namespace Backup

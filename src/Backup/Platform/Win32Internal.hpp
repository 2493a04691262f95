// What the Windows files of the platform layer share among themselves, and the pieces that the
// Windows-only tests look at. Kept free of <windows.h>: handles travel as integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "Backup/Platform.hpp"

namespace Backup {

// The category of the system's error codes (GetLastError, WSAGetLastError): the description is
// the system's own message in UTF-8, and the common codes are equivalent to their std::errc
// (file not found, access denied, sharing violation, file exists, address in use, time-out...).
const std::error_category& windowsCategory();
std::error_code windowsError(unsigned long code);
[[noreturn]] void throwWindowsError(unsigned long code, const std::string& operation, const std::string& location);
// Throws the IOError of GetLastError, taken before anything else can change it.
[[noreturn]] void throwLastWindowsError(std::string_view operation, std::string_view location);

// UTF-16 text of the system and UTF-8 text of the program. `toWide` refuses ill-formed UTF-8
// with the invalid-argument IOError (naming the operation and the text's location); `toUtf8`
// writes an unpaired surrogate as U+FFFD.
std::wstring toWide(std::string_view utf8, const std::string& operation);
std::string toUtf8(std::wstring_view wide);
// The wide form of path text for the file calls: UTF-16, with the extended-length prefix ("\\?\")
// for a long absolute path, so that deep store paths stay reachable.
std::wstring widePath(const std::string& path, const std::string& operation);

// A hidden name in the folder of `path` for a file that steps aside there (removeFile,
// replaceFile): the folder part of `path`, then steppedAsideName of this process and a counter.
std::wstring asideName(const std::wstring& path);

// What File::lockExclusively makes of a failure to open the lock file: ERROR_SHARING_VIOLATION
// (another program holds the file open without sharing its writes) is tried again, as a held lock
// is, up to 3 s, and then taken as the store being in use. ERROR_ACCESS_DENIED and
// ERROR_WRITE_PROTECT are the read-only store only when no file can be made in any of `folders`
// (the lock file's folder, then the others that the program writes in; a read-only share, a
// denying access list), `folderTakesFiles` being asked folder by folder up to the first that takes
// one; else a failure with the system's message, as is any other code.
enum class LockOpenFailure { TryAgain, ReadOnlyStore, Fail };
LockOpenFailure lockOpenFailure(unsigned long error, std::span<const std::wstring> folders,
                                const std::function<bool(const std::wstring& folder)>& folderTakesFiles);
// True unless making a new file in the folder is refused (access denied, write-protected media)
// or the folder does not exist: a hidden file, removed as it is closed, is made there and closed.
bool folderTakesNewFiles(const std::wstring& folder);

// The rights that the access list of the process's threads gives the account's programs (its
// owner and its user): SYNCHRONIZE, THREAD_QUERY_INFORMATION and THREAD_QUERY_LIMITED_INFORMATION,
// to wait for a thread's end and ask its state and times, as the system's own tools and services
// do (wine's driver host opens the thread that asks it something with THREAD_QUERY_INFORMATION,
// which wine grants only with THREAD_QUERY_LIMITED_INFORMATION, and crashes when refused); nothing
// that ends, suspends, reads or sets a thread, or changes its list. SYSTEM keeps every right.
inline constexpr std::uint32_t threadRights = 0x100840;
// Whether the thread walk that gives the running threads their list failed on a thread that
// OpenThread refused with `error`: not for ERROR_INVALID_PARAMETER (the thread has ended) nor for
// ERROR_ACCESS_DENIED (a thread started once the token's default list was set, which has the
// list already); for any other code.
bool threadOpeningFailed(unsigned long error);

// The bytes of one line of standard output or error in a code page (65001: UTF-8 as it is).
std::string consoleLineBytesIn(unsigned codePage, std::string_view utf8Line);
// The code page of the console's input, or the ANSI code page without a console: taken once.
unsigned consoleCodePage();

// Reads up to `size` bytes of an open file at `offset`; 0 at the end. Throws the
// "hGetContents" IOError.
std::size_t readFileAt(std::intptr_t handle, char* data, std::size_t size, std::uint64_t offset,
                       const std::string& pathForErrors);

// The values of an "Internet Settings" key below HKEY_CURRENT_USER (the system's own key is
// `internetSettingsKey`); nothing when the key does not exist.
inline constexpr std::wstring_view internetSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
std::optional<SystemProxySettings> proxySettingsFromKey(std::wstring_view subKey);

}  // namespace Backup

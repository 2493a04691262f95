// The platform layer: every call to the operating system lives behind this one interface, so
// that the rest of the program reads the same on every system. Two implementations, chosen by
// the build: Platform/Posix*.cpp (Linux: XDG folders, names are bytes, UTF-8 output with LF, a
// per-user key file for secrets, proxies from the environment) and Platform/Win32*.cpp
// (Windows: the roaming application data folder, names mapped one character per byte to wide
// names, the console's code page with CR LF, the data protection service, the registry's proxy
// settings). Platform.cpp holds what both share.
//
// Path text: on POSIX the bytes of the path; on Windows UTF-8, turned into wide characters at the
// system call. A byte-string name (instance name, snapshot name, etag) becomes path text through
// `bytesAsText`, and listings turn entry names back into the same bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Backup/Types.hpp"

namespace Backup {

// ---- Failures ---------------------------------------------------------------------------------

// An I/O failure of the file system or of the platform: carries the operation, the path (or other
// location) and the system's error. `code()` compares equal to the portable kind
// (std::errc::no_such_file_or_directory, std::errc::invalid_argument, ...), whatever the system;
// `what()` reads "<location>: <operation>: <system's description>".
class IOError : public std::system_error {
public:
    IOError(std::errc kind, const std::string& operation, const std::string& location);
    IOError(int errnoValue, const std::string& operation, const std::string& location);
    IOError(std::error_code code, const std::string& operation, const std::string& location);

    const std::string& operation() const noexcept { return operation_; }
    const std::string& location() const noexcept { return location_; }

private:
    std::string operation_;
    std::string location_;
};

// The error of the last failed system call of this thread (errno; on Windows GetLastError or
// WSAGetLastError, described by the system's own messages).
std::error_code lastSystemError();
std::error_code lastSocketError();

// Throws IOError for the last system error.
[[noreturn]] void throwLastError(const std::string& operation, const std::string& location);

// The system's own message for one of its status codes, as the program's text: Windows: the
// message of FormatMessageW in the user's language (codes of the system, of Winsock and the
// HRESULTs of its security layer), its first line; nothing when the system has none. POSIX:
// nothing, since no library here reports such codes.
std::optional<std::string> systemStatusMessage(std::uint32_t code);

// ---- Process and standard streams ---------------------------------------------------------------

// The program's arguments as texts, the name it was invoked by first. POSIX: the bytes of argv.
// Windows: the command line as the system holds it, wide (GetCommandLineW, split by
// CommandLineToArgvW), in UTF-8, not the C runtime's argv in the ANSI code page, which loses the
// characters beyond it, whether or not the C runtime splits the line alike; argv only when the
// system cannot split it.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// First thing in the program: keeps the three standard streams taken (one that the process was
// started without is held on the null device, so no file or socket takes its place) and puts them
// in the platform's mode (Windows: binary, since line ends are written here).
void holdStandardDescriptors();

// Prepares the process for network use, once, before any thread starts. POSIX: a write to a
// closed socket or pipe reports EPIPE instead of ending the process. Windows: the socket layer's
// start-up, version 2.2 exactly, shut down when the process ends.
void startSocketLayer();

// The bytes written for one line of text (UTF-8) on standard output or error, line end included:
// POSIX: the text and LF. Windows: the text in the code page of the console (the ANSI code page
// without a console; 65001 is UTF-8), characters that the code page cannot represent left out,
// every line break written CR LF.
std::string consoleLineBytes(std::string_view utf8Line);
// The rule of console lines, apart from the system that knows the code page: each character of
// the UTF-8 text is handed to `encodeCharacter`, which appends its bytes in the code page and
// gives true, or gives false (appending nothing) when the code page cannot represent it: that
// character is left out, and so is an ill-formed UTF-8 sequence. Every "\n" is written CR LF,
// and the line ends with CR LF. Without an encoder (UTF-8 output) the text's bytes go as they are,
// with the same line ends.
using CharacterEncoder = std::function<bool(char32_t code, std::string& out)>;
std::string encodeConsoleLine(std::string_view utf8Line, const CharacterEncoder& encodeCharacter);
// True when each line must be flushed at once (standard output is a console on Windows; the C
// library does it itself on POSIX).
bool flushEachLine();

// Byte-string text: each byte one character of the same code. On POSIX the bytes themselves
// (names are bytes and output is UTF-8, so they show as they were pasted); on Windows the UTF-8
// form of those characters (U+0000 to U+00FF).
std::string bytesAsText(std::string_view bytes);

// The identifier of this process (for unique temporary names).
unsigned long processId();
// True for "<digits>-<digits>": the process number and the counter that end the program's
// unique temporary names.
bool isProcessAndCounter(std::string_view text);

// Keeps the memory of the running program (tokens, the key) out of every core file and out of
// reach of the account's other programs, which may still end it. POSIX (Linux): not dumpable
// (prctl PR_SET_DUMPABLE 0: no core file, no debugger attaching, /proc/<pid>/mem and the like
// closed to the account's other programs; root keeps its access) and a core file size limit of 0.
// Windows: the error reporting service writes no report or dump of the program
// (WerAddExcludedApplication, for the current user, of its executable's file name, and
// SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX)), and the process's own access list
// (SetSecurityInfo on GetCurrentProcess, DACL_SECURITY_INFORMATION) leaves its owner and its user
// PROCESS_TERMINATE, SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION only (Task Manager,
// taskkill or an installer can end it and wait for its end): no PROCESS_VM_READ,
// PROCESS_VM_WRITE, PROCESS_DUP_HANDLE, PROCESS_CREATE_THREAD, nor the right to change the list.
// Its threads take a list that leaves the owner and the user SYNCHRONIZE,
// THREAD_QUERY_INFORMATION and THREAD_QUERY_LIMITED_INFORMATION only (waiting for a thread's end
// and asking its state, as the system's own tools and services do; SYSTEM keeps every right): no
// THREAD_TERMINATE, THREAD_SUSPEND_RESUME, THREAD_SET_CONTEXT, THREAD_GET_CONTEXT, nor the right
// to change the list; each thread running (SetSecurityInfo), and the token's default
// list (SetTokenInformation, TokenDefaultDacl), which the system gives the threads started later
// and any other object made without access rules of its own. A handle opened before the lists
// were set (the starting program's handles of the process and of its first thread, the loader's,
// the C runtime's) keeps the access it was opened with. Called before any thread starts. Best
// effort: the program goes on whatever fails. Gives the description of the first of these
// security calls that failed ("<call> : <system's message>"), for the caller to report once;
// nothing when all held. POSIX: nothing (its calls do not fail).
std::optional<std::string> makeProcessNonDumpable();

// Raises the process's limit of open descriptors to the highest the system grants it (POSIX: the
// soft RLIMIT_NOFILE up to the hard one) and gives the limit now in force. Windows: handles have
// no such small limit; gives 16384, the number of connections and files the console allows
// itself there.
std::size_t raiseOpenFileLimit();

// The processors this process may run on (POSIX: its affinity, sched_getaffinity; Windows: the
// bits of its affinity mask); at least 1.
std::size_t processorCount();

// Memory of a program whose threads come and go: limits the allocator's per-thread pools, before
// the first thread starts (glibc: mallopt M_ARENA_MAX, one per processor of processorCount, 8 to
// 64; Windows: nothing, its heap has none).
void limitAllocatorPools();
// Gives the memory that the allocator holds unused back to the system (glibc: malloc_trim(0);
// Windows: HeapCompact of the process heap). Takes a few milliseconds; for after a burst.
void releaseFreeMemory();

// Gives the calling thread a descriptor table of its own, holding the standard streams and `keep`
// alone; the threads that it starts afterwards share that table. The descriptors that these
// threads open and close then never wait for the rest of the program's, and mean nothing to the
// other threads: a socket or file opened there is used and closed there. False when the system
// does not allow it: the thread goes on with the process's table. POSIX (Linux):
// unshare(CLONE_FILES) (refused in some containers), every other descriptor closed
// (close_range); the table goes, with what is still open in it, when its last thread ends.
// Windows: false (handles belong to the process).
class Socket;
bool useOwnDescriptorTable(std::span<const Socket* const> keep);

// Starts a thread that runs `body` and is never joined, with a stack of `stackBytes` (POSIX:
// pthread attributes; Windows: _beginthreadex with that stack size). A failure of `body` is its
// own to catch. Throws std::system_error when no thread can be started.
void startThread(std::function<void()> body, std::size_t stackBytes);

// ---- Paths and folders -------------------------------------------------------------------------

// The store root: the current user's data folder, then "Corvanel", then "backup". POSIX:
// $XDG_DATA_HOME when it is an absolute path, or else $HOME/.local/share. Windows: the roaming
// application data folder (SHGetFolderPathW, CSIDL_APPDATA), "\Corvanel" appended whatever it
// ends with, then "backup" joined. Nothing is created. Without the folder it fails with the
// "unsupported operation" IOError.
std::string getSystemDbRootDir();

// Joins a folder path and a name or relative path by the platform's rule (windowsPathJoin or
// posixPathJoin below). Nothing is normalised.
std::string pathJoin(std::string_view left, std::string_view right);
// POSIX: a right part that begins with "/" stands alone; an empty part gives the other; else the
// two with one "/" between them unless the left part already ends with one.
std::string posixPathJoin(std::string_view left, std::string_view right);
// Windows: a right part that begins with "\" or "/" or with a drive ("C:") stands alone; an empty
// part gives the other; the two are put together as they are when the left part ends with "\" or
// "/" or is a drive alone; else with one "\" between them.
std::string windowsPathJoin(std::string_view left, std::string_view right);
// True for a separator of path text ("/"; on Windows "\" too).
bool isPathSeparator(char c);
// The folder part and the last name of a path (by either separator on Windows).
std::pair<std::string, std::string> splitFolderAndName(const std::string& path);

// What the file system says of a path (links followed).
struct FileInfo {
    bool isFolder = false;
    bool isRegular = false;
    std::uint64_t size = 0;
    std::time_t modified = 0;  // seconds since the epoch
};
// Nothing when the path names nothing (or cannot be examined).
std::optional<FileInfo> fileInfo(const std::string& path);

// Every entry of the folder but "." and "..", in the system's enumeration order, as the bytes of
// their names (Windows: the low 8 bits of each character). Throws the
// "getDirectoryContents:openDirStream" (or ":readDirStream") IOError.
std::vector<Bytes> listFolder(const std::string& path);
// The entries of listFolder handed one at a time to `onEntry`, in the same order and form,
// without holding them: a folder of a million files costs no list of them. The same failures; a
// failure of `onEntry` passes out unchanged, the folder closed. (Windows: FindFirstFileExW and
// FindNextFileW on "<folder>\*", each name turned to bytes as listFolder turns it.)
void forEachFolderEntry(const std::string& path, const std::function<void(std::string_view name)>& onEntry);

// What tells one version of a file from another without reading it: the file (device and file
// number), its size, and the times of its last change of content and of any change at all (the
// latter cannot be set by a program). Times are nanoseconds since 1970-01-01 UTC, on the clock
// of std::chrono::system_clock.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the regular file at the path, links followed; nothing when there is none (no
// such file, a folder, a pipe) or it cannot be examined. POSIX: stat (st_dev, st_ino, st_size,
// st_mtim, st_ctim). Windows: CreateFileW with FILE_READ_ATTRIBUTES only and every share mode
// (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS), then
// GetFileInformationByHandleEx: FileIdInfo (volume serial number and the 128-bit file id folded
// to 64 bits), FileStandardInfo (EndOfFile, Directory: a folder gives nothing), FileBasicInfo
// (LastWriteTime, ChangeTime), the times turned from 100 ns since 1601 to ns since 1970.
std::optional<FileIdentity> regularFileIdentity(const std::string& path);

// Creates one folder, private to the user where the system has modes (0700). False when
// something already stands there; throws IOError on any other failure.
bool createFolder(const std::string& path);
// Removes a file ("removeFile" IOError); a link is removed as a link. A file being read (served)
// may be removed: its name is free at once (Windows: such a file first steps aside under a
// hidden name in its folder, and goes when its reader closes it).
void removeFile(const std::string& path);
// Removes an empty folder ("removeDirectory" IOError).
void removeFolder(const std::string& path);
// Removes the folder with everything below it. Links (on Windows every reparse point) are removed
// as links, never followed; the folder itself must be a real folder, else the not-a-directory
// IOError.
void removeTree(const std::string& path);
// Gives the file `from` the name `to`, replacing a file that has it ("renameFile" IOError for
// `to`). A file being read (served) may be replaced.
void replaceFile(const std::string& from, const std::string& to);
// Gives the folder `from` the name `to` when nothing stands at `to` (no file, folder or link,
// empty or not): true when done; false when something stands there, and then nothing changed.
// Throws IOError ("renameDirectory" for `to`) on any other failure. Both lie in one folder.
bool renameFolderNoReplace(const std::string& from, const std::string& to);
// Makes the entries of the folder durable (after a create or a rename); best effort.
void syncFolder(const std::string& path);
// Flushes the content of the file at the path to disk, as File::sync does for a file that this
// program wrote: for a file that another run wrote and may not have flushed. Throws the
// "openFile" IOError when it cannot be opened for that, the "hFlush" IOError when the flush fails.
// POSIX: open (O_RDONLY) and fsync. Windows: CreateFileW (GENERIC_WRITE, OPEN_EXISTING, every
// share mode) and FlushFileBuffers, which needs write access: a program that holds the file
// without sharing its writes keeps it from being flushed.
void syncFile(const std::string& path);

// The hidden name under which a file steps aside in its folder, on the systems where removeFile
// and replaceFile take that step (Windows: see removeFile): ".removed-" + the process number +
// "-" + a counter. The rule alone, the same on every system.
std::string steppedAsideName(unsigned long process, unsigned long counter);
// True for a name of exactly that form: ".removed-", digits, "-", digits.
bool isSteppedAsideName(std::string_view name);
// True where removeFile and replaceFile step files aside (Windows): a program killed between
// their steps then leaves a file under such a name, for the next start to remove. POSIX: false,
// its removals and replacements are one step each.
bool filesStepAside();

// ---- Descriptors that requests open -------------------------------------------------------------
//
// The console's serving threads come and go with its connections, and the connections take most of
// a descriptor table. What a request opens for a while (a file, a folder being listed, the account
// lookup's socket) comes from a reserve that the connections leave free. A thread that draws from a
// reserve takes one of its places before it opens its first descriptor, waiting while every place
// is taken (so that it never fails for want of one), and gives the place back when it has closed
// all it opened. While it holds a place it opens more without waiting, so that no holder ever waits
// for another: the requests open one descriptor at a time, and whoever sizes a reserve leaves a
// little room beyond its places for the rare second one. The platform layer's own openings draw
// this way; a thread that draws from no reserve opens freely.
class DescriptorReserve {
public:
    explicit DescriptorReserve(std::size_t places) : free_(places) {}
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;
    // Takes a place, waiting for one.
    void take();
    void give();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
};

// The calling thread draws from `reserve` from now on (nullptr: from none). `keepsOwn`: the thread
// may also keep a descriptor of its own for its whole life (the account lookup's socket), outside
// the reserve; only for threads whose number is bounded apart from the connections.
void drawDescriptorsFrom(DescriptorReserve* reserve, bool keepsOwn);
// Whether the calling thread may keep descriptors of its own (see above; true when it draws from
// no reserve).
bool threadKeepsOwnDescriptors();

// The calling thread's draw for one descriptor: made (taking the thread's place when it holds none
// yet) before the descriptor is opened, and kept for as long as it is open. Empty for a thread that
// draws from no reserve. It moves with its descriptor, but is given back on the thread that drew
// it: `leave` before the descriptor goes to another thread, which then counts it elsewhere.
class ReservedDescriptor {
public:
    ReservedDescriptor() = default;
    static ReservedDescriptor draw();
    ReservedDescriptor(ReservedDescriptor&& o) noexcept : thread_(o.thread_) { o.thread_ = nullptr; }
    ReservedDescriptor& operator=(ReservedDescriptor&& o) noexcept;
    ReservedDescriptor(const ReservedDescriptor&) = delete;
    ReservedDescriptor& operator=(const ReservedDescriptor&) = delete;
    ~ReservedDescriptor() { leave(); }
    void leave();

    struct Thread;

private:
    Thread* thread_ = nullptr;
};

// An open file, closed when it goes out of scope. Opened in binary mode; a file open for reading
// can still be replaced or removed by others (Windows: full sharing).
class File {
public:
    using Native = std::intptr_t;  // descriptor or HANDLE
    static constexpr Native invalid = -1;

    File() = default;
    File(File&& o) noexcept : h_(o.h_), place_(std::move(o.place_)) { o.h_ = invalid; }
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { reset(); }

    // Throws the "openFile" IOError.
    static File openForReading(const std::string& path);
    // Creates a new file that must not exist yet (the kind std::errc::file_exists when it does);
    // `mode` is its permission bits where the system has them. Throws the "openFile" IOError.
    static File createNew(const std::string& path, unsigned mode = 0600);
    // Opens the file, created (0600 where the system has modes) when missing, and takes an
    // exclusive lock on it without waiting: nothing when another open file holds the lock, in this
    // program or another. The lock lasts while the returned file is open (releaseLock ends it at
    // once), and the system releases it when the process ends, however it ends; child processes
    // do not inherit it. POSIX: open (O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW) and flock
    // (LOCK_EX | LOCK_NB), held by the open file itself (unlike fcntl's record locks, which any
    // close of the file by the process drops); an advisory lock, which keeps out only its other
    // takers: the file can still be opened, renamed or removed (see lockFolderExclusively).
    // Windows: CreateFileW (OPEN_ALWAYS, not inherited, shared for reading and writing but not
    // for deletion, so that the file cannot be renamed or removed while it is open here) and
    // LockFileEx (LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY) on its first byte, a lock
    // that the system enforces on that byte's reads and writes; since the system frees the locks
    // of a process that ended only after a delay, a lock found held, or a file that another
    // program holds open without sharing its writes (ERROR_SHARING_VIOLATION), is tried again for
    // up to 3 s before nothing is given. Where no program can write, throws the "lockFile" IOError
    // of kind read_only_file_system: POSIX: on a file system mounted read-only (EROFS; `others` is
    // not looked at, since the folder's lock, lockFolderExclusively, keeps other programs out
    // there too). Windows: where the file's opening is refused for want of access or on
    // write-protected media (ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT) and no file can be made
    // either in its folder or in any of the folders `others` (a read-only share, a denying access
    // list; a folder that does not exist takes none), since nothing else keeps a second program
    // out of such a store; otherwise the failure to open the file is the system's. The "lockFile"
    // IOError on any other failure.
    static std::optional<File> lockExclusively(const std::string& path, std::span<const std::string> others = {});
    // The exclusive lock of a folder itself, taken without waiting: nothing when another open
    // file holds it. It holds whatever is done meanwhile to the names inside the folder. POSIX:
    // open (O_RDONLY | O_DIRECTORY | O_CLOEXEC) and flock (LOCK_EX | LOCK_NB); where the file
    // system takes no such lock (flock failing with EBADF, ENOLCK or EOPNOTSUPP, as some network
    // file systems do), an empty File. Windows: folders take no lock and a held lock file can be
    // neither renamed nor removed (lockExclusively): an empty File. Throws the "lockFile" IOError
    // when the folder cannot be opened.
    static std::optional<File> lockFolderExclusively(const std::string& path);
    // Ends the lock that this file holds at once and closes the file; nothing for an empty File.
    // Windows: UnlockFileEx first, since the system frees the locks of a closed handle only after
    // a delay. POSIX: the close ends the lock.
    void releaseLock() noexcept;

    explicit operator bool() const { return h_ != invalid; }
    Native native() const { return h_; }

    FileInfo info(const std::string& pathForErrors) const;
    // Up to `size` bytes; 0 at the end of the file. Throws the "hGetContents" IOError.
    std::size_t read(char* data, std::size_t size, const std::string& pathForErrors);
    // Up to `size` bytes from `offset`; 0 at the end.
    std::size_t readAt(char* data, std::size_t size, std::uint64_t offset, const std::string& pathForErrors);
    // Writes every byte, going on after short writes; throws the "hPutBuf" IOError.
    void writeAll(std::string_view bytes, const std::string& pathForErrors);
    // Flushes the file's data to the disk; throws the "hFlush" IOError.
    void sync(const std::string& pathForErrors);
    // Closes now; throws the "hClose" IOError when the system reports that the data did not make it.
    void close(const std::string& pathForErrors);
    void reset();
    // The file goes on to be held by another thread (a connection's answer, counted by its
    // connection): it leaves the reserve of the thread that opened it.
    void leaveReserve() { place_.leave(); }

private:
    explicit File(Native h) : h_(h) {}
    File(Native h, ReservedDescriptor place) : h_(h), place_(std::move(place)) {}
    Native h_ = invalid;
    ReservedDescriptor place_;
};

// ---- Time -------------------------------------------------------------------------------------

// The local calendar time of an instant, by the system's time zone rules (changes of the zone
// followed); nothing when the system cannot convert it.
std::optional<std::tm> localCalendarTime(std::time_t t);

// ---- Network addresses ------------------------------------------------------------------------

// The address bytes (4 or 16) of an IPv4 or IPv6 literal.
std::optional<std::vector<unsigned char>> ipAddressBytes(const std::string& text);

// ---- Sockets of the console's server ----------------------------------------------------------
//
// The console serves many connections with few threads: a connection socket never blocks; a
// thread that must wait for one socket waits with waitReady, and idle connections wait together in
// a Poller, on one thread, without a thread of their own.

// A socket, closed when it goes out of scope.
class Socket {
public:
    using Native = std::intptr_t;
    static constexpr Native invalid = -1;

    Socket() = default;
    explicit Socket(Native h) : h_(h) {}
    Socket(Socket&& o) noexcept : h_(o.h_) { o.h_ = invalid; }
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }

    explicit operator bool() const { return h_ != invalid; }
    Native native() const { return h_; }
    void reset();

private:
    Native h_ = invalid;
};

// A non-blocking listening socket on the loopback address of the family (127.0.0.1 or ::1) and
// port (0: a free one), for this program alone (no other program can bind the same address and
// port). Throws std::system_error (socket, bind, listen) with the system's error; on a machine
// without that address (no IPv6), and only then, its code compares equal to
// std::errc::address_not_available or std::errc::address_family_not_supported (Windows:
// WSAEADDRNOTAVAIL, WSAEAFNOSUPPORT given as these).
Socket listenOnLoopback(bool ipv6, std::uint16_t port);
// The port a socket is bound to.
std::uint16_t boundPort(const Socket& socket);
// Stops a listening socket.
void shutdownSocket(const Socket& socket);

// The outcome of an accept.
struct Accepted {
    Socket socket;            // set when a connection was taken
    bool outOfResources = false;  // descriptors or memory exhausted: try again later
};
// Takes one connection: non-blocking, not inherited by child processes, with no delay for small
// writes (TCP_NODELAY). An empty result with outOfResources false means there was none to take
// (none waiting, gone, interrupted). Throws std::system_error on a failure of the listener itself.
Accepted acceptConnection(const Socket& listener);

// Whose program is at the other end of a loopback connection: the account that runs this program,
// another one, or not known (the lookup failed, the peer's socket is gone). Unknown is to be
// refused like Other. POSIX (Linux): the kernel's table of TCP sockets, asked for the peer's own
// socket by its address pair (NETLINK_SOCK_DIAG, inet_diag exact lookup: idiag_uid), or
// /proc/net/tcp and tcp6 when that interface is missing or cannot look TCP sockets up (a kernel
// without its TCP part answers "no such socket" to every lookup: found out once, by a lookup of the
// connection's own end); compared with the effective user id. A socket that its program has closed
// stays in those tables for a while with no owner (inode 0, user id read as 0): Unknown, as is one
// waiting out its time.
// Windows: GetExtendedTcpTable (TCP_TABLE_OWNER_PID_CONNECTIONS, AF_INET or AF_INET6) gives the
// row whose local address and port are the peer's and whose remote ones are ours: its owning
// process id; OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION), OpenProcessToken(TOKEN_QUERY) and
// GetTokenInformation(TokenUser) give that process's user SID, compared (EqualSid) with the user
// SID of this process's token. Any step that fails gives Unknown. (Under wine, whose table gives
// no owning process, every peer with both ends known counts as Same.)
// Undecided: the lookup itself could not be made for want of a descriptor or of memory; that is
// no answer about the peer, and the lookup is to be made again.
enum class PeerUser { Same, Other, Unknown, Undecided };
PeerUser peerUser(const Socket& connection);

// The outcome of one receive, which never waits.
struct Received {
    enum Kind { Data, End, WouldBlock, Failed } kind;
    std::size_t size = 0;
    std::error_code error;
};
Received receiveSome(const Socket& socket, char* data, std::size_t size);
// Ends the sending side of a connection: the peer reads the end of the stream after what was
// sent, while this side may still receive (POSIX: shutdown SHUT_WR; Windows: SD_SEND).
void shutdownSending(const Socket& socket);
// Whether bytes written to a connection have not left this side yet (the peer's window is full):
// a close while some have not would have the system reset the connection, and drop them, as soon
// as the peer sends anything. POSIX: SIOCOUTQNSD, the bytes of the send queue not sent yet (None
// when the system does not answer). Windows tells no such count: NotKnown.
enum class Unsent { None, Some, NotKnown };
Unsent unsentBytes(const Socket& socket);

// The outcome of a send, which never waits: every byte taken (Done), `size` bytes taken and no
// room for more now (WouldBlock), or a broken connection (Failed).
struct Sent {
    enum Kind { Done, WouldBlock, Failed } kind;
    std::size_t size = 0;
};
// Sends the pieces in order, as much as the socket takes now, with as few system calls as it can;
// `more` tells the system that further bytes, or the connection's end, follow at once (POSIX:
// MSG_MORE).
Sent sendSome(const Socket& socket, std::span<const std::string_view> pieces, bool more = false);
// Sends up to `count` bytes of the file from `offset`, as much as the socket takes now (POSIX:
// sendfile; Windows: ReadFile at the offset into a buffer of up to 64 KiB and send, `size` telling
// what the socket took). Throws std::runtime_error when the file turns out shorter.
Sent sendFileSome(const Socket& socket, const File& file, std::uint64_t offset, std::uint64_t count);

// A socket's readiness: to receive (data, the end, an error, or for a listener a connection to
// accept) or to send (room, or an error).
enum class Readiness { Receive, Send };
// Waits until the socket is ready or `timeoutMs` passed (POSIX: poll; Windows: WSAPoll). False on
// the time-out.
bool waitReady(const Socket& socket, Readiness readiness, int timeoutMs);

// Many sockets watched at once, for threads that wait for any of them to become ready. An armed
// socket is reported once, by the key it was armed with, to one waiting thread; it is then not
// watched until it is armed again. A watched listener is reported as long as it has connections
// waiting. Several threads may wait at once. POSIX: epoll, EPOLLONESHOT for armed sockets and
// EPOLLEXCLUSIVE for listeners (of the pollers that watch one listener, one is woken per
// connection), every waiter in epoll_wait for one event. Windows: WSAPoll over the armed sockets,
// the listeners and one end of a loopback socket pair of the poller's own; one waiting thread
// polls at a time (the others wait for their turn; ready sockets that a poll found and did not
// give out go to the next waiters first); arm, watch and unwatch send a byte through the pair so
// that a running poll starts again with the new set. All may be called from any thread of the
// descriptor table that the sockets belong to. Throws std::system_error when it cannot be made or
// used.
class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Watches the socket for one readiness. `first`: the poller does not know the socket yet (its
    // first arming after the accept).
    void arm(const Socket& socket, Readiness readiness, std::uint64_t key, bool first);
    // Forgets an armed socket before it is closed (POSIX: closing is enough; nothing to do).
    void forget(const Socket& socket);
    // Watches a listening socket until unwatch: reported, by `key`, whenever connections wait.
    void watch(const Socket& listener, std::uint64_t key);
    void unwatch(const Socket& listener);
    // Waits up to `timeoutMs` (negative: no limit) until one socket is ready, and gives its key (an
    // armed socket is now disarmed); nothing on the time-out.
    std::optional<std::uint64_t> wait(int timeoutMs);
    // The same for up to `keys.size()` sockets ready at once, in the order they became ready:
    // their number (0 on the time-out).
    std::size_t wait(std::span<std::uint64_t> keys, int timeoutMs);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Secrets at rest --------------------------------------------------------------------------

// The authentication token at rest, protected for the current user. POSIX: AES-256-GCM with a
// random per-user key kept outside the store ($XDG_CONFIG_HOME/Corvanel/token.key when that
// variable is an absolute path, or else $HOME/.config/Corvanel/token.key; created once with mode
// 0600), the protected form being `protectedTokenPrefix` followed by the base64 of
// nonce | ciphertext | tag. Windows: the data protection service for the current user, the form
// being `protectedTokenPrefix` followed by the base64 of the protected blob.
inline constexpr std::string_view protectedTokenPrefix = "protected:v1:";

// Gives the protected form of a token. Throws IOError when the protection cannot be had.
std::string protectToken(const Bytes& clearToken);
// Gives the token back from a stored "auth-token" text: a text that is not in the protected form
// is the token in clear; a protected form that cannot be turned back (another user's, a damaged
// value, no key) gives nothing.
std::optional<Bytes> unprotectToken(const std::string& storedText);
// POSIX: the key file's path (for tests and diagnostics; the key itself is never shown).
// Windows: empty, since the system keeps the user's key.
std::string tokenKeyFile();

// Standard base64 (padded), for protected values.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

// ---- System settings --------------------------------------------------------------------------

// The proxy settings of the system beyond the environment variables: on Windows the current
// user's "Internet Settings" registry key; POSIX has no such store (nothing).
struct SystemProxySettings {
    bool proxyEnable = false;
    std::string proxyServer;    // "host:port" or "scheme=host:port;..."
    std::string proxyOverride;  // ";"-separated exception list
};
std::optional<SystemProxySettings> systemProxyFromRegistry();

// The file of trusted certificates that TLS verifies against, when the platform takes one (POSIX:
// $SSL_CERT_FILE when set); nothing: the library's or system's own store (Windows: "ROOT").
std::optional<std::string> trustedCertificatesFile();

}  // namespace Backup

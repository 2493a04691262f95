// The platform layer on POSIX systems (Linux): process, standard streams, paths, files, time.
#include "Backup/Platform.hpp"
#include "Backup/Platform/PosixInternal.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace Backup {

// Reads errno at the moment of the call, so it must come straight after the failing call: any
// library call in between may overwrite the value.
std::error_code lastSystemError() { return {errno, std::generic_category()}; }
std::error_code lastSocketError() { return lastSystemError(); }

std::optional<std::string> systemStatusMessage(std::uint32_t) { return std::nullopt; }

// ---- Process and standard streams ---------------------------------------------------------------

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

// Must run before the program opens anything else. If descriptor 1 or 2 were closed at start, the
// next file opened would take that number and text meant for the standard streams would land in
// it.
void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open gives the lowest free number, which is this one: the lower ones are open by now.
        const int held = ::open("/dev/null", O_RDONLY);
        // When all lower numbers are taken, open returns fd itself and nothing is left to do. The
        // copy is needed only if another number came back, for instance because a thread freed or
        // took one meanwhile.
        if (held != -1 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

void startSocketLayer() {
    static std::once_flag once;
    // Without this, writing to a socket whose peer has closed would end the whole process. With
    // SIGPIPE ignored, the write fails with EPIPE and is handled like other errors. The setting is
    // process-wide, so once is enough.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::string consoleLineBytes(std::string_view utf8Line) {
    std::string out;
    out.reserve(utf8Line.size() + 1);
    out.append(utf8Line);
    out += '\n';
    return out;
}

bool flushEachLine() { return false; }

std::string bytesAsText(std::string_view bytes) { return std::string(bytes); }

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }

// Dumpable 0 also keeps ordinary processes of the same user from attaching with ptrace. The core
// limit is lowered in both its soft and hard value, and an unprivileged process can't raise a hard
// limit again.
std::optional<std::string> makeProcessNonDumpable() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Also where the system dumps the cores of non-dumpable programs for root (suid_dumpable 2).
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    return std::nullopt;
}

// Lifts the soft limit to the hard one and returns the limit then in force. With soft 1024 and
// hard 4096 the result is 4096; if the raise is refused, `limit` is left as read and the result is
// 1024. An unlimited value is returned as 1048576, so callers get a finite number to budget with.
std::size_t raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        // An unlimited hard limit still stops at the kernel's own ceiling (fs.nr_open).
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t processorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the processors this process may run on, not those of the machine:
    // pinned to 2 of 16, it gives 2. The call fails where the kernel's mask is larger than
    // cpu_set_t, and the count of online processors then stands in, with 1 as the floor.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

// The processor count is clamped to 8 to 64: 4 processors give 8 pools, 16 give 16, 128 give 64.
void limitAllocatorPools() {
    // One pool per processor at most (glibc's own bound is eight times that): threads seldom
    // wait for one another's pool, and a burst leaves few pools behind.
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<std::size_t>(processorCount(), 8, 64)));
}

void releaseFreeMemory() { ::malloc_trim(0); }

namespace {
void* runThread(void* body) {
    // Takes over the function object that startThread released, so it is destroyed when the thread
    // ends. An exception that leaves the body finds no handler on this stack and ends the process,
    // so bodies must catch their own.
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return nullptr;
}
}  // namespace

// Starts a detached thread: nobody can join it or fetch a result, so the body must own or outlive
// whatever it refers to. A stack size below PTHREAD_STACK_MIN would be refused, hence the lower
// bound.
void startThread(std::function<void()> body, std::size_t stackBytes) {
    pthread_attr_t attributes;
    if (const int e = ::pthread_attr_init(&attributes); e != 0) throw std::system_error(e, std::generic_category(), "pthread_attr_init");
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stackBytes, PTHREAD_STACK_MIN));
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread;
    // The pthread calls return their error number and don't set errno, which is why `e` goes into
    // the exception.
    const int e = ::pthread_create(&thread, &attributes, runThread, owned.get());
    ::pthread_attr_destroy(&attributes);
    if (e != 0) throw std::system_error(e, std::generic_category(), "pthread_create");
    // Only after a successful start does the object belong to the thread; on failure the
    // unique_ptr still frees it. The thread may have finished and deleted it by now, so release
    // may only forget the pointer, and nothing here may use it.
    owned.release();
}

// ---- Paths and folders -------------------------------------------------------------------------

namespace {

// A variable of the environment that is set and not empty.
std::optional<std::string> envValue(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

}  // namespace

// A base folder variable of the user ($XDG_DATA_HOME, $XDG_CONFIG_HOME): only an absolute path
// counts; a relative one is ignored like an unset one, so that the store and the key never depend
// on the working folder of the moment.
std::optional<std::string> posixBaseFolder(const char* variable, const char* homeRelative) {
    // front() is valid here because envValue turns an empty variable into nullopt.
    if (auto v = envValue(variable); v && v->front() == '/') return v;
    if (auto home = envValue("HOME")) return posixPathJoin(*home, homeRelative);
    return std::nullopt;
}

std::string getSystemDbRootDir() {
    auto dataHome = posixBaseFolder("XDG_DATA_HOME", ".local/share");
    if (!dataHome)
        throw IOError(std::errc::operation_not_supported, "unsupported operation",
                      "getSystemDbRootDir: user data folder (neither XDG_DATA_HOME nor HOME is set)");
    // The maker folder is appended whatever the folder text ends with.
    return pathJoin(*dataHome + "/Corvanel", "backup");
}

std::string pathJoin(std::string_view left, std::string_view right) { return posixPathJoin(left, right); }

bool isPathSeparator(char c) { return c == '/'; }

// Splits at the last slash: "a/b/c" gives "a/b" and "c", "/c" gives "/" and "c", and a bare "c"
// gives "." and "c", so the folder part can be opened in each case. A path ending in a slash has
// an empty name.
std::pair<std::string, std::string> splitFolderAndName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

namespace {
FileInfo toInfo(const struct stat& st) {
    FileInfo info;
    info.isFolder = S_ISDIR(st.st_mode);
    info.isRegular = S_ISREG(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    // Whole seconds only; regularFileIdentity keeps the nanoseconds for telling versions of a file
    // apart.
    info.modified = st.st_mtim.tv_sec;
    return info;
}

// An open folder stream, closed when it goes out of scope.
class Dir {
public:
    explicit Dir(DIR* d) : d_(d) {}
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (d_ != nullptr) ::closedir(d_);
    }
    DIR* get() const { return d_; }

private:
    DIR* d_;
};

// Each entry name of a folder stream, "." and ".." left out, in enumeration order.
template <class OnEntry>
void eachEntry(DIR* d, const std::string& path, OnEntry&& onEntry) {
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared on each turn because onEntry may have left a value behind.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) throwLastError("getDirectoryContents:readDirStream", path);
            return;
        }
        // The view points into the stream's own buffer, which the next readdir may overwrite:
        // onEntry must copy a name it wants to keep.
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") onEntry(name);
    }
}

// All entry names of a folder stream, "." and ".." left out, in enumeration order.
std::vector<Bytes> readEntries(DIR* d, const std::string& path) {
    std::vector<Bytes> names;
    eachEntry(d, path, [&](std::string_view name) { names.emplace_back(name); });
    return names;
}

// Removes the folder `name` in the folder `parentFd` with everything below it; links are removed
// as links, never followed.
void removeTreeAt(int parentFd, const std::string& name, const std::string& path) {
    const ReservedDescriptor place = ReservedDescriptor::draw();
    // O_NOFOLLOW makes the open fail if the folder was swapped for a link after it was examined,
    // instead of emptying the link's target.
    const int raw = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) throwLastError("removeDirectoryRecursive", path);
    DIR* d = ::fdopendir(raw);
    if (d == nullptr) {
        ::close(raw);
        throwLastError("removeDirectoryRecursive", path);
    }
    // From here closedir also closes `raw`, which fdopendir took over. Since `place` was declared
    // earlier, it is destroyed after this stream has closed.
    Dir dir(d);
    const int fd = ::dirfd(d);
    // The names are collected before anything is deleted, because removing entries while readdir
    // runs leaves it unspecified which of them are still reported.
    for (const Bytes& entry : readEntries(d, path)) {
        const std::string entryPath = pathJoin(path, entry);
        struct stat st {};
        if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throwLastError("getSymbolicLinkStatus", entryPath);
        if (S_ISDIR(st.st_mode)) {
            removeTreeAt(fd, entry, entryPath);
        } else if (::unlinkat(fd, entry.c_str(), 0) != 0) {
            throwLastError("removeFile", entryPath);
        }
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) throwLastError("removeDirectory", path);
}
}  // namespace

// Follows links. Any failure gives nullopt, not just absence: a dangling link or a folder that may
// not be searched looks the same as a missing file.
std::optional<FileInfo> fileInfo(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return toInfo(st);
}

std::vector<Bytes> listFolder(const std::string& path) {
    const ReservedDescriptor place = ReservedDescriptor::draw();
    Dir dir(::opendir(path.c_str()));
    if (dir.get() == nullptr) throwLastError("getDirectoryContents:openDirStream", path);
    return readEntries(dir.get(), path);
}

void forEachFolderEntry(const std::string& path, const std::function<void(std::string_view name)>& onEntry) {
    const ReservedDescriptor place = ReservedDescriptor::draw();
    Dir dir(::opendir(path.c_str()));
    if (dir.get() == nullptr) throwLastError("getDirectoryContents:openDirStream", path);
    eachEntry(dir.get(), path, onEntry);
}

// The change time is included because programs can set the modification time back, while the
// kernel moves the change time on each write or metadata change. Times are joined into
// nanoseconds: 2 s and 5 ns become 2'000'000'005.
std::optional<FileIdentity> regularFileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

bool createFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    // False means only that the name is taken, which may be by a file or a link; callers that need
    // a folder must check.
    if (errno == EEXIST) return false;
    throwLastError("createDirectory", path);
}

void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throwLastError("removeFile", path);
}

void removeFolder(const std::string& path) {
    if (::rmdir(path.c_str()) != 0) throwLastError("removeDirectory", path);
}

void removeTree(const std::string& path) {
    struct stat st {};
    // lstat, so a link to a folder is refused here rather than followed.
    if (::lstat(path.c_str(), &st) != 0) throwLastError("removeDirectoryRecursive", path);
    if (!S_ISDIR(st.st_mode))
        throw IOError(std::errc::not_a_directory, "removeDirectoryRecursive (not a folder)", path);
    const auto [parent, name] = splitFolderAndName(path);
    const ReservedDescriptor place = ReservedDescriptor::draw();
    const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) throwLastError("removeDirectoryRecursive", parent);
    // Closes the parent's descriptor also when removeTreeAt throws.
    struct CloseOnExit {
        int fd;
        ~CloseOnExit() { ::close(fd); }
    } closer{parentFd};
    removeTreeAt(parentFd, name, path);
}

// rename swaps the name in one step: others see either the old file or the new one. Both paths
// must lie on the same file system, otherwise it fails with EXDEV.
void replaceFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throwLastError("renameFile", to);
}

// True means moved, false means the target name is taken and nothing changed; everything else
// throws.
bool renameFolderNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throwLastError("renameDirectory", to);
    // A file system without the no-replace rename: look first. Between the look and the rename an
    // empty folder made by someone else could still be replaced; a non-empty one never is.
    struct stat st {};
    // lstat, so that even a dangling link counts as a taken name.
    if (::lstat(to.c_str(), &st) == 0) return false;
    if (errno != ENOENT) throwLastError("renameDirectory", to);
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno == EEXIST || errno == ENOTEMPTY) return false;
    throwLastError("renameDirectory", to);
}

// Renames and unlinks are one step each: nothing steps aside.
bool filesStepAside() { return false; }

// Makes names created, renamed or removed in the folder survive a crash, which syncing the file
// itself doesn't ensure. It is best effort: failures are not reported, unlike in syncFile.
void syncFolder(const std::string& path) {
    const ReservedDescriptor place = ReservedDescriptor::draw();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void syncFile(const std::string& path) {
    const ReservedDescriptor place = ReservedDescriptor::draw();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwLastError("openFile", path);
    const int flushed = ::fsync(fd);
    // Saved at once, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (flushed != 0) throw IOError(error, "hFlush", path);
}

// ---- Files --------------------------------------------------------------------------------------

File& File::operator=(File&& o) noexcept {
    // Without this check, assigning a File to itself would close its own descriptor.
    if (this != &o) {
        reset();
        h_ = o.h_;
        o.h_ = invalid;
        place_ = std::move(o.place_);
    }
    return *this;
}

// The descriptor is closed before its place is given up, so the place covers it for as long as it
// is open. A second call finds `invalid` and closes nothing.
void File::reset() {
    if (h_ != invalid) ::close(static_cast<int>(h_));
    h_ = invalid;
    place_.leave();
}

File File::openForReading(const std::string& path) {
    ReservedDescriptor place = ReservedDescriptor::draw();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwLastError("openFile", path);
    return File(fd, std::move(place));
}

File File::createNew(const std::string& path, unsigned mode) {
    ReservedDescriptor place = ReservedDescriptor::draw();
    // O_EXCL makes an existing name, even a dangling link, fail with EEXIST, so nothing is
    // overwritten. The umask still takes bits away from `mode`.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) throwLastError("openFile", path);
    return File(fd, std::move(place));
}

// A read-only file system is the kernel's answer (EROFS): the other folders are not asked.
std::optional<File> File::lockExclusively(const std::string& path, std::span<const std::string>) {
    ReservedDescriptor place = ReservedDescriptor::draw();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(0600));
    if (fd < 0) throwLastError("lockFile", path);
    File file(fd, std::move(place));
    // Never waits: nullopt means someone else holds the lock. An flock belongs to this one open,
    // so a second open of the file conflicts even within the same process. It lasts until the
    // descriptor closes, so the caller must keep the returned File.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) throwLastError("lockFile", path);
    }
    return file;
}

// Has three outcomes: a File holding the lock, nullopt when another holder has it, and a default
// File that holds no lock where the file system can't lock folders. The last one counts as
// permission to go on.
std::optional<File> File::lockFolderExclusively(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwLastError("lockFile", path);
    File folder(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        // A file system that locks no folder (a read-only descriptor of one, on NFS): the lock
        // file alone keeps programs apart there.
        if (errno == EBADF || errno == ENOLCK || errno == EOPNOTSUPP) return File();
        if (errno != EINTR) throwLastError("lockFile", path);
    }
    return folder;
}

// Closing the descriptor drops the lock, so the File can't be used for reading or writing
// afterwards.
void File::releaseLock() noexcept { reset(); }

FileInfo File::info(const std::string& pathForErrors) const {
    struct stat st {};
    if (::fstat(static_cast<int>(h_), &st) != 0) throwLastError("hFileSize", pathForErrors);
    return toInfo(st);
}

// May return fewer bytes than asked for, so callers must loop; for a nonzero size, 0 means the end
// of the file. A signal that interrupts the call only causes a retry.
std::size_t File::read(char* data, std::size_t size, const std::string& pathForErrors) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(h_), data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throwLastError("hGetContents", pathForErrors);
    }
}

// Leaves the file position alone, so it can be mixed with read and used from several threads on
// one File. An offset at or past the end returns 0.
std::size_t File::readAt(char* data, std::size_t size, std::uint64_t offset, const std::string& pathForErrors) {
    for (;;) {
        const ssize_t n = ::pread(static_cast<int>(h_), data, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throwLastError("hGetContents", pathForErrors);
    }
}

void File::writeAll(std::string_view bytes, const std::string& pathForErrors) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(h_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwLastError("hPutBuf", pathForErrors);
        }
        // write may accept only part: if 4 of 10 bytes went out, the loop goes on with the other
        // 6. After an error, an unknown front part may already be in the file.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void File::sync(const std::string& pathForErrors) {
    if (::fsync(static_cast<int>(h_)) != 0) throwLastError("hFlush", pathForErrors);
}

void File::close(const std::string& pathForErrors) {
    const int fd = static_cast<int>(h_);
    // Cleared before the close, since Linux frees the number even when close reports an error. A
    // later reset would otherwise close it again and could hit another file that got the same
    // number. Unlike reset, this reports late write errors.
    h_ = invalid;
    if (::close(fd) != 0) throwLastError("hClose", pathForErrors);
}

// ---- Time -------------------------------------------------------------------------------------

std::optional<std::tm> localCalendarTime(std::time_t t) {
    ::tzset();  // follow a changed TZ, as the C library's localtime does
    std::tm local{};
    // Fails when the year doesn't fit into tm_year.
    if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
    return local;
}

// ---- Network addresses ------------------------------------------------------------------------

std::optional<std::vector<unsigned char>> ipAddressBytes(const std::string& text) {
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return std::vector<unsigned char>(buffer, buffer + 4);
    if (::inet_pton(AF_INET6, text.c_str(), buffer) == 1) return std::vector<unsigned char>(buffer, buffer + 16);
    return std::nullopt;
}

// ---- System settings --------------------------------------------------------------------------

std::optional<SystemProxySettings> systemProxyFromRegistry() { return std::nullopt; }

// Unset and empty both give nullopt. Whether the file exists isn't checked here.
std::optional<std::string> trustedCertificatesFile() { return envValue("SSL_CERT_FILE"); }

}  // namespace Backup

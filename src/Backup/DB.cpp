#include "Backup/DB.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "Backup/Json.hpp"

namespace Backup {

namespace {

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

// All entry names of a folder stream, "." and ".." left out, in enumeration order.
std::vector<std::string> readEntries(DIR* d, const std::string& path) {
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) throwErrno("getDirectoryContents:readDirStream", path);
            break;
        }
        std::string name(e->d_name);
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    return names;
}

// ---- The per-file exclusion registry ----

struct ClaimState {
    int readers = 0;
    bool writer = false;
};

std::mutex& claimsMutex() {
    static std::mutex m;
    return m;
}

std::unordered_map<std::string, ClaimState>& claims() {
    static std::unordered_map<std::string, ClaimState> c;
    return c;
}

std::string claimKey(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

}  // namespace

// ---- Paths ----------------------------------------------------------------------------------------

bool isPlainPathComponent(const Bytes& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("\\/:\0", 4)) == Bytes::npos;
}

void checkPathComponent(const Bytes& name) {
    if (!isPlainPathComponent(name)) throw IOError(std::errc::invalid_argument, "checkPathComponent", "refused path component " + showBytes(name));
}

std::string dbRootDir(const Context& ctx) { return ctx.contextDbRootDir; }
std::string instancesRootDir(const Context& ctx) { return pathJoin(dbRootDir(ctx), "instances"); }

std::string instanceDir(const Bytes& instance, const Context& ctx) {
    checkPathComponent(instance);
    return pathJoin(instancesRootDir(ctx), instance);
}

std::string siteMapsDir(const Bytes& instance, const Context& ctx) { return pathJoin(instanceDir(instance, ctx), "sitemaps"); }
std::string confFile(const Bytes& instance, const Context& ctx) { return pathJoin(instanceDir(instance, ctx), "config"); }
std::string resourcesDir(const Bytes& instance, const Context& ctx) { return pathJoin(instanceDir(instance, ctx), "resources"); }

std::string siteMapFile(const Bytes& instance, const Bytes& snapshot, const Context& ctx) {
    checkPathComponent(snapshot);
    return pathJoin(siteMapsDir(instance, ctx), snapshot);
}

std::string resourceFile(const Bytes& instance, const Bytes& etag, const Context& ctx) {
    checkPathComponent(etag);
    return pathJoin(resourcesDir(instance, ctx), etag);
}

PathOperation joinRelative(PathOperation operation, std::string relative) {
    return [operation = std::move(operation), relative = std::move(relative)](const Context& ctx) {
        return pathJoin(operation(ctx), relative);
    };
}

void log(LogLevel level, const std::string& message, const Context& ctx) { ctx.contextLogger(level, message); }

std::string quotedName(const Bytes& name) { return showBytes(name); }

// ---- Files ----------------------------------------------------------------------------------------

FileClaim FileClaim::forReading(const std::string& path) {
    std::string key = claimKey(path);
    std::lock_guard lock(claimsMutex());
    ClaimState& s = claims()[key];
    if (s.writer) throw IOError(std::errc::device_or_resource_busy, "openFile (file is being written)", path);
    ++s.readers;
    return FileClaim(std::move(key), false);
}

FileClaim FileClaim::forWriting(const std::string& path) {
    std::string key = claimKey(path);
    std::lock_guard lock(claimsMutex());
    ClaimState& s = claims()[key];
    if (s.writer || s.readers > 0) {
        throw IOError(std::errc::device_or_resource_busy, "openFile (file is open)", path);
    }
    s.writer = true;
    return FileClaim(std::move(key), true);
}

FileClaim::FileClaim(FileClaim&& other) noexcept : key_(std::move(other.key_)), writing_(other.writing_), held_(other.held_) {
    other.held_ = false;
}

FileClaim::~FileClaim() {
    if (!held_) return;
    std::lock_guard lock(claimsMutex());
    auto it = claims().find(key_);
    if (it == claims().end()) return;
    if (writing_)
        it->second.writer = false;
    else
        --it->second.readers;
    if (!it->second.writer && it->second.readers == 0) claims().erase(it);
}

std::string readWholeFile(const std::string& path) {
    FileClaim claim = FileClaim::forReading(path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwErrno("openFile", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throwErrno("hFileSize", path);
    if (S_ISDIR(st.st_mode)) throw IOError(std::errc::is_a_directory, "openFile", path);
    std::string text;
    if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("hGetContents", path);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

void replaceFileWhole(const std::string& path, std::string_view text, unsigned mode,
                      const std::function<void(const std::string&)>& beforeRename) {
    FileClaim claim = FileClaim::forWriting(path);
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    // A folder in the file's place fails before anything is created.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw IOError(std::errc::is_a_directory, "openFile", path);

    static std::atomic<unsigned long> counter{0};
    std::string temporary;
    int raw = -1;
    for (int attempt = 0; raw < 0; ++attempt) {
        temporary = pathJoin(dir, "." + base.substr(0, 100) + ".tmp-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(counter.fetch_add(1)));
        raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
        if (raw < 0 && (errno != EEXIST || attempt > 100)) throwErrno("openFile", path);
    }
    UniqueFd fd(raw);
    struct RemoveOnFailure {
        const std::string& path;
        bool armed = true;
        ~RemoveOnFailure() {
            if (armed) ::unlink(path.c_str());
        }
    } cleanup{temporary};

    writeAll(fd.get(), text, path);
    if (::fsync(fd.get()) != 0) throwErrno("hFlush", path);
    if (fd.close() != 0) throwErrno("hClose", path);
    if (beforeRename) beforeRename(temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throwErrno("renameFile", path);
    cleanup.armed = false;

    // Make the rename itself durable.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) ::fsync(dirFd.get());
}

std::optional<InstanceConf> loadConf(const std::string& path) {
    std::string text = readWholeFile(path);
    return decodeConfText(text, [](const Bytes& stored) { return unprotectToken(stored); });
}

void dumpConf(const InstanceConf& conf, const std::string& path) {
    // The whole text exists before the file is touched; the token is in it only protected.
    std::string text = encodeConfText(conf, [](const Bytes& token) { return protectToken(token); });
    replaceFileWhole(path, text, 0600);
}

std::optional<std::vector<SiteMapResource>> loadSiteMap(const std::string& path) {
    std::string text = readWholeFile(path);
    return decodeSiteMapText(text);
}

std::optional<std::vector<Bytes>> loadSiteMapEtags(const std::string& path) {
    std::string text = readWholeFile(path);
    return decodeSiteMapEtags(text);
}

void dumpSiteMap(const std::vector<SiteMapResource>& resources, const std::string& path) {
    std::string text = encodeSiteMapText(resources);
    replaceFileWhole(path, text, 0666);
}

void dumpSiteMapText(std::string_view text, const std::string& path) { replaceFileWhole(path, text, 0666); }

void updateInstance(const Bytes& instance, const InstanceConf& conf, const Context& ctx) {
    dumpConf(conf, confFile(instance, ctx));
}

// ---- Instance folders and listings ------------------------------------------------------------

void createDirectoryWithParents(const std::string& path) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        std::size_t next = path.find('/', pos + 1);
        std::string prefix = path.substr(0, next);
        pos = next;
        if (prefix.empty() || prefix == "/" || (next != std::string::npos && prefix.back() == '/')) continue;
        if (::mkdir(prefix.c_str(), 0777) == 0) continue;
        int err = errno;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throw IOError(err, "createDirectory", prefix);
    }
}

void createInstance(const Bytes& instance, const InstanceConf& conf, const Context& ctx) {
    createDirectoryWithParents(instanceDir(instance, ctx));
    createDirectoryWithParents(siteMapsDir(instance, ctx));
    createDirectoryWithParents(resourcesDir(instance, ctx));
    dumpConf(conf, confFile(instance, ctx));
}

namespace {

// Removes the folder `name` in the folder `parentFd` with everything below it; links are removed
// as links, never followed.
void removeTreeAt(int parentFd, const std::string& name, const std::string& path) {
    int raw = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) throwErrno("removeDirectoryRecursive", path);
    std::vector<std::string> entries;
    int dirFd = -1;
    {
        DIR* d = ::fdopendir(raw);
        if (d == nullptr) {
            ::close(raw);
            throwErrno("removeDirectoryRecursive", path);
        }
        Dir dir(d);
        entries = readEntries(d, path);
        dirFd = ::dup(::dirfd(d));
        if (dirFd < 0) throwErrno("removeDirectoryRecursive", path);
    }
    UniqueFd fd(dirFd);
    for (const std::string& entry : entries) {
        std::string entryPath = pathJoin(path, entry);
        struct stat st {};
        if (::fstatat(fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwErrno("getSymbolicLinkStatus", entryPath);
        if (S_ISDIR(st.st_mode)) {
            removeTreeAt(fd.get(), entry, entryPath);
        } else if (::unlinkat(fd.get(), entry.c_str(), 0) != 0) {
            throwErrno("removeFile", entryPath);
        }
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) throwErrno("removeDirectory", path);
}

}  // namespace

void deleteInstance(const Bytes& instance, const Context& ctx) {
    std::string path = instanceDir(instance, ctx);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throwErrno("removeDirectoryRecursive", path);
    if (!S_ISDIR(st.st_mode)) throw IOError(std::errc::not_a_directory, "removeDirectoryRecursive (not a folder)", path);
    std::string parent = instancesRootDir(ctx);
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.get() < 0) throwErrno("removeDirectoryRecursive", parent);
    removeTreeAt(parentFd.get(), instance, path);
}

namespace {
void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throwErrno("removeFile", path);
}
}  // namespace

void deleteSitemap(const Bytes& instance, const Bytes& snapshot, const Context& ctx) {
    removeFile(siteMapFile(instance, snapshot, ctx));
}

void deleteResourceFile(const Bytes& instance, const Bytes& etag, const Context& ctx) {
    removeFile(resourceFile(instance, etag, ctx));
}

std::vector<std::string> getDirectoryContent(const std::string& folder) {
    Dir dir(::opendir(folder.c_str()));
    if (dir.get() == nullptr) throwErrno("getDirectoryContents:openDirStream", folder);
    return readEntries(dir.get(), folder);
}

std::vector<std::string> getDirectoryContentNoDot(const std::string& folder) {
    std::vector<std::string> names = getDirectoryContent(folder);
    std::erase_if(names, [](const std::string& n) { return n.empty() || n.front() == '.'; });
    std::reverse(names.begin(), names.end());
    return names;
}

std::vector<Bytes> listInstances(const Context& ctx) { return getDirectoryContentNoDot(instancesRootDir(ctx)); }
std::vector<Bytes> listSiteMaps(const Bytes& instance, const Context& ctx) {
    return getDirectoryContentNoDot(siteMapsDir(instance, ctx));
}
std::vector<Bytes> listResourceFiles(const Bytes& instance, const Context& ctx) {
    return getDirectoryContentNoDot(resourcesDir(instance, ctx));
}

NameSet listResourceFileSet(const Bytes& instance, const Context& ctx) {
    NameSet names;
    forEachDirectoryEntry(resourcesDir(instance, ctx), [&](std::string_view name) {
        if (!name.starts_with('.')) names.add(name);
    });
    names.seal();
    return names;
}

// ---- Loading all instances and clean-up ---------------------------------------------------------

std::vector<LoadedInstance> loadInstances(const Context& ctx) {
    std::vector<Bytes> names = listInstances(ctx);
    std::vector<std::optional<InstanceConf>> confs;
    confs.reserve(names.size());
    for (const Bytes& name : names) confs.push_back(loadConf(confFile(name, ctx)));

    std::vector<std::optional<LocalTime>> newest;
    newest.reserve(names.size());
    for (const Bytes& name : names) {
        std::vector<Bytes> snapshots = listSiteMaps(name, ctx);
        // std::string orders its bytes as unsigned values, a prefix before every longer name.
        auto greatest = std::max_element(snapshots.begin(), snapshots.end());
        newest.push_back(greatest == snapshots.end() ? std::nullopt : parseLocalTime(*greatest));
    }

    std::vector<LoadedInstance> loaded;
    std::string undecodable;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (confs[i]) {
            loaded.push_back(LoadedInstance{names[i], std::move(*confs[i]), newest[i]});
        } else {
            if (!undecodable.empty()) undecodable += ", ";
            undecodable += quotedName(names[i]);
        }
    }
    if (!undecodable.empty()) log(LogLevel::ERROR, "Erreur chargement des applications suivantes : " + undecodable, ctx);
    return loaded;
}

void cleanUpInstance(const Bytes& instance, const Context& ctx) {
    log(LogLevel::INFO, instance + " : suppression des resources obsolètes", ctx);
    NameSet files = listResourceFileSet(instance, ctx);
    std::vector<Bytes> snapshots = listSiteMaps(instance, ctx);

    // The files that a sitemap names are marked once the whole sitemap has decoded: an
    // undecodable one protects nothing, whatever it began with.
    RecordArena etags;
    std::vector<std::string_view> batch;
    for (const Bytes& snapshot : snapshots) {
        etags.clear();
        const std::string text = readWholeFile(siteMapFile(instance, snapshot, ctx));
        const SiteMapScan scan = scanSiteMapText(text, [&](const SiteMapResourceView& r) { etags.appendString(r.resourceEtag); });
        if (!scan.decoded) continue;
        for (std::size_t offset = 0; offset < etags.size();) {
            batch.clear();
            while (offset < etags.size() && batch.size() < KeyIndex::batch) batch.push_back(etags.stringAt(offset));
            files.markEach(batch);
        }
    }
    etags = RecordArena();

    std::vector<std::string_view> obsolete;
    files.forEachUnmarked([&](std::string_view name) { obsolete.push_back(name); });
    std::sort(obsolete.begin(), obsolete.end());  // string_view compares bytes as unsigned
    for (const std::string_view f : obsolete) deleteResourceFile(instance, Bytes(f), ctx);
}

}  // namespace Backup

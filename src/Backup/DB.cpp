#include "Backup/DB.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "Backup/Json.hpp"

namespace Backup {

namespace {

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

// ---- Temporary names ----

constexpr std::size_t temporaryBaseLimit = 100;
constexpr std::string_view temporaryMark = ".tmp-";

// The hidden name of a new temporary for `base`: "." + base (its first 100 bytes) + ".tmp-" +
// the process number + "-" + a counter of this process.
std::string temporaryName(std::string_view base) {
    static std::atomic<unsigned long> counter{0};
    return "." + std::string(base.substr(0, temporaryBaseLimit)) + std::string(temporaryMark) +
           std::to_string(processId()) + "-" + std::to_string(counter.fetch_add(1));
}

// The base of a name of the form temporaryName gives, exactly; nothing for any other name.
std::optional<std::string_view> temporaryBase(std::string_view name) {
    const std::size_t mark = name.rfind(temporaryMark);
    if (name.size() < 2 || name.front() != '.' || mark == std::string_view::npos || mark < 2) return std::nullopt;
    if (!isProcessAndCounter(name.substr(mark + temporaryMark.size()))) return std::nullopt;
    return name.substr(1, mark - 1);
}

// True when `name` is a temporary that replaceFileWhole made for the file named `base`.
bool isTemporaryOf(std::string_view name, std::string_view base) {
    return base.size() <= temporaryBaseLimit && temporaryBase(name) == base;
}

// The base of the hidden folder in which createInstance builds a new instance.
constexpr std::string_view newInstanceBase = "new-instance";

bool isSnapshotName(std::string_view name) {
    const auto time = parseLocalTime(name);
    return time && formatLocalTime(*time) == name;
}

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
    return pathJoin(instancesRootDir(ctx), bytesAsText(instance));
}

std::string siteMapsDir(const Bytes& instance, const Context& ctx) { return pathJoin(instanceDir(instance, ctx), "sitemaps"); }
std::string confFile(const Bytes& instance, const Context& ctx) { return pathJoin(instanceDir(instance, ctx), "config"); }
std::string resourcesDir(const Bytes& instance, const Context& ctx) { return pathJoin(instanceDir(instance, ctx), "resources"); }

std::string siteMapFile(const Bytes& instance, const Bytes& snapshot, const Context& ctx) {
    checkPathComponent(snapshot);
    return pathJoin(siteMapsDir(instance, ctx), bytesAsText(snapshot));
}

std::string resourceFile(const Bytes& instance, const Bytes& etag, const Context& ctx) {
    checkPathComponent(etag);
    return pathJoin(resourcesDir(instance, ctx), bytesAsText(etag));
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
    File file = File::openForReading(path);
    const FileInfo info = file.info(path);
    if (info.isFolder) throw IOError(std::errc::is_a_directory, "openFile", path);
    std::string text;
    if (info.size > 0) text.reserve(static_cast<std::size_t>(info.size));
    char buffer[65536];
    while (const std::size_t n = file.read(buffer, sizeof buffer, path)) text.append(buffer, n);
    return text;
}

void replaceFileWhole(const std::string& path, std::string_view text, unsigned mode,
                      const std::function<void(const std::string&)>& beforeRename) {
    FileClaim claim = FileClaim::forWriting(path);
    const auto [dir, base] = splitFolderAndName(path);

    // A folder in the file's place fails before anything is created.
    if (auto info = fileInfo(path); info && info->isFolder) throw IOError(std::errc::is_a_directory, "openFile", path);

    std::string temporary;
    File file;
    for (int attempt = 0; !file; ++attempt) {
        temporary = pathJoin(dir, temporaryName(base));
        try {
            file = File::createNew(temporary, mode);
        } catch (const IOError& e) {
            if (e.code() != std::errc::file_exists || attempt > 100) throw IOError(e.code(), "openFile", path);
        }
    }
    struct RemoveOnFailure {
        const std::string& path;
        bool armed = true;
        ~RemoveOnFailure() {
            if (!armed) return;
            try {
                removeFile(path);
            } catch (const IOError&) {
            }
        }
    } cleanup{temporary};

    file.writeAll(text, path);
    file.sync(path);
    file.close(path);
    if (beforeRename) beforeRename(temporary);
    replaceFile(temporary, path);
    cleanup.armed = false;

    // Make the rename itself durable.
    syncFolder(dir);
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

void dumpSiteMap(const std::vector<SiteMapResource>& resources, const std::string& path) {
    dumpSiteMapText(encodeSiteMapText(resources), path);
}

void dumpSiteMapText(std::string_view text, const std::string& path) { replaceFileWhole(path, text, 0600); }

void updateInstance(const Bytes& instance, const InstanceConf& conf, const Context& ctx) {
    dumpConf(conf, confFile(instance, ctx));
}

// ---- Instance folders and listings ------------------------------------------------------------

void createDirectoryWithParents(const std::string& path) {
    // Every prefix that ends before a separator, then the whole path.
    std::vector<std::string> prefixes;
    for (std::size_t pos = 1; pos < path.size(); ++pos) {
        if (!isPathSeparator(path[pos]) || isPathSeparator(path[pos - 1])) continue;
        std::string prefix = path.substr(0, pos);
        if (!(prefix.size() == 2 && prefix[1] == ':')) prefixes.push_back(std::move(prefix));  // not a drive alone
    }
    prefixes.push_back(path);
    for (const std::string& prefix : prefixes) {
        const auto isFolder = [&] {
            auto info = fileInfo(prefix);
            return info && info->isFolder;
        };
        try {
            if (createFolder(prefix)) {
                // The new folder's entry in its parent is made durable as any file's is.
                syncFolder(splitFolderAndName(prefix).first);
                continue;
            }
            if (isFolder()) continue;
        } catch (const IOError&) {
            if (isFolder()) continue;
            throw;
        }
        throw IOError(std::errc::file_exists, "createDirectory", prefix);
    }
}

namespace {

// Builds a new instance folder whole under a hidden name in the instances folder, then renames it
// to `folder`: the instance appears with its configuration or not at all, and a failure removes
// what was made. False when something took the name meanwhile (nothing was made then).
bool addWholeInstance(const std::string& folder, const InstanceConf& conf, const Context& ctx) {
    const std::string instances = instancesRootDir(ctx);
    createDirectoryWithParents(instances);
    std::string building;
    for (int attempt = 0;; ++attempt) {
        building = pathJoin(instances, temporaryName(newInstanceBase));
        if (createFolder(building)) break;
        if (attempt > 100) throw IOError(std::errc::file_exists, "createDirectory", building);
    }
    struct RemoveOnFailure {
        const std::string& path;
        bool armed = true;
        ~RemoveOnFailure() {
            if (!armed) return;
            try {
                removeTree(path);
            } catch (const IOError&) {
                // A leftover of this form goes at the next start (removeLeftovers).
            }
        }
    } cleanup{building};

    for (const char* sub : {"sitemaps", "resources"}) {
        const std::string path = pathJoin(building, sub);
        if (!createFolder(path)) throw IOError(std::errc::file_exists, "createDirectory", path);
    }
    dumpConf(conf, pathJoin(building, "config"));  // also makes the folder's entries durable
    if (!renameFolderNoReplace(building, folder)) return false;
    cleanup.armed = false;
    syncFolder(instances);
    return true;
}

}  // namespace

void createInstance(const Bytes& instance, const InstanceConf& conf, const Context& ctx) {
    const std::string folder = instanceDir(instance, ctx);
    if (!fileInfo(folder) && addWholeInstance(folder, conf, ctx)) return;
    // An instance that exists already (or anything else standing at its name): its folders stay
    // with their content and only the configuration is replaced; a file there fails here.
    createDirectoryWithParents(folder);
    createDirectoryWithParents(siteMapsDir(instance, ctx));
    createDirectoryWithParents(resourcesDir(instance, ctx));
    dumpConf(conf, confFile(instance, ctx));
}

void deleteInstance(const Bytes& instance, const Context& ctx) { removeTree(instanceDir(instance, ctx)); }

void deleteSitemap(const Bytes& instance, const Bytes& snapshot, const Context& ctx) {
    removeFile(siteMapFile(instance, snapshot, ctx));
}

void deleteResourceFile(const Bytes& instance, const Bytes& etag, const Context& ctx) {
    removeFile(resourceFile(instance, etag, ctx));
}

std::vector<std::string> getDirectoryContent(const std::string& folder) { return listFolder(folder); }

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

namespace {

// The resource files of the instance, and with `leftovers` also the files that stepped aside there
// and stayed (a program killed as it removed one, where files step aside).
NameSet resourceFileSet(const Bytes& instance, const Context& ctx, bool leftovers) {
    NameSet names;
    leftovers = leftovers && filesStepAside();
    forEachFolderEntry(resourcesDir(instance, ctx), [&](std::string_view name) {
        if (!name.starts_with('.') || (leftovers && isSteppedAsideName(name))) names.add(name);
    });
    names.seal();
    return names;
}

}  // namespace

NameSet listResourceFileSet(const Bytes& instance, const Context& ctx) { return resourceFileSet(instance, ctx, false); }

// ---- One program per store --------------------------------------------------------------------------

std::string lockFile(const Context& ctx) { return pathJoin(dbRootDir(ctx), "lock"); }

StoreLock lockStore(const Context& ctx) {
    const std::string root = dbRootDir(ctx);
    createDirectoryWithParents(root);
    const auto inUse = [&] {
        return StoreInUse("Dossier de base de données déjà utilisé par un autre programme Corvanel Backup "
                          "en cours d'exécution : " + root);
    };
    std::optional<File> folder = File::lockFolderExclusively(root);
    if (!folder) throw inUse();
    // A store is used without its lock only where no file can be made in its root nor where
    // instances are added.
    const std::string written[] = {instancesRootDir(ctx)};
    std::optional<File> file;
    try {
        file = File::lockExclusively(lockFile(ctx), written);
    } catch (const IOError& e) {
        if (e.code() != std::errc::read_only_file_system) throw;
        return StoreLock(std::move(*folder), File(), false);
    }
    if (!file) throw inUse();
    return StoreLock(std::move(*folder), std::move(*file), true);
}

// ---- Leftovers of interrupted work ------------------------------------------------------------------

namespace {

constexpr std::string_view partialDownloadPrefix = "download-";

// Removes the files of the folder whose names `isLeftover` takes. Best effort: a folder that
// cannot be listed (missing, or not a folder) and a file that cannot be removed (a folder of
// that name included) stay, for the next time.
void removeFilesNamed(const std::string& folder, const std::function<bool(std::string_view)>& isLeftover) {
    std::vector<std::string> names;
    try {
        forEachFolderEntry(folder, [&](std::string_view name) {
            if (isLeftover(name)) names.emplace_back(name);
        });
    } catch (const IOError&) {
    }
    for (const std::string& name : names) {
        try {
            removeFile(pathJoin(folder, bytesAsText(name)));
        } catch (const IOError&) {
        }
    }
}

// A file that stepped aside and stayed there, where files step aside at all.
bool isSteppedAsideLeftover(std::string_view name) { return filesStepAside() && isSteppedAsideName(name); }

// The process number of a "<process>-<counter>" text, and its counter.
std::pair<std::string_view, std::string_view> processAndCounter(std::string_view text) {
    const std::size_t dash = text.find('-');
    return {text.substr(0, dash), text.substr(dash + 1)};
}

// A number of a "<process>-<counter>" text, as a value; the largest value for digits beyond it.
unsigned long long numberOf(std::string_view digits) {
    unsigned long long value = 0;
    for (const char c : digits) {
        const unsigned d = static_cast<unsigned>(c - '0');
        if (value > (~0ULL - d) / 10) return ~0ULL;
        value = value * 10 + d;
    }
    return value;
}

// A copy of a store file that may take its name back: a leftover of a replacement (a temporary or,
// where files step aside, the old file that stepped aside), ordered by the time its content was
// written, then by its process and counter.
struct Copy {
    std::string name;
    bool regular = false;
    std::int64_t modifiedNs = 0;
    unsigned long long process = 0;
    unsigned long long counter = 0;
    auto order() const { return std::tie(modifiedNs, process, counter); }
};

// The copies of `base` left in the folder; `named`: the name itself is there. Nothing when the
// folder cannot be listed.
struct Leftovers {
    bool named = false;
    std::vector<Copy> temporaries;
    std::vector<Copy> steppedAside;
};

std::optional<Leftovers> leftoversOf(const std::string& folder, std::string_view base) {
    Leftovers found;
    std::vector<std::string> temporaries, aside;
    try {
        forEachFolderEntry(folder, [&](std::string_view name) {
            if (name == base)
                found.named = true;
            else if (isTemporaryOf(name, base))
                temporaries.emplace_back(name);
            else if (isSteppedAsideLeftover(name))
                aside.emplace_back(name);
        });
    } catch (const IOError&) {
        return std::nullopt;
    }
    const auto collect = [&](const std::vector<std::string>& names, auto numbersAt) {
        std::vector<Copy> out;
        for (const std::string& name : names) {
            // Only a regular file is a copy; anything else of such a name is tried for removal alone.
            const auto identity = regularFileIdentity(pathJoin(folder, bytesAsText(name)));
            const auto [process, counter] = processAndCounter(std::string_view(name).substr(numbersAt(name)));
            out.push_back(Copy{name, identity.has_value(), identity ? identity->modifiedNs : 0, numberOf(process),
                               numberOf(counter)});
        }
        // Newest first.
        std::sort(out.begin(), out.end(), [](const Copy& a, const Copy& b) { return a.order() > b.order(); });
        return out;
    };
    found.temporaries = collect(temporaries, [](const std::string& name) { return name.rfind(temporaryMark) + temporaryMark.size(); });
    found.steppedAside = collect(aside, [](const std::string& name) { return name.find('-') + 1; });
    return found;
}

// Where a replacement is cut before its new file takes the name, the copies left beside the file
// (its temporaries and, where files step aside, the old file that stepped aside) may hold the only
// whole copy. While the name is missing, no copy goes: the name is given back from the newest
// temporary that is whole (`isWhole`), or else the newest whole copy that stepped aside, flushed
// to disk first as every write is, since the run that wrote it may have been killed before its
// flush. The copies go only once the name holds a whole file: one that is there and not whole, a
// copy that cannot be read, flushed or renamed this time, leave them all for the next start.
void finishInterruptedReplacement(const std::string& folder, std::string_view base,
                                  const std::function<bool(const std::string& path)>& isWhole) {
    const std::optional<Leftovers> found = leftoversOf(folder, base);
    if (!found || (found->temporaries.empty() && found->steppedAside.empty())) return;
    const std::string path = pathJoin(folder, std::string(base));
    const auto removeAll = [&] {
        for (const auto* copies : {&found->temporaries, &found->steppedAside})
            for (const Copy& copy : *copies) {
                try {
                    removeFile(pathJoin(folder, bytesAsText(copy.name)));
                } catch (const IOError&) {
                }
            }
    };
    if (found->named) {
        if (isWhole(path)) removeAll();
        return;
    }
    const Copy* whole = nullptr;
    for (const auto* copies : {&found->temporaries, &found->steppedAside}) {
        for (const Copy& copy : *copies)
            if (copy.regular && isWhole(pathJoin(folder, bytesAsText(copy.name)))) {
                whole = &copy;
                break;
            }
        if (whole != nullptr) break;
    }
    if (whole == nullptr) return;
    try {
        const std::string copy = pathJoin(folder, bytesAsText(whole->name));
        syncFile(copy);
        replaceFile(copy, path);
        syncFolder(folder);
    } catch (const IOError&) {
        return;
    }
    removeAll();  // the copy that took the name is no longer there
}

// True when the file at `path` holds a whole configuration: its text decodes. The token is not
// turned back: a key that cannot be had at this start says nothing of the file.
bool configIsWhole(const std::string& path) {
    try {
        return decodeConfText(readWholeFile(path), [](const Bytes& stored) { return std::optional<Bytes>(stored); })
            .has_value();
    } catch (const IOError&) {
        return false;
    }
}

// True when the file at `path` holds a whole store format number as the program writes it: digits
// alone.
bool versionIsWhole(const std::string& path) {
    try {
        const std::string text = readWholeFile(path);
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    } catch (const IOError&) {
        return false;
    }
}

}  // namespace

std::string partialDownloadName(unsigned long process, unsigned long counter) {
    return std::string(partialDownloadPrefix) + std::to_string(process) + "-" + std::to_string(counter);
}

bool isPartialDownloadName(std::string_view name) {
    return name.starts_with(partialDownloadPrefix) && isProcessAndCounter(name.substr(partialDownloadPrefix.size()));
}

void removePartialDownloads(const std::string& folder) {
    removeFilesNamed(folder, [](std::string_view name) { return isPartialDownloadName(name); });
}

void recoverStoreVersion(const Context& ctx) {
    finishInterruptedReplacement(dbRootDir(ctx), "dbversion", versionIsWhole);
}

void removeLeftovers(const Context& ctx) {
    recoverStoreVersion(ctx);

    const std::string instances = instancesRootDir(ctx);
    std::vector<std::string> names;
    try {
        names = getDirectoryContent(instances);
    } catch (const IOError&) {
        return;  // missing, or not a folder
    }
    for (const std::string& name : names) {
        const std::string folder = pathJoin(instances, bytesAsText(name));
        if (temporaryBase(name) == newInstanceBase) {
            try {
                removeTree(folder);  // a real folder only: removeTree follows no link
            } catch (const IOError&) {
            }
            continue;
        }
        finishInterruptedReplacement(folder, "config", configIsWhole);
        removeFilesNamed(pathJoin(folder, "sitemaps"), [](std::string_view entry) {
            const auto base = temporaryBase(entry);
            return (base && isSnapshotName(*base)) || isSteppedAsideLeftover(entry);
        });
        removeFilesNamed(pathJoin(folder, std::string(partialDownloadsFolderName)), [](std::string_view entry) {
            return isPartialDownloadName(entry) || isSteppedAsideLeftover(entry);
        });
    }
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
    log(LogLevel::INFO, bytesAsText(instance) + " : suppression des resources obsolètes", ctx);
    // A file that stepped aside and stayed goes with them, unless a sitemap names it (an entity
    // tag may have that form too).
    NameSet files = resourceFileSet(instance, ctx, true);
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
    for (const std::string_view f : obsolete) {
        if (isSteppedAsideLeftover(f)) {
            // A file that stepped aside may still be held (Windows keeps a removed file's name, and
            // refuses to open it, until its last reader closes it): it goes with a later clean-up.
            try {
                deleteResourceFile(instance, Bytes(f), ctx);
            } catch (const IOError&) {
            }
            continue;
        }
        deleteResourceFile(instance, Bytes(f), ctx);
    }
}

}  // namespace Backup

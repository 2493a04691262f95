// The backup store: one folder tree under the store root.
//
//   dbversion                                   the store format number ("1")
//   instances/<instance>/config                 the instance's configuration (JSON)
//   instances/<instance>/sitemaps/<snapshot>    one sitemap file per snapshot (JSON)
//   instances/<instance>/resources/<etag>       one file per resource, shared by all snapshots
//   instances/<instance>/.partial/              downloads in progress (Retrieve.cpp)
//   lock                                        taken by the one program that uses the store
//
// The store is private to the user: its folders are created 0700 and its files 0600 (existing
// ones keep their modes). One program at a time uses a store: it takes the store's lock at start
// (lockStore) and holds it until it ends. Every operation goes straight to the file system; the
// store caches nothing.
// Instance names, snapshot names and etags are byte strings and are used in paths as the bytes
// they are. Failures of the file system are raised as IOError (Platform.hpp), which carries the
// path and the system's description; a name that is not one plain path component is refused
// with an IOError of kind std::errc::invalid_argument before anything is touched. Content that
// does not decode is no failure: the loads give nothing.
//
// Per-file exclusion within the process: opening a file for writing while any operation has it
// open, or for reading while it is open for writing, fails at once with an IOError of kind
// std::errc::device_or_resource_busy. Configuration and sitemap files are replaced whole: the
// text goes to a temporary file whose name begins with "." in the same folder, is flushed to
// disk, and is then renamed over the file, so a reader or a crash never sees half a file. A new
// instance is built under a hidden name in the instances folder and renamed into place whole.
// What a killed program leaves of such work (the hidden temporaries and instance folders, the
// partial downloads and, on Windows, the files that stepped aside, by their exact names) goes at
// the next start: removeLeftovers.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Backup/Index.hpp"
#include "Backup/Platform.hpp"
#include "Backup/Time.hpp"
#include "Backup/Types.hpp"

namespace Backup {

// The store's context: every store operation runs with one.
struct Context {
    Logger contextLogger;
    std::string contextDbRootDir;
};

// ---- Paths: text only, nothing is read or written. -------------------------------------------

// True when the name is one plain path component: not empty, not "." or "..", and free of the
// bytes "\", "/", ":" and 0.
bool isPlainPathComponent(const Bytes& name);
// Fails with the invalid-argument IOError unless the name is one plain path component.
void checkPathComponent(const Bytes& name);

std::string dbRootDir(const Context& ctx);
std::string instancesRootDir(const Context& ctx);
std::string instanceDir(const Bytes& instance, const Context& ctx);
std::string siteMapsDir(const Bytes& instance, const Context& ctx);
std::string confFile(const Bytes& instance, const Context& ctx);
std::string resourcesDir(const Bytes& instance, const Context& ctx);
std::string siteMapFile(const Bytes& instance, const Bytes& snapshot, const Context& ctx);
std::string resourceFile(const Bytes& instance, const Bytes& etag, const Context& ctx);

// A path operation that runs later with a context, and the join of a relative path to its result.
using PathOperation = std::function<std::string(const Context&)>;
PathOperation joinRelative(PathOperation operation, std::string relative);

// Hands the level and the message unchanged to the context's logger.
void log(LogLevel level, const std::string& message, const Context& ctx);

// The quoted form of an instance name: between double quotes, with backslash escapes for '"',
// '\', control bytes and bytes above 0x7E ("caf\195\169").
std::string quotedName(const Bytes& name);

// ---- Files ------------------------------------------------------------------------------------

// A claim on a file of the store, held for as long as the file is open (RAII). Also for other
// writers of store files (resource downloads), so that the exclusion covers them.
class FileClaim {
public:
    static FileClaim forReading(const std::string& path);  // fails while the file is open for writing
    static FileClaim forWriting(const std::string& path);  // fails while the file is open at all
    FileClaim(FileClaim&& other) noexcept;
    FileClaim& operator=(FileClaim&&) = delete;
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;
    ~FileClaim();

private:
    FileClaim(std::string key, bool writing) : key_(std::move(key)), writing_(writing) {}
    std::string key_;
    bool writing_;
    bool held_ = true;
};

// Reads a whole file, under a read claim.
std::string readWholeFile(const std::string& path);

// Replaces a file whole: under a write claim, the text goes to a new temporary file ("." + the
// file's name + a unique suffix) in the same folder with the given mode (before the umask), is
// flushed to disk and renamed over the path; the folder is then flushed. The temporary's name is
// "." + the file's name (its first 100 bytes) + ".tmp-" + the process number + "-" + a counter,
// the form removeLeftovers knows. On any failure the
// temporary file is removed and the old file keeps its bytes. `beforeRename` runs between the
// flush and the rename (a step for tests).
void replaceFileWhole(const std::string& path, std::string_view text, unsigned mode,
                      const std::function<void(const std::string& temporaryPath)>& beforeRename = {});

std::optional<InstanceConf> loadConf(const std::string& path);
void dumpConf(const InstanceConf& conf, const std::string& path);
std::optional<std::vector<SiteMapResource>> loadSiteMap(const std::string& path);
void dumpSiteMap(const std::vector<SiteMapResource>& resources, const std::string& path);
// Writes a sitemap file from its text as dumpSiteMap writes it, under the same rules: for a text
// that scanSiteMapText finds decoded and written, the file dumpSiteMap makes of its resources.
void dumpSiteMapText(std::string_view text, const std::string& path);
// The same operations in the store's form, with the context last (they do not use it).
inline std::optional<InstanceConf> loadConf(const std::string& path, const Context&) { return loadConf(path); }
inline void dumpConf(const InstanceConf& conf, const std::string& path, const Context&) { dumpConf(conf, path); }
inline std::optional<std::vector<SiteMapResource>> loadSiteMap(const std::string& path, const Context&) {
    return loadSiteMap(path);
}
inline void dumpSiteMap(const std::vector<SiteMapResource>& resources, const std::string& path, const Context&) {
    dumpSiteMap(resources, path);
}

// Writes the configuration of the named instance (its confFile).
void updateInstance(const Bytes& instance, const InstanceConf& conf, const Context& ctx);

// ---- Instance folders and listings --------------------------------------------------------------

// Creates every missing folder of the path, from the top down, each one's entry in its parent
// flushed to disk. A folder that exists is no error; anything else standing at one of these paths
// is.
void createDirectoryWithParents(const std::string& path);

// A new instance (nothing at its name): its folder, with the sitemaps and resources folders and
// the configuration, is built under a hidden name (".new-instance.tmp-<process>-<counter>") in
// the instances folder (created with its parents when missing) and then renamed into place, so
// it appears whole or not at all; on a failure what was made is removed. An existing instance
// keeps its folders and their content (missing ones are created) and its configuration is
// replaced. A file at the instance's name fails the call and nothing is created.
void createInstance(const Bytes& instance, const InstanceConf& conf, const Context& ctx);
// Removes the instance folder with everything below it, following no link. The instance folder
// itself must be a real folder (not a link): else the inappropriate-type IOError (ENOTDIR).
void deleteInstance(const Bytes& instance, const Context& ctx);
void deleteSitemap(const Bytes& instance, const Bytes& snapshot, const Context& ctx);
void deleteResourceFile(const Bytes& instance, const Bytes& etag, const Context& ctx);

// Listings: the entries of the folder whose names do not begin with ".", unsorted (the reverse of
// the system's enumeration order), as the bytes of their names.
std::vector<Bytes> listInstances(const Context& ctx);
std::vector<Bytes> listSiteMaps(const Bytes& instance, const Context& ctx);
std::vector<Bytes> listResourceFiles(const Bytes& instance, const Context& ctx);
// The names of listResourceFiles held compactly as a set (sealed), for the large folders.
NameSet listResourceFileSet(const Bytes& instance, const Context& ctx);
std::vector<std::string> getDirectoryContentNoDot(const std::string& folder);
// Every entry of the folder but "." and "..", in the system's enumeration order; the failures
// of getDirectoryContentNoDot.
std::vector<std::string> getDirectoryContent(const std::string& folder);

// ---- One program per store --------------------------------------------------------------------------

// Another running program holds the store (lockStore).
class StoreInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file whose lock marks the store as taken: "lock" in the store root.
std::string lockFile(const Context& ctx);

// The store taken for this program alone (lockStore): the lock of the store root itself and the
// lock of its lock file, held while this lives; release ends them at once.
class StoreLock {
public:
    StoreLock(File folder, File file, bool writable)
        : folder_(std::move(folder)), file_(std::move(file)), writable_(writable) {}
    StoreLock(StoreLock&&) = default;
    StoreLock& operator=(StoreLock&&) = delete;
    ~StoreLock() { release(); }
    // False for a store that no program can change: its lock file could not be opened where no
    // program can write (a file system mounted read-only; on Windows also a read-only share or a
    // denying access list, and there only where no file can be made in the store root nor in
    // `instances`), and nothing is to be written there.
    bool writable() const { return writable_; }
    void release() noexcept {
        file_.releaseLock();
        folder_.releaseLock();
    }

private:
    File folder_;
    File file_;
    bool writable_;
};

// Takes the store for this program alone, before anything else touches it: creates the store root
// with its parents when missing, then takes the exclusive lock of the store root itself
// (File::lockFolderExclusively), so that removing or renaming the lock file lets no second program
// in, and the exclusive lock of its lock file (File::lockExclusively), which the programs that
// lock only that file see. The system releases both when the program ends, however it ends.
// When another program holds either, throws StoreInUse, whose description names the store root:
// nothing was changed then. A store that no program can change (File::lockExclusively's
// read-only store, with the instances folder among the folders that must take no new file) is
// taken without its lock file (writable() false). IOError when the folder or the file cannot be
// made.
StoreLock lockStore(const Context& ctx);

// ---- Leftovers of interrupted work ------------------------------------------------------------------

// The downloads in progress of an instance (Retrieve.cpp) live in its folder ".partial", beside
// `resources`: no etag names a file there, and no listing of the store shows it. Each is named
// "download-" + the process number + "-" + a counter.
inline constexpr std::string_view partialDownloadsFolderName = ".partial";
std::string partialDownloadName(unsigned long process, unsigned long counter);
// True for a name of exactly that form.
bool isPartialDownloadName(std::string_view name);
// Removes the downloads in progress of the folder, by their exact names. Best effort: what cannot
// be listed or removed stays.
void removePartialDownloads(const std::string& folder);

// At start-up, with the store locked and before anything else uses it: removes what a killed
// program left behind, recognised by the exact names the program gives them and nothing else: the
// temporaries of `dbversion` in the store root, the hidden folders of instances being added in
// the instances folder (whole), and in each instance folder the temporaries of `config`, in its
// sitemaps folder those of snapshot files, and in its ".partial" folder the partial downloads;
// where files step aside (filesStepAside: Windows), also the files that stepped aside in the
// store root and in each of these folders of an instance. An instance's `resources` is not
// listed: a store of many resources would delay the start, and a name there may be an entity tag.
// A `dbversion` or `config` that is missing (a replacement cut before its new file took the name)
// first takes its name back from the newest of its copies there that is whole (a configuration
// whose text decodes, its token not turned back, so that a key that cannot be had at this start
// decides nothing; for `dbversion`, digits alone, as the program writes it): the newest such
// temporary, whatever process wrote it, or else the newest such copy that stepped aside (newest:
// last written, then the highest process and counter numbers). The copy is flushed to disk before
// it takes the name. While the name is missing, none of its copies goes: the temporaries and
// stepped-aside copies of `dbversion` and `config` go only once the name holds a whole file; a
// name that is there and is not whole, or a copy that cannot be read, flushed or renamed, leaves
// them all for the next start. Best effort: what cannot be listed, renamed or removed stays, for
// the next start.
// (The store root's part is recoverStoreVersion.)
void removeLeftovers(const Context& ctx);
// The part of removeLeftovers for `dbversion` alone, for the start before migrate reads it: a
// missing `dbversion` takes its name back from a whole copy, and its leftovers go by the same rule.
void recoverStoreVersion(const Context& ctx);

// ---- Loading all instances and clean-up ---------------------------------------------------------

struct LoadedInstance {
    Bytes loadedName;
    InstanceConf loadedConf;                     // token in clear
    std::optional<LocalTime> loadedLastSnapshot;  // start time of the newest snapshot
};

// Every instance whose configuration decodes, in listing order. The instances whose configuration
// does not decode are named in one ERROR line "Erreur chargement des applications suivantes : ...".
std::vector<LoadedInstance> loadInstances(const Context& ctx);

// Deletes the resource files of the instance that no sitemap file names, in ascending byte order;
// where files step aside, also those that stepped aside there and stayed (a program killed as it
// removed one, or one still held by its reader), when no sitemap names them. The first resource
// file that cannot be deleted fails the call (an IOError, the files after it kept); a file that
// stepped aside and cannot be deleted yet is left for a later clean-up, silently.
void cleanUpInstance(const Bytes& instance, const Context& ctx);

}  // namespace Backup

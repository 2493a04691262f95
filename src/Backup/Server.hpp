// The web console server: its context, the router of every request, the routes (home page,
// instance pages, stored snapshots, the add-instance and settings forms, the stop request,
// static assets) and its one piece of state, the snapshot cache.
#pragma once

#include "Backup/DB.hpp"
#include "Backup/HttpServer.hpp"
#include "Backup/Index.hpp"
#include "Backup/Platform.hpp"
#include "Backup/Signal.hpp"
#include "Backup/Types.hpp"

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Backup::Server {

// What a snapshot serves under one path: the resource's file (by etag) and its stored headers.
struct PathEntry {
    Bytes etag;
    Headers headers;
};

// A snapshot's path table: resourcePath -> entry; keys compare as exact bytes, and of two
// resources with one path the later one is in the table. Never changed once built. Held in one
// buffer with a hash index (some 50 bytes a resource, against some 200 as records in a map), so
// that a snapshot of a million resources costs tens of megabytes, not hundreds.
class PathTable {
public:
    PathTable() = default;
    // The table of a sitemap text; the empty table when the text is not a sitemap.
    static PathTable ofSiteMapText(std::string_view text);
    static PathTable ofResources(const std::vector<SiteMapResource>& resources);

    std::optional<PathEntry> find(std::string_view path) const;
    std::size_t size() const { return index_.size(); }
    bool empty() const { return size() == 0; }
    std::size_t memoryBytes() const { return sizeof(PathTable) + arena_.capacityBytes() + index_.memoryBytes(); }

private:
    template <class Resource>
    void add(const Resource& resource);
    void seal();

    RecordArena arena_;  // records: path, etag, number of headers, then each name and value
    KeyIndex index_;
    std::size_t added_ = 0;
};

struct SnapshotCacheEntry {
    Bytes instance;
    Bytes snapshot;
    std::shared_ptr<const PathTable> table;
};

// Tables of sitemap files read before, each with the identity of the file that it was read from
// (Platform.hpp), so that a file that is still the one read before need not be read again: the
// table that reading it would give is at hand. Any change to the file changes its identity; a
// file changed less than `settle` before it was read is not kept, since a change made within
// the resolution of the file system's clock might not show in its identity. The least recently
// used tables go first when the tables outgrow `budgetBytes`; a table larger than the budget is
// not kept. Every field is read and changed under `mutex`.
struct KeptTables {
    struct Kept {
        std::string file;
        FileIdentity identity;
        std::shared_ptr<const PathTable> table;
        std::size_t bytes;
    };
    std::mutex mutex;
    std::size_t budgetBytes = std::size_t{128} << 20;
    std::chrono::nanoseconds settle = std::chrono::seconds(2);
    std::list<Kept> tables;  // the most recently used first
    std::size_t usedBytes = 0;
};

// The snapshot cache: nothing, or the table of the snapshot whose sitemap was read last.
// Read and replaced as a whole, each under `mutex`. Loads run one at a time under `loading`,
// apart from that lock, so that misses that come together read the sitemap once. Beneath it,
// `kept` spares a miss the reading of a sitemap file that has not changed since it was read.
struct SnapshotCacheCell {
    std::mutex mutex;
    std::shared_ptr<const SnapshotCacheEntry> entry;
    std::mutex loading;
    KeptTables kept;
};

// The server's context, built once and shared by every request.
struct Context {
    Logger contextLogger;
    std::string contextDbRootDir;
    OneSlotSignal& contextExitMV;
    OneSlotSignal& contextTriggerBackupMV;
    std::shared_ptr<SnapshotCacheCell> contextCacheRef;
};

// Runs the console on `port` of the loopback interface until the program ends. Throws
// std::system_error when it cannot listen.
void runServer(std::int64_t port, Logger logger, std::string dbRootDir, OneSlotSignal& triggerBackup,
               OneSlotSignal& exitSignal);

// The console's request handler for a server listening on `port`: the safety checks, then the
// router `app`.
HttpHandler consoleHandler(const Context& ctx, std::uint16_t port);

// The router: hands the request to exactly one route.
void app(const Context& ctx, const Backup::Context& store, const std::string& instancesDir,
         const ServerRequest& request, const Responder& respond);

// ---- Routes ----------------------------------------------------------------------------------

void homePageRoute(const std::string& instancesDir, const Backup::Context& store, const Responder& respond);
void instancePageRoute(const std::string& nameText, const Bytes& name, const Backup::Context& store,
                       const Responder& respond);
void snapshotFileRoute(const Context& ctx, const Bytes& instance, const std::string& snapshotSegment,
                       const std::vector<std::string>& rest, const Responder& respond);
void addInstanceRoute(const Headers& headers, const BodyReader& body, const Backup::Context& store,
                      OneSlotSignal& triggerBackup, const Responder& respond);
void updateInstanceRoute(const std::string& nameText, const Headers& headers, const BodyReader& body,
                         const Backup::Context& store, OneSlotSignal& triggerBackup, const Responder& respond);

// The label of a snapshot's own host, "LABEL.localhost": 32 lower-case hexadecimal digits of
// the SHA-256 digest of the instance name, "/" and the snapshot name. Each snapshot is served
// from that origin of its own (see the console's safety checks).
std::string snapshotLabel(const Bytes& instance, const Bytes& snapshot);

// Reads the snapshot's sitemap, builds its path table, puts it in the cache and returns it. The
// table kept for the sitemap file stands for reading it while the file has not changed.
std::shared_ptr<const PathTable> loadSnapshotCache(const Bytes& instance, const Bytes& snapshot,
                                                   const Context& ctx);
// The path table of a sitemap's resources (a later path replaces an earlier one).
PathTable buildPathTable(const std::vector<SiteMapResource>& resources);

// ---- Fixed answers ---------------------------------------------------------------------------

const Headers& htmlHeaders();
const ServerResponse& stylesheetResponse();
const ServerResponse& javascriptResponse();
const ServerResponse& corvanelLogoResponse();
const ServerResponse& notFoundResponse();
const ServerResponse& stoppingResponse();
ServerResponse redirectResponse(Bytes location);

// The backup host of every instance added from the console.
BackupHost defaultBackupHost();

}  // namespace Backup::Server

// The web console server: its context, the router of every request, the routes (home page,
// instance pages, stored snapshots, the add-instance and settings forms, the stop request,
// static assets) and its one piece of state, the snapshot cache.
#pragma once

#include "Backup/DB.hpp"
#include "Backup/HttpServer.hpp"
#include "Backup/Signal.hpp"
#include "Backup/Types.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Backup::Server {

// What a snapshot serves under one path: the resource's file (by etag) and its stored headers.
struct PathEntry {
    Bytes etag;
    Headers headers;
};

// resourcePath -> entry; keys compare as exact bytes. Never changed once built.
using PathTable = std::unordered_map<Bytes, PathEntry>;

struct SnapshotCacheEntry {
    Bytes instance;
    Bytes snapshot;
    std::shared_ptr<const PathTable> table;
};

// The snapshot cache: nothing, or the table of the snapshot whose sitemap was read last.
// Read and replaced as a whole, each under `mutex`. Loads run one at a time under `loading`,
// apart from that lock, so that misses that come together read the sitemap once.
struct SnapshotCacheCell {
    std::mutex mutex;
    std::shared_ptr<const SnapshotCacheEntry> entry;
    std::mutex loading;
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

// Reads the snapshot's sitemap, builds its path table, puts it in the cache and returns it.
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

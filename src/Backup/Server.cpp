#include "Backup/Server.hpp"

#include "Backup/Form.hpp"
#include "Backup/Html.hpp"
#include "Backup/Json.hpp"
#include "Backup/Platform.hpp"
#include "Backup/Read.hpp"
#include "Backup/Static.hpp"
#include "Backup/Time.hpp"
#include "Backup/Utf8.hpp"
#include "Backup/Views.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <stdexcept>
#include <utility>

namespace Backup::Server {

namespace {

// ---- Safety of the console ---------------------------------------------------------------------
// The console is reachable from every page that the customer's browser opens, and it serves
// stored sites on its own origin. Three checks keep them apart from the console:
// - the Host header must name the console itself (a DNS-rebinding page names its own host);
// - a POST that carries an Origin must come from the console's own origin;
// - a stored snapshot file runs sandboxed in an opaque origin, so that it can neither read the
//   console nor post to it as the console.

constexpr std::string_view kSnapshotPolicy = "sandbox allow-scripts allow-forms allow-popups";

std::vector<std::string> consoleHosts(std::uint16_t port) {
    std::vector<std::string> hosts;
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
        hosts.push_back(std::string(name) + ":" + std::to_string(port));
        if (port == 80) hosts.emplace_back(name);
    }
    return hosts;
}

bool isConsoleHost(const ServerRequest& request, const std::vector<std::string>& hosts) {
    std::optional<std::string_view> host;
    for (const auto& [name, value] : request.headers) {
        if (!equalsIgnoreCase(name, "Host")) continue;
        if (host) return false;  // more than one
        host = value;
    }
    if (!host) return false;
    return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return equalsIgnoreCase(*host, h); });
}

bool isCrossSitePost(const ServerRequest& request, const std::vector<std::string>& hosts) {
    if (request.method != "POST") return false;
    bool foreign = false;
    for (const auto& [name, value] : request.headers) {
        if (!equalsIgnoreCase(name, "Origin")) continue;
        const bool own = std::any_of(hosts.begin(), hosts.end(),
                                     [&](const std::string& h) { return equalsIgnoreCase(value, "http://" + h); });
        if (!own) foreign = true;
    }
    return foreign;
}

const ServerResponse& forbiddenResponse() {
    static const ServerResponse r{403, "Forbidden", {{"Content-Type", "text/plain; charset=utf-8"}},
                                StaticBytes{"Forbidden"}};
    return r;
}

void guardedApp(const Context& ctx, const Backup::Context& store, const std::string& instancesDir,
                const std::vector<std::string>& hosts, const ServerRequest& request, const Responder& respond) {
    if (!isConsoleHost(request, hosts) || isCrossSitePost(request, hosts)) return respond(forbiddenResponse());
    const Responder sandboxFiles = [&](const ServerResponse& response) {
        if (!std::holds_alternative<FileBody>(response.body)) return respond(response);
        ServerResponse sandboxed = response;
        sandboxed.headers.emplace_back("Content-Security-Policy", kSnapshotPolicy);
        respond(sandboxed);
    };
    app(ctx, store, instancesDir, request, sandboxFiles);
}

// ---- Helpers -----------------------------------------------------------------------------------

// A byte string shown on a page must be UTF-8; anything else fails the page.
const std::string& strictText(const Bytes& bytes) {
    if (const auto bad = firstIllFormedUtf8(bytes))
        throw std::runtime_error("a name to show is not valid UTF-8 (byte " + std::to_string(*bad) + ")");
    return bytes;
}

bool isRegistered(const Bytes& name, const Backup::Context& store) {
    const auto names = listInstances(store);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The address of an instance page, for a redirect: "/" and the name, with "%", "#" and "?"
// percent-encoded as in the pages' links (the router decodes them back), control bytes too,
// which a header value cannot carry, and blanks at the end, which browsers strip from an
// address. Every other byte, a blank inside the name or non-ASCII, stays as it is.
Bytes instanceLocation(const Bytes& name) {
    const std::string segment = linkSegment(name);
    const std::size_t kept = segment.find_last_not_of(' ') + 1;  // 0 when all blanks
    Bytes out = "/";
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const auto c = static_cast<unsigned char>(segment[i]);
        if (c < 0x20 || c == 0x7F || i >= kept) {
            appendPercentEscape(out, c);
        } else {
            out += segment[i];
        }
    }
    return out;
}

ServerResponse pageResponse(std::function<Html()> page) {
    return ServerResponse{200, "OK", htmlHeaders(),
                        PageProducer([page = std::move(page)](const BodySink& sink) { render(page(), sink); })};
}

}  // namespace

// ---- Start ---------------------------------------------------------------------------------------

void runServer(std::int64_t port, Logger logger, std::string dbRootDir, OneSlotSignal& triggerBackup,
               OneSlotSignal& exitSignal) {
    auto cell = std::make_shared<SnapshotCacheCell>();
    const auto listener = openHttpListener(port);
    const Context ctx{std::move(logger), std::move(dbRootDir), exitSignal, triggerBackup, std::move(cell)};
    serveHttp(listener, consoleHandler(ctx, listenerPort(*listener)));
    throw std::runtime_error("the web console server stopped");
}

HttpHandler consoleHandler(const Context& ctx, std::uint16_t port) {
    Backup::Context store{ctx.contextLogger, ctx.contextDbRootDir};
    std::string instancesDir = instancesRootDir(store);
    return [ctx, store = std::move(store), instancesDir = std::move(instancesDir),
            hosts = consoleHosts(port)](const ServerRequest& request, const Responder& respond) {
        guardedApp(ctx, store, instancesDir, hosts, request, respond);
    };
}

// ---- Router --------------------------------------------------------------------------------------

void app(const Context& ctx, const Backup::Context& store, const std::string& instancesDir,
         const ServerRequest& request, const Responder& respond) {
    const auto& seg = request.segments;
    const bool post = request.method == "POST";
    if (seg.empty()) return homePageRoute(instancesDir, store, respond);
    if (seg[0] != "_") {
        const Bytes name = seg[0];
        if (!isRegistered(name, store)) return respond(notFoundResponse());
        if (seg.size() == 1) return instancePageRoute(seg[0], name, store, respond);
        return snapshotFileRoute(ctx, name, seg[1], std::vector<std::string>(seg.begin() + 2, seg.end()), respond);
    }
    if (seg.size() < 2) return respond(notFoundResponse());
    const std::string& second = seg[1];
    if (second == "exit") {
        if (!post) return respond(notFoundResponse());
        ctx.contextExitMV.fill();
        return respond(stoppingResponse());
    }
    if (second == "instance") {
        if (seg.size() == 3 && seg[2] == "create" && post)
            return addInstanceRoute(request.headers, request.body, store, ctx.contextTriggerBackupMV, respond);
        if (seg.size() == 4 && seg[2] == "update" && post)
            return updateInstanceRoute(seg[3], request.headers, request.body, store, ctx.contextTriggerBackupMV,
                                       respond);
        return respond(notFoundResponse());
    }
    if (seg.size() == 2) {
        if (second == "stylesheet.css") return respond(stylesheetResponse());
        if (second == "javascript.js") return respond(javascriptResponse());
        if (second == "corvanel.png") return respond(corvanelLogoResponse());
    }
    respond(notFoundResponse());
}

// ---- Home and instance pages ---------------------------------------------------------------------

void homePageRoute(const std::string& instancesDir, const Backup::Context& store, const Responder& respond) {
    (void)instancesDir;  // the store lists the same folder
    auto names = listInstances(store);
    respond(pageResponse([names = std::move(names)] {
        std::vector<std::string> texts;
        texts.reserve(names.size());
        for (const auto& n : names) texts.push_back(strictText(n));
        return rootPage(texts);
    }));
}

void instancePageRoute(const std::string& nameText, const Bytes& name, const Backup::Context& store,
                       const Responder& respond) {
    auto snapshots = listSiteMaps(name, store);
    const auto conf = loadConf(confFile(name, store));
    if (!conf) throw std::runtime_error("the configuration of the instance does not decode: " + confFile(name, store));
    std::sort(snapshots.begin(), snapshots.end());
    std::reverse(snapshots.begin(), snapshots.end());
    respond(pageResponse([nameText, snapshots = std::move(snapshots), conf = *conf] {
        std::vector<std::string> texts;
        texts.reserve(snapshots.size());
        for (const auto& s : snapshots) texts.push_back(strictText(s));
        const std::string proxyHost = conf.confProxy ? strictText(conf.confProxy->first) : std::string();
        const std::string proxyPort = conf.confProxy ? std::to_string(conf.confProxy->second) : std::string();
        return instancePage(nameText, texts, conf.confBackupDays, std::to_string(conf.confHistorySize), proxyHost,
                            proxyPort);
    }));
}

// ---- Snapshot browsing ---------------------------------------------------------------------------

template <class Resource>
void PathTable::add(const Resource& resource) {
    arena_.appendString(resource.resourcePath);
    arena_.appendString(resource.resourceEtag);
    arena_.appendLength(resource.resourceHeaders.size());
    for (const auto& [name, value] : resource.resourceHeaders) {
        arena_.appendString(name);
        arena_.appendString(value);
    }
    ++added_;
}

void PathTable::seal() {
    arena_.shrinkToFit();
    index_.reserve(added_);
    // In file order: of two records with one path, the later takes the earlier's place.
    std::size_t records[KeyIndex::batch];
    std::size_t n = 0;
    for (std::size_t offset = 0; offset < arena_.size();) {
        records[n++] = offset;
        arena_.stringAt(offset);
        arena_.stringAt(offset);
        for (std::size_t headers = arena_.lengthAt(offset); headers > 0; --headers) {
            arena_.stringAt(offset);
            arena_.stringAt(offset);
        }
        if (n == KeyIndex::batch) {
            index_.insertEach(arena_, std::span<const std::size_t>(records, n));
            n = 0;
        }
    }
    index_.insertEach(arena_, std::span<const std::size_t>(records, n));
}

PathTable PathTable::ofSiteMapText(std::string_view text) {
    PathTable table;
    // The records take less than the text (only the growth of the buffer is reserved here: the
    // pages that stay unused are never touched, and sealing gives them back).
    table.arena_.reserve(text.size());
    const SiteMapScan scan = scanSiteMapText(text, [&](const SiteMapResourceView& r) { table.add(r); });
    if (!scan.decoded) return PathTable();
    table.seal();
    return table;
}

PathTable PathTable::ofResources(const std::vector<SiteMapResource>& resources) {
    PathTable table;
    for (const SiteMapResource& r : resources) table.add(r);
    table.seal();
    return table;
}

std::optional<PathEntry> PathTable::find(std::string_view path) const {
    std::size_t offset = index_.find(arena_, path);
    if (offset == KeyIndex::npos) return std::nullopt;
    arena_.stringAt(offset);
    PathEntry entry;
    entry.etag = Bytes(arena_.stringAt(offset));
    const std::size_t headers = arena_.lengthAt(offset);
    entry.headers.reserve(headers);
    for (std::size_t i = 0; i < headers; ++i) {
        const std::string_view name = arena_.stringAt(offset);
        entry.headers.emplace_back(name, arena_.stringAt(offset));
    }
    return entry;
}

PathTable buildPathTable(const std::vector<SiteMapResource>& resources) { return PathTable::ofResources(resources); }

namespace {

// The table kept for the file when the file still has the identity that it had when it was
// read; nothing otherwise (a kept table of a file that changed since is dropped).
std::shared_ptr<const PathTable> findKept(KeptTables& kept, const std::string& file, const FileIdentity& identity) {
    std::list<KeptTables::Kept> stale;  // dropped outside the lock
    std::lock_guard lock(kept.mutex);
    for (auto it = kept.tables.begin(); it != kept.tables.end(); ++it) {
        if (it->file != file) continue;
        if (it->identity == identity) {
            kept.tables.splice(kept.tables.begin(), kept.tables, it);
            return it->table;
        }
        kept.usedBytes -= it->bytes;
        stale.splice(stale.begin(), kept.tables, it);
        break;
    }
    return nullptr;
}

void keep(KeptTables& kept, const std::string& file, const FileIdentity& identity,
          std::shared_ptr<const PathTable> table) {
    const std::size_t bytes = table->memoryBytes() + sizeof(KeptTables::Kept) + file.size();
    std::list<KeptTables::Kept> dropped;  // freed outside the lock
    std::lock_guard lock(kept.mutex);
    for (auto it = kept.tables.begin(); it != kept.tables.end(); ++it) {
        if (it->file != file) continue;
        kept.usedBytes -= it->bytes;
        dropped.splice(dropped.begin(), kept.tables, it);
        break;
    }
    if (bytes > kept.budgetBytes) return;
    while (kept.usedBytes + bytes > kept.budgetBytes) {
        kept.usedBytes -= kept.tables.back().bytes;
        dropped.splice(dropped.begin(), kept.tables, std::prev(kept.tables.end()));
    }
    kept.tables.push_front(KeptTables::Kept{file, identity, std::move(table), bytes});
    kept.usedBytes += bytes;
}

// The table that reading the sitemap file would give, when a table kept for it stands for it;
// nothing when the file must be read.
std::shared_ptr<const PathTable> keptTableFor(KeptTables& kept, const std::string& file) {
    // While the program writes the file, reading it fails at once: so does this.
    const FileClaim claim = FileClaim::forReading(file);
    const std::optional<FileIdentity> identity = regularFileIdentity(file);
    if (!identity) return nullptr;
    return findKept(kept, file, *identity);
}

// Reads the sitemap file into its table. The table is kept when the file had one identity before
// and after the read (so that the table is that version's) and had not changed for a while.
std::shared_ptr<const PathTable> readPathTable(KeptTables& kept, const std::string& file) {
    std::chrono::nanoseconds settle;
    {
        std::lock_guard lock(kept.mutex);
        settle = kept.settle;
    }
    const std::optional<FileIdentity> before = regularFileIdentity(file);
    const auto readStart = std::chrono::system_clock::now();
    std::shared_ptr<const PathTable> table;
    {
        const std::string text = readWholeFile(file);
        table = std::make_shared<const PathTable>(PathTable::ofSiteMapText(text));
    }
    const std::optional<FileIdentity> after = regularFileIdentity(file);
    const std::int64_t settledBefore =
        std::chrono::duration_cast<std::chrono::nanoseconds>((readStart - settle).time_since_epoch()).count();
    if (before && after && *before == *after && after->modifiedNs < settledBefore && after->changedNs < settledBefore)
        keep(kept, file, *after, table);
    return table;
}

void putInCell(SnapshotCacheCell& cell, const Bytes& instance, const Bytes& snapshot,
               std::shared_ptr<const PathTable> table) {
    auto entry = std::make_shared<const SnapshotCacheEntry>(SnapshotCacheEntry{instance, snapshot, std::move(table)});
    std::lock_guard lock(cell.mutex);
    cell.entry = std::move(entry);
}

}  // namespace

std::shared_ptr<const PathTable> loadSnapshotCache(const Bytes& instance, const Bytes& snapshot,
                                                   const Context& ctx) {
    const Backup::Context store{ctx.contextLogger, ctx.contextDbRootDir};
    const std::string file = siteMapFile(instance, snapshot, store);
    KeptTables& kept = ctx.contextCacheRef->kept;
    std::shared_ptr<const PathTable> table = keptTableFor(kept, file);
    if (!table) table = readPathTable(kept, file);
    putInCell(*ctx.contextCacheRef, instance, snapshot, table);
    return table;
}

void snapshotFileRoute(const Context& ctx, const Bytes& instance, const std::string& snapshotSegment,
                       const std::vector<std::string>& rest, const Responder& respond) {
    const Backup::Context store{ctx.contextLogger, ctx.contextDbRootDir};
    const Bytes& snapshot = snapshotSegment;
    if (!isPlainPathComponent(snapshot)) return respond(notFoundResponse());
    const auto listed = listSiteMaps(instance, store);
    if (std::find(listed.begin(), listed.end(), snapshot) == listed.end()) return respond(notFoundResponse());

    auto& cell = *ctx.contextCacheRef;
    const auto cachedTable = [&]() -> std::shared_ptr<const PathTable> {
        std::shared_ptr<const SnapshotCacheEntry> held;
        {
            std::lock_guard lock(cell.mutex);
            held = cell.entry;
        }
        if (held && held->instance == instance && held->snapshot == snapshot) return held->table;
        return nullptr;
    };
    auto table = cachedTable();
    if (!table) {
        // A miss. When the sitemap file is the one read before, its kept table answers at once
        // (browsing two snapshots in turn costs no reading). Else a browser opening a page, or
        // many at once, miss together: the first loads while the others wait, then find its
        // table in the cell as if they had come a moment later, rather than each decoding the
        // same sitemap at the same time.
        if ((table = keptTableFor(cell.kept, siteMapFile(instance, snapshot, store)))) {
            putInCell(cell, instance, snapshot, table);
        } else {
            std::lock_guard loading(cell.loading);
            table = cachedTable();
            if (!table) table = loadSnapshotCache(instance, snapshot, ctx);
        }
    }

    Bytes key = "/";
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (i > 0) key += '/';
        key += rest[i];
    }
    auto found = table->find(key);
    if (!found) return respond(notFoundResponse());
    auto path = resourceFile(instance, found->etag, store);
    respond(ServerResponse{200, "OK", std::move(found->headers), FileBody{std::move(path)}});
}

// ---- Forms ---------------------------------------------------------------------------------------

BackupHost defaultBackupHost() { return BackupHost{CORVANEL_DEFAULT_BACKUP_ENDPOINT, 443, "", true}; }

void addInstanceRoute(const Headers& headers, const BodyReader& body, const Backup::Context& store,
                      OneSlotSignal& triggerBackup, const Responder& respond) {
    const Form form = readForm(headers, body);
    const DayOfWeek today = getTodayDayOfWeek();
    const auto fullToken = lookupField(form, "full-token");
    if (!fullToken) return respond(notFoundResponse());
    const auto slash = fullToken->find('/');
    const Bytes name = fullToken->substr(0, slash);
    const Bytes token = slash == std::string::npos ? Bytes() : fullToken->substr(slash + 1);
    checkPathComponent(name);
    const InstanceConf conf{defaultBackupHost(), std::nullopt, token, {today}, 5};
    createInstance(name, conf, store);
    triggerBackup.fill();
    respond(redirectResponse(instanceLocation(name)));
}

void updateInstanceRoute(const std::string& nameText, const Headers& headers, const BodyReader& body,
                         const Backup::Context& store, OneSlotSignal& triggerBackup, const Responder& respond) {
    const Bytes& name = nameText;
    if (!isRegistered(name, store)) return respond(notFoundResponse());
    const auto old = loadConf(confFile(name, store));
    if (!old) throw std::runtime_error("the configuration of the instance does not decode: " + confFile(name, store));
    const Form form = readForm(headers, body);

    std::vector<DayOfWeek> days;
    for (const auto& text : lookupFields(form, "backup-day"))
        if (const auto day = maybeRead<DayOfWeek>(text); day && std::find(days.begin(), days.end(), *day) == days.end())
            days.push_back(*day);

    std::int64_t historySize = old->confHistorySize;
    if (const auto text = lookupField(form, "history-size"))
        if (const auto n = maybeRead<std::int64_t>(*text)) historySize = *n;

    std::optional<Proxy> proxy;
    if (const auto host = lookupField(form, "proxy-host"); host && !host->empty())
        if (const auto portText = lookupField(form, "proxy-port"))
            if (const auto port = maybeRead<std::int64_t>(*portText)) proxy = Proxy{*host, *port};

    const InstanceConf conf{old->confBackupHost, proxy, old->confAuthToken, days, historySize};
    updateInstance(name, conf, store);
    triggerBackup.fill();
    respond(redirectResponse(instanceLocation(name)));
}

// ---- Fixed answers -------------------------------------------------------------------------------

const Headers& htmlHeaders() {
    static const Headers h{{"Content-Type", "text/html; charset=UTF-8"}};
    return h;
}

namespace {
ServerResponse assetResponse(const Asset& asset) {
    return ServerResponse{200, "OK", asset.headers, StaticBytes{asset.body}};
}
}  // namespace

const ServerResponse& stylesheetResponse() {
    static const ServerResponse r = assetResponse(stylesheet());
    return r;
}

const ServerResponse& javascriptResponse() {
    static const ServerResponse r = assetResponse(javascript());
    return r;
}

const ServerResponse& corvanelLogoResponse() {
    static const ServerResponse r = assetResponse(corvanelLogo());
    return r;
}

const ServerResponse& notFoundResponse() {
    static const std::string body = renderToString(notFound());
    static const ServerResponse r{404, "Not Found", htmlHeaders(), StaticBytes{body}};
    return r;
}

const ServerResponse& stoppingResponse() {
    static const std::string body = renderToString(stopping());
    static const ServerResponse r{200, "OK", htmlHeaders(), StaticBytes{body}};
    return r;
}

ServerResponse redirectResponse(Bytes location) {
    static constexpr std::string_view body = "Redirection";
    return ServerResponse{303, "See Other", {{"Location", std::move(location)}}, StaticBytes{body}};
}

}  // namespace Backup::Server

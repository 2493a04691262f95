#include "Backup/Server.hpp"

#include "Backup/Digest.hpp"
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
// stored sites, whose pages run scripts. These checks keep them apart from the console:
// - the Host header must name the console itself, or the own host of the snapshot asked for
//   (below); a DNS-rebinding page names a host of its own;
// - a POST to a console address must come from the console's own pages: an Origin of another
//   origin ("null" included), a Sec-Fetch-Site of "cross-site" or "same-site" (another port of
//   this host), or, without an Origin, a Referer of another origin is refused. Snapshot
//   addresses have no side effect (a POST there is answered like a GET), so a form of a stored
//   page may post to them;
// - every console answer refuses to be framed, so that no page can make the customer click in
//   a console form that they cannot see;
// - no script is served to be a service worker (see isServiceWorkerFetch);
// - stored headers that would act on the browser beyond the one answer (cookies, clearing the
//   site's data, what the browser remembers of the host), or open a stored file to other
//   origins, are dropped.
//
// Each snapshot is served from an origin of its own, "http://LABEL.localhost:PORT", where LABEL
// is a digest of the instance name and the snapshot name (browsers resolve every name under
// "localhost" to the loopback interface themselves). A stored site then works as the live one
// did: its pages load their own fonts, module scripts and data as same-origin resources, post
// their forms and keep their storage, all within that origin, while a page of another snapshot,
// of another instance or of any other site is another origin that can read none of it, and the
// console's pages, on the console's own origin, stay out of reach of every stored page. Nor can a
// stored page set a cookie for the other applications of "localhost": browsers keep the cookies
// of a name under "localhost" to that name. A snapshot host serves the addresses of its own
// snapshot and nothing else.
//
// The console's pages keep their links to /INSTANCE/SNAPSHOT/...: a browser's navigation to a
// stored file there is redirected to the same address on the snapshot's host (without its query
// string, which the router does not see). Any other request for a stored file on the console's
// host (a subresource, or a browser that does not tell navigations apart) is answered in a
// sandbox without "allow-same-origin", in an opaque origin, so that it never runs as the
// console. On its own host a stored page runs sandboxed too, but in its own origin: scripts,
// forms, popups, modals and downloads allowed, navigating the top window not.
//
// A snapshot gives no CORS answer: it needs none, and "Access-Control-Allow-Origin: null" would
// open it to every sandboxed page of every site (browsers send no Referer from an opaque origin
// by which a stored page's own requests could be told from those of another).

constexpr std::string_view kSnapshotSandbox =
    "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";
constexpr std::string_view kOwnOriginSandbox =
    "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads allow-same-origin";

// The names of the console on its port, and the ends of the names of its snapshot hosts.
struct ConsoleNames {
    std::vector<std::string> hosts;
    std::vector<std::string> snapshotSuffixes;
};

ConsoleNames consoleNames(std::uint16_t port) {
    ConsoleNames names{{}, {".localhost:" + std::to_string(port)}};
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
        names.hosts.push_back(std::string(name) + ":" + std::to_string(port));
        if (port == 80) names.hosts.emplace_back(name);
    }
    if (port == 80) names.snapshotSuffixes.emplace_back(".localhost");
    return names;
}

// The one Host header of the request, if there is exactly one.
std::optional<std::string_view> requestHost(const ServerRequest& request) {
    std::optional<std::string_view> host;
    for (const auto& [name, value] : request.headers) {
        if (!equalsIgnoreCase(name, "Host")) continue;
        if (host) return std::nullopt;  // more than one
        host = value;
    }
    return host;
}

bool isConsoleHost(std::string_view host, const ConsoleNames& names) {
    return std::any_of(names.hosts.begin(), names.hosts.end(),
                       [&](const std::string& h) { return equalsIgnoreCase(host, h); });
}

// The label of a snapshot host name ("LABEL.localhost:PORT"), when the host is one.
std::optional<std::string_view> snapshotHostLabel(std::string_view host, const ConsoleNames& names) {
    for (const auto& suffix : names.snapshotSuffixes) {
        if (host.size() <= suffix.size()) continue;
        const auto label = host.substr(0, host.size() - suffix.size());
        if (equalsIgnoreCase(host.substr(label.size()), suffix) && label.find('.') == std::string_view::npos)
            return label;
    }
    return std::nullopt;
}

// "http://" and the authority of an absolute address; the whole text when it has none.
std::string_view addressOrigin(std::string_view address) {
    const auto scheme = address.find("://");
    if (scheme == std::string_view::npos) return address;
    return address.substr(0, std::min(address.find_first_of("/?#", scheme + 3), address.size()));
}

bool isConsoleOrigin(std::string_view origin, const ConsoleNames& names) {
    constexpr std::string_view http = "http://";
    if (origin.size() <= http.size() || !equalsIgnoreCase(origin.substr(0, http.size()), http)) return false;
    return isConsoleHost(origin.substr(http.size()), names);
}

// A snapshot address has no side effect whatever its method (an unregistered first segment
// gives the not-found page).
bool isSnapshotAddress(const ServerRequest& request) {
    return request.segments.size() >= 2 && request.segments[0] != "_";
}

bool isCrossSitePost(const ServerRequest& request, const ConsoleNames& names) {
    if (request.method != "POST" || isSnapshotAddress(request)) return false;
    bool hasOrigin = false;
    for (const auto& [name, value] : request.headers) {
        if (equalsIgnoreCase(name, "Origin")) {
            hasOrigin = true;
            if (!isConsoleOrigin(value, names)) return true;
        } else if (equalsIgnoreCase(name, "Sec-Fetch-Site")) {
            const auto site = trimBlanks(value);
            if (equalsIgnoreCase(site, "cross-site") || equalsIgnoreCase(site, "same-site")) return true;
        }
    }
    if (hasOrigin) return false;
    return std::any_of(request.headers.begin(), request.headers.end(), [&](const HeaderPair& h) {
        return equalsIgnoreCase(h.first, "Referer") && !isConsoleOrigin(addressOrigin(h.second), names);
    });
}

bool isNavigation(const ServerRequest& request) {
    const auto mode = findHeader(request.headers, "Sec-Fetch-Mode");
    return mode && equalsIgnoreCase(trimBlanks(*mode), "navigate");
}

// Stored headers that a snapshot answer does not pass on.
bool isWithheldStoredHeader(std::string_view name) {
    // Headers that act on the browser beyond this one answer: its cookies (shared by every port
    // of a host), its stored data, what it remembers of the host or the origin (HTTPS only,
    // pinned keys, other services, reporting to a collector, client hints, the scope of a
    // service worker, agent clustering, the sign-in state, topics).
    static constexpr std::string_view browserState[] = {
        "Set-Cookie",         "Set-Cookie2",  "Clear-Site-Data",        "Strict-Transport-Security",
        "Public-Key-Pins",    "Public-Key-Pins-Report-Only",            "Expect-CT",
        "Alt-Svc",            "NEL",          "Report-To",              "Accept-CH",
        "Accept-CH-Lifetime", "Critical-CH",  "Service-Worker-Allowed", "Origin-Agent-Cluster",
        "Set-Login",          "Observe-Browsing-Topics",
    };
    // Headers that would open the file to other origins (every "Access-Control-" header).
    constexpr std::string_view cors = "Access-Control-";
    if (name.size() >= cors.size() && equalsIgnoreCase(name.substr(0, cors.size()), cors)) return true;
    if (equalsIgnoreCase(name, "Timing-Allow-Origin")) return true;
    return std::any_of(std::begin(browserState), std::end(browserState),
                       [&](std::string_view n) { return equalsIgnoreCase(name, n); });
}

ServerResponse snapshotAnswer(const ServerResponse& response, std::string_view sandbox) {
    ServerResponse out{response.status, response.reason, {}, response.body};
    out.headers.reserve(response.headers.size() + 1);
    for (const auto& h : response.headers)
        if (!isWithheldStoredHeader(h.first)) out.headers.push_back(h);
    out.headers.emplace_back("Content-Security-Policy", sandbox);
    return out;
}

ServerResponse consoleAnswer(const ServerResponse& response) {
    ServerResponse out = response;
    out.headers.emplace_back("X-Frame-Options", "DENY");
    out.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
    return out;
}

// The address of a stored file on its snapshot's host: the request's path segments, each
// percent-encoded. (The query string is not kept.)
Bytes snapshotHostLocation(const ServerRequest& request, const ConsoleNames& names) {
    Bytes out = "http://" + snapshotLabel(request.segments[0], request.segments[1]) + names.snapshotSuffixes[0];
    for (const auto& segment : request.segments) out += "/" + percentEncodeSegment(segment);
    return out;
}

const ServerResponse& forbiddenResponse() {
    static const ServerResponse r{403, "Forbidden", {{"Content-Type", "text/plain; charset=utf-8"}},
                                StaticBytes{"Forbidden"}};
    return r;
}

// The browser's fetch of a script to run as a service worker. Such a worker would stand between
// its origin and every later visit (its pages answered by it, unsandboxed, even after the
// snapshot is gone), so no host of the program serves one; the same file stays readable as a
// plain file.
bool isServiceWorkerFetch(const ServerRequest& request) {
    return std::any_of(request.headers.begin(), request.headers.end(), [](const HeaderPair& h) {
        return equalsIgnoreCase(h.first, "Service-Worker") && equalsIgnoreCase(trimBlanks(h.second), "script");
    });
}

void guardedApp(const Context& ctx, const Backup::Context& store, const std::string& instancesDir,
                const ConsoleNames& names, const ServerRequest& request, const Responder& respond) {
    if (isServiceWorkerFetch(request)) return respond(consoleAnswer(forbiddenResponse()));
    const auto host = requestHost(request);
    const bool onConsole = host && isConsoleHost(*host, names);
    const auto label = host && !onConsole ? snapshotHostLabel(*host, names) : std::nullopt;
    // Files are stored files (the snapshot route alone answers with them); every other answer is
    // the console's.
    const Responder guarded = [&](const ServerResponse& response) {
        if (!std::holds_alternative<FileBody>(response.body)) return respond(consoleAnswer(response));
        if (label) return respond(snapshotAnswer(response, kOwnOriginSandbox));
        if (isNavigation(request)) return respond(consoleAnswer(redirectResponse(snapshotHostLocation(request, names))));
        respond(snapshotAnswer(response, kSnapshotSandbox));
    };
    if (label) {
        // A snapshot's host serves that snapshot's addresses only.
        const bool own = isSnapshotAddress(request) &&
                         equalsIgnoreCase(*label, snapshotLabel(request.segments[0], request.segments[1]));
        if (!own) return guarded(notFoundResponse());
        return app(ctx, store, instancesDir, request, guarded);
    }
    if (!onConsole || isCrossSitePost(request, names)) return guarded(forbiddenResponse());
    app(ctx, store, instancesDir, request, guarded);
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
            names = consoleNames(port)](const ServerRequest& request, const Responder& respond) {
        guardedApp(ctx, store, instancesDir, names, request, respond);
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

std::string snapshotLabel(const Bytes& instance, const Bytes& snapshot) {
    // A name of the store holds no "/": no two pairs of names give the same text.
    return hexPrefix(sha256(instance + "/" + snapshot), 16);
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

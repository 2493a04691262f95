/*
 * Checks the HTTP client against servers on this machine, and its address and proxy helpers by
 * table. A test gives a LocalBackupHost its routes, sends an HttpRequest through a
 * ConnectionManager with fetchWholeBody or sendRequest, and then reads from host.requests() what
 * really arrived; a ScriptedServer plays broken or endless answers instead. The proxy variables of
 * the environment must be set or cleared before a manager is made, since its construction already
 * fails on an unusable one. Failures arrive as HttpFailure, and several tests check its text as
 * well.
 */
#include "Backup/Http.hpp"
#include "support/LocalBackupHost.hpp"
#include "support/ScriptedServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <zlib.h>

using namespace Backup;
using Backup::Test::HostRoute;
using Backup::Test::LocalBackupHost;
using Backup::Test::ScopedEnv;

namespace {

// Odd enough that finding it in a failure text can only mean that the cookie was shown.
constexpr const char* token = "s3cr3t-T0KEN-value";


// Every request carries the backup cookie unless a test resets it, and secure picks the host's TLS
// port together with the scheme. The path may come without its leading slash: "abc/sitemap.json"
// reaches the host as "/abc/sitemap.json".
HttpRequest requestTo(const LocalBackupHost& host, const std::string& path, bool secure = false) {
    HttpRequest r;
    r.requestSecure = secure;
    r.requestHost = "127.0.0.1";
    r.requestPort = secure ? host.tlsPort() : host.port();
    r.requestPath = path;
    r.requestCookie = std::string("backup_auth_key=") + token + "; backup_protocol_version=2";
    return r;
}

// Compresses in a single call. The window bits 31 are 15, the largest window, plus 16, which asks
// zlib for a gzip header and trailer. deflateBound gives the most that the data can need, so
// Z_FINISH ends the stream at once, and total_out then cuts the buffer to the real length.
[[maybe_unused]] std::string gzipBytes(const std::string& data) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The proxy variables are cleared before the host is made and stay so until after it is gone, so
// the managers of these tests talk to the host directly unless a request names a proxy.
class HttpTest : public ::testing::Test {
protected:
    Backup::Test::NoProxyEnvironment noProxy;
    LocalBackupHost host;
};

}  // namespace

TEST_F(HttpTest, SendsTheRequestLineAndOnlyItsOwnHeaders) {
    host.setRoute("/abc/sitemap.json", {.body = "[]"});
    ConnectionManager manager;
    HttpResponse r = fetchWholeBody(manager, requestTo(host, "abc/sitemap.json"));
    EXPECT_EQ(r.responseHead.statusCode, 200);
    EXPECT_EQ(r.responseBody, "[]");
    auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/abc/sitemap.json");
    // The whole list is compared, in order, so one header too many, such as an Accept that an HTTP
    // library adds by itself, fails the test. Host names the port because it is not the usual one.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1:" + std::to_string(host.port())},
        {"Accept-Encoding", "gzip"},
        {"Cookie", std::string("backup_auth_key=") + token + "; backup_protocol_version=2"}};
    EXPECT_EQ(reqs[0].headers, expected);
}

TEST_F(HttpTest, KeepsTheConnectionBetweenRequestsOfOneManager) {
    host.setRoute("/a", {.body = "a"});
    host.setRoute("/b", {.body = "b", .chunked = true});
    host.setRoute("/c", {.status = 404, .reason = "Not Found", .body = "c"});
    ConnectionManager manager;
    // The answers end in different ways, by length, by a last chunk and with a 404. Each must be
    // read to its end before the same connection can carry the next request; a new connection
    // would show as another number below.
    for (const char* p : {"/a", "/b", "/c", "/a"}) fetchWholeBody(manager, requestTo(host, p));
    auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs[0].connection) << r.target;
}

TEST_F(HttpTest, CookieGoesOnlyToTheBackupHostAlongARedirectChain) {
    std::string p = std::to_string(host.port());
    // Same host: the cookie stays.
    host.setRoute("/same", {.status = 302, .reason = "Found", .headers = {{"Location", "/same-target"}}});
    host.setRoute("/same-target", {.body = "ok"});
    // Another host name (localhost), then back to the backup host: no cookie from the hop on.
    host.setRoute("/away", {.status = 301, .reason = "Moved", .headers = {{"Location", "http://localhost:" + p + "/there"}}});
    host.setRoute("/there", {.status = 307, .reason = "Temporary", .headers = {{"Location", "http://127.0.0.1:" + p + "/back"}}});
    host.setRoute("/back", {.body = "back"});
    ConnectionManager manager;
    EXPECT_EQ(fetchWholeBody(manager, requestTo(host, "/same")).responseBody, "ok");
    EXPECT_EQ(fetchWholeBody(manager, requestTo(host, "/away")).responseBody, "back");
    auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 5u);
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& r : reqs) seen.emplace_back(r.target, r.header("Cookie").has_value());
    std::vector<std::pair<std::string, bool>> expected = {
        {"/same", true}, {"/same-target", true}, {"/away", true}, {"/there", false}, {"/back", false}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(reqs[3].header("Host"), "localhost:" + p);
}

TEST_F(HttpTest, BodyLimitsLeaveLateHeadsAndSlowButSteadyBodiesAlone) {
    // The head comes after twice the body's idle limit; the other body takes three windows at
    // about 50 bytes a second, with no gap near the idle limit.
    host.setRoute("/late-head", {.body = "late", .delaySeconds = 2});
    host.setRoute("/steady", {.body = std::string(150, 's'), .dripSeconds = 0.02});
    // The steady body sends a byte every 0.02 s, so 150 bytes take 3 s and each window of one
    // second gets about 50, above the floor of 16.
    ConnectionManager manager(BodyLimits{.bodyIdleTimeout = std::chrono::seconds(1),
                                         .bodyFloorBytes = 16,
                                         .bodyFloorWindow = std::chrono::seconds(1)});
    EXPECT_EQ(fetchWholeBody(manager, requestTo(host, "/late-head")).responseBody, "late");
    EXPECT_EQ(fetchWholeBody(manager, requestTo(host, "/steady")).responseBody, std::string(150, 's'));
}

// The kernel's table of IPv4 TCP sockets shows, for each, which timer is pending: 2 is the
// keep-alive timer, with the time left in clock ticks (USER_HZ: 100 a second). Under wine the
// Windows program's sockets are the kernel's too, and its table is read through wine's drive Z:.
TEST_F(HttpTest, ConnectionsUseTcpKeepAlive) {
    // The system writes this table when it is read, not when it is opened, so the lines read below
    // already show the connection that is made in between.
    std::ifstream table("/proc/net/tcp");
    if (!table) GTEST_SKIP() << "no /proc/net/tcp on this system";
    host.setRoute("/a", {.body = "a"});
    ConnectionManager manager;
    fetchWholeBody(manager, requestTo(host, "/a"));  // the connection now waits in the manager
    char remote[16];
    // The table writes ports as four hexadecimal digits in capitals: 8080 would be ":1F90".
    std::snprintf(remote, sizeof remote, ":%04X", host.port());
    std::vector<std::pair<int, long>> timers;  // of the client's established sockets to the host
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state, queues, timer;
        fields >> slot >> local >> rem >> state >> queues >> timer;
        // State 01 is an established connection. Comparing the remote address keeps the client's
        // end alone, as the server's end of the same connection has this port in its local
        // address.
        if (!rem.ends_with(remote) || state != "01") continue;
        // The field reads kind:time, both hexadecimal. "02:00000BB8" gives the pair 2 and 3000,
        // and 3000 ticks at 100 a second are 30 s, the most that is allowed below.
        timers.emplace_back(std::stoi(timer.substr(0, 2), nullptr, 16), std::stol(timer.substr(3), nullptr, 16));
    }
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, 2) << "no keep-alive timer";
    EXPECT_LE(timers[0].second, 30 * 100) << "the first probe comes after 30 s of silence at most";
}

TEST_F(HttpTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
    // /r0 to /r10 each lead to the next, and /r11 is the end. From /r1 that makes ten redirects
    // and eleven requests, which is allowed. From /r0 it would take eleven redirects, so the
    // client stops at the answer of /r10: again eleven requests, and /r11 is not asked for.
    for (int i = 0; i < 11; ++i)
        host.setRoute("/r" + std::to_string(i),
                      {.status = 302, .reason = "Found", .headers = {{"Location", "/r" + std::to_string(i + 1)}}, .body = "dropped"});
    host.setRoute("/r11", {.body = "end"});
    ConnectionManager manager;
    HttpResponse r = fetchWholeBody(manager, requestTo(host, "/r1"));  // ten redirects
    EXPECT_EQ(r.responseHead.statusCode, 200);
    EXPECT_EQ(r.responseBody, "end");
    host.clearRequests();
    EXPECT_THROW(fetchWholeBody(manager, requestTo(host, "/r0")), HttpFailure);  // eleven
    EXPECT_EQ(host.requests().size(), 11u);
}

TEST_F(HttpTest, RedirectWithoutUsableLocationIsTheFinalResponse) {
    // A redirect that cannot be followed, for want of a Location or because its scheme is not
    // HTTP, is no failure: the caller gets the 301 or 302 itself together with its body.
    host.setRoute("/none", {.status = 302, .reason = "Found", .body = "no location"});
    host.setRoute("/ftp", {.status = 301, .reason = "Moved", .headers = {{"Location", "ftp://example.org/x"}}, .body = "ftp"});
    ConnectionManager manager;
    HttpResponse a = fetchWholeBody(manager, requestTo(host, "/none"));
    EXPECT_EQ(a.responseHead.statusCode, 302);
    EXPECT_EQ(a.responseBody, "no location");
    EXPECT_EQ(fetchWholeBody(manager, requestTo(host, "/ftp")).responseBody, "ftp");
}

TEST_F(HttpTest, CookiesSetByResponsesLiveForOneChainOnly) {
    host.setRoute("/login", {.status = 302, .reason = "Found", .headers = {{"Set-Cookie", "chain=1; Path=/"}, {"Location", "/next"}}});
    host.setRoute("/next", {.body = "next"});
    ConnectionManager manager;
    HttpRequest plain = requestTo(host, "/login");
    // Without the backup cookie, a Cookie header can only hold what the host has set. /next is
    // then asked for twice, as a hop of the first chain and as a request of its own.
    plain.requestCookie.reset();
    fetchWholeBody(manager, plain);
    plain.requestPath = "/next";
    fetchWholeBody(manager, plain);
    auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].header("Cookie"), "chain=1");
    EXPECT_FALSE(reqs[2].header("Cookie").has_value());
}

TEST_F(HttpTest, InflatesGzipUnlessTheBodyIsATarArchive) {
    std::string text(100000, 'x');
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    host.setRoute("/gz", {.headers = {{"Content-Type", "text/css"}}, .body = text, .gzip = true});
    host.setRoute("/gz-chunked", {.body = text, .gzip = true, .chunked = true});
    // Only the bare type "application/x-tar" keeps the body compressed, so the caller gets the
    // archive as gzip, beginning with the bytes 1F 8B. With a parameter after the type the body is
    // inflated like others.
    host.setRoute("/tar", {.headers = {{"Content-Type", "application/x-tar"}}, .body = text, .gzip = true});
    host.setRoute("/tar-params", {.headers = {{"Content-Type", "application/x-tar; x=1"}}, .body = text, .gzip = true});
    ConnectionManager manager;
    EXPECT_EQ(fetchWholeBody(manager, requestTo(host, "/gz")).responseBody, text);
    EXPECT_EQ(fetchWholeBody(manager, requestTo(host, "/gz-chunked")).responseBody, text);
    std::string raw = fetchWholeBody(manager, requestTo(host, "/tar")).responseBody;
    EXPECT_NE(raw, text);
    EXPECT_EQ(raw.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(fetchWholeBody(manager, requestTo(host, "/tar-params")).responseBody, text);
}

TEST_F(HttpTest, GzipBodyThatDoesNotInflateIsAClientFailure) {
    // A gzip stream ends with 8 bytes, a checksum and the length. Cutting off 6 leaves the
    // compressed data whole, so all the text could be inflated, and only a client that insists on
    // the stream's proper end notices the loss.
    std::string good = gzipBytes("hello hello hello");
    host.setRoute("/garbage", {.headers = {{"Content-Encoding", "gzip"}}, .body = "this is not gzip"});
    host.setRoute("/cut", {.headers = {{"Content-Encoding", "gzip"}}, .body = good.substr(0, good.size() - 6)});
    ConnectionManager manager;
    EXPECT_THROW(fetchWholeBody(manager, requestTo(host, "/garbage")), HttpFailure);
    EXPECT_THROW(fetchWholeBody(manager, requestTo(host, "/cut")), HttpFailure);
}

TEST_F(HttpTest, ResponseHeadAfterTheTimeOutFails) {
    host.setRoute("/slow", {.body = "late", .delaySeconds = 3});
    host.setRoute("/slow-body", {.bodySize = 1000, .delaySeconds = 0.2});
    ConnectionManager manager;
    HttpRequest r = requestTo(host, "/slow");
    r.requestTimeout = std::chrono::milliseconds(1000);
    try {
        fetchWholeBody(manager, r);
        ADD_FAILURE() << "no time-out";
    } catch (const HttpFailure& e) {
        // The head comes after 3 s: failing with the time-out means the 1 s budget was kept.
        EXPECT_NE(std::string(e.what()).find("délai de réponse dépassé"), std::string::npos) << e.what();
    }
    // The same limit of 1 s with a delay of 0.2 s: the request passes, and on the manager whose
    // last request has just timed out.
    r.requestPath = "/slow-body";
    EXPECT_EQ(fetchWholeBody(manager, r).responseBody.size(), 1000u);
}

// The request's own time limit holds for the name lookup too, however long the name server
// leaves it unanswered, and the manager serves its next request as usual.
TEST_F(HttpTest, StalledNameLookupFailsAtTheRequestTimeOut) {
    const std::optional<std::string> stalling = Backup::Test::stallingHostName();
    if (!stalling) GTEST_SKIP() << Backup::Test::noStallingNameServer;
    host.setRoute("/next", {.body = "next"});
    ConnectionManager manager;
    HttpRequest r = requestTo(host, "/sitemap.json");
    r.requestHost = *stalling;
    r.requestTimeout = std::chrono::seconds(2);
    const auto start = std::chrono::steady_clock::now();
    try {
        fetchWholeBody(manager, r);
        ADD_FAILURE() << "the lookup ended";
    } catch (const HttpFailure& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Échec de la requête HTTP GET http://" + *stalling + ":", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("délai"), std::string::npos) << e.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The limit of 2 s plus 2 s of slack; a client that waited for the name server to give up
    // would take longer.
    EXPECT_LT(took, std::chrono::seconds(4)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(fetchWholeBody(manager, requestTo(host, "/next")).responseBody, "next");
}

TEST_F(HttpTest, ShortBodyIsAClientFailureAndAResetIsAConnectionFailure) {
    // These two bodies end after 5000 of 100,000 bytes, one framed by its length and one by
    // chunks, so the client has to notice the missing rest in both. A reset is told apart by its
    // own type, HttpConnectionError.
    host.setRoute("/short", {.bodySize = 100000, .truncate = 5000});
    host.setRoute("/short-chunked", {.bodySize = 100000, .chunked = true, .truncate = 5000});
    host.setRoute("/reset", {.bodySize = 4000000, .reset = true});
    ConnectionManager manager;
    EXPECT_THROW(fetchWholeBody(manager, requestTo(host, "/short")), HttpFailure);
    EXPECT_THROW(fetchWholeBody(manager, requestTo(host, "/short-chunked")), HttpFailure);
    // Under wine a reset that comes after data reaches a Windows program as an orderly end of
    // the connection (a short body, above), where Windows reports the reset.
    if (TestSystem::underWine()) return;
    std::size_t received = 0;
    EXPECT_THROW(sendRequest(
                     manager, requestTo(host, "/reset"), [](const HttpResponseHead&) {},
                     [&](std::string_view piece) { received += piece.size(); }),
                 HttpConnectionError);
}

TEST_F(HttpTest, FailureDescriptionsNeverShowTheToken) {
    int closedPort = Backup::Test::freeLoopbackPort();
    HttpRequest r = requestTo(host, "/x");
    // Nothing listens on this port, so the failure comes from the connection attempt. Its text
    // must still describe the request, with its path and with the cookie's value replaced.
    r.requestPort = closedPort;
    ConnectionManager manager;
    try {
        fetchWholeBody(manager, r);
        ADD_FAILURE() << "no failure";
    } catch (const HttpFailure& e) {
        std::string what = e.what();
        EXPECT_EQ(what.find(token), std::string::npos) << what;
        EXPECT_NE(what.find("Cookie: <REDACTED>"), std::string::npos) << what;
        EXPECT_NE(what.find("/x"), std::string::npos) << what;
    }
}

TEST_F(HttpTest, RefusesHeaderInjectionThroughTheTokenOrThePath) {
    ConnectionManager manager;
    HttpRequest r = requestTo(host, "/x");
    // The line break would end the Cookie header and make the rest a header of its own. The
    // request must be refused before anything is sent, and the failure text must not carry the raw
    // line break on either.
    r.requestCookie = "backup_auth_key=a\r\nX-Injected: 1; backup_protocol_version=2";
    EXPECT_THROW(fetchWholeBody(manager, r), HttpFailure);
    r = requestTo(host, "/x\r\nX-Injected: 1");
    try {
        fetchWholeBody(manager, r);
        ADD_FAILURE() << "sent";
    } catch (const HttpFailure& e) {
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(HttpTest, UsualPortIsLeftOutOfTheHostHeaderAndTheProxyTarget) {
    LocalBackupHost proxy;  // a recording forward proxy
    proxy.setRoute("/abc/sitemap.json", {.body = "[]"});
    ConnectionManager manager;
    HttpRequest plain = requestTo(host, "abc/sitemap.json");
    plain.requestPort = 80;
    plain.requestProxy = Proxy{"127.0.0.1", proxy.port()};
    EXPECT_EQ(fetchWholeBody(manager, plain).responseBody, "[]");
    HttpRequest secure = plain;
    secure.requestSecure = true;
    secure.requestPort = 443;
    EXPECT_THROW(fetchWholeBody(manager, secure), HttpFailure);  // nothing listens there: the tunnel is refused
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "http://127.0.0.1/abc/sitemap.json");
    EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1");
    EXPECT_EQ(reqs[1].method, "CONNECT");
    EXPECT_EQ(reqs[1].target, "127.0.0.1:443");
}

namespace {

// A peak does not go down again, so the difference between two readings shows only growth beyond
// what the process had needed before.
long maxResidentKiB() { return TestSystem::peakResidentKiB(); }

// One block of a gzip stream of zero bytes that a host can send again and again: each block is
// flushed whole, so it does not depend on the ones before it.
std::pair<std::string, std::string> endlessGzipOfZeros() {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string zeros(1 << 20, '\0');
    // The first block also holds the gzip header, so it is returned apart and sent once; the
    // second is the one to repeat. Z_FULL_FLUSH ends each block at a byte boundary and forgets the
    // earlier data, which is why the second and third must be equal. A mebibyte of zeros shrinks
    // to roughly a thousandth, so 64 KiB of output are plenty.
    auto block = [&] {
        std::string out(1 << 16, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
        zs.avail_in = static_cast<uInt>(zeros.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, Z_FULL_FLUSH);
        out.resize(out.size() - zs.avail_out);
        return out;
    };
    std::string first = block(), second = block(), third = block();
    deflateEnd(&zs);
    EXPECT_EQ(second, third);
    return {first, second};
}

// A request for "/x" of a scripted server on this machine. The path is moved in as a whole
// string: g++ 12 at -O3 reports a false maybe-uninitialized on a two-byte literal assigned to
// the empty path of a request (the copy's overlap check reads the unused short-string buffer).
HttpRequest requestOfX(std::int64_t port) {
    HttpRequest r;
    r.requestHost = "127.0.0.1";
    r.requestPort = port;
    r.requestPath = Bytes("/x");
    return r;
}

}  // namespace

TEST(HostileHostTest, BrokenAnswersAreClientFailuresWithBoundedMemory) {
    Backup::Test::NoProxyEnvironment noProxy;
    struct Case {
        std::string name;
        Backup::Test::ScriptedAnswer answer;
    };
    // The first head is given with its length because it begins with a NUL, where a plain literal
    // would end. An answer with repeat goes on without end, so the client must stop at a limit of
    // its own and not wait for a line or a head to be complete. The redirect leads to the same
    // answer each time and ends at the limit on redirects.
    std::vector<Case> cases = {
        {"garbage", {.head = std::string("\0\xff garbage\r\n\r\n", 15)}},
        {"endless garbage", {.head = "", .repeat = "garbage "}},
        {"no status line", {.head = "hello\r\n\r\n"}},
        {"status code of four digits", {.head = "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n"}},
        {"huge status code", {.head = "HTTP/1.1 99999999999999999999999 OK\r\nContent-Length: 0\r\n\r\n"}},
        {"endless header lines", {.head = "HTTP/1.1 200 OK\r\n", .repeat = "X-Filler: 0123456789abcdef0123456789abcdef\r\n"}},
        {"endless header line", {.head = "HTTP/1.1 200 OK\r\nX-Filler: ", .repeat = "a"}},
        {"endless status line", {.head = "HTTP/1.1 200 ", .repeat = "a"}},
        {"endless redirect loop", {.head = "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"}},
        {"closed before the whole body", {.head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"}},
        {"bad chunk header", {.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n"}},
    };
    long before = maxResidentKiB();
    for (const auto& c : cases) {
        Backup::Test::ScriptedServer server(c.answer);
        HttpRequest r = requestOfX(server.port());
        r.requestCookie = std::string("backup_auth_key=") + token;
        r.requestTimeout = std::chrono::seconds(10);
        ConnectionManager manager;
        try {
            fetchWholeBody(manager, r);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const HttpFailure& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.find(token), std::string::npos) << what;
            // Refused for what it is, not left to run into the time-out.
            EXPECT_EQ(what.find("délai"), std::string::npos) << c.name << ": " << what;
        }
    }
    // Measured over all the cases together: the endless heads may not pile up to more than 32 MiB.
    EXPECT_LT(maxResidentKiB() - before, 32 * 1024) << "kB";
}

TEST(HostileHostTest, BodiesThatStopOrCrawlFailAtTheirLimits) {
    Backup::Test::NoProxyEnvironment noProxy;
    using std::chrono::milliseconds;
    // The French texts say that no byte came for 2 s, and that fewer than 64 bytes came in 3 s.
    // Their numbers repeat the BodyLimits given to the manager below, so both have to change
    // together.
    const std::string idle = "corps de réponse interrompu : aucun octet reçu depuis 2 s";
    const std::string crawl = "corps de réponse trop lent : moins de 64 octets reçus en 3 s";
    struct Case {
        std::string name;
        Backup::Test::ScriptedAnswer answer;
        std::string reason;
    };
    // The first three answers stop completely and meet the idle limit; the body of a redirect is
    // held to it as well, though nobody wants its content. The last one sends a byte each second,
    // so it is never idle for 2 s, but it brings about 3 bytes in a window of 3 s and falls below
    // the floor of 64.
    std::vector<Case> cases = {
        {"head, then nothing", {.head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", .holdOpen = true}, idle},
        {"part of the body, then nothing",
         {.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n", .holdOpen = true},
         idle},
        {"redirect whose body stops",
         {.head = "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 10\r\n\r\nab", .holdOpen = true},
         idle},
        {"one byte a second",
         {.head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", .repeat = "x", .pause = milliseconds(1000)},
         crawl},
    };
    for (const auto& c : cases) {
        Backup::Test::ScriptedServer server(c.answer);
        HttpRequest r = requestOfX(server.port());
        r.requestCookie = std::string("backup_auth_key=") + token + "; backup_protocol_version=2";
        ConnectionManager manager(BodyLimits{.bodyIdleTimeout = std::chrono::seconds(2),
                                             .bodyFloorBytes = 64,
                                             .bodyFloorWindow = std::chrono::seconds(3)});
        std::size_t received = 0;
        try {
            sendRequest(
                manager, r, [](const HttpResponseHead&) {}, [&](std::string_view piece) { received += piece.size(); });
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const HttpFailure& e) {
            const std::string what = e.what();
            EXPECT_TRUE(what.ends_with(" : " + c.reason)) << c.name << ": " << what;
            EXPECT_NE(what.find("Cookie: <REDACTED>"), std::string::npos) << what;
            EXPECT_EQ(what.find(token), std::string::npos) << what;
        }
        EXPECT_LT(received, 64u) << c.name;
    }
}

TEST(HostileHostTest, WholeBodyStopsAtItsLimitAndStreamedBodiesStayFlat) {
    Backup::Test::NoProxyEnvironment noProxy;
    auto [gzipHead, gzipBlock] = endlessGzipOfZeros();
    struct Case {
        std::string name;
        Backup::Test::ScriptedAnswer answer;
    };
    // Three bodies without an end: one that only the close would finish, one in chunks of
    // hexadecimal 10, which is 16 bytes, and one whose small gzip blocks each inflate to 1 MiB.
    std::vector<Case> cases = {
        {"endless body", {.head = "HTTP/1.1 200 OK\r\n\r\n", .repeat = "body"}},
        {"endless chunks", {.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", .repeat = "10\r\n0123456789abcdef\r\n"}},
        {"endless gzip", {.head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gzipHead, .repeat = gzipBlock}},
    };
    const std::size_t limit = 8 << 20;
    long streamedGrowth = 0;
    for (const auto& c : cases) {
        Backup::Test::ScriptedServer server(c.answer);
        const HttpRequest r = requestOfX(server.port());
        ConnectionManager manager;
        try {
            fetchWholeBody(manager, r, limit);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const HttpFailure& e) {
            EXPECT_NE(std::string(e.what()).find("trop volumineux"), std::string::npos) << e.what();
        }
        // The same answer streamed: a quarter of a gigabyte goes through without growing the memory.
        std::uint64_t received = 0;
        // Thrown out of the body callback once 256 MiB have come. Its own type shows that the
        // caller's exception passes through sendRequest unchanged, not turned into an HttpFailure.
        struct Enough {};
        // Read after the whole-body fetch above, so that the up to 8 MiB which that one collects
        // do not count as growth of the streamed one.
        long before = maxResidentKiB();
        EXPECT_THROW(sendRequest(
                         manager, r, [](const HttpResponseHead&) {},
                         [&](std::string_view piece) {
                             received += piece.size();
                             if (received > (256u << 20)) throw Enough{};
                         }),
                     Enough)
            << c.name;
        streamedGrowth += maxResidentKiB() - before;
    }
    EXPECT_LT(streamedGrowth, 32 * 1024) << "kB";
}

// ------------------------------------------------------------------------------------------
// TLS and proxies

class HttpsTest : public ::testing::Test {
protected:
    Backup::Test::NoProxyEnvironment noProxy;
    LocalBackupHost host{true};
    // Declared after host because it needs the host's file. It makes the client accept the
    // authority that signed the host's certificate, and must be set before a test makes its
    // manager.
    ScopedEnv ca{"SSL_CERT_FILE", host.caFile()};
};

TEST_F(HttpsTest, VerifiesTheServerAgainstTheTrustedAuthorities) {
    host.setRoute("/abc/sitemap.json", {.body = "[]"});
    {
        ConnectionManager manager;
        HttpResponse r = fetchWholeBody(manager, requestTo(host, "/abc/sitemap.json", true));
        EXPECT_EQ(r.responseBody, "[]");
        auto reqs = host.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_TRUE(reqs[0].tls);
        EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(host.tlsPort()));
    }
    // A host whose authority nothing trusts is refused before any request. (Under wine, whose
    // Schannel verifies no certificate, a Windows program takes any: Windows verifies it against
    // the system store "ROOT".)
    if (!TestSystem::underWine()) {
        LocalBackupHost stranger{true, /*strangerAuthority=*/true};
        stranger.setRoute("/abc/sitemap.json", {.body = "[]"});
        {
            ConnectionManager manager;
            EXPECT_THROW(fetchWholeBody(manager, requestTo(stranger, "/abc/sitemap.json", true)), HttpFailure);
        }
        EXPECT_TRUE(stranger.requests().empty());
    }
    // Where the trusted authorities come from a file (POSIX: SSL_CERT_FILE), a file that holds
    // none refuses every host. (Windows takes the system store "ROOT" alone.)
    Backup::Test::TempDir other;
    std::string otherCa = other / "empty.pem";
    StoreTest::writeFile(otherCa, "");
    // Hides the fixture's setting until the end of the test. The host is the same one that was
    // accepted above, so the refusal can come only from the empty list of authorities. Where no
    // such file is used, the check is skipped.
    ScopedEnv untrusted{"SSL_CERT_FILE", otherCa};
    if (trustedCertificatesFile()) {
        ConnectionManager manager;
        EXPECT_THROW(fetchWholeBody(manager, requestTo(host, "/abc/sitemap.json", true)), HttpFailure);
    }
}

TEST_F(HttpsTest, RedirectFromTlsToPlainHttpDropsTheCookie) {
    // The chain goes from TLS to plain HTTP and back to TLS on one host name. Its last hop is
    // again the scheme, host and port of the first, so a check of each hop by itself would send
    // the cookie there once more.
    host.setRoute("/abc/down", {.status = 302, .reason = "Found",
                                .headers = {{"Location", "http://127.0.0.1:" + std::to_string(host.port()) + "/abc/plain"}}});
    host.setRoute("/abc/plain", {.status = 302, .reason = "Found",
                                 .headers = {{"Location", "https://127.0.0.1:" + std::to_string(host.tlsPort()) + "/abc/end"}}});
    host.setRoute("/abc/end", {.body = "end"});
    ConnectionManager manager;
    EXPECT_EQ(fetchWholeBody(manager, requestTo(host, "/abc/down", true)).responseBody, "end");
    auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_TRUE(reqs[0].header("Cookie").has_value());
    EXPECT_FALSE(reqs[1].tls);
    EXPECT_FALSE(reqs[1].header("Cookie").has_value());  // the token never crosses in clear
    EXPECT_FALSE(reqs[2].header("Cookie").has_value());  // nor comes back once dropped
}

TEST_F(HttpsTest, CookieStaysOnTheSchemeHostAndPortOfTheBackupHost) {
    LocalBackupHost other;  // the same host, another port
    const std::string origin = "http://127.0.0.1:" + std::to_string(host.port());
    struct Case {
        std::string name;
        std::string away;       // where the backup host redirects to; it redirects back
        LocalBackupHost* awayHost;
        bool cookieAway;        // and on the way back
    };
    // The first case leads away and back within one origin and keeps the cookie; the other two
    // change the port, or the scheme with its port. The third reaches the same host object through
    // its TLS port.
    std::vector<Case> cases = {
        {"same scheme, host and port", origin + "/abc/away", &host, true},
        {"another port", "http://127.0.0.1:" + std::to_string(other.port()) + "/abc/away", &other, false},
        {"another scheme and port", "https://127.0.0.1:" + std::to_string(host.tlsPort()) + "/abc/away", &host, false},
    };
    host.setRoute("/abc/back", {.body = "back"});
    for (const auto& c : cases) {
        host.setRoute("/abc/start", {.status = 302, .reason = "Found", .headers = {{"Location", c.away}}});
        c.awayHost->setRoute("/abc/away", {.status = 307, .reason = "Temporary", .headers = {{"Location", origin + "/abc/back"}}});
        host.clearRequests();
        other.clearRequests();
        ConnectionManager manager;
        EXPECT_EQ(fetchWholeBody(manager, requestTo(host, "/abc/start")).responseBody, "back") << c.name;
        // Both hosts' requests can share one map, since each target is asked for once in a case;
        // the records of the case before were cleared above.
        std::map<std::string, bool> cookie;  // by target
        for (const LocalBackupHost* h : {&host, &other})
            for (const auto& r : h->requests()) cookie[r.target] = r.header("Cookie").has_value();
        std::map<std::string, bool> expected = {{"/abc/start", true}, {"/abc/away", c.cookieAway}, {"/abc/back", c.cookieAway}};
        EXPECT_EQ(cookie, expected) << c.name;
    }
}

TEST_F(HttpsTest, InstanceProxyGetsAConnectForHttpsAndTheAbsoluteFormForHttp) {
    LocalBackupHost proxy;  // a recording forward proxy
    host.setRoute("/abc/sitemap.json", {.body = "[]"});
    ConnectionManager manager;
    HttpRequest secure = requestTo(host, "/abc/sitemap.json", true);
    secure.requestProxy = Proxy{"127.0.0.1", proxy.port()};
    EXPECT_EQ(fetchWholeBody(manager, secure).responseBody, "[]");
    HttpRequest plain = requestTo(host, "/abc/sitemap.json");
    plain.requestProxy = Proxy{"127.0.0.1", proxy.port()};
    // The proxy answers this from its own route instead of passing it on, so "via proxy" shows
    // which way the plain request took, and the backup host records only the one that came through
    // the tunnel.
    proxy.setRoute("/abc/sitemap.json", {.body = "via proxy"});
    EXPECT_EQ(fetchWholeBody(manager, plain).responseBody, "via proxy");
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "CONNECT");
    EXPECT_EQ(reqs[0].target, "127.0.0.1:" + std::to_string(host.tlsPort()));
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "http://127.0.0.1:" + std::to_string(host.port()) + "/abc/sitemap.json");
    EXPECT_TRUE(reqs[1].header("Cookie").has_value());
    EXPECT_FALSE(reqs[1].header("Proxy-Connection").has_value());
    // Through the tunnel the backup host got the request itself, with its cookie.
    auto direct = host.requests();
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].target, "/abc/sitemap.json");
    EXPECT_TRUE(direct[0].header("Cookie").has_value());
}

TEST_F(HttpsTest, EnvironmentProxyTakesPrecedenceUnlessTheHostIsExcepted) {
    LocalBackupHost envProxy, instanceProxy;
    host.setRoute("/s", {.body = "ok"});
    HttpRequest r = requestTo(host, "/s", true);
    r.requestProxy = Proxy{"127.0.0.1", instanceProxy.port()};
    ScopedEnv https{"https_proxy", "http://127.0.0.1:" + std::to_string(envProxy.port())};
    {
        ConnectionManager manager;
        EXPECT_EQ(fetchWholeBody(manager, r).responseBody, "ok");
    }
    EXPECT_EQ(envProxy.requests().size(), 1u);
    EXPECT_EQ(instanceProxy.requests().size(), 0u);
    {
        // The exception concerns the environment's proxy alone. With it the request falls back to
        // the proxy of the instance, and once that is reset too it goes directly. So each proxy
        // has been used once, while the host has seen all three requests.
        ScopedEnv except{"no_proxy", "example.org, 127.0.0.1"};
        ConnectionManager manager;
        EXPECT_EQ(fetchWholeBody(manager, r).responseBody, "ok");
        r.requestProxy.reset();
        EXPECT_EQ(fetchWholeBody(manager, r).responseBody, "ok");  // directly
    }
    EXPECT_EQ(envProxy.requests().size(), 1u);
    EXPECT_EQ(instanceProxy.requests().size(), 1u);
    EXPECT_EQ(host.requests().size(), 3u);
    // Plain HTTP looks at http_proxy only.
    HttpRequest plain = requestTo(host, "/s");
    // https_proxy is still set here, and the count of its proxy must stay at 1.
    ConnectionManager manager;
    EXPECT_EQ(fetchWholeBody(manager, plain).responseBody, "ok");
    EXPECT_EQ(envProxy.requests().size(), 1u);
}

TEST(ProxyTest, EnvironmentNamesInUpperCase) {
    {
        // Sets the name in small letters and looks it up in capitals. If that finds it, the two
        // spellings cannot hold different values, and the cases below would make no sense.
        ScopedEnv probe{"corvanel_letter_case_probe", "1"};
        if (std::getenv("CORVANEL_LETTER_CASE_PROBE") != nullptr)
            GTEST_SKIP() << "the environment's names ignore letter case on this system (Windows): one variable for both";
    }
    Backup::Test::NoProxyEnvironment noProxy;
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::optional<std::string> http, https;
        std::vector<Bytes> exceptions;
    };
    // The name in small letters wins over the one in capitals, even when it is empty: then no
    // proxy is used, although HTTPS_PROXY names one. HTTP_PROXY in capitals is not read at all.
    // The value "up:1" is an address without a scheme, of which the host "up" is compared.
    std::vector<Case> cases = {
        {{{"HTTPS_PROXY", "up:1"}, {"NO_PROXY", "a.example"}}, std::nullopt, "up", {"a.example"}},
        {{{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:1"}, {"no_proxy", "l"}, {"NO_PROXY", "u"}}, std::nullopt, "low", {"l"}},
        {{{"HTTP_PROXY", "never:1"}}, std::nullopt, std::nullopt, {}},
        {{{"http_proxy", "h:1"}, {"https_proxy", ""}, {"HTTPS_PROXY", "up:1"}}, "h", std::nullopt, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::unique_ptr<ScopedEnv>> env;
        // The settings live as long as the vector, which is one round of the loop, so no case sees
        // the variables of another.
        for (const auto& [name, value] : cases[i].env) env.push_back(std::make_unique<ScopedEnv>(name, value));
        ProxySettings settings = readSystemProxySettings();
        EXPECT_EQ(settings.httpProxy ? std::optional(settings.httpProxy->proxyHost) : std::nullopt, cases[i].http) << i;
        EXPECT_EQ(settings.httpsProxy ? std::optional(settings.httpsProxy->proxyHost) : std::nullopt, cases[i].https) << i;
        if (settings.httpsProxy) {
            EXPECT_EQ(settings.httpsProxy->proxyExceptions, cases[i].exceptions) << i;
        }
    }
}

TEST_F(HttpsTest, UnusableEnvironmentProxyFailsTheManager) {
    // A proxy that cannot be used must stop the manager when it is made. Were it ignored, requests
    // would go out directly without the user knowing.
    ScopedEnv bad{"https_proxy", "socks5://127.0.0.1:1080"};
    EXPECT_THROW(ConnectionManager{}, HttpFailure);
    ScopedEnv bad2{"https_proxy", "127.0.0.1:notaport"};
    EXPECT_THROW(ConnectionManager{}, HttpFailure);
}

TEST_F(HttpsTest, WorksThroughTinyproxy) {
    Backup::Test::Tinyproxy tinyproxy;
    // A real proxy has to pass on a compressed body both through the tunnel and as a forwarded
    // request. Afterwards the host sees the same short target "/abc/x" for the plain request,
    // although the client sent the proxy the absolute form.
    host.setRoute("/abc/x", {.body = std::string(300000, 'q'), .gzip = true});
    ConnectionManager manager;
    HttpRequest secure = requestTo(host, "/abc/x", true);
    secure.requestProxy = Proxy{"127.0.0.1", tinyproxy.port()};
    HttpRequest plain = requestTo(host, "/abc/x");
    plain.requestProxy = secure.requestProxy;
    EXPECT_EQ(fetchWholeBody(manager, secure).responseBody, std::string(300000, 'q'));
    EXPECT_EQ(fetchWholeBody(manager, plain).responseBody, std::string(300000, 'q'));
    auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].tls);
    EXPECT_EQ(reqs[0].header("Cookie"), std::string("backup_auth_key=") + token + "; backup_protocol_version=2");
    EXPECT_FALSE(reqs[1].tls);
    EXPECT_EQ(reqs[1].target, "/abc/x");
}

// ------------------------------------------------------------------------------------------
// Address forms

TEST(UrlTest, AbsoluteUrls) {
    struct Case {
        std::string text;
        bool ok;
        bool secure;
        std::string host;
        std::int64_t port;
        std::string path, query;
    };
    // A scheme is read in any letter case while the host keeps its spelling. A port that is absent
    // or empty becomes 80 or 443, and an empty path becomes "/". Blanks and bytes outside ASCII
    // are percent-encoded, so C3 A9 gives "%C3%A9". The fragment and the user part are dropped,
    // and an IPv6 address loses its brackets. "8o" ends in a letter and is refused as a port.
    std::vector<Case> cases = {
        {"https://cdn.example/lib.js#frag", true, true, "cdn.example", 443, "/lib.js", ""},
        {"HTTP://Example.org", true, false, "Example.org", 80, "/", ""},
        {"http://h:8080/a b?x=1 2#f", true, false, "h", 8080, "/a%20b", "?x=1%202"},
        {"http://u:p@h/p", true, false, "h", 80, "/p", ""},
        {"http://[::1]:81/", true, false, "::1", 81, "/", ""},
        {"http://h/caf\xc3\xa9", true, false, "h", 80, "/caf%C3%A9", ""},
        {"http://h:/x", true, false, "h", 80, "/x", ""},
        {"ftp://h/x", false, false, "", 0, "", ""},
        {"/relative/path", false, false, "", 0, "", ""},
        {"lib.js", false, false, "", 0, "", ""},
        {"http://h:8o/x", false, false, "", 0, "", ""},
        {"http:///x", false, false, "", 0, "", ""},
        {"http:x", false, false, "", 0, "", ""},
        {"http://[::1]/", true, false, "::1", 80, "/", ""},
        {"http://[::1/x", false, false, "", 0, "", ""},
        {"http://[::1]x/", false, false, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        UrlParse p = parseAbsoluteUrl(c.text);
        // Must stop the test on a mismatch, because the lines below read through p.url, which is
        // empty for a refused address.
        ASSERT_EQ(p.url.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(p.refusal.empty());
            continue;
        }
        EXPECT_EQ(p.url->urlSecure, c.secure) << c.text;
        EXPECT_EQ(p.url->urlHost, c.host) << c.text;
        EXPECT_EQ(p.url->urlPort, c.port) << c.text;
        EXPECT_EQ(p.url->urlPath, c.path) << c.text;
        EXPECT_EQ(p.url->urlQuery, c.query) << c.text;
    }
    EXPECT_EQ(parseAbsoluteUrl("http://[::1/x").refusal, "unterminated IPv6 address");
    EXPECT_EQ(parseAbsoluteUrl("http://[::1]x/").refusal, "invalid host part");
    EXPECT_EQ(parseAbsoluteUrl("http://:81/").refusal, "no host part");
}

TEST(UrlTest, LocationsResolveAgainstTheCurrentUrl) {
    ParsedUrl base = *parseAbsoluteUrl("http://h:8080/a/b/c?q=1").url;
    struct Case {
        std::string location, expected;  // expected: host:port path query, or "" for unusable
    };
    // A relative path replaces what follows the last slash of /a/b/c, so "d" gives /a/b/d and
    // "../d" gives /a/d. A query alone keeps the path, and "//o:9/p" keeps only the scheme. In
    // "/a/./b/../../c" the two ".." take away b and then a, which leaves /c. An empty location and
    // other schemes are unusable.
    std::vector<Case> cases = {
        {"/x", "h:8080 /x "},          {"d", "h:8080 /a/b/d "},
        {"../d?z", "h:8080 /a/d ?z"}, {"?y=2", "h:8080 /a/b/c ?y=2"},
        {"//o:9/p", "o:9 /p "},        {"https://s/t", "s:443 /t "},
        {"./", "h:8080 /a/b/ "},       {"/a/./b/../../c", "h:8080 /c "},
        {"", ""},                      {"mailto:x@y", ""},
    };
    for (const auto& c : cases) {
        auto r = resolveLocation(base, c.location);
        std::string got = r ? r->urlHost + ":" + std::to_string(r->urlPort) + " " + r->urlPath + " " + r->urlQuery : "";
        EXPECT_EQ(got, c.expected) << c.location;
    }
}

TEST(ProxyTest, ProxyAddressesAndExceptions) {
    struct Case {
        std::string value;
        std::optional<std::pair<std::string, std::int64_t>> proxy;
    };
    // An address may come without a scheme, and its port is then 80 unless given. Unlike in a URL,
    // a colon without a port is refused here. So are ports above 65535 and proxies that would be
    // spoken to over TLS or SOCKS.
    std::vector<Case> cases = {
        {"http://proxy.lan:3128/", std::pair{std::string("proxy.lan"), 3128}},
        {"proxy.lan:8080", std::pair{std::string("proxy.lan"), 8080}},
        {"proxy.lan", std::pair{std::string("proxy.lan"), 80}},
        {"http://user:pw@[::1]:3128", std::pair{std::string("::1"), 3128}},
        {"https://proxy:443", std::nullopt},
        {"socks5://p:1080", std::nullopt},
        {"p:99999", std::nullopt},
        {"http://:3128", std::nullopt},
        {"[::1]", std::pair{std::string("::1"), 80}},
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
        {"proxy.lan:", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = parseProxyAddress(c.value);
        ASSERT_EQ(p.has_value(), c.proxy.has_value()) << c.value;
        if (p) {
            EXPECT_EQ(std::pair(p->proxyHost, p->proxyPort), *c.proxy) << c.value;
        }
    }
    // The user part is split at its ":" and cut off at the "@" before it is decoded. Decoded
    // first, "%40" and "%3A" would add separators and move both cuts.
    EXPECT_EQ(parseProxyAddress("http://us%40r:p%3Aw@p:1")->proxyCredentials, std::pair(Bytes("us@r"), Bytes("p:w")));

    std::vector<Bytes> exceptions = {"example.org", "10.0.0.1", "lan", "192.168.0.0/16", "fd00::/8", "tail.", "::1"};
    struct Exception {
        std::string host;
        bool excepted;
    };
    for (const auto& c : std::vector<Exception>{
             {"example.org", true},    {"www.Example.ORG", true},  {"badexample.org", false}, {"example.org.", true},
             {"10.0.0.1", true},       {"10.0.0.11", false},       {"host.lan", true},        {"192.168.3.4", true},
             {"192.169.0.1", false},   {"fd12::1", true},          {"fe80::1", false},        {"a.tail", true},
             {"::1", true},            {"192.168.0.0.evil", false}, {"other", false}}) {
        EXPECT_EQ(isProxyException(exceptions, c.host), c.excepted) << c.host;
    }
    EXPECT_TRUE(isProxyException({"*"}, "anything"));
    // An IPv4 address has 32 bits, so a prefix of 33 is no valid block. Such entries match
    // nothing; they must not fall back to matching everything.
    EXPECT_FALSE(isProxyException({"10.0.0.0/33", "10.0.0.0/x"}, "10.0.0.1"));
}

TEST(ProxyTest, InternetSettingsGiveTheProxyOfEachScheme) {
    struct Case {
        bool enable;
        std::string server, scheme;
        std::optional<std::pair<std::string, std::int64_t>> proxy;
    };
    using P = std::pair<std::string, std::int64_t>;
    const std::string perScheme = "http=h1:3128;https=h2:3129;ftp=f:21";
    const std::vector<Case> cases = {
        {true, "proxy.lan:3128", "https", P{"proxy.lan", 3128}},  // one proxy for every scheme
        {true, "proxy.lan:3128", "http", P{"proxy.lan", 3128}},
        {false, "proxy.lan:3128", "https", std::nullopt},         // ProxyEnable off
        {true, "", "https", std::nullopt},
        {true, perScheme, "http", P{"h1", 3128}},
        {true, perScheme, "https", P{"h2", 3129}},
        {true, "http=h1:3128;ftp=f:21", "https", std::nullopt},    // none for this scheme
        {true, "HTTPS=h2:3129", "https", P{"h2", 3129}},           // scheme names in any case
        {true, "http=h1:1 https=h2:2", "https", P{"h2", 2}},       // blanks separate entries too
        {true, " ;https=h2:2 ; ", "https", P{"h2", 2}},
        {true, "all:8080;https=h2:2", "http", P{"all", 8080}},     // an entry without a scheme serves the others
        {true, "all:8080;https=h2:2", "https", P{"h2", 2}},
        {true, "socks=s:1080", "https", std::nullopt},             // no HTTP proxy
        {true, "https=http://h2:3129/", "https", P{"h2", 3129}},
        {true, "https=", "https", std::nullopt},
        {true, "https=[::1]:3128", "https", P{"::1", 3128}},
        {true, "proxy.lan", "https", P{"proxy.lan", 80}},
    };
    for (const auto& c : cases) {
        const SystemProxySettings settings{c.enable, c.server, "*.corp.example;<local>"};
        const auto proxy = proxyFromInternetSettings(settings, c.scheme);
        ASSERT_EQ(proxy.has_value(), c.proxy.has_value()) << c.server << " " << c.scheme;
        if (!proxy) continue;
        EXPECT_EQ(P(proxy->proxyHost, proxy->proxyPort), *c.proxy) << c.server << " " << c.scheme;
        EXPECT_EQ(proxy->proxyExceptions, (std::vector<Bytes>{"*.corp.example", "<local>"}));
        EXPECT_EQ(proxy->proxyExceptionSyntax, ProxyExceptionSyntax::ProxyOverride);
    }
    // An entry that applies to the scheme but cannot be used throws, whereas the absence of an
    // entry above just means no proxy. The difference keeps a mistyped setting from turning into
    // direct connections.
    for (const std::string bad : {"https=h2:notaport", "socks5://s:1080", "https=https://h2:443"}) {
        EXPECT_THROW(proxyFromInternetSettings({true, bad, ""}, "https"), HttpFailure) << bad;
    }
}

TEST(ProxyTest, ProxyOverrideFollowsTheWindowsSyntax) {
    // Entries are separated by ";" or by blanks, in any mix; empty entries count for nothing.
    struct List {
        std::string value;
        std::vector<Bytes> entries;
    };
    // The entries come back in small letters, which lets them be compared with a host regardless
    // of its case.
    for (const auto& l : std::vector<List>{
             {" a.example ; ;B.Example;<local>; ", {"a.example", "b.example", "<local>"}},
             {"<local> *.internal.example 10.*", {"<local>", "*.internal.example", "10.*"}},
             {"a.example;b.example c.example\td.example\r\ne.example", {"a.example", "b.example", "c.example", "d.example", "e.example"}},
             {";; a.example ;;  ;b.example;", {"a.example", "b.example"}},
             {"", {}},
             {" ; \t", {}}}) {
        EXPECT_EQ(parseProxyOverride(l.value), l.entries) << l.value;
    }
    EXPECT_TRUE(isProxyOverrideException(parseProxyOverride("<local> *.internal.example 10.*"), "10.0.0.1"));
    EXPECT_TRUE(isProxyOverrideException(parseProxyOverride("<local> *.internal.example 10.*"), "db.internal.example"));
    EXPECT_FALSE(isProxyOverrideException(parseProxyOverride("<local> *.internal.example 10.*"), "11.0.0.1"));
    const std::vector<Bytes> entries =
        parseProxyOverride("*.corp.example;10.*;*intra*;<local>;exact.example;192.168.1.1;a*b*c.test");
    struct Case {
        std::string host;
        bool excepted;
    };
    // "*" stands for any run of characters, dots and the empty run included: "*intra*" matches
    // "intra", and "a*b*c.test" matches "abc.test" but not "ac.test", which has no b.
    // "*.corp.example" needs its dot, so "corp.example" is outside. Patterns work on the text, so
    // "10.*" also takes "10.example". "<local>" covers names without a dot, but not the address
    // "::1". An entry without "*" matches that host alone.
    for (const auto& c : std::vector<Case>{
             {"a.corp.example", true},   {"a.b.corp.example", true},   {"A.CORP.Example", true},
             {"a.corp.example.", true},  {"corp.example", false},      {"corp.example.evil", false},
             {"10.1.2.3", true},         {"110.1.2.3", false},         {"10.example", true},
             {"myintranet.example", true}, {"intra", true},
             {"localhost", true},        {"printer", true},            {"printer.lan", false},
             {"::1", false},             {"exact.example", true},      {"sub.exact.example", false},
             {"192.168.1.1", true},      {"192.168.1.10", false},      {"aXbYc.test", true},
             {"abc.test", true},         {"ac.test", false},           {"other.example", false}}) {
        EXPECT_EQ(isProxyOverrideException(entries, c.host), c.excepted) << c.host;
    }
    EXPECT_TRUE(isProxyOverrideException({"*"}, "anything.example"));
    EXPECT_FALSE(isProxyOverrideException({}, "anything.example"));
}

TEST(ProxyTest, EachExceptionListKeepsItsOwnSyntax) {
    // The same entry means a name and the names below it in no_proxy, the name alone in
    // ProxyOverride; "*" inside an entry is a pattern only in ProxyOverride.
    SystemProxy environment{"p", 3128, std::nullopt, {"corp.example", "10.*"}, ProxyExceptionSyntax::NoProxy};
    // A copy in which the syntax alone is changed, so different results for the same host must
    // come from the way bypassesProxy reads the list.
    SystemProxy registry = environment;
    registry.proxyExceptionSyntax = ProxyExceptionSyntax::ProxyOverride;
    EXPECT_TRUE(bypassesProxy(environment, "www.corp.example"));
    EXPECT_FALSE(bypassesProxy(registry, "www.corp.example"));
    EXPECT_TRUE(bypassesProxy(environment, "corp.example"));
    EXPECT_TRUE(bypassesProxy(registry, "corp.example"));
    EXPECT_FALSE(bypassesProxy(environment, "10.1.2.3"));
    EXPECT_TRUE(bypassesProxy(registry, "10.1.2.3"));
}

TEST(DescriptionTest, ControlBytesAreEscaped) {
    // Each control byte, 7F included, becomes four visible characters such as \x0d, so a
    // description stays on one line. The bytes of "é" lie above that range and are kept.
    EXPECT_EQ(escapeControlBytes("a\r\nb\x7f\xc3\xa9"), "a\\x0d\\x0ab\\x7f\xc3\xa9");
}

TEST(DescriptionTest, LibcurlTextsShowEachByteAsOneCharacterAndGetBackAVanishedSystemMessage) {
    // The system's message of one status, as a French system gives it: it holds "’", so libcurl's
    // narrowing (the C runtime's "C" locale) makes it vanish.
    const std::string untrusted = "La cha\xc3\xae" "ne de certificats a \xc3\xa9t\xc3\xa9 \xc3\xa9mise par une autorit\xc3\xa9 qui "
                                  "n\xe2\x80\x99" "est pas approuv\xc3\xa9" "e.";
    // Knows one status alone, so the results do not depend on the language or kind of the system
    // running the test. The literals above are split after some hex escapes because the escape
    // would take in a following letter such as "e" as one more digit.
    const auto messages = [&](std::uint32_t code) -> std::optional<std::string> {
        if (code == 0x80090325) return untrusted;
        return std::nullopt;
    };
    const std::string failed = "schannel: next InitializeSecurityContext failed: ";
    struct Case {
        std::string text, shown;
    };
    // The lookup fills in a message only where the text ends with a status it knows; the one that
    // already has " - As narrowed" keeps it, although the lookup knows its status. "0x8009032G" is
    // no hexadecimal number and names no status. Where the text holds bytes outside ASCII, the
    // result is that of bytesAsText, so even the two UTF-8 bytes of an "é" come out as two
    // characters.
    const Case cases[] = {
        // The message vanished: the system's own takes its place.
        {failed + "SEC_E_UNTRUSTED_ROOT (0x80090325)", failed + "SEC_E_UNTRUSTED_ROOT (0x80090325) - " + untrusted},
        // A message narrowed to single bytes ("é" is E9): each byte one character.
        {failed + "SEC_E_WRONG_PRINCIPAL (0x80090322) - Le nom principal cible est incorrect (\xe9t\xe9)",
         bytesAsText(failed + "SEC_E_WRONG_PRINCIPAL (0x80090322) - Le nom principal cible est incorrect (\xe9t\xe9)")},
        {failed + "SEC_E_UNTRUSTED_ROOT (0x80090325) - As narrowed", failed + "SEC_E_UNTRUSTED_ROOT (0x80090325) - As narrowed"},
        // A status of which the system says nothing, and texts that name no status.
        {failed + "SEC_E_INTERNAL_ERROR (0x80090304)", failed + "SEC_E_INTERNAL_ERROR (0x80090304)"},
        {"Unknown error 5 (0x5)", "Unknown error 5 (0x5)"},
        {"SEC_E_UNTRUSTED_ROOT (0x8009032G)", "SEC_E_UNTRUSTED_ROOT (0x8009032G)"},
        {"Could not resolve host: caf\xc3\xa9.example", bytesAsText("Could not resolve host: caf\xc3\xa9.example")},
        {"Couldn't connect to server", "Couldn't connect to server"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(libcurlText(c.text, messages), c.shown) << c.text;
}

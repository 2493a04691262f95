/*
 * Drives the request builders and the snapshot routine against an HTTP host on the loopback, with
 * a store that belongs to the test. A test sets routes, offers a sitemap, calls snapshotInstance
 * and then reads the traces left behind: requests seen by the host, log records in `lines`, text
 * on standard output, and files under the instance's folder. A sitemap file is written after the
 * resources, so `snapshots()` tells a finished snapshot from an unfinished one. Routes, log and
 * `onLine` hook are shared within a test, so loops over cases reset what they count.
 */
#include "Backup/Retrieve.hpp"

#include "Backup/DB.hpp"
#include "Backup/Json.hpp"
#include "Backup/Platform.hpp"
#include "support/LocalBackupHost.hpp"
#include "support/StoreFixture.hpp"
#include "support/StoreTestSupport.hpp"
#include "support/TestSystem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace Backup;
using Backup::Test::HostRoute;
using Backup::Test::LocalBackupHost;
using StoreTest::readFile;

namespace {

// Several tests search the captured output for this text to show that a failure message does not
// print it. It must therefore stay distinct from the addresses and messages used here, or those
// searches would match something else.
constexpr const char* token = "Tok-3n-very-secret";

// Builds a configuration for plain HTTP without a proxy, since the local host speaks no TLS. The
// prefix is passed on exactly as given, which lets the path tests try one without a leading slash.
InstanceConf confFor(const std::string& domain, std::int64_t port, const std::string& prefix = "") {
    return InstanceConf{BackupHost{domain, port, prefix, false}, std::nullopt, token, {DayOfWeek::Monday}, 5};
}

// The stored path is derived from the etag, so "e1" gets "/e1" and entries with different etags do
// not collide. The url is the part appended to the instance's path on the backup host, not a full
// address.
SiteMapResource internal(const std::string& etag, const std::string& url) {
    return SiteMapResource{etag, SourceType::InternalSource, url, "/" + etag, {{"Content-Type", "text/plain"}}};
}

// Here the url is a complete address, requested as it stands, and the header list is empty.
SiteMapResource external(const std::string& etag, const std::string& url) {
    return SiteMapResource{etag, SourceType::ExternalSource, url, "/" + etag, {}};
}

using Line = std::pair<LogLevel, std::string>;

class SnapshotTest : public Backup::Test::StoreFixture {
protected:
    // Must stay declared before `conf`: members are initialised in declaration order, and the
    // initialiser of `conf` reads the port of a host that is already constructed.
    LocalBackupHost host;
    // Names no limits, so the defaults of the context apply. Tests that wait for a limit to expire
    // build a context of their own with limits of a few seconds.
    Retrieve::Context retrieval{logger, root};
    InstanceConf conf = confFor("127.0.0.1", host.port());

    // snapshotInstance needs the instance's folders to exist beforehand: for an unregistered name
    // it throws IOError, as SitemapRequestFailureEndsTheSnapshot shows.
    void SetUp() override { createInstance("abc", conf, store); }

    // Uses the same encoder as the store, so a test can compare the stored sitemap byte for byte
    // with encodeSiteMapText of its own list. Calling it again within a test replaces the earlier
    // answer, which is how a later snapshot gets a different list.
    void serveSiteMap(const std::vector<SiteMapResource>& resources) {
        host.setRoute("/abc/sitemap.json", {.headers = {{"Content-Type", "application/json"}}, .body = encodeSiteMapText(resources)});
    }
    std::string resource(const std::string& etag) { return readFile(resourceFile("abc", etag, store)); }
    std::vector<Bytes> snapshots() { return listSiteMaps("abc", store); }
};

}  // namespace

// The path is a bare concatenation of prefix, slash, instance and path. No slash is added or
// removed: "style.css" gives "/abcstyle.css", and the prefix "api" gives a path without a leading
// slash. Blanks and UTF-8 bytes go through unescaped.
TEST(RequestTest, PathsAndCookie) {
    struct Case {
        std::string prefix, instance, path, expected;
    };
    std::vector<Case> cases = {
        {"", "abc", "/sitemap.json", "/abc/sitemap.json"},
        {"/backup", "abc", "/sitemap.json", "/backup/abc/sitemap.json"},
        {"api", "abc", "/sitemap.json", "api/abc/sitemap.json"},
        {"", "abc", "style.css", "/abcstyle.css"},
        {"", "abc", "/page?v=1", "/abc/page?v=1"},
        {"", "caf\xc3\xa9", "/a b", "/caf\xc3\xa9/a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(backupHostPath(c.instance, confFor("h", 1, c.prefix), c.path), c.expected);

    InstanceConf conf = confFor("h", 1);
    EXPECT_EQ(authCookie(conf), std::string("backup_auth_key=") + token + "; backup_protocol_version=2");
    // An empty token still yields both cookie pairs, with nothing after the first equals sign.
    conf.confAuthToken = "";
    EXPECT_EQ(authCookie(conf), "backup_auth_key=; backup_protocol_version=2");
}

TEST(RequestTest, BackupHostAndExternalRequests) {
    InstanceConf conf = confFor("backup.example", 8080, "/p");
    conf.confProxy = Proxy{"proxy", 3128};
    // The path passed in is already complete. The prefix "/p" of the configuration is not put in
    // front a second time, so callers have to run backupHostPath first.
    HttpRequest r = backupHostRequest(conf, "/p/abc/sitemap.json");
    EXPECT_FALSE(r.requestSecure);
    EXPECT_EQ(r.requestHost, "backup.example");
    EXPECT_EQ(r.requestPort, 8080);
    EXPECT_EQ(r.requestPath, "/p/abc/sitemap.json");
    EXPECT_EQ(r.requestCookie, authCookie(conf));
    EXPECT_EQ(r.requestProxy, conf.confProxy);
    EXPECT_EQ(r.requestTimeout, std::chrono::seconds(60));

    // The scheme alone gives TLS and port 443, the query stays in the path and the fragment "#top"
    // is dropped. The proxy is shared with backup host requests, but the cookie is absent, because
    // an external server must not receive the instance's token.
    HttpRequest e = externalRequest(conf, "https://cdn.example/lib.js?x=1#top");
    EXPECT_TRUE(e.requestSecure);
    EXPECT_EQ(e.requestHost, "cdn.example");
    EXPECT_EQ(e.requestPort, 443);
    EXPECT_EQ(e.requestPath, "/lib.js?x=1");
    EXPECT_FALSE(e.requestCookie.has_value());
    EXPECT_EQ(e.requestProxy, conf.confProxy);
    // Credentials in the address move into the basic-auth pair with their escapes decoded: "%40"
    // is "@", so "p%40ss" becomes "p@ss". Without decoding, the "@" could not be told from the one
    // that ends the user part.
    EXPECT_EQ(externalRequest(conf, "http://u:p%40ss@h/").requestBasicAuth, std::pair(Bytes("u"), Bytes("p@ss")));

    // A foreign scheme, no scheme at all, a port that is no number and a scheme-relative address.
    // Each has to be refused while the request is built, with the address in the message so that
    // the log tells which entry was wrong.
    for (const char* bad : {"ftp://h/x", "lib.js", "http://h:port/x", "//h/x"}) {
        try {
            externalRequest(conf, bad);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << bad;
        } catch (const HttpFailure& failure) {
            EXPECT_NE(std::string(failure.what()).find(bad), std::string::npos) << failure.what();
        }
    }
}

TEST(RequestTest, StatusText) {
    EXPECT_EQ(statusText({404, "Not Found", {}}), "Status {statusCode = 404, statusMessage = \"Not Found\"}");
    // Quotes gain a backslash and a byte outside ASCII is written as its decimal value: 0xe9 is 14
    // * 16 + 9 = 233, hence "\233" in the text.
    EXPECT_EQ(statusText({500, "A \"b\" \xe9", {}}), "Status {statusCode = 500, statusMessage = \"A \\\"b\\\" \\233\"}");
    EXPECT_EQ(statusText({204, "", {}}), "Status {statusCode = 204, statusMessage = \"\"}");
}

TEST_F(SnapshotTest, StoresEveryResourceAndWritesTheSitemapLast) {
    // Large enough that the decompressed body spans many reads, so the comparison further down
    // covers reassembly and not just a single buffer.
    std::string big(300000, 'b');
    host.setRoute("/abc/a.html", {.body = "<p>a</p>"});
    // Sent with the same gzip flag as the tar below but with another content type. The stylesheet
    // is stored decompressed, while the tar archive keeps its compressed bytes.
    host.setRoute("/abc/b.css", {.headers = {{"Content-Type", "text/css"}}, .body = big, .gzip = true});
    host.setRoute("/abc/c.tar", {.headers = {{"Content-Type", "application/x-tar"}}, .body = "tar", .gzip = true});
    host.setRoute("/abc/empty", {.status = 204, .reason = "No Content"});
    // The sitemap gives this resource the url "rel.js" without a slash, and "/abc" + "rel.js"
    // makes "/abcrel.js".
    host.setRoute("/abcrel.js", {.body = "rel", .chunked = true});
    host.setRoute("/ext/lib.js", {.body = "external"});
    std::vector<SiteMapResource> siteMap = {
        internal("e1", "/a.html"), internal("e2", "/b.css"),   internal("e3", "/c.tar"), internal("e4", "/missing"),
        internal("e5", "/empty"),  internal("e6", "rel.js"),   external("e7", "http://localhost:" + std::to_string(host.port()) + "/ext/lib.js"),
        internal("e1", "/a.html"),
    };
    serveSiteMap(siteMap);
    // The hook runs as log lines are written, so the store can be inspected in the middle of the
    // snapshot. While a resource's reply is awaited no sitemap file may exist, otherwise an
    // interrupted snapshot would look finished.
    onLine = [this](const Line& line) {
        if (line.second.ends_with(" : obtention de la réponse")) {
            EXPECT_TRUE(snapshots().empty());
        }
    };

    snapshotInstance("abc", conf, retrieval);

    EXPECT_EQ(resource("e1"), "<p>a</p>");
    EXPECT_EQ(resource("e2"), big);
    // 1f 8b are the first two bytes of the gzip format, so the archive was stored still
    // compressed.
    EXPECT_EQ(resource("e3").substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(resource("e4"), "not found");  // a 404 body is stored like any other
    EXPECT_EQ(resource("e5"), "");
    EXPECT_EQ(resource("e6"), "rel");
    EXPECT_EQ(resource("e7"), "external");
    auto names = snapshots();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(parseLocalTime(names[0]).has_value()) << names[0];
    EXPECT_EQ(readFile(siteMapFile("abc", names[0], store)), encodeSiteMapText(siteMap));
    // Seven files for eight entries: the repeated "e1" shares one file.
    EXPECT_EQ(StoreTest::entries(resourcesDir("abc", store)), (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5", "e6", "e7"}));

    std::vector<Line> expected = {
        {LogLevel::INFO, "abc : nouveau snapshot"},
        {LogLevel::INFO, "abc : connexion au serveur ..."},
        {LogLevel::INFO, "abc : récupération du sitemap"},
        {LogLevel::INFO, "abc : décodage du JSON"},
    };
    // Two lines per entry, in sitemap order, duplicates and 404s included. An internal resource is
    // shown with its path on the backup host, an external one with its bare address.
    for (const auto& r : siteMap) {
        std::string from = r.resourceSourceType == SourceType::InternalSource ? "/abc" + r.resourceUrl : r.resourceUrl;
        expected.push_back({LogLevel::INFO, "abc : " + r.resourceEtag + " <- " + from});
        expected.push_back({LogLevel::INFO, "abc : obtention de la réponse"});
    }
    EXPECT_EQ(lines, expected);

    // One connection to the backup host served the sitemap and every internal resource.
    auto reqs = host.requests();
    std::set<int> connections;
    // The external request carries "localhost:port" as its Host, so this filter leaves only the
    // backup host's requests. A set with a single connection number proves the connection was
    // reused from the sitemap to the last internal resource.
    for (const auto& r : reqs)
        if (r.header("Host") == "127.0.0.1:" + std::to_string(host.port())) connections.insert(r.connection);
    EXPECT_EQ(connections.size(), 1u);
    // The cookie has to be present on the backup host's requests and absent on the external one.
    for (const auto& r : reqs) EXPECT_EQ(r.header("Cookie").has_value(), r.target != "/ext/lib.js") << r.target;
}

TEST_F(SnapshotTest, NextSnapshotFetchesOnlyNewEtags) {
    host.setRoute("/abc/1", {.body = "one"});
    host.setRoute("/abc/2", {.body = "two"});
    serveSiteMap({internal("e1", "/1")});
    snapshotInstance("abc", conf, retrieval);
    std::string first = snapshots().at(0);
    // Snapshot names go down to the second, so two snapshots within one second would get the same
    // name. Moving the first to an old date keeps both, and the count of 2 at the end relies on
    // it.
    std::filesystem::rename(siteMapFile("abc", first, store), siteMapFile("abc", "2020-01-01---00-00-00", store));
    host.clearRequests();
    // Stored names are compared byte for byte: "E1" is not "e1". A file system that ignores
    // letter case (Windows) holds the two in one file, so that case is left out there.
    const bool oneFileForBoth = TestSystem::ignoresLetterCase(resourcesDir("abc", store));
    // The new entries share the url "/2" but differ in etag. What decides a download is whether
    // the etag is already stored, not the url, so "/abc/2" is requested once per new etag. A name
    // with a leading dot is treated like the others.
    std::vector<SiteMapResource> next = {internal("e1", "/1"), internal("e2", "/2"), internal(".dot", "/2")};
    if (!oneFileForBoth) next.push_back(internal("E1", "/2"));
    serveSiteMap(next);

    snapshotInstance("abc", conf, retrieval);

    std::vector<std::string> targets;
    for (const auto& r : host.requests()) targets.push_back(r.target);
    std::vector<std::string> expected = {"/abc/sitemap.json", "/abc/2", "/abc/2"};
    if (!oneFileForBoth) expected.push_back("/abc/2");
    EXPECT_EQ(targets, expected);
    EXPECT_EQ(resource("e2"), "two");
    EXPECT_EQ(resource(".dot"), "two");
    if (!oneFileForBoth) {
        EXPECT_EQ(resource("E1"), "two");
    }
    EXPECT_EQ(resource("e1"), "one");
    EXPECT_EQ(snapshots().size(), 2u);
}

TEST_F(SnapshotTest, SitemapOfAHundredThousandResources) {
    std::vector<SiteMapResource> siteMap;
    // The etags repeat through i % 1000, so 100000 entries name only e0 to e999, which the next
    // line writes as files. "/stored" has no route: a needless request for it would show up in
    // `targets`.
    for (int i = 0; i < 100000; ++i) siteMap.push_back(internal("e" + std::to_string(i % 1000), "/stored"));
    for (int i = 0; i < 1000; ++i) std::ofstream(resourceFile("abc", "e" + std::to_string(i), store)) << "x";
    siteMap.push_back(internal("new", "/new"));
    host.setRoute("/abc/new", {.body = "new"});
    serveSiteMap(siteMap);
    auto start = std::chrono::steady_clock::now();
    snapshotInstance("abc", conf, retrieval);
    // A generous bound that passes on slow machines but catches a cost per entry that grows with
    // the size of the list or of the folder.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    std::vector<std::string> targets;
    for (const auto& r : host.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/abc/sitemap.json", "/abc/new"}));
    // Four opening lines plus two for "new". Entries that are skipped write nothing to the log.
    EXPECT_EQ(lines.size(), 6u);
    ASSERT_EQ(snapshots().size(), 1u);
    EXPECT_EQ(readFile(siteMapFile("abc", snapshots()[0], store)), encodeSiteMapText(siteMap));
}

TEST_F(SnapshotTest, SitemapStatusOtherThan200WritesNothing) {
    // The body "[]" would be a valid sitemap, so the status alone is what stops the snapshot. The
    // call returns normally here, after one ERROR line, whereas a failed connection throws.
    host.setRoute("/abc/sitemap.json", {.status = 404, .reason = "Not Found", .body = "[]"});
    snapshotInstance("abc", conf, retrieval);
    std::vector<Line> expected = {
        {LogLevel::INFO, "abc : nouveau snapshot"},
        {LogLevel::INFO, "abc : connexion au serveur ..."},
        {LogLevel::INFO, "abc : récupération du sitemap"},
        {LogLevel::ERROR, "Erreur de récupération du sitemap, statut : Status {statusCode = 404, statusMessage = \"Not Found\"}"},
    };
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(snapshots().empty());
}

TEST_F(SnapshotTest, UndecodableSitemapIsLoggedWithItsFirst1000Bytes) {
    // 999 letters put the two-byte character on bytes 1000 and 1001. The cut at 1000 keeps its
    // first byte only, which shows that the limit counts bytes and not characters.
    std::string body = std::string(999, 'x') + "\xc3\xa9" + std::string(4000, 'y');
    struct Case {
        std::string body, dump;
    };
    // Besides broken text, the rejected bodies are an empty one, JSON of the wrong shape, a second
    // value after the first, and a byte order mark in front. The last line of the log holds the
    // dump, even when it is empty.
    for (const auto& c : std::vector<Case>{{body, body.substr(0, 1000)},
                                           {"", ""},
                                           {"{}", "{}"},
                                           {"[] []", "[] []"},
                                           {"\xef\xbb\xbf[]", "\xef\xbb\xbf[]"}}) {
        lines.clear();
        host.setRoute("/abc/sitemap.json", {.body = c.body});
        snapshotInstance("abc", conf, retrieval);
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[3], Line(LogLevel::INFO, "abc : décodage du JSON"));
        EXPECT_EQ(lines[4], Line(LogLevel::ERROR, "abc : impossible de décoder le JSON"));
        EXPECT_EQ(lines[5], Line(LogLevel::INFO, bytesAsText(c.dump)));  // each byte one character
    }
    EXPECT_TRUE(snapshots().empty());
    // White space around the value is accepted, but the file holds "[]" without it: the sitemap is
    // encoded anew, not copied from the reply.
    host.setRoute("/abc/sitemap.json", {.body = " \r\n[]\t\n"});
    snapshotInstance("abc", conf, retrieval);
    ASSERT_EQ(snapshots().size(), 1u);
    EXPECT_EQ(readFile(siteMapFile("abc", snapshots()[0], store)), "[]");
}

TEST_F(SnapshotTest, NamesEtagsAndAddressesShowEachByteAsOneCharacter) {
    // On Windows "\xc3\xa9" shows as the two characters U+00C3 U+00A9, in the log lines and in
    // the failure line on standard output alike; on POSIX the bytes stay as they are.
    const Bytes name = "caf\xc3\xa9";
    createInstance(name, conf, store);
    host.setRoute("/" + name + "/p\xc3\xa2te", {.body = "ok"});
    // Announces 100000 bytes and delivers 1000, so this transfer fails and its failure line has to
    // show the name and address too.
    host.setRoute("/" + name + "/short", {.bodySize = 100000, .truncate = 1000});
    const std::string address = "http://127.0.0.1:" + std::to_string(host.port()) + "/x";
    const std::vector<SiteMapResource> siteMap = {internal("\xc3\xa9t\xc3\xa9", "/p\xc3\xa2te"),
                                                  internal("cut", "/short"), external("\xc3\xa0", address)};
    host.setRoute("/" + name + "/sitemap.json", {.body = encodeSiteMapText(siteMap)});
    // A failed transfer is reported on standard output and adds nothing to the log, so both
    // streams have to be looked at.
    testing::internal::CaptureStdout();
    snapshotInstance(name, conf, retrieval);
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string shown = bytesAsText(name);
    const std::vector<Line> expected = {
        {LogLevel::INFO, shown + " : nouveau snapshot"},
        {LogLevel::INFO, shown + " : connexion au serveur ..."},
        {LogLevel::INFO, shown + " : récupération du sitemap"},
        {LogLevel::INFO, shown + " : décodage du JSON"},
        {LogLevel::INFO, shown + " : " + bytesAsText("\xc3\xa9t\xc3\xa9") + " <- /" + shown + bytesAsText("/p\xc3\xa2te")},
        {LogLevel::INFO, shown + " : obtention de la réponse"},
        {LogLevel::INFO, shown + " : cut <- /" + shown + "/short"},
        {LogLevel::INFO, shown + " : obtention de la réponse"},
        {LogLevel::INFO, shown + " : " + bytesAsText("\xc3\xa0") + " <- " + address},
        {LogLevel::INFO, shown + " : obtention de la réponse"},
    };
    EXPECT_EQ(lines, expected);
    // The failure of the cut transfer shows its address in the code page of standard output.
    EXPECT_NE(out.find(StoreTest::consoleText(":" + std::to_string(host.port()) + "/" + shown + "/short")), std::string::npos)
        << out;
}

TEST_F(SnapshotTest, ASitemapSentInAnotherFormIsStoredInTheWritersForm) {
    host.setRoute("/abc/1", {.body = "one"});
    host.setRoute("/abc/2", {.body = "two"});
    const std::string body = "[\n  [\"e\\u0031\", \"internal\", \"\\/1\", \"/\\u00e9\", [[\"Content-Type\", \"text/plain\"]]],\n"
                             "  [\"e2\",\"intern\\u0061l\",\"/2\",\"/b\\b\",[]]\n]\n";
    host.setRoute("/abc/sitemap.json", {.body = body});
    snapshotInstance("abc", conf, retrieval);
    EXPECT_EQ(resource("e1"), "one");
    EXPECT_EQ(resource("e2"), "two");
    ASSERT_EQ(snapshots().size(), 1u);
    const std::string stored = readFile(siteMapFile("abc", snapshots()[0], store));
    EXPECT_EQ(stored, "[[\"e1\",\"internal\",\"/1\",\"/\xC3\xA9\",[[\"Content-Type\",\"text/plain\"]]],"
                      "[\"e2\",\"internal\",\"/2\",\"/b\\u0008\",[]]]");
    EXPECT_EQ(stored, encodeSiteMapText(*decodeSiteMapText(body)));
}

TEST_F(SnapshotTest, FailedTransfersCostOneResourceAndLeaveNoFile) {
    host.setRoute("/abc/short", {.bodySize = 100000, .truncate = 1000});
    host.setRoute("/abc/ok", {.body = "ok"});
    // A body cut short, a refused connection on a port that was free a moment ago, and then a good
    // resource to show that the loop goes on after both failures.
    std::vector<SiteMapResource> siteMap = {internal("short", "/short"),
                                            external("refused", "http://127.0.0.1:" + std::to_string(Backup::Test::freeLoopbackPort()) + "/x"),
                                            internal("ok", "/ok")};
    serveSiteMap(siteMap);
    testing::internal::CaptureStdout();
    snapshotInstance("abc", conf, retrieval);
    std::string out = testing::internal::GetCapturedStdout();
    // One line per failed transfer. Counting '\n' gives the same number whether a line ends with
    // one byte or two.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_NE(out.find("/abc/short"), std::string::npos) << out;
    EXPECT_NE(out.find("Cookie: <REDACTED>"), std::string::npos) << out;
    EXPECT_EQ(out.find(token), std::string::npos) << out;
    EXPECT_EQ(StoreTest::entries(resourcesDir("abc", store)), std::vector<std::string>{"ok"});
    EXPECT_EQ(StoreTest::entries(instanceDir("abc", store) + "/.partial"), std::vector<std::string>{});
    ASSERT_EQ(snapshots().size(), 1u);
    // The sitemap still lists the two resources that failed. Their etags have no file, and it is
    // files that decide what the next snapshot requests.
    EXPECT_EQ(readFile(siteMapFile("abc", snapshots()[0], store)), encodeSiteMapText(siteMap));
}

TEST_F(SnapshotTest, BodiesThatStopOrCrawlCostOneResourceEach) {
    // A body that stops after its head, one that stops after a part, one that drips a byte a
    // second: each is given up at the shortened limits, and the snapshot goes on.
    host.setRoute("/abc/silent", {.bodySize = 1000, .stallAfter = 0});
    host.setRoute("/abc/cut", {.bodySize = 1000, .stallAfter = 10});
    host.setRoute("/abc/drip", {.body = std::string(1000, 'd'), .dripSeconds = 1});
    host.setRoute("/abc/ok", {.body = "ok"});
    std::vector<SiteMapResource> siteMap = {internal("silent", "/silent"), internal("cut", "/cut"),
                                            internal("drip", "/drip"), internal("ok", "/ok")};
    serveSiteMap(siteMap);
    // Two limits with different triggers. "silent" and "cut" send nothing for 2 s and hit the idle
    // limit. "drip" sends a byte each second, so it is not idle that long, but 3 bytes in the 3 s
    // window are far below the floor of 64.
    Retrieve::Context quick{logger, root,
                            BodyLimits{.bodyIdleTimeout = std::chrono::seconds(2), .bodyFloorBytes = 64,
                                       .bodyFloorWindow = std::chrono::seconds(3)}};
    StoreTest::StdoutCapture capture;
    snapshotInstance("abc", conf, quick);
    std::string out = capture.take();
    std::vector<std::string> printed;
    const std::string lineEnd = StoreTest::consoleLines({""});
    // Splits on the line ending that the console really writes. Text after the last ending is not
    // collected, so an unfinished line would leave the count below 3.
    for (std::size_t start = 0, end; (end = out.find(lineEnd, start)) != std::string::npos; start = end + lineEnd.size())
        printed.push_back(out.substr(start, end - start));
    ASSERT_EQ(printed.size(), 3u) << out;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/abc/silent", "aucun octet reçu depuis 2 s"},
        {"/abc/cut", "aucun octet reçu depuis 2 s"},
        {"/abc/drip", "moins de 64 octets reçus en 3 s"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(printed[i].find(expected[i].first + " [Host: "), std::string::npos) << printed[i];
        EXPECT_TRUE(printed[i].ends_with(StoreTest::consoleText(expected[i].second))) << printed[i];
        EXPECT_NE(printed[i].find("Cookie: <REDACTED>"), std::string::npos) << printed[i];
    }
    EXPECT_EQ(out.find(token), std::string::npos) << out;
    EXPECT_EQ(StoreTest::entries(resourcesDir("abc", store)), std::vector<std::string>{"ok"});
    ASSERT_EQ(snapshots().size(), 1u);
    EXPECT_EQ(readFile(siteMapFile("abc", snapshots()[0], store)), encodeSiteMapText(siteMap));

    // A sitemap body that stops ends the snapshot with the client's failure, for the cycle to go
    // on with the next instance.
    host.setRoute("/abc/sitemap.json", {.body = "[]", .stallAfter = 1});
    try {
        snapshotInstance("abc", conf, quick);
        ADD_FAILURE() << "no failure";
    } catch (const HttpFailure& failure) {
        EXPECT_TRUE(std::string(failure.what()).ends_with("aucun octet reçu depuis 2 s")) << failure.what();
    }
    EXPECT_EQ(snapshots().size(), 1u);
}

TEST_F(SnapshotTest, PartialFilesOfAKilledProgramAreRemovedAtTheNextSnapshot) {
    host.setRoute("/abc/ok", {.body = "ok"});
    serveSiteMap({internal("ok", "/ok")});
    const std::string partials = instanceDir("abc", store) + "/.partial";
    std::filesystem::create_directories(partials);
    // The leftover has the shape "download-", number, dash, number. "download-notes" lies in the
    // same folder without that shape and has to survive, so removal goes by the pattern and not by
    // emptying the folder.
    const std::string left = partials + "/download-4242-7";
    { std::ofstream(left) << std::string(4096, 'x'); }
    const std::string notOurs = partials + "/download-notes";
    { std::ofstream(notOurs) << "not ours"; }
    const std::string otherHidden = resourcesDir("abc", store) + "/.keep";
    { std::ofstream(otherHidden) << "not ours"; }
    snapshotInstance("abc", conf, retrieval);
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(notOurs));
    EXPECT_EQ(StoreTest::entries(partials), std::vector<std::string>{"download-notes"});
    EXPECT_EQ(StoreTest::entries(resourcesDir("abc", store)), (std::vector<std::string>{".keep", "ok"}));
}

// Partial downloads live in a folder of their own, so no resource's name is taken for one.
TEST_F(SnapshotTest, AResourceNamedLikeAPartialDownloadStays) {
    host.setRoute("/abc/1", {.body = "one"});
    // The first two etags resemble names of partial files. They are stored in the resources folder
    // and the removal of leftovers looks in ".partial", so the next snapshot keeps them.
    serveSiteMap({internal(".download-keep", "/1"), internal(".download-1-2", "/1"), internal("e1", "/1")});
    snapshotInstance("abc", conf, retrieval);
    std::filesystem::rename(siteMapFile("abc", snapshots().at(0), store), siteMapFile("abc", "2020-01-01---00-00-00", store));
    EXPECT_EQ(StoreTest::entries(instanceDir("abc", store)), (std::vector<std::string>{".partial", "config", "resources", "sitemaps"}));
    EXPECT_EQ(StoreTest::entries(instanceDir("abc", store) + "/.partial"), std::vector<std::string>{});

    serveSiteMap({internal("e1", "/1")});  // the next snapshot does not fetch them again
    snapshotInstance("abc", conf, retrieval);
    EXPECT_EQ(resource(".download-keep"), "one");
    EXPECT_EQ(resource(".download-1-2"), "one");
    EXPECT_EQ(StoreTest::entries(resourcesDir("abc", store)), (std::vector<std::string>{".download-1-2", ".download-keep", "e1"}));
}

TEST_F(SnapshotTest, FailuresThatEndTheSnapshot) {
    struct Case {
        std::string name;
        SiteMapResource bad;
        // A bad etag surfaces once the reply is due, after both lines. The ftp address is refused
        // while the request is built, before the second line, hence 1.
        std::size_t linesOfBad;  // INFO lines written for the failing resource
        // Tells which family of exception the case expects: HttpFailure when true,
        // HttpConnectionError or IOError when false.
        bool http;
    };
    host.setRoute("/abc/ok", {.body = "ok"});
    std::vector<Case> cases = {
        {"etag with a slash", internal("a/b", "/ok"), 2, false},
        {"empty etag", internal("", "/ok"), 2, false},
        {"ftp URL", external("f", "ftp://h/x"), 1, true},
    };
    // Under wine a reset that comes after data reaches a Windows program as an orderly end (a
    // short body, which costs the resource alone); Windows reports the reset.
    if (!TestSystem::underWine()) cases.push_back({"reset connection", internal("r", "/reset"), 2, false});
    host.setRoute("/abc/reset", {.bodySize = 4000000, .reset = true});
    for (const auto& c : cases) {
        lines.clear();
        serveSiteMap({internal("ok", "/ok"), c.bad, internal("after", "/ok")});
        // Set to true only by the handler that fits the case. An exception of the other family
        // leaves it false, and the check below names the case.
        bool threw = false;
        try {
            snapshotInstance("abc", conf, retrieval);
        } catch (const HttpFailure&) {
            threw = c.http;
        } catch (const HttpConnectionError&) {
            threw = !c.http;
        } catch (const IOError&) {
            threw = !c.http;
        }
        EXPECT_TRUE(threw) << c.name;
        // Four opening lines, two for "ok", then those of the failing entry: 8 for the slash and 7
        // for the ftp address. More would mean that "after" had been tried.
        ASSERT_EQ(lines.size(), 4 + 2 + c.linesOfBad) << c.name;
        EXPECT_NE(lines[6].second.find(" <- "), std::string::npos) << c.name;
        EXPECT_TRUE(snapshots().empty()) << c.name;
        EXPECT_EQ(resource("ok"), "ok");
        auto entries = StoreTest::entries(resourcesDir("abc", store));
        EXPECT_EQ(entries, std::vector<std::string>{"ok"}) << c.name;  // no temporary file left
        EXPECT_EQ(StoreTest::entries(instanceDir("abc", store) + "/.partial"), std::vector<std::string>{}) << c.name;
        // Takes "ok" out of the store so that the next case requests it again. Left in place it
        // would be skipped and the line count would be 2 short.
        std::filesystem::remove(resourceFile("abc", "ok", store));
    }
}

// A host that keeps its transfers just above their floors holds a snapshot no longer than its time
// limit: the transfer under way is cut, those after it are not tried, no sitemap file is written,
// and what was stored stays for the next snapshot, which goes on from there.
TEST_F(SnapshotTest, ASnapshotEndsUnfinishedAtItsTimeLimitAndTheNextGoesOnFromThere) {
    host.setRoute("/abc/1", {.body = "one"});
    // 1000 bytes at one per 0.1 s take about 100 s, against a limit of 2 s.
    host.setRoute("/abc/slow", {.body = std::string(1000, 's'), .dripSeconds = 0.1});
    serveSiteMap({internal("e1", "/1"), internal("slow", "/slow"), internal("e3", "/1"), internal("e4", "/1")});
    const Retrieve::Context limited{logger, root, {}, std::chrono::seconds(2)};
    const auto start = std::chrono::steady_clock::now();
    StoreTest::StdoutCapture capture;
    try {
        snapshotInstance("abc", conf, limited);
        ADD_FAILURE() << "the snapshot ended";
    } catch (const SnapshotTimeLimit& e) {
        // The three are "slow", whose transfer was cut, and "e3" and "e4", which were not tried.
        // "e1" was stored in time.
        EXPECT_EQ(std::string(e.what()), "snapshot inachevé au bout de 2 s : 3 ressources non récupérées");
    }
    EXPECT_EQ(capture.take(), "");  // one line for all, the cycle's
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(snapshots().empty());
    EXPECT_EQ(StoreTest::entries(resourcesDir("abc", store)), std::vector<std::string>{"e1"});
    EXPECT_EQ(StoreTest::entries(instanceDir("abc", store) + "/.partial"), std::vector<std::string>{});
    EXPECT_EQ(host.requestTargets(), (std::vector<std::string>{"/abc/sitemap.json", "/abc/1", "/abc/slow"}));

    host.clearRequests();
    host.setRoute("/abc/slow", {.body = "slow"});
    snapshotInstance("abc", conf, limited);
    // "e1" is skipped because its file remained. "slow" comes first this time, then "/abc/1"
    // twice, once for e3 and once for e4.
    EXPECT_EQ(host.requestTargets(), (std::vector<std::string>{"/abc/sitemap.json", "/abc/slow", "/abc/1", "/abc/1"}));
    EXPECT_EQ(snapshots().size(), 1u);
    EXPECT_EQ(resource("slow"), "slow");

    // Whatever is awaited when the time is up: a sitemap that crawls, a head that is late.
    struct Case {
        std::string target;
        HostRoute route;
        std::string left;
    };
    const std::vector<Case> cases = {
        {"/abc/sitemap.json", {.body = encodeSiteMapText({internal("e5", "/1")}), .dripSeconds = 0.1}, "sitemap non récupéré"},
        {"/abc/late", {.body = "late", .delaySeconds = 30}, "1 ressource non récupérée"},
    };
    for (const auto& c : cases) {
        serveSiteMap({internal("late", "/late")});
        // Set after serveSiteMap on purpose: in the first case the target is the sitemap itself,
        // and this route replaces the one just set.
        host.setRoute(c.target, c.route);
        const auto caseStart = std::chrono::steady_clock::now();
        try {
            snapshotInstance("abc", conf, limited);
            ADD_FAILURE() << c.target;
        } catch (const SnapshotTimeLimit& e) {
            EXPECT_EQ(std::string(e.what()), "snapshot inachevé au bout de 2 s : " + c.left);
        }
        // The late head would come after 30 s, so ending within 20 s shows that the wait itself
        // was cut and not merely checked afterwards.
        EXPECT_LT(std::chrono::steady_clock::now() - caseStart, std::chrono::seconds(20)) << c.target;
        EXPECT_EQ(snapshots().size(), 1u) << c.target;
    }
}

TEST_F(SnapshotTest, ResourcesFolderRemovedDuringTheSnapshotEndsIt) {
    host.setRoute("/abc/1", {.body = "one"});
    host.setRoute("/abc/2", {.body = "two"});
    serveSiteMap({internal("e1", "/1"), internal("e2", "/2"), internal("e3", "/1")});
    // Removes the folder at the moment "e2" is announced, after "e1" was stored, so its download
    // finds no place to go. Losing the folder would defeat the remaining entries too, hence an
    // IOError for the whole snapshot and not a printed line.
    onLine = [this](const Line& line) {
        if (line.second == "abc : e2 <- /abc/2") std::filesystem::remove_all(resourcesDir("abc", store));
    };
    testing::internal::CaptureStdout();
    EXPECT_THROW(snapshotInstance("abc", conf, retrieval), IOError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lines.back(), Line(LogLevel::INFO, "abc : obtention de la réponse"));
    EXPECT_EQ(lines.size(), 8u);  // the third resource is not reached
    EXPECT_TRUE(snapshots().empty());
}

TEST_F(SnapshotTest, MissingResourcesFolderEndsTheSnapshotBeforeAnyRequest) {
    serveSiteMap({internal("e1", "/1")});
    std::filesystem::remove_all(resourcesDir("abc", store));
    EXPECT_THROW(snapshotInstance("abc", conf, retrieval), IOError);
    // The resources folder is looked at before the connection is made, so the log stops after the
    // opening line and the host sees no request.
    EXPECT_EQ(lines, (std::vector<Line>{{LogLevel::INFO, "abc : nouveau snapshot"}}));
    EXPECT_TRUE(host.requests().empty());
    EXPECT_TRUE(snapshots().empty());
}

TEST_F(SnapshotTest, SitemapRequestFailureEndsTheSnapshot) {
    InstanceConf unreachable = confFor("127.0.0.1", Backup::Test::freeLoopbackPort());
    EXPECT_THROW(snapshotInstance("abc", unreachable, retrieval), HttpFailure);
    // The log ends with the line about fetching the sitemap. An unreachable host throws, unlike a
    // reply with a bad status.
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_THROW(snapshotInstance("missing", conf, retrieval), IOError);
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(SnapshotTest, DownloadStreamsLargeBodiesAndHonoursTheHeadTimeOut) {
    ConnectionManager manager;
    // 64 shifted left by 20 bits is 64 MiB. The bound of 32 MiB on the growth of peak memory is
    // half of that, so holding the whole body in memory would exceed it.
    const std::uint64_t size = 64ull << 20;
    host.setRoute("/big", {.bodySize = size});
    HttpRequest big = backupHostRequest(conf, "/big");
    const long before = TestSystem::peakResidentKiB();
    downloadResource(manager, big, resourceFile("abc", "big", store));
    const long after = TestSystem::peakResidentKiB();
    EXPECT_EQ(std::filesystem::file_size(resourceFile("abc", "big", store)), size);
    EXPECT_LT(after - before, 32 * 1024) << "kB";

    // The same etag again, answered too late: the file of the first transfer stays.
    host.setRoute("/big", {.body = "late", .delaySeconds = 3});
    // The head is due after 3 s and the request allows 0.8 s. downloadResource prints the failure
    // and returns, and the file of the first transfer keeps its full size.
    big.requestTimeout = std::chrono::milliseconds(800);
    StoreTest::StdoutCapture capture;
    downloadResource(manager, big, resourceFile("abc", "big", store));
    std::string out = capture.take();
    EXPECT_NE(out.find(StoreTest::consoleText("délai de réponse dépassé")), std::string::npos) << out;
    EXPECT_EQ(std::filesystem::file_size(resourceFile("abc", "big", store)), size);
    EXPECT_EQ(StoreTest::entries(resourcesDir("abc", store)), std::vector<std::string>{"big"});
}

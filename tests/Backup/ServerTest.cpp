/*
 * Runs the web console on a port of its own and talks to it over real sockets, checking answers
 * together with their effects on the store. A request passes the checks on host and origin, is
 * routed by its first path segments, and ends in a console page, a form action or a stored file
 * found through the snapshot's path table. Tests share three pieces of state with the server: the
 * two one-slot signals for a backup cycle and for stopping, and the cache cell. A filled signal
 * has to be taken before the next form is posted, or that post waits.
 */
#include "Backup/Server.hpp"

#include "Backup/DB.hpp"
#include "Backup/Html.hpp"
#include "Backup/Json.hpp"
#include "Backup/Platform.hpp"
#include "Backup/Static.hpp"
#include "Backup/Time.hpp"
#include "Backup/Views.hpp"
#include "support/HttpServerFixture.hpp"
#include "support/RawHttp.hpp"
#include "support/StoreTestSupport.hpp"
#include "support/TestSystem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <future>
#include <thread>

using namespace Backup;
using StoreTest::exists;
using StoreTest::readFile;
using StoreTest::writeFile;

namespace {

// Snapshot names are timestamps that sort by text. SetUp writes a sitemap for the first; the
// second has none until a test writes it, so a test can also ask for a snapshot that does not
// exist yet.
const std::string kSnap = "2020-12-16---04-26-31";
const std::string kSnap2 = "2020-12-17---04-26-31";

// Differs from what the add form sets in host and backup days, so a test can tell a configuration
// that was kept from one that was reset.
InstanceConf shopConf() {
    return InstanceConf{BackupHost{"host.example", 443, "", true}, std::nullopt, "secret-token",
                        {DayOfWeek::Monday, DayOfWeek::Friday}, 5};
}

std::string sitemapJson(const std::vector<std::array<std::string, 3>>& entries) {
    // entries: etag, path, extra header JSON ("" for none)
    std::string s = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) s += ",";
        s += "[\"" + entries[i][0] + "\",\"internal\",\"https://h/x\",\"" + entries[i][1] + "\",[" + entries[i][2] + "]]";
    }
    return s + "]";
}

// The console on an ephemeral port, over a store in a temporary folder with one instance
// "shop" (configuration Monday, Friday, 5, no proxy) that has one snapshot.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the standard per-user folders into the temporary one before the first call into
        // the store, so that nothing is read from or written to the folders of the person running
        // the tests.
        TestSystem::setEnvironmentVariable("XDG_CONFIG_HOME", tmp_ / "config");
        TestSystem::setEnvironmentVariable("XDG_DATA_HOME", tmp_ / "data");
        dbRoot_ = tmp_ / "db";
        store_ = Backup::Context{[](LogLevel, const std::string&) {}, dbRoot_};
        StoreTest::makeDirs(instancesRootDir(store_));
        createInstance("shop", shopConf(), store_);
        // Two contents serve nearly all paths, so a body tells which etag a lookup reached: e1
        // gives the page, e2 gives "body{}".
        writeFile(resourceFile("shop", "e1", store_), "<html>index</html>");
        writeFile(resourceFile("shop", "e2", store_), "body{}");
        // The paths are chosen as near misses of one another: with and without a closing slash,
        // doubled slash, literal "+", "?" inside the path, bytes outside ASCII. "missing" has no
        // file behind it, and ".." is an etag that cannot name one.
        writeFile(siteMapFile("shop", kSnap, store_),
                  sitemapJson({{"e1", "/index.html", "[\"Content-Type\",\"text/html\"]"},
                               {"e2", "/a/b.css", "[\"Content-Type\",\"text/css\"],[\"Cache-Control\",\"max-age=3600\"]"},
                               {"e1", "/", ""},
                               {"e2", "/a b", ""},
                               {"e2", "//a", ""},
                               {"e2", "/a/", ""},
                               {"e2", "/a+b", ""},
                               {"e2", "/\xC3\xA9", ""},
                               {"e2", "/q?x", ""},
                               {"missing", "/gone.png", "[\"Content-Type\",\"image/png\"],[\"X-Keep\",\"1\"]"},
                               {"..", "/bad-etag", ""}}));
        cell_ = std::make_shared<Server::SnapshotCacheCell>();
        // Port 0 lets the system choose a free port, which is read back because the Host and
        // Origin checks compare against it. The handler therefore cannot be built before the
        // listener is open.
        listener_ = openHttpListener(0);
        port_ = listenerPort(*listener_);
        const Server::Context ctx{store_.contextLogger, dbRoot_, exit_, trigger_, cell_};
        // The lambda holds copies of the listener pointer and the handler, so it does not depend
        // on locals of SetUp. The handler is wrapped by `threadsEnd_` so that TearDown can wait
        // for the serving threads too.
        thread_ = std::thread(
            [l = listener_, h = threadsEnd_.watch(Server::consoleHandler(ctx, port_))] { serveHttp(l, h); });
    }
    // The order matters: stopping the listener lets serveHttp return, the join ends the accepting
    // thread, and the last wait covers threads still serving a request. Those use the signals and
    // the store folder, which are destroyed after this.
    void TearDown() override {
        stopHttpListener(*listener_);
        thread_.join();
        threadsEnd_.wait();
    }

    TestHttp::Response get(const std::string& target, std::vector<std::string> headers = {}) {
        return TestHttp::request(port_, "GET", target, headers);
    }
    TestHttp::Response post(const std::string& target, const std::string& body,
                            const std::string& type = "application/x-www-form-urlencoded",
                            std::vector<std::string> headers = {}) {
        headers.push_back("Content-Type: " + type);
        return TestHttp::request(port_, "POST", target, headers, body);
    }
    // Reads the entry under the cell's lock, since serving threads replace it. The pointer
    // returned stays valid afterwards, and comparing two of them shows whether the entry was
    // replaced in between.
    std::shared_ptr<const Server::SnapshotCacheEntry> cached() {
        std::lock_guard lock(cell_->mutex);
        return cell_->entry;
    }
    // Reads the file anew at each call, so it shows what a request really saved. A missing
    // configuration ends the test with an exception instead of a default that might pass.
    InstanceConf conf(const std::string& name) {
        auto c = loadConf(confFile(name, store_));
        if (!c) throw std::runtime_error("no configuration");
        return *c;
    }

    // Declared first and so destroyed last, after the members that refer to files inside it.
    StoreTest::TempDir tmp_;
    std::string dbRoot_;
    Backup::Context store_;
    // One slot each: filling `trigger_` while it is full waits until someone takes it. No
    // maintenance thread runs in these tests, so the test itself has to play that part.
    OneSlotSignal trigger_, exit_;
    std::shared_ptr<Server::SnapshotCacheCell> cell_;
    std::shared_ptr<HttpListener> listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    Backup::Test::ServerThreadsEnd threadsEnd_;
};

const std::string& notFoundBody() {
    static const std::string b = renderToString(notFound());
    return b;
}

}  // namespace

// ---- Routing ------------------------------------------------------------------------------------

TEST_F(ServerTest, DispatchTable) {
    // A hidden folder that otherwise looks like an instance must not be reachable. The plain file
    // on the next line is listed by name but has no configuration inside, so its page fails with
    // 500 where an unknown name gives 404.
    StoreTest::makeDirs(instancesRootDir(store_) + "/.hidden/sitemaps");
    writeFile(instancesRootDir(store_) + "/plain", "x");
    enum Kind { Home, Instance, NotFound, Css, Js, Png, Stop, Redirect, File, Error };
    struct Case {
        std::string method, target, body;
        Kind kind;
    };
    const std::string form = "full-token=newone/t";
    const std::string settings = "history-size=7";
    // Rules to read from the table: the method counts only for actions and is case-sensitive
    // ("post" does not stop the console), segments are decoded before routing ("/%5F/exit" is
    // "/_/exit"), the query is ignored, and the stop address accepts further segments while the
    // form addresses do not, not even a closing slash.
    const std::vector<Case> cases = {
        {"GET", "/", "", Home},
        {"POST", "/", "", Home},
        {"DELETE", "/?x=1", "", Home},
        {"GET", "/_", "", NotFound},
        {"GET", "/_/", "", NotFound},
        {"GET", "/_/exit", "", NotFound},
        {"post", "/_/exit", "", NotFound},
        {"POST", "/_/exit", "", Stop},
        {"POST", "/_/exit/now", "", Stop},
        {"POST", "/%5F/exit", "", Stop},
        {"POST", "/_/exit?now", "", Stop},
        {"POST", "/_/instance", "", NotFound},
        {"POST", "/_/instance/create", form, Redirect},
        {"GET", "/_/instance/create", form, NotFound},
        {"POST", "/_/instance/create/", form, NotFound},
        {"POST", "/_/instance/update", settings, NotFound},
        {"POST", "/_/instance/update/shop", settings, Redirect},
        {"POST", "/_/instance/update/other", settings, NotFound},
        {"POST", "/_/instance/update/shop/x", settings, NotFound},
        {"GET", "/_/instance/update/shop", settings, NotFound},
        {"GET", "/_/stylesheet.css", "", Css},
        {"POST", "/_/stylesheet.css", "", Css},
        {"GET", "/_/javascript.js", "", Js},
        {"GET", "/_/corvanel.png", "", Png},
        {"GET", "/_/Stylesheet.css", "", NotFound},
        {"GET", "/_/stylesheet.css/", "", NotFound},
        {"GET", "/_/nothing", "", NotFound},
        {"GET", "/shop", "", Instance},
        {"GET", "/sh%6Fp", "", Instance},
        {"POST", "/shop", "", Instance},
        {"GET", "/Shop", "", NotFound},
        {"GET", "/nobody", "", NotFound},
        {"GET", "/.hidden", "", NotFound},
        {"GET", "/plain", "", Error},
        {"GET", "/shop/", "", NotFound},
        {"GET", "/shop/" + kSnap + "/index.html", "", File},
        {"PUT", "/shop/" + kSnap + "/index.html", "", File},
        {"GET", "/nobody/" + kSnap + "/index.html", "", NotFound},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        const std::string label = c.method + " " + c.target;
        std::vector<std::string> headers;
        if (!c.body.empty()) headers.push_back("Content-Type: application/x-www-form-urlencoded");
        const auto r = TestHttp::request(port_, c.method, c.target, headers, c.body);
        // Taking both signals after each request ties an effect to the request that caused it. It
        // also empties the slot, without which the next form in the table would wait for ever.
        const bool filledTrigger = trigger_.tryTake();
        const bool filledExit = exit_.tryTake();
        EXPECT_EQ(filledExit, c.kind == Stop) << label;
        EXPECT_EQ(filledTrigger, c.kind == Redirect) << label;
        switch (c.kind) {
        case Home:
            EXPECT_EQ(r.status, 200) << label;
            EXPECT_NE(r.body.find("Applications"), std::string::npos) << label;
            break;
        case Instance:
            EXPECT_EQ(r.status, 200) << label;
            EXPECT_NE(r.body.find("Sauvegardes de shop"), std::string::npos) << label;
            break;
        case NotFound:
            EXPECT_EQ(r.status, 404) << label;
            EXPECT_EQ(r.body, notFoundBody()) << label;
            break;
        case Css:
            EXPECT_EQ(r.status, 200) << label;
            EXPECT_EQ(r.body, stylesheet().body) << label;
            break;
        case Js:
            EXPECT_EQ(r.body, javascript().body) << label;
            break;
        case Png:
            EXPECT_EQ(r.body, corvanelLogo().body) << label;
            break;
        case Stop:
            EXPECT_EQ(r.status, 200) << label;
            EXPECT_EQ(r.body, renderToString(stopping())) << label;
            break;
        case Redirect:
            EXPECT_EQ(r.status, 303) << label;
            break;
        case File:
            EXPECT_EQ(r.status, 200) << label;
            EXPECT_EQ(r.body, "<html>index</html>") << label;
            break;
        case Error:
            EXPECT_EQ(r.status, 500) << label;
            EXPECT_EQ(r.body, "Something went wrong") << label;
            break;
        }
    }
    ::testing::internal::GetCapturedStderr();
}

TEST_F(ServerTest, MissingInstancesFolderFailsOnlyTheRoutesThatListIt) {
    std::filesystem::remove_all(instancesRootDir(store_));
    ::testing::internal::CaptureStderr();
    // The home page, an instance page and a stored file each need the list of instances and fail
    // with 500. Fixed files and the not-found page do not read the store and keep working.
    EXPECT_EQ(get("/").status, 500);
    EXPECT_EQ(get("/shop").status, 500);
    EXPECT_EQ(get("/shop/" + kSnap + "/index.html").status, 500);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(get("/_/stylesheet.css").status, 200);
    EXPECT_EQ(get("/_/nothing").status, 404);
}

// ---- Fixed answers ------------------------------------------------------------------------------

TEST_F(ServerTest, FixedAnswersIgnoreRangesAndConditionals) {
    // Both headers would change the answer of a stored file, to a part or to a 304. The built-in
    // files carry no modification date and come back whole.
    const auto css = get("/_/stylesheet.css", {"Range: bytes=0-3", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"});
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, stylesheet().body);
    EXPECT_EQ(css.header("Content-Type"), "text/css; charset=UTF-8");
    EXPECT_FALSE(css.header("Last-Modified"));
    EXPECT_EQ(css.header("Content-Length"), std::to_string(stylesheet().body.size()));
    const auto js = get("/_/javascript.js");
    EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=UTF-8");
    const auto png = get("/_/corvanel.png");
    EXPECT_EQ(png.header("Content-Type"), "image/png");
    // The eight bytes are the PNG signature, which shows that binary content passes without any
    // text conversion.
    EXPECT_EQ(png.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
    const auto head = TestHttp::request(port_, "HEAD", "/_/corvanel.png");
    EXPECT_EQ(head.status, 200);
    // HEAD announces the length that a GET would deliver.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(corvanelLogo().body.size()));
    const auto nf = get("/_/nothing");
    EXPECT_EQ(nf.reason, "Not Found");
    EXPECT_EQ(nf.header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(nf.body.substr(0, 16), "<!DOCTYPE HTML>\n");
}

TEST(FixedAnswers, RedirectShape) {
    // The target is copied into the Location header byte for byte, blank included. Escaping is the
    // caller's task, and the route tests below check it on real instance names.
    const auto r = Server::redirectResponse("/caf\xC3\xA9 x");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.reason, "See Other");
    EXPECT_EQ(r.headers, (Headers{{"Location", "/caf\xC3\xA9 x"}}));
    ASSERT_TRUE(std::holds_alternative<StaticBytes>(r.body));
    EXPECT_EQ(std::get<StaticBytes>(r.body).bytes, "Redirection");
}

// ---- Add-instance route -------------------------------------------------------------------------

TEST_F(ServerTest, AddInstanceTable) {
    // One posted form with the answer it should get. `name` and `token` describe the instance
    // expected afterwards, in decoded form; they stay empty where nothing may be created.
    struct Case {
        std::string body;
        int status;
        std::string name, token;  // of the instance created on success
        std::string location = "";  // when it is not "/" and the name
    };
    // The value is decoded first and split at its first slash: "sl/a/b%2Fc" gives the name "sl"
    // and the token "a/b/c", and a value without a slash gives an empty token. Names that are
    // empty, "." or "..", or that hold a backslash or a colon are refused with 500, as is a value
    // that is not UTF-8. A form without the field gets 404.
    const std::vector<Case> cases = {
        {"full-token=new/tok", 303, "new", "tok"},
        {"full-token=alone", 303, "alone", ""},
        {"full-token=sl/a/b%2Fc", 303, "sl", "a/b/c"},
        {"full-token=caf%C3%A9/t", 303, "caf\xC3\xA9", "t"},
        {"full-token=+sp/tok+", 303, " sp", "tok "},
        {"full-token=a+b/t", 303, "a b", "t"},
        // Bytes that would end the path or start an escape are percent-encoded in the
        // redirect, so that it leads back to this instance.
        {"full-token=a%23b/t", 303, "a#b", "t", "/a%23b"},
        {"full-token=q%3Fx/t", 303, "q?x", "t", "/q%3Fx"},
        {"full-token=50%25/t", 303, "50%", "t", "/50%25"},
        {"full-token=%252e%252e/t", 303, "%2e%2e", "t", "/%252e%252e"},
        {"full-token=l%0Af%7F/t", 303, "l\nf\x7F", "t", "/l%0Af%7F"},
        {"full-token=+e+nd++/t", 303, " e nd  ", "t", "/ e nd%20%20"},
        {"full-token=+/t", 303, " ", "t", "/%20"},
        {"full-token=", 500, "", ""},
        {"full-token=/tok", 500, "", ""},
        {"full-token=./tok", 500, "", ""},
        {"full-token=../tok", 500, "", ""},
        {"full-token=a%5Cb/tok", 500, "", ""},
        {"full-token=c%3Ax/tok", 500, "", ""},
        {"full-token=bad/%FF", 500, "", ""},
        {"other=1", 404, "", ""},
    };
    const DayOfWeek today = getTodayDayOfWeek();
    ::testing::internal::CaptureStderr();
    for (const auto& given : cases) {
        // A name that the system's folders cannot hold (Windows: "?", control characters) is
        // refused as the others, and leaves nothing.
        Case c = given;
        if (c.status == 303 && !TestSystem::fileNameAllowed(c.name)) c.status = 500;
        // Listed before the request so that a refused name can be shown to leave no half-made
        // folder behind.
        const auto before = StoreTest::entries(instancesRootDir(store_));
        const auto r = post("/_/instance/create", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // A backup cycle is requested only for an instance that was created. Taking the signal
        // also keeps the next case from waiting.
        EXPECT_EQ(trigger_.tryTake(), c.status == 303) << c.body;
        if (c.status != 303) {
            EXPECT_EQ(StoreTest::entries(instancesRootDir(store_)), before) << c.body;
            continue;
        }
        const std::string location = c.location.empty() ? "/" + c.name : c.location;
        EXPECT_EQ(r.header("Location"), location) << c.body;
        // Followed as a browser does, which writes a blank as %20 in the request.
        std::string follow;
        // Only blanks are rewritten, as the Location is already escaped where it has to be: "/ e
        // nd%20%20" is requested as "/%20e%20nd%20%20".
        for (const char ch : location) follow += ch == ' ' ? std::string("%20") : std::string(1, ch);
        const auto page = get(follow);
        EXPECT_EQ(page.status, 200) << c.body;
        EXPECT_NE(page.body.find("Sauvegardes de "), std::string::npos) << c.body;
        EXPECT_EQ(r.body, "Redirection");
        EXPECT_FALSE(r.header("Content-Type"));
        const auto conf = loadConf(confFile(c.name, store_));
        ASSERT_TRUE(conf) << c.body;
        EXPECT_EQ(conf->confAuthToken, c.token);
        // A new instance gets the current day as its only backup day, along with a history of 5
        // and no proxy.
        EXPECT_EQ(conf->confBackupDays, std::vector<DayOfWeek>{today});
        EXPECT_EQ(conf->confHistorySize, 5);
        EXPECT_FALSE(conf->confProxy);
        EXPECT_EQ(conf->confBackupHost.backupHostDomain, Server::defaultBackupHost().backupHostDomain);
        EXPECT_EQ(conf->confBackupHost.backupHostPort, 443);
        EXPECT_EQ(conf->confBackupHost.backupHostPrefix, "");
        EXPECT_TRUE(conf->confBackupHost.backupHostSecure);
        EXPECT_TRUE(StoreTest::isDirectory(siteMapsDir(c.name, store_)));
        EXPECT_TRUE(StoreTest::isDirectory(resourcesDir(c.name, store_)));
        // The token never reaches the configuration file in clear.
        if (!c.token.empty()) {
            // Searches for the token with its quotes. A bare "t" would be found in the names of
            // the keys and make the check meaningless.
            EXPECT_EQ(readFile(confFile(c.name, store_)).find("\"" + c.token + "\""), std::string::npos);
        }
    }
    ::testing::internal::GetCapturedStderr();
    // A text/plain body holds no form.
    EXPECT_EQ(post("/_/instance/create", "full-token=x/y", "text/plain").status, 404);
}

TEST_F(ServerTest, AddingAgainResetsTheConfigurationAndKeepsSnapshots) {
    // Gives the instance values that differ from the defaults of the add form, so that the reset
    // of proxy, history and host can be seen. The snapshot list at the end shows that only the
    // configuration is rewritten.
    InstanceConf changed = shopConf();
    changed.confProxy = Proxy{"relay", 3128};
    changed.confHistorySize = 10;
    updateInstance("shop", changed, store_);
    const auto r = post("/_/instance/create", "full-token=shop/newtoken");
    EXPECT_EQ(r.status, 303);
    trigger_.tryTake();
    const auto c = conf("shop");
    EXPECT_EQ(c.confAuthToken, "newtoken");
    EXPECT_EQ(c.confHistorySize, 5);
    EXPECT_FALSE(c.confProxy);
    EXPECT_EQ(c.confBackupHost.backupHostDomain, Server::defaultBackupHost().backupHostDomain);
    EXPECT_EQ(listSiteMaps("shop", store_), std::vector<Bytes>{kSnap});
}

TEST_F(ServerTest, FormAnswerWaitsForAPendingCycleRequest) {
    // Occupies the slot as if a cycle had been requested and not yet started. The form's answer is
    // sent only once its own request is in the slot, so the post is still pending after 300 ms.
    trigger_.fill();
    auto answer = std::async(std::launch::async, [&] { return post("/_/instance/create", "full-token=w/t").status; });
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Frees the slot. The post then fills it and answers, which is why the slot is found full
    // again after the 303.
    trigger_.take();
    EXPECT_EQ(answer.get(), 303);
    EXPECT_TRUE(trigger_.tryTake());
}

// Saves that wait for the maintenance thread (busy with a long snapshot, it has not taken the last
// request yet) hold their own connections only: with more of them waiting than any group of
// threads usually has, and after a quiet spell longer than the time after which an idle thread
// ends, new visitors are answered at once and the stop request is honoured.
TEST_F(ServerTest, WaitingSavesHoldNoOtherRequest) {
    trigger_.fill();  // a request that the cycle has not taken yet
    // With 4 processors this is 2 * clamp(8, 8, 64) + 2 = 18 waiting saves, with 64 processors 2 *
    // 64 + 2 = 130. The bounds keep the number meaningful on very small and very large machines.
    const std::size_t count = 2 * std::clamp<std::size_t>(2 * processorCount(), 8, 64) + 2;
    // Each save changes an instance of its own (two writes of one file at once would fail).
    std::vector<std::unique_ptr<TestHttp::Connection>> saves;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "i" + std::to_string(i);
        createInstance(name, shopConf(), store_);
        saves.push_back(std::make_unique<TestHttp::Connection>(port_));
        // Written by hand on an open connection because TestHttp::request would wait for the
        // answer. "history-size=7" has 14 bytes, the length announced; a wrong number would leave
        // the request incomplete.
        saves.back()->send("POST /_/instance/update/" + name + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 14\r\n\r\n"
                           "history-size=7");
    }
    // A serving thread without work ends after 15 s.
    std::this_thread::sleep_for(std::chrono::seconds(17));
    for (int i = 0; i < 20; ++i) {
        // Timed for each visitor with the saves still pending. If waiting saves occupied the
        // threads that serve, the visitor would get no page at all and not just a slow one.
        const auto start = std::chrono::steady_clock::now();
        TestHttp::Connection visitor(port_);
        visitor.send("GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n");
        const auto page = visitor.read();
        ASSERT_TRUE(page) << "visitor " << i;
        EXPECT_EQ(page->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "visitor " << i;
    }
    const auto stop = TestHttp::request(port_, "POST", "/_/exit");
    EXPECT_EQ(stop.status, 200);
    EXPECT_TRUE(exit_.tryTake());

    // The cycle takes the requests one after the other: every save is answered.
    std::atomic<bool> done{false};
    // Plays the maintenance thread: it empties the slot again and again, and each time one waiting
    // save can fill it and answer.
    std::thread cycle([&] {
        while (!done) {
            trigger_.tryTake();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto& c : saves) {
        const auto r = c->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 303);
    }
    // Set after the last answer has been read. Ending the loop earlier would leave the remaining
    // saves waiting on a full slot and this test waiting on them.
    done = true;
    cycle.join();
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(conf("i" + std::to_string(i)).confHistorySize, 7);
}

// ---- Settings route -----------------------------------------------------------------------------

TEST_F(ServerTest, SettingsTable) {
    using D = DayOfWeek;
    // What the configuration should hold after the form, starting from shopConf each time: Monday
    // and Friday, 5, no proxy. A 5 in a row therefore means that the old size was kept.
    struct Case {
        std::string body;
        std::vector<DayOfWeek> days;
        std::int64_t history;
        std::optional<Proxy> proxy;
    };
    // Days are replaced as a whole, in the order of first mention, without repeats; unknown words
    // are skipped. For a repeated single field the first value counts, so "x" followed by "7"
    // keeps 5. "+12" is a blank and 12 after form decoding, while "%2B3" is a real plus sign and
    // no number. A proxy needs a host that is not empty and a port that reads as a number; its
    // range is not checked. Other fields are ignored.
    const std::vector<Case> cases = {
        {"backup-day=Monday&backup-day=friday&backup-day=Friday&backup-day=Monday", {D::Monday, D::Friday}, 5, {}},
        {"backup-day=Sunday&backup-day=Monday", {D::Sunday, D::Monday}, 5, {}},
        {"backup-day=%28+Monday+%29&backup-day=Tuesday%2C+x&backup-day=Mondays&backup-day=Lundi", {D::Monday, D::Tuesday}, 5, {}},
        {"", {}, 5, {}},
        {"history-size=%2012", {}, 12, {}},
        {"history-size=12abc", {}, 12, {}},
        {"history-size=%2812%29", {}, 12, {}},
        {"history-size=0xC", {}, 12, {}},
        {"history-size=-3", {}, -3, {}},
        {"history-size=0", {}, 0, {}},
        {"history-size=%2B3", {}, 5, {}},
        {"history-size=1e3", {}, 5, {}},
        {"history-size=12.5", {}, 5, {}},
        {"history-size=abc", {}, 5, {}},
        {"history-size=", {}, 5, {}},
        {"history-size=x&history-size=7", {}, 5, {}},
        {"history-size=+12", {}, 12, {}},
        {"proxy-host=relay&proxy-port=3128", {}, 5, Proxy{"relay", 3128}},
        {"proxy-host=relay&proxy-port=3128x", {}, 5, Proxy{"relay", 3128}},
        {"proxy-host=relay&proxy-port=", {}, 5, {}},
        {"proxy-host=relay", {}, 5, {}},
        {"proxy-host=&proxy-port=3128", {}, 5, {}},
        {"proxy-host=+relay+&proxy-port=-1", {}, 5, Proxy{" relay ", -1}},
        {"proxy-host=r%C3%A9&proxy-port=99999", {}, 5, Proxy{"r\xC3\xA9", 99999}},
        {"proxy-host=&proxy-port=%FF", {}, 5, {}},
        {"auth-token=stolen&backup-host=evil&history-size=6", {}, 6, {}},
    };
    for (const auto& c : cases) {
        // Puts the starting values back, or a day or proxy from the row before would decide this
        // one.
        updateInstance("shop", shopConf(), store_);
        const auto r = post("/_/instance/update/shop", c.body);
        EXPECT_EQ(r.status, 303) << c.body;
        EXPECT_EQ(r.header("Location"), "/shop") << c.body;
        EXPECT_EQ(r.body, "Redirection") << c.body;
        EXPECT_FALSE(r.header("Content-Type")) << c.body;
        EXPECT_TRUE(trigger_.tryTake()) << c.body;
        const auto got = conf("shop");
        EXPECT_EQ(got.confBackupDays, c.days) << c.body;
        EXPECT_EQ(got.confHistorySize, c.history) << c.body;
        EXPECT_EQ(got.confProxy, c.proxy) << c.body;
        // Token and backup host are not part of the settings form. The last row sends fields that
        // look like them and they stay as they were.
        EXPECT_EQ(got.confAuthToken, "secret-token") << c.body;
        EXPECT_EQ(got.confBackupHost.backupHostDomain, "host.example") << c.body;
    }
    // A body that is no form: days emptied, proxy cleared, history size kept.
    InstanceConf withProxy = shopConf();
    // Starts with a proxy so that its removal can be seen.
    withProxy.confProxy = Proxy{"relay", 1};
    updateInstance("shop", withProxy, store_);
    EXPECT_EQ(post("/_/instance/update/shop", "backup-day=Monday", "text/plain").status, 303);
    trigger_.tryTake();
    EXPECT_TRUE(conf("shop").confBackupDays.empty());
    EXPECT_FALSE(conf("shop").confProxy);
    EXPECT_EQ(conf("shop").confHistorySize, 5);
}

TEST_F(ServerTest, SettingsFailuresChangeNothing) {
    ::testing::internal::CaptureStderr();
    // Kept as raw bytes, so the comparison below also notices a rewrite that left the values equal
    // in meaning.
    const std::string before = readFile(confFile("shop", store_));
    // A value that is not UTF-8.
    EXPECT_EQ(post("/_/instance/update/shop", "history-size=7&proxy-host=relay%FF&proxy-port=1").status, 500);
    // The first day is valid and the second is not. The form is refused as a whole, so a good
    // field beside a bad one is not saved either.
    EXPECT_EQ(post("/_/instance/update/shop", "backup-day=Monday&backup-day=%C0%AF").status, 500);
    EXPECT_EQ(readFile(confFile("shop", store_)), before);
    EXPECT_FALSE(trigger_.tryTake());
    // An unregistered name: not found, nothing created.
    EXPECT_EQ(post("/_/instance/update/other", "history-size=7").status, 404);
    EXPECT_FALSE(exists(instanceDir("other", store_)));
    EXPECT_EQ(post("/_/instance/update/..", "history-size=7").status, 404);
    // A missing configuration.
    std::filesystem::remove(confFile("shop", store_));
    // An instance folder without its configuration is an error, not a reason to write a new one:
    // the token would be missing from it.
    EXPECT_EQ(post("/_/instance/update/shop", "history-size=7").status, 500);
    EXPECT_FALSE(exists(confFile("shop", store_)));
    // A configuration that does not decode.
    writeFile(confFile("shop", store_), "{\"backup-host\":");
    EXPECT_EQ(post("/_/instance/update/shop", "history-size=7").status, 500);
    // A file that does not decode is left as it was found, so its content can still be repaired by
    // hand.
    EXPECT_EQ(readFile(confFile("shop", store_)), "{\"backup-host\":");
    EXPECT_FALSE(trigger_.tryTake());
    ::testing::internal::GetCapturedStderr();
}

TEST_F(ServerTest, SettingsRedirectLeadsBackToTheInstance) {
    struct Case {
        std::string name, target, location;
    };
    // The name is decoded from the address and then escaped anew for the redirect. "#", "%", "?"
    // and control characters are escaped, since they would end or alter the path; a blank inside
    // the name and UTF-8 bytes go out as they are.
    const std::vector<Case> cases = {
        {"a b", "/_/instance/update/a%20b", "/a b"},
        {"caf\xC3\xA9", "/_/instance/update/caf%C3%A9", "/caf\xC3\xA9"},
        {"a#b", "/_/instance/update/a%23b", "/a%23b"},
        {"50%?", "/_/instance/update/50%25%3F", "/50%25%3F"},
        {"t\tab", "/_/instance/update/t%09ab", "/t%09ab"},
    };
    for (const auto& c : cases) {
        if (!TestSystem::fileNameAllowed(c.name)) continue;  // not a folder name on this system
        createInstance(c.name, shopConf(), store_);
        const auto r = post(c.target, "history-size=7");
        EXPECT_EQ(r.status, 303) << c.name;
        EXPECT_TRUE(trigger_.tryTake()) << c.name;
        EXPECT_EQ(r.header("Location"), c.location) << c.name;
        EXPECT_EQ(conf(c.name).confHistorySize, 7) << c.name;
    }
}

// ---- Home and instance pages ----------------------------------------------------------------------

TEST_F(ServerTest, InstancePageListsSnapshotsNewestFirst) {
    // Written out of date order beside the snapshot of SetUp, and followed by a hidden file that
    // must not appear in the list.
    writeFile(siteMapFile("shop", "2020-09-18---10-00-00", store_), "[]");
    writeFile(siteMapFile("shop", "2020-09-19---09-00-00", store_), "[]");
    writeFile(siteMapsDir("shop", store_) + "/.tmp", "[]");
    InstanceConf c = shopConf();
    c.confProxy = Proxy{"r\xC3\xA9lay", 80};
    c.confHistorySize = -2;
    // A repeated day and a negative size are passed to the page as stored. Limits on such values
    // do not belong to the display.
    c.confBackupDays = {DayOfWeek::Friday, DayOfWeek::Friday};
    updateInstance("shop", c, store_);
    const auto r = get("/shop");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=UTF-8");
    std::vector<std::string> texts;
    for (const auto& s : std::vector<std::string>{kSnap, "2020-09-19---09-00-00", "2020-09-18---10-00-00"})
        texts.push_back(s);
    // Compared with the same renderer given the expected arguments. This test is about which
    // values reach the page and in which order, not about its markup.
    const std::string expected =
        renderToString(instancePage("shop", texts, c.confBackupDays, "-2", "r\xC3\xA9lay", "80"));
    EXPECT_EQ(r.body, expected);
}

TEST_F(ServerTest, InstancePageFailures) {
    ::testing::internal::CaptureStderr();
    createInstance("caf\xC3\xA9", shopConf(), store_);
    EXPECT_EQ(get("/caf%C3%A9").status, 200);
    EXPECT_NE(get("/caf%C3%A9").body.find("Sauvegardes de caf\xC3\xA9"), std::string::npos);
    // An empty configuration and a missing one both give 500 with the generic text. The instance
    // is still listed, so the not-found page would mislead.
    writeFile(confFile("shop", store_), "");
    EXPECT_EQ(get("/shop").body, "Something went wrong");
    std::filesystem::remove(confFile("shop", store_));
    EXPECT_EQ(get("/shop").status, 500);
    // This folder gets a valid configuration, copied from the other instance, but no sitemaps
    // folder. The failure can therefore only come from listing the snapshots.
    StoreTest::makeDirs(instancesRootDir(store_) + "/nositemaps");
    writeFile(confFile("nositemaps", store_), readFile(confFile("caf\xC3\xA9", store_)));
    EXPECT_EQ(get("/nositemaps").status, 500);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(ServerTest, LinksOfThePagesLeadToTheirInstance) {
    // Names whose blanks at either end or control bytes a browser would drop from a link.
    std::vector<std::string> names;
    // Each name contains something a link can lose or alter: blanks at an end, a tab, a line feed,
    // a control byte, or characters that HTML escapes.
    for (const std::string name : {" lead", "trail ", " ", "t\tab", "l\nf", "c\x01x", "a&b'c", "mon site"})
        if (TestSystem::fileNameAllowed(name)) names.push_back(name);  // a folder name on this system
    for (const auto& name : names) {
        createInstance(name, shopConf(), store_);
        writeFile(siteMapFile(name, kSnap, store_), sitemapJson({{"e1", "/index.html", ""}}));
        writeFile(resourceFile(name, "e1", store_), "<html>index</html>");
    }
    // Each link target as a browser follows it: entities read back, blanks at either end
    // stripped, tabs and line ends dropped, a blank inside written %20.
    const auto targets = [](const std::string& page, const std::string& prefix) {
        std::vector<std::string> out;
        for (auto at = page.find("<li><a href=\"" + prefix); at != std::string::npos;
             at = page.find("<li><a href=\"" + prefix, at + 1)) {
            // The text `<li><a href="` has 13 characters, so this is where the link begins. The
            // prefix belongs to the link and is kept.
            const auto start = at + 13;
            std::string href = page.substr(start, page.find('"', start) - start);
            const auto replace = [&](const std::string& from, const std::string& to) {
                // Continues behind the inserted text, not at it, so that a replacement is not
                // examined again.
                for (auto p = href.find(from); p != std::string::npos; p = href.find(from, p + to.size()))
                    href.replace(p, from.size(), to);
            };
            replace("&amp;", "&");
            replace("&#39;", "'");
            // Order matters from here on: blanks at the ends are stripped first, as a browser
            // does, and only those left inside become %20. The other way round, a blank that the
            // page failed to escape would survive and the test would miss it.
            href = std::string(trimBlanks(href));
            for (const char* dropped : {"\t", "\n", "\r"}) replace(dropped, "");
            replace(" ", "%20");
            out.push_back(href);
        }
        return out;
    };
    const auto home = targets(get("/").body, "");
    // Also guards the loop that follows, which would pass without checking anything if no link had
    // been found.
    ASSERT_EQ(home.size(), names.size() + 1);  // and shop
    std::size_t reached = 0;
    for (const auto& href : home) {
        const auto page = get("/" + href);
        ASSERT_EQ(page.status, 200) << href;
        // Snapshot links begin with a slash, so the prefix picks them out from other list items of
        // the page.
        for (const auto& link : targets(page.body, "/")) {
            EXPECT_EQ(get(link).body, "<html>index</html>") << link;
            ++reached;
        }
    }
    // One snapshot per instance, and shop with its own makes the extra one.
    EXPECT_EQ(reached, names.size() + 1);
}

TEST_F(ServerTest, HomePageListsInstances) {
    const auto r = get("/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, renderToString(rootPage({"shop"})));
    // With shop gone only a hidden folder is left, and the page has to be the one for an empty
    // list, not an error.
    std::filesystem::remove_all(instanceDir("shop", store_));
    StoreTest::makeDirs(instancesRootDir(store_) + "/.only-hidden");
    EXPECT_EQ(get("/").body, renderToString(rootPage({})));
}

// ---- Snapshot browsing ----------------------------------------------------------------------------

TEST_F(ServerTest, LookupKeys) {
    const std::string p = "/shop/" + kSnap;
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // The address is cut at "?" before decoding, and then decoded once. So "/q?x" looks for "/q"
    // and fails, while "/q%3Fx" finds the stored path "/q?x". "+" stays a plus sign in a path,
    // unlike in a form, letter case counts, and the address without a closing slash finds the same
    // page as "/". A snapshot name that is empty, "..", or not listed gives the not-found page.
    const std::vector<Case> cases = {
        {p, 200, "<html>index</html>"},
        {p + "/", 200, "<html>index</html>"},
        {p + "/index.html", 200, "<html>index</html>"},
        {p + "/index.html?v=2", 200, "<html>index</html>"},
        {p + "/Index.html", 404, notFoundBody()},
        {p + "/a/b.css", 200, "body{}"},
        {p + "/a%2Fb.css", 200, "body{}"},
        {p + "/a%20b", 200, "body{}"},
        {p + "//a", 200, "body{}"},
        {p + "/a/", 200, "body{}"},
        {p + "/a+b", 200, "body{}"},
        {p + "/%C3%A9", 200, "body{}"},
        {p + "/q?x", 404, notFoundBody()},
        {p + "/q%3Fx", 200, "body{}"},
        {"/shop/", 404, notFoundBody()},
        {"/shop//index.html", 404, notFoundBody()},
        {"/shop/%2E%2E/index.html", 404, notFoundBody()},
        {"/shop/C:x/index.html", 404, notFoundBody()},
        {"/shop/2099-01-01---00-00-00/index.html", 404, notFoundBody()},
    };
    for (const auto& c : cases) {
        const auto r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

TEST_F(ServerTest, FileAnswersCarryStoredHeadersAndTheSandbox) {
    const std::string p = "/shop/" + kSnap;
    const auto css = get(p + "/a/b.css");
    ASSERT_GE(css.headers.size(), 2u);
    // Stored headers come first and in the order of the sitemap; those the server adds follow
    // them.
    EXPECT_EQ(css.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/css"}));
    EXPECT_EQ(css.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "max-age=3600"}));
    EXPECT_EQ(css.header("Content-Security-Policy"),
              "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads");
    EXPECT_EQ(css.count("Content-Security-Policy"), 1u);
    EXPECT_FALSE(css.header("X-Frame-Options"));
    EXPECT_TRUE(css.header("Last-Modified"));
    EXPECT_EQ(css.header("Accept-Ranges"), "bytes");

    // The date is sent back exactly as received, which has to count as unchanged and give a 304
    // without the body.
    const auto again = get(p + "/a/b.css", {"If-Modified-Since: " + *css.header("Last-Modified")});
    EXPECT_EQ(again.status, 304);
    // Ranges count from 0 with both ends included: bytes 1 to 2 of "body{}" are "od".
    EXPECT_EQ(get(p + "/a/b.css", {"Range: bytes=1-2"}).body, "od");

    // The sitemap lists this path but its resource was not stored. The answer is a plain text that
    // differs from the not-found page, and its type replaces the stored image/png, which would not
    // fit the text. The other stored headers remain.
    const auto gone = get(p + "/gone.png");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "File not found");
    ASSERT_FALSE(gone.headers.empty());
    EXPECT_EQ(gone.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=utf-8"}));
    EXPECT_EQ(gone.count("Content-Type"), 1u);
    EXPECT_EQ(gone.header("X-Keep"), "1");

    ::testing::internal::CaptureStderr();
    // The etag ".." cannot be turned into the name of a resource file, so the request fails with
    // 500 instead of reaching outside the folder.
    EXPECT_EQ(get(p + "/bad-etag").status, 500);
    ::testing::internal::GetCapturedStderr();

    // Pages of the console itself are not sandboxed.
    EXPECT_EQ(get("/shop").header("Content-Security-Policy"), "frame-ancestors 'none'");
}

TEST_F(ServerTest, StoredHeadersThatActBeyondTheAnswerAreDropped) {
    // Headers that concern this one answer and are passed on. The names in the next list would
    // take effect on the whole host or on later requests, for example by setting cookies or
    // opening the answer to other sites.
    const std::string kept =
        "[\"Content-Type\",\"text/html\"],[\"Cache-Control\",\"no-cache\"],"
        "[\"Content-Disposition\",\"attachment; filename=a.txt\"],[\"Refresh\",\"5\"],"
        "[\"Content-Security-Policy\",\"img-src 'self'\"],[\"X-Frame-Options\",\"SAMEORIGIN\"],"
        "[\"Link\",\"<a.css>; rel=preload\"],[\"Vary\",\"Accept-Encoding\"],"
        "[\"Cross-Origin-Resource-Policy\",\"cross-origin\"],[\"Referrer-Policy\",\"no-referrer\"]";
    const std::vector<std::string> dropped = {
        "Set-Cookie", "set-cookie", "Set-Cookie2", "Clear-Site-Data", "Strict-Transport-Security",
        "Public-Key-Pins", "Public-Key-Pins-Report-Only", "Expect-CT", "Alt-Svc", "NEL", "Report-To",
        "Accept-CH", "Accept-CH-Lifetime", "Critical-CH", "Service-Worker-Allowed", "Origin-Agent-Cluster",
        "Set-Login", "Observe-Browsing-Topics", "Access-Control-Allow-Origin", "access-control-allow-credentials",
        "Access-Control-Expose-Headers", "Timing-Allow-Origin"};
    std::string stored = kept;
    // Every dropped header is stored with the value "x". The check further down looks for that
    // value, so a header of the same name set by the server itself would not count as a failure.
    for (const auto& name : dropped) stored += ",[\"" + name + "\",\"x\"]";
    writeFile(siteMapFile("shop", kSnap2, store_),
              sitemapJson({{"e1", "/index.html", stored}, {"missing", "/gone.html", stored}}));
    const std::string snapshotHost = "Host: " + Server::snapshotLabel("shop", kSnap2) + ".localhost:" + std::to_string(port_);
    // Both a present and a missing file, on the console's host and on the snapshot's, because each
    // combination has to filter the stored headers.
    for (const auto& [path, headers] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"/index.html", {}}, {"/gone.html", {}}, {"/index.html", {snapshotHost}}, {"/gone.html", {snapshotHost}}}) {
        const auto r = get("/shop/" + kSnap2 + path, headers);
        EXPECT_EQ(r.status, path == "/index.html" ? 200 : 404);
        for (const auto& name : dropped) EXPECT_FALSE(r.header(name) && *r.header(name) == "x") << path << " " << name;
        const std::vector<std::pair<std::string, std::string>> expectKept = {
            {"Cache-Control", "no-cache"}, {"Content-Disposition", "attachment; filename=a.txt"}, {"Refresh", "5"},
            {"X-Frame-Options", "SAMEORIGIN"}, {"Link", "<a.css>; rel=preload"},
            {"Cross-Origin-Resource-Policy", "cross-origin"}, {"Referrer-Policy", "no-referrer"}};
        // Content-Type is left out here: the answer for the missing file replaces it.
        for (const auto& [name, value] : expectKept) EXPECT_EQ(r.header(name), value) << path << " " << name;
        // The stored policy stands beside the sandbox.
        EXPECT_EQ(r.count("Content-Security-Policy"), 2u) << path;
        EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << path;
    }
}

TEST_F(ServerTest, ConsoleAnswersRefuseToBeFramed) {
    // Empties both signals once the request has been answered. The entries of the list below run
    // from top to bottom, and without this the second form would wait for the slot that the first
    // one filled.
    const auto taken = [&](TestHttp::Response r) {
        trigger_.tryTake();
        exit_.tryTake();
        return r;
    };
    const std::vector<TestHttp::Response> answers = {
        get("/"),
        get("/shop"),
        get("/_/nothing"),
        get("/shop/" + kSnap + "/nothing"),
        get("/_/stylesheet.css"),
        taken(post("/_/instance/update/shop", "history-size=7")),
        taken(post("/_/instance/create", "full-token=new/t")),
        post("/_/instance/create", "full-token=x/y", "application/x-www-form-urlencoded", {"Origin: null"}),
        get("/", {"Host: evil.example"}),
        taken(TestHttp::request(port_, "POST", "/_/exit")),
    };
    // Matched to the answers by position, so an entry added above needs its status at the same
    // place here. The two 403s are the refused Origin and the foreign Host.
    const std::vector<int> statuses = {200, 200, 404, 404, 200, 303, 303, 403, 403, 200};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto& r = answers[i];
        EXPECT_EQ(r.status, statuses[i]) << i;
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << i;
        EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'") << i;
        EXPECT_EQ(r.count("Content-Security-Policy"), 1u) << i;
        EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << i;
    }
    // A stored file keeps its own sandbox and may be framed (by the pages of its site).
    const auto file = get("/shop/" + kSnap + "/index.html");
    EXPECT_FALSE(file.header("X-Frame-Options"));
    // rfind with start 0 can match at the beginning only, so the policy has to open with "sandbox
    // ".
    EXPECT_EQ(file.header("Content-Security-Policy")->rfind("sandbox ", 0), 0u);
}

TEST_F(ServerTest, EachSnapshotHasAHostOfItsOwn) {
    const std::string port = std::to_string(port_);
    const std::string label = Server::snapshotLabel("shop", kSnap);
    const std::string host = label + ".localhost:" + port;
    // 32 hexadecimal digits fit a DNS label, which may have up to 63 characters. The same pair
    // gives the same label, so links to a snapshot's host remain usable.
    EXPECT_EQ(label.size(), 32u);
    EXPECT_EQ(label.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(Server::snapshotLabel("shop", kSnap), label);
    EXPECT_NE(Server::snapshotLabel("shop", kSnap2), label);
    EXPECT_NE(Server::snapshotLabel("other", kSnap), label);
    // Joining the two names without a mark between them would give this pair the label of ("shop",
    // kSnap). The boundary has to count.
    EXPECT_NE(Server::snapshotLabel("shop" + kSnap, ""), label);

    // A browser's navigation to a stored file on the console's host goes on to the snapshot's
    // host, at the same address.
    struct Navigation {
        std::string method, consoleHost, target, location;  // location "" for the not-found page
    };
    // The redirect writes the address anew from its decoded parts: "/sh%6Fp" turns into "/shop",
    // the query is dropped, and "%20", "%3F" and "%2F" stay escaped in the file's path. A listed
    // path is sent on even when its file is missing, as "/gone.png" shows; unlisted ones and
    // console pages are not.
    const std::vector<Navigation> navigations = {
        {"GET", "localhost:" + port, "/shop/" + kSnap + "/index.html", "/shop/" + kSnap + "/index.html"},
        {"GET", "127.0.0.1:" + port, "/sh%6Fp/" + kSnap + "/a%20b?x=1", "/shop/" + kSnap + "/a%20b"},
        {"POST", "[::1]:" + port, "/shop/" + kSnap + "/%C3%A9", "/shop/" + kSnap + "/%C3%A9"},
        {"GET", "localhost:" + port, "/shop/" + kSnap + "/q%3Fx", "/shop/" + kSnap + "/q%3Fx"},
        {"GET", "localhost:" + port, "/shop/" + kSnap + "/a%2Fb.css", "/shop/" + kSnap + "/a%2Fb.css"},
        {"GET", "localhost:" + port, "/shop/" + kSnap + "/", "/shop/" + kSnap + "/"},
        {"GET", "localhost:" + port, "/shop/" + kSnap + "/gone.png", "/shop/" + kSnap + "/gone.png"},
        {"GET", "localhost:" + port, "/shop/" + kSnap + "/nothing", ""},
        {"GET", "localhost:" + port, "/nobody/" + kSnap + "/index.html", ""},
        {"GET", "localhost:" + port, "/shop", ""},
    };
    for (const auto& n : navigations) {
        // These two headers are how a browser marks the loading of a page. Requests without them,
        // like those of the other tests, get the file directly on the console's host.
        const auto r = TestHttp::request(port_, n.method, n.target,
                                         {"Host: " + n.consoleHost, "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"});
        if (n.location.empty()) {
            EXPECT_NE(r.status, 303) << n.target;
            continue;
        }
        EXPECT_EQ(r.status, 303) << n.target;
        EXPECT_EQ(r.header("Location"), "http://" + host + n.location) << n.target;
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << n.target;
    }

    // The snapshot's host serves its files, under a sandbox that keeps the host's origin, to
    // navigations and other requests alike, and whatever the method and the Origin.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, {"Sec-Fetch-Mode: navigate"}, {"Origin: http://" + host, "Sec-Fetch-Site: same-origin"}}) {
        for (const std::string method : {"GET", "POST"}) {
            std::vector<std::string> headers = {"Host: " + host};
            headers.insert(headers.end(), extra.begin(), extra.end());
            const auto r = TestHttp::request(port_, method, "/shop/" + kSnap + "/a/b.css", headers);
            EXPECT_EQ(r.status, 200) << method;
            EXPECT_EQ(r.body, "body{}") << method;
            // Compared with the policy on the console's host, allow-same-origin is added. That
            // works here because the origin belongs to this one snapshot and gives its scripts no
            // access to the console.
            EXPECT_EQ(r.header("Content-Security-Policy"),
                      "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads allow-same-origin");
            EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
        }
    }
    // Another snapshot's host does not serve this one; letter case does not matter.
    EXPECT_EQ(get("/shop/" + kSnap + "/index.html", {"Host: " + Server::snapshotLabel("shop", kSnap2) + ".localhost:" + port})
                  .status,
              404);
    std::string upper = label;
    // The cast to unsigned char is required by toupper, which is not defined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(get("/shop/" + kSnap + "/index.html", {"Host: " + upper + ".LOCALHOST:" + port}).body, "<html>index</html>");

    // ... and nothing else: no other snapshot, no console page, no console action.
    writeFile(siteMapFile("shop", kSnap2, store_), sitemapJson({{"e2", "/index.html", ""}}));
    createInstance("other", shopConf(), store_);
    writeFile(siteMapFile("other", kSnap, store_), sitemapJson({{"e2", "/index.html", ""}}));
    for (const std::string& target : std::vector<std::string>{"/shop/" + kSnap2 + "/index.html", "/other/" + kSnap + "/index.html",
                                                              "/", "/shop", "/_/stylesheet.css", "/_/exit",
                                                              "/_/instance/update/shop", "/_/instance/create"}) {
        for (const std::string method : {"GET", "POST"}) {
            // The body satisfies both forms and the type is right, so the refusal can only be due
            // to the host. The checks after the loop confirm that nothing was saved or signalled.
            const auto r = TestHttp::request(port_, method, target,
                                             {"Host: " + host, "Content-Type: application/x-www-form-urlencoded"},
                                             "full-token=x/y&history-size=0");
            EXPECT_EQ(r.status, 404) << method << " " << target;
            EXPECT_EQ(r.body, notFoundBody()) << method << " " << target;
        }
    }
    EXPECT_FALSE(exit_.tryTake());
    EXPECT_FALSE(trigger_.tryTake());
    EXPECT_EQ(conf("shop").confHistorySize, 5);
    EXPECT_FALSE(exists(instanceDir("x", store_)));

    // Only the console's port, and only names just under "localhost", are snapshot hosts.
    for (const std::string& other : {label + ".localhost:1", label + ".localhost", "x." + host, label + ".localhost.:" + port,
                                     label + ".evil.example:" + port, ".localhost:" + port}) {
        EXPECT_EQ(get("/shop/" + kSnap + "/index.html", {"Host: " + other}).status, 403) << other;
    }
    // A snapshot's pages cannot act on the console.
    EXPECT_EQ(post("/_/instance/create", "full-token=x/y", "application/x-www-form-urlencoded", {"Origin: http://" + host})
                  .status,
              403);
    EXPECT_FALSE(trigger_.tryTake());
}

TEST_F(ServerTest, NoHostServesAServiceWorkerScript) {
    const std::string port = std::to_string(port_);
    const std::string snapshotHost = Server::snapshotLabel("shop", kSnap) + ".localhost:" + port;
    const std::string file = "/shop/" + kSnap + "/a/b.css";
    // A stored script asked for as a service worker, on the snapshot's host or the console's,
    // whatever the letter case; and the console's own addresses.
    struct Case {
        std::string host, target, header;
    };
    // The second row shows that letter case and blanks around the value do not matter. The request
    // is refused wherever it goes, because a service worker would stay registered in the browser
    // and answer for later pages of that host.
    const std::vector<Case> refused = {
        {snapshotHost, file, "Service-Worker: script"},
        {snapshotHost, file, "service-worker:  SCRIPT "},
        {"localhost:" + port, file, "Service-Worker: script"},
        {"127.0.0.1:" + port, "/_/javascript.js", "Service-Worker: script"},
        {"localhost:" + port, "/", "Service-Worker: script"},
    };
    for (const auto& c : refused) {
        // The Host is one that the server accepts, so the 403 comes from the service worker header
        // and not from the host check.
        const auto r = get(c.target, {"Host: " + c.host, c.header, "Sec-Fetch-Dest: serviceworker"});
        EXPECT_EQ(r.status, 403) << c.host << c.target;
        EXPECT_EQ(r.body, "Forbidden") << c.host << c.target;
        EXPECT_NE(r.body, "body{}") << c.host << c.target;
    }
    // The same file is still served as a plain file.
    const auto plain = get(file, {"Host: " + snapshotHost});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "body{}");
}

TEST_F(ServerTest, SnapshotCacheHitAndMiss) {
    // The cell starts empty and is filled by the first stored file that is served.
    EXPECT_FALSE(cached());
    const std::string p = "/shop/" + kSnap;
    // Refused addresses leave the cell as it is.
    get("/shop/2099-01-01---00-00-00/index.html");
    get("/shop/%2E%2E/index.html");
    EXPECT_FALSE(cached());

    EXPECT_EQ(get(p + "/index.html").status, 200);
    // Keeps the entry itself, not a copy of its fields, so the comparison after the next request
    // can tell a hit from a table that was read again with equal content.
    const auto first = cached();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->instance, "shop");
    EXPECT_EQ(first->snapshot, kSnap);

    // A hit: the sitemap file is not read again.
    writeFile(siteMapFile("shop", kSnap, store_), "[]");
    // The file now holds an empty list. A 200 can therefore only come from the table in memory.
    EXPECT_EQ(get(p + "/index.html").status, 200);
    EXPECT_EQ(cached(), first);

    // Another snapshot, and the same snapshot name under another instance, are misses.
    writeFile(siteMapFile("shop", kSnap2, store_), "not json");
    EXPECT_EQ(get("/shop/" + kSnap2 + "/index.html").status, 404);
    EXPECT_EQ(cached()->snapshot, kSnap2);
    // An unreadable sitemap still takes the cell, as an empty table: each path in it gives 404 and
    // not 500.
    EXPECT_TRUE(cached()->table->empty());
    createInstance("other", shopConf(), store_);
    writeFile(siteMapFile("other", kSnap, store_), "[]");
    EXPECT_EQ(get("/other/" + kSnap + "/index.html").status, 404);
    EXPECT_EQ(cached()->instance, "other");

    // Back to the first snapshot: read anew, now empty.
    EXPECT_EQ(get(p + "/index.html").status, 404);
    EXPECT_EQ(cached()->instance, "shop");

    // A snapshot removed after it was loaded is refused before the cell is looked at.
    std::filesystem::remove(siteMapFile("shop", kSnap, store_));
    // The cell still holds this snapshot, but whether the file exists is checked first.
    EXPECT_EQ(get(p + "/index.html").status, 404);
}

TEST_F(ServerTest, ConcurrentBrowsingOfTwoSnapshots) {
    writeFile(siteMapFile("shop", kSnap2, store_), sitemapJson({{"e2", "/index.html", ""}}));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // Adding the thread number makes odd and even threads ask for opposite snapshots
                // at the same step, so the cell changes hands as often as possible during the 320
                // requests.
                const bool first = (i + t) % 2 == 0;
                const auto r = get("/shop/" + (first ? kSnap : kSnap2) + "/index.html");
                // Compares the body too: a table taken from the wrong snapshot would also answer
                // 200, but with the other content.
                if (r.status != 200 || r.body != (first ? "<html>index</html>" : "body{}")) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(ServerTest, MissesThatComeTogetherReadTheSitemapOnce) {
    // The sitemap is a pipe that gives its content once: a request that read it after another
    // would find it empty and answer 404.
    const std::string file = siteMapFile("shop", kSnap2, store_);
    // Needs a pipe because a normal file could be read several times without any trace.
    if (!TestSystem::makeFifo(file)) GTEST_SKIP() << "no named pipe can stand in a folder on this system";
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 8; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return get("/shop/" + kSnap2 + "/index.html").status; }));
    // Meanwhile every request misses, and the first waits for the pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        // The inner block closes the pipe after writing, which gives the reader its end of file.
        // Left open, the reader would go on waiting and the futures with it.
        std::ofstream pipe(file);
        pipe << sitemapJson({{"e2", "/index.html", ""}});
    }
    // Eight answers of 200 from content that can be read once: one request read the file and the
    // others waited for its table.
    for (auto& a : answers) EXPECT_EQ(a.get(), 200);
    EXPECT_EQ(cached()->snapshot, kSnap2);
}

TEST(PathTable, LaterPathReplacesEarlier) {
    const std::vector<SiteMapResource> resources = {
        {"e1", SourceType::InternalSource, "u", "/x", {}},
        {"e2", SourceType::InternalSource, "u", "/y", {{"A", "1"}}},
        {"e3", SourceType::InternalSource, "u", "/x", {{"B", "2"}}},
    };
    // Three resources but two paths. "/x" takes both the etag and the headers of the later entry,
    // so nothing of "e1" is mixed in.
    const auto table = Server::buildPathTable(resources);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.find("/x")->etag, "e3");
    EXPECT_EQ(table.find("/x")->headers, (Headers{{"B", "2"}}));
    EXPECT_EQ(table.find("/y")->etag, "e2");
}

TEST(PathTable, TheTableOfATextAnswersAsTheTableOfItsResources) {
    // The tables are built straight from the text, so the samples concentrate on what a second
    // reader of the format could get wrong: a repeated path, two headers that differ in letter
    // case, escapes, white space between values, an empty path, and paths that differ by one slash
    // or by case.
    const std::string texts[] = {
        "[]",
        R"([["e1","internal","u","/x",[]],["e2","external","u","/y",[["A","1"],["a","2"]]],["e3","internal","u","/x",[["B","3"]]]])",
        R"( [ ["e\u00e9","internal","u","/\u00e9\/x",[["N","v\""]]] , ["f","internal","u","",[]] ] )",
        R"([["e","internal","u","/a",[]],["e","internal","u","/a/",[]],["f","internal","u","//a",[]],["g","internal","u","/A",[]]])",
    };
    for (const std::string& text : texts) {
        const auto resources = decodeSiteMapText(text);
        ASSERT_TRUE(resources) << text;
        // The reference is built by the plain route, decoding the whole list and letting later
        // entries overwrite earlier ones. The table must match it in size, etags and headers.
        std::map<Bytes, const SiteMapResource*> reference;  // the later resource of a path wins
        for (const SiteMapResource& r : *resources) reference[r.resourcePath] = &r;
        const auto table = Server::PathTable::ofSiteMapText(text);
        EXPECT_EQ(table.size(), reference.size()) << text;
        for (const auto& [path, r] : reference) {
            const auto entry = table.find(path);
            ASSERT_TRUE(entry) << path;
            EXPECT_EQ(entry->etag, r->resourceEtag);
            EXPECT_EQ(entry->headers, r->resourceHeaders);
        }
        // Absent paths that are close to stored ones, for example the beginning of a longer path,
        // which a comparison by prefix would wrongly find.
        for (const char* absent : {"/z", "x", "/x/", "/\xC3\xA9", "/\xC3\xA9/X"}) EXPECT_FALSE(table.find(absent)) << absent;
    }
    // What does not decode gives the empty table, whatever it began with.
    for (const char* bad : {"", "not json", "{}", R"([["e","internal","u","/x",[]],["f","bogus","u","/y",[]]])"})
        EXPECT_TRUE(Server::PathTable::ofSiteMapText(bad).empty()) << bad;
}

// The kept tables beneath the cell: a miss for a sitemap file that has not changed since it was
// read takes the table read then, and every answer is still the one that reading gives.
class KeptTablesTest : public ServerTest {
protected:
    void SetUp() override {
        // Has to come first, because the base creates `cell_`, on which keepFreshFiles works, and
        // the instance to which the second snapshot is added.
        ServerTest::SetUp();
        writeFile(siteMapFile("shop", kSnap2, store_), sitemapJson({{"e2", "/index.html", ""}}));
        keepFreshFiles();
    }
    // The test's files are seconds old at most: keep them all the same.
    void keepFreshFiles() {
        std::lock_guard lock(cell_->kept.mutex);
        // `settle` is the age a file must have before its table is kept. At 0 a file written a
        // moment ago qualifies, where otherwise these tests would have to wait.
        cell_->kept.settle = std::chrono::nanoseconds(0);
    }
    std::size_t keptCount() {
        std::lock_guard lock(cell_->kept.mutex);
        return cell_->kept.tables.size();
    }
    // Joins status and body, so one comparison covers both. For a 404 the callers compare the
    // first three characters and leave out the page.
    std::string body(const std::string& snapshot) {
        const auto r = get("/shop/" + snapshot + "/index.html");
        return std::to_string(r.status) + " " + r.body;
    }
};

TEST_F(KeptTablesTest, BrowsingTwoSnapshotsInTurnReadsEachSitemapOnce) {
    EXPECT_EQ(body(kSnap), "200 <html>index</html>");
    // Noted for comparison: the loop asks for the snapshots in turn, so the one-entry cell misses
    // each time. Getting the same table back then proves that it came from the kept ones.
    const auto first = cached()->table;
    EXPECT_EQ(body(kSnap2), "200 body{}");
    const auto second = cached()->table;
    EXPECT_EQ(keptCount(), 2u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(body(kSnap), "200 <html>index</html>");
        EXPECT_EQ(cached()->table, first) << "the same table, not one read again";
        EXPECT_EQ(cached()->snapshot, kSnap);
        EXPECT_EQ(body(kSnap2), "200 body{}");
        EXPECT_EQ(cached()->table, second);
    }
    // A sitemap that does not decode is kept as what reading it gives: the empty table.
    writeFile(siteMapFile("shop", kSnap2, store_), "not a sitemap");
    EXPECT_EQ(body(kSnap), "200 <html>index</html>");
    EXPECT_EQ(body(kSnap2).substr(0, 3), "404");
    const auto empty = cached()->table;
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(body(kSnap), "200 <html>index</html>");
    EXPECT_EQ(body(kSnap2).substr(0, 3), "404");
    EXPECT_EQ(cached()->table, empty);
}

TEST_F(KeptTablesTest, ConcurrentBrowsingOfTwoSnapshotsFromKeptTables) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const bool first = (i + t) % 2 == 0;
                // Differs from the earlier concurrent test in where the tables come from. The
                // count of 2 afterwards shows that threads missing at the same moment did not add
                // a second table for the same file.
                if (body(first ? kSnap : kSnap2) != (first ? "200 <html>index</html>" : "200 body{}")) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(keptCount(), 2u);
}

TEST_F(KeptTablesTest, AChangedSitemapFileIsReadAgain) {
    EXPECT_EQ(body(kSnap), "200 <html>index</html>");
    const auto old = cached()->table;
    // Displaces the first snapshot from the cell. Otherwise the next request would be a hit there,
    // and the rewritten file would not be noticed.
    EXPECT_EQ(body(kSnap2), "200 body{}");
    // Rewritten in place, and replaced by another file as the store replaces files.
    writeFile(siteMapFile("shop", kSnap, store_), sitemapJson({{"e2", "/index.html", ""}, {"e1", "/other", ""}}));
    EXPECT_EQ(body(kSnap), "200 body{}");
    EXPECT_NE(cached()->table, old);
    EXPECT_EQ(body(kSnap2), "200 body{}");
    // The store's own writer, so the path is exercised in which a new file takes the place of the
    // old one.
    dumpSiteMap({{"e1", SourceType::InternalSource, "u", "/index.html", {}}}, siteMapFile("shop", kSnap2, store_));
    EXPECT_EQ(body(kSnap), "200 body{}");
    EXPECT_EQ(body(kSnap2), "200 <html>index</html>");
    EXPECT_EQ(keptCount(), 2u) << "a changed file's old table is dropped";
    // Removed and made again: refused while it is not listed, read again once it is.
    std::filesystem::remove(siteMapFile("shop", kSnap, store_));
    EXPECT_EQ(body(kSnap).substr(0, 3), "404");
    writeFile(siteMapFile("shop", kSnap, store_), sitemapJson({{"e1", "/index.html", ""}}));
    // Another snapshot in between, so that the recreated file is looked up below the cell and not
    // answered from it.
    EXPECT_EQ(body(kSnap2), "200 <html>index</html>");
    EXPECT_EQ(body(kSnap), "200 <html>index</html>");
}

TEST_F(KeptTablesTest, AFileChangedJustBeforeItWasReadIsNotKept) {
    // A change within the resolution of the file system's clock may leave the identity as it
    // was: a file read within `settle` of its last change is read again at the next miss.
    {
        std::lock_guard lock(cell_->kept.mutex);
        // No file of this test is an hour old, so none of its tables may be kept.
        cell_->kept.settle = std::chrono::hours(1);
    }
    EXPECT_EQ(body(kSnap), "200 <html>index</html>");
    EXPECT_EQ(body(kSnap2), "200 body{}");
    EXPECT_EQ(keptCount(), 0u);
    // The same size, in place: nothing but the content tells it apart.
    std::string text = readFile(siteMapFile("shop", kSnap2, store_));
    // "e1" for "e2" keeps the length. A table kept by size and time alone could go on answering
    // with the old etag.
    text.replace(text.find("e2"), 2, "e1");
    writeFile(siteMapFile("shop", kSnap2, store_), text);
    // Moves the cell to the other snapshot, so that the next line is a miss and has to read the
    // file.
    EXPECT_EQ(body(kSnap), "200 <html>index</html>");
    EXPECT_EQ(body(kSnap2), "200 <html>index</html>");
}

TEST_F(KeptTablesTest, KeptTablesStayWithinTheirBudget) {
    // Three sitemaps whose tables are of one size.
    const std::string kSnap3 = "2020-12-18---04-26-31";
    std::string text = readFile(siteMapFile("shop", kSnap, store_));
    writeFile(siteMapFile("shop", kSnap3, store_), text);
    // Only the first etag changes, so the text and the table keep their size while "/index.html"
    // now leads to "body{}" and tells the snapshots apart.
    text.replace(text.find("e1"), 2, "e2");
    writeFile(siteMapFile("shop", kSnap2, store_), text);
    EXPECT_EQ(body(kSnap), "200 <html>index</html>");
    std::size_t one;
    {
        std::lock_guard lock(cell_->kept.mutex);
        one = cell_->kept.usedBytes;
        // Two and a half times the size measured for one table: the second still fits, the third
        // does not. Measuring it keeps the test independent of how a table is laid out.
        cell_->kept.budgetBytes = one * 5 / 2;  // two tables of this size, not three
    }
    EXPECT_GT(one, 0u);
    EXPECT_EQ(body(kSnap2), "200 body{}");
    // The third table pushes the total over the budget and the one used longest ago, that of the
    // first snapshot, is dropped.
    EXPECT_EQ(body(kSnap3), "200 <html>index</html>");
    {
        std::lock_guard lock(cell_->kept.mutex);
        EXPECT_LE(cell_->kept.usedBytes, cell_->kept.budgetBytes);
        ASSERT_EQ(cell_->kept.tables.size(), 2u);
        EXPECT_NE(cell_->kept.tables.front().file.find(kSnap3), std::string::npos) << "the last used first";
        EXPECT_NE(cell_->kept.tables.back().file.find(kSnap2), std::string::npos) << "the least used went";
        // Smaller than a single table. The request is still answered from the file, and the two
        // tables already kept are not thrown out to make room for one that cannot fit.
        cell_->kept.budgetBytes = one / 2;  // no table fits
    }
    EXPECT_EQ(body(kSnap), "200 <html>index</html>");
    EXPECT_EQ(keptCount(), 2u) << "a table larger than the budget is not kept";
}

// ---- Safety checks --------------------------------------------------------------------------------

TEST_F(ServerTest, HostMustNameTheConsole) {
    const std::string port = std::to_string(port_);
    struct Case {
        std::string host;
        bool allowed;
    };
    // The three loopback names are accepted, in any letter case, and only with the console's port
    // written out. "localhost" alone means port 80 and is refused, as is the form with a closing
    // dot.
    const std::vector<Case> cases = {
        {"localhost:" + port, true},   {"127.0.0.1:" + port, true}, {"[::1]:" + port, true},
        {"LocalHost:" + port, true},   {"localhost", false},        {"127.0.0.1", false},
        {"localhost:1", false},        {"evil.example:" + port, false}, {"evil.example", false},
        {"localhost.:" + port, false}, {"", false},
    };
    for (const auto& c : cases) {
        const auto r = get("/_/stylesheet.css", {"Host: " + c.host});
        EXPECT_EQ(r.status, c.allowed ? 200 : 403) << c.host;
        if (!c.allowed) {
            EXPECT_EQ(r.body, "Forbidden") << c.host;
        }
    }
    // No Host header at all, and two of them.
    TestHttp::Connection c1(port_);
    // HTTP/1.0 allows a request without Host, so it reaches the check and is refused there.
    c1.send("GET /_/stylesheet.css HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c1.read()->status, 403);
    TestHttp::Connection c2(port_);
    c2.send("GET /_/stylesheet.css HTTP/1.1\r\nHost: localhost:" + port + "\r\nHost: evil.example\r\n\r\n");
    const auto two = c2.read();
    ASSERT_TRUE(two);
    // Left open on purpose: what matters is that the first, acceptable Host does not win over the
    // second.
    EXPECT_NE(two->status, 200);
    // An absolute-form target names the host in place of the Host header.
    TestHttp::Connection c3(port_);
    // The address in the request line decides, so a matching Host header does not help it. The
    // connection is used for the next two requests as well, which also shows that a refusal leaves
    // it usable.
    c3.send("GET http://evil.example/_/stylesheet.css HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n");
    const auto absoluteEvil = c3.read();
    ASSERT_TRUE(absoluteEvil);
    EXPECT_EQ(absoluteEvil->status, 403);
    c3.send("GET http://user@localhost:" + port + "/_/stylesheet.css HTTP/1.1\r\nHost: localhost:" + port +
            "\r\n\r\n");
    const auto withUser = c3.read();
    ASSERT_TRUE(withUser);
    EXPECT_EQ(withUser->status, 403);
    // The opposite case: the address names the console, in capitals, and the foreign Host header
    // is disregarded.
    c3.send("GET HTTP://LOCALHOST:" + port + "/_/stylesheet.css HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    const auto absoluteOwn = c3.read();
    ASSERT_TRUE(absoluteOwn);
    EXPECT_EQ(absoluteOwn->status, 200);
    // A rebinding page cannot change anything either.
    EXPECT_EQ(post("/_/instance/create", "full-token=x/y", "application/x-www-form-urlencoded",
                   {"Host: evil.example"})
                  .status,
              403);
    EXPECT_FALSE(exists(instanceDir("x", store_)));
}

TEST_F(ServerTest, CrossSiteSignsOtherThanOriginAreRefused) {
    const std::string port = std::to_string(port_);
    const std::string own = "http://localhost:" + port;
    struct Case {
        std::vector<std::string> headers;
        bool allowed;
    };
    // A Sec-Fetch-Site of cross-site or same-site refuses the request even beside the console's
    // own Origin. A Referer must match in scheme, host and port, so a longer host that merely
    // begins with the console's name fails, and with two of them both have to match. A request
    // without any of these headers passes, as programs other than browsers send none.
    const std::vector<Case> cases = {
        {{"Sec-Fetch-Site: cross-site"}, false},
        {{"Sec-Fetch-Site: same-site"}, false},
        {{"Sec-Fetch-Site: Cross-Site"}, false},
        {{"Origin: " + own, "Sec-Fetch-Site: same-site"}, false},
        {{"Sec-Fetch-Site: same-origin"}, true},
        {{"Sec-Fetch-Site: none"}, true},
        {{"Origin: " + own, "Sec-Fetch-Site: same-origin"}, true},
        // Without an Origin, the Referer tells where the form was.
        {{"Referer: http://evil.example/page.html"}, false},
        {{"Referer: http://localhost:1/"}, false},
        {{"Referer: https://localhost:" + port + "/"}, false},
        {{"Referer: http://localhost:" + port + ".evil.example/"}, false},
        {{"Referer: http://user@localhost:" + port + "/"}, false},
        {{"Referer: not an address"}, false},
        {{"Referer: " + own + "/", "Referer: http://evil.example/"}, false},
        {{"Referer: " + own + "/shop"}, true},
        {{"Referer: http://127.0.0.1:" + port + "/?x=1"}, true},
        {{"Referer: http://[::1]:" + port}, true},
        {{"Referer: " + own + "/shop", "Sec-Fetch-Site: same-origin"}, true},
        // The Origin, when there is one, is the better sign.
        {{"Origin: " + own, "Referer: http://evil.example/"}, true},
        {{}, true},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& h : c.headers) label += h + "; ";
        // Both kinds of action are tried with the same headers: one that writes to the store and
        // one that stops the console. Taking the signals shows that a refused request had no
        // effect, and frees the slot for the next row.
        const auto r = post("/_/instance/create", "full-token=x/y", "application/x-www-form-urlencoded", c.headers);
        EXPECT_EQ(r.status, c.allowed ? 303 : 403) << label;
        EXPECT_EQ(trigger_.tryTake(), c.allowed) << label;
        const auto stop = post("/_/exit", "", "text/plain", c.headers);
        EXPECT_EQ(exit_.tryTake(), c.allowed) << label;
        EXPECT_EQ(stop.status, c.allowed ? 200 : 403) << label;
    }
}

TEST_F(ServerTest, StoredFormsPostToSnapshotAddresses) {
    // A form of a stored page comes from the origin "null" and from another site; a snapshot
    // address has no side effect and answers it like a GET. Console addresses stay closed.
    const std::vector<std::string> stored = {"Origin: null", "Sec-Fetch-Site: cross-site",
                                             "Referer: http://localhost:" + std::to_string(port_) + "/shop/" + kSnap +
                                                 "/index.html"};
    const auto r = post("/shop/" + kSnap + "/index.html", "q=1", "application/x-www-form-urlencoded", stored);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html>index</html>");
    EXPECT_EQ(post("/shop/" + kSnap + "/nothing", "q=1", "application/x-www-form-urlencoded", stored).status, 404);
    EXPECT_EQ(post("/nobody/" + kSnap + "/index.html", "q=1", "application/x-www-form-urlencoded", stored).status, 404);
    EXPECT_EQ(post("/shop/" + kSnap + "/index.html", "q=1", "application/x-www-form-urlencoded",
                   {"Origin: http://evil.example"})
                  .status,
              200);
    // The same headers on console addresses, pages and fixed files included, not just the actions.
    // The refusal goes by method and origin, before it is known what the address would do.
    for (const std::string target : {"/", "/shop", "/_/exit", "/_/instance/create", "/_/instance/update/shop",
                                     "/_/stylesheet.css"})
        EXPECT_EQ(post(target, "full-token=x/y&history-size=0", "application/x-www-form-urlencoded", stored).status,
                  403)
            << target;
    EXPECT_FALSE(exit_.tryTake());
    EXPECT_FALSE(trigger_.tryTake());
    EXPECT_EQ(conf("shop").confHistorySize, 5);
    // The Host check still holds there.
    EXPECT_EQ(post("/shop/" + kSnap + "/index.html", "q=1", "application/x-www-form-urlencoded",
                   {"Host: evil.example"})
                  .status,
              403);
}

TEST_F(ServerTest, CrossSitePostsAreRefused) {
    const std::string port = std::to_string(port_);
    // The last two differ from the console in port or scheme alone, and an origin is the
    // combination of scheme, host and port.
    for (const std::string& origin :
         std::vector<std::string>{"http://evil.example", "null", "http://localhost:1", "https://localhost:" + port}) {
        EXPECT_EQ(post("/_/instance/create", "full-token=x/y", "application/x-www-form-urlencoded",
                       {"Origin: " + origin})
                      .status,
                  403)
            << origin;
        EXPECT_EQ(post("/_/exit", "", "text/plain", {"Origin: " + origin}).status, 403) << origin;
    }
    // Checked before the accepted requests below, which create this very instance.
    EXPECT_FALSE(exists(instanceDir("x", store_)));
    EXPECT_FALSE(exit_.tryTake());
    EXPECT_FALSE(trigger_.tryTake());
    // The console's own forms, and a GET from elsewhere, pass.
    EXPECT_EQ(post("/_/instance/create", "full-token=x/y", "application/x-www-form-urlencoded",
                   {"Origin: http://localhost:" + port})
                  .status,
              303);
    EXPECT_TRUE(trigger_.tryTake());
    // Relies on the instance "x" created just above. The empty form is still a valid save, and the
    // origin may be another of the console's names than the one in the Host header.
    EXPECT_EQ(post("/_/instance/update/x", "", "application/x-www-form-urlencoded",
                   {"Origin: http://127.0.0.1:" + port})
                  .status,
              303);
    EXPECT_TRUE(trigger_.tryTake());
    // A GET changes nothing, so a foreign Origin does not stop it, unlike the POSTs above.
    EXPECT_EQ(get("/shop", {"Origin: http://evil.example"}).status, 200);
}

// The real program, end to end: started on a temporary user folder, an instance added and set up
// through the console, its first snapshot taken from a local backup host, the snapshot browsed,
// and the program stopped through the console.
#include "Backup/DB.hpp"
#include "support/LocalBackupHost.hpp"
#include "support/RawHttp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Backup;
using Backup::Test::LocalBackupHost;
using StoreTest::consoleLines;

namespace {

// The program under test, started by this test and killed by it if it is still running at the end.
class Program {
public:
    Program(const std::vector<std::string>& args, const TestSystem::EnvironmentChanges& env, const StoreTest::TempDir& outDir)
        : out_(outDir / "stdout"), err_(outDir / "stderr"), running_(withProgram(args), env, out_, err_) {}
    // The exit status, once the program has ended within `seconds`.
    std::optional<int> wait(int seconds) { return running_.wait(std::chrono::seconds(seconds)); }
    std::string out() const { return StoreTest::readFile(out_); }
    std::string err() const { return StoreTest::readFile(err_); }

private:
    static std::vector<std::string> withProgram(std::vector<std::string> args) {
        args.insert(args.begin(), CORVANEL_BINARY);
        return args;
    }
    std::string out_, err_;
    TestSystem::RunningProgram running_;
};

std::optional<TestHttp::Response> tryRequest(std::uint16_t port, const std::string& method, const std::string& target,
                                             const std::vector<std::string>& headers = {},
                                             const std::string& body = {}) {
    try {
        return TestHttp::request(port, method, target, headers, body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

TEST(ConsoleEndToEnd, AddSnapshotBrowseAndStop) {
    StoreTest::ProgramHome home;
    if (!home.usable()) GTEST_SKIP() << "the program's store cannot be set apart for a test here";
    // The test writes the store with the same user folders as the program.
    std::vector<std::unique_ptr<Backup::Test::ScopedEnv>> sameFolders;
    for (const auto& [name, value] : home.environment()) sameFolders.push_back(std::make_unique<Backup::Test::ScopedEnv>(name, value));

    LocalBackupHost host;
    host.setRoute("/shop/sitemap.json",
                  {.headers = {{"Content-Type", "application/json"}},
                   .body = R"([["e-index","internal","/r/index.html","/index.html",[["Content-Type","text/html; charset=utf-8"]]],)"
                           R"(["e-style","internal","/r/style.css","/style.css",[["Content-Type","text/css"]]]])"});
    host.setRoute("/shop/r/index.html", {.body = "<html><link href=\"style.css\">snapshot page</html>"});
    host.setRoute("/shop/r/style.css", {.body = "p{color:red}"});

    const auto port = static_cast<std::uint16_t>(Backup::Test::freeLoopbackPort());
    // Requests for the default backup endpoint go to a proxy that refuses them at once: the test
    // sends nothing beyond the loopback interface.
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(Backup::Test::freeLoopbackPort());
    TestSystem::EnvironmentChanges env = home.environment();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
        env.emplace_back(name, std::nullopt);
    env.emplace_back("https_proxy", deadProxy);
    env.emplace_back("HTTPS_PROXY", deadProxy);
    Program program({"-p", std::to_string(port)}, env, home.scratch());

    // The console answers once it listens.
    std::optional<TestHttp::Response> home_page;
    for (int i = 0; i < 250 && !(home_page = tryRequest(port, "GET", "/")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(home_page) << program.err();
    EXPECT_EQ(home_page->status, 200);

    // Add the instance through the console.
    const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded",
                                           "Origin: http://localhost:" + std::to_string(port)};
    const auto added = tryRequest(port, "POST", "/_/instance/create", form, "full-token=shop%2Fthe-token");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 303);
    EXPECT_EQ(added->header("Location"), "/shop");

    // Point the instance at the local backup host, then ask for every day through the settings
    // form, which keeps the backup host and wakes the maintenance cycle.
    const Backup::Context store{[](LogLevel, const std::string&) {}, home.root()};
    auto conf = loadConf(confFile("shop", store));
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->confAuthToken, "the-token");
    conf->confBackupHost = BackupHost{"127.0.0.1", host.port(), "", false};
    updateInstance("shop", *conf, store);
    std::string days;
    for (const char* d : {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"})
        days += std::string("backup-day=") + d + "&";
    const auto updated = tryRequest(port, "POST", "/_/instance/update/shop", form, days + "history-size=5");
    ASSERT_TRUE(updated) << program.out() << program.err();
    EXPECT_EQ(updated->status, 303);

    // The first snapshot appears on the instance page.
    std::string snapshot;
    for (int i = 0; i < 600 && snapshot.empty(); ++i) {
        const auto names = listSiteMaps("shop", store);
        if (!names.empty()) snapshot = names.front();
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(snapshot.empty()) << program.out() << program.err();
    const auto page = tryRequest(port, "GET", "/shop");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("/shop/" + snapshot + "/index.html"), std::string::npos);

    // Browse the snapshot.
    const auto index = tryRequest(port, "GET", "/shop/" + snapshot + "/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->body, "<html><link href=\"style.css\">snapshot page</html>");
    EXPECT_EQ(index->header("Content-Type"), "text/html; charset=utf-8");
    const auto style = tryRequest(port, "GET", "/shop/" + snapshot + "/style.css");
    ASSERT_TRUE(style);
    EXPECT_EQ(style->body, "p{color:red}");
    EXPECT_EQ(style->header("Content-Security-Policy"),
              "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads");
    // The token went to the backup host only, as its cookie.
    bool sawCookie = false;
    for (const auto& r : host.requests())
        if (r.target == "/shop/sitemap.json")
            sawCookie = r.header("Cookie").value_or("").find("backup_auth_key=the-token") != std::string::npos;
    EXPECT_TRUE(sawCookie);

    // Stop it.
    tryRequest(port, "POST", "/_/exit", {"Content-Type: text/plain"});
    EXPECT_EQ(program.wait(20), 0) << program.err();
    const std::string out = program.out();
    EXPECT_NE(out.find(consoleLines({"Serveur en écoute sur http://localhost:" + std::to_string(port)})), std::string::npos);
    EXPECT_NE(out.find(consoleLines({"Consultez vos sauvegardes en ouvrant cette adresse dans votre navigateur."})),
              std::string::npos);
    EXPECT_EQ(out.find("the-token"), std::string::npos);
    EXPECT_EQ(program.err().find("the-token"), std::string::npos);
}

TEST(ConsoleEndToEnd, PortTakenEndsWithStatusOne) {
    StoreTest::ProgramHome home;
    if (!home.usable()) GTEST_SKIP() << "the program's store cannot be set apart for a test here";
    Backup::Test::LocalBackupHost taken;  // listens on 127.0.0.1:taken.port()
    Program program({"-p", std::to_string(taken.port())}, home.environment(), home.scratch());
    EXPECT_EQ(program.wait(20), 1);
    EXPECT_NE(program.err().find(": "), std::string::npos);
}

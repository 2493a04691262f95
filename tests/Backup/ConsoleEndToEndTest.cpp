// The real program, end to end: started on a temporary user folder, an instance added and set up
// through the console, its first snapshot taken from a local backup host, the snapshot browsed,
// and the program stopped through the console.
#include "Backup/DB.hpp"
#include "support/LocalBackupHost.hpp"
#include "support/RawHttp.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace Backup;
using Backup::Test::LocalBackupHost;
using Backup::Test::ScopedEnv;
using Backup::Test::TempDir;

namespace {

// The program under test, started by this test and killed by it if it is still running at the end.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
            const std::filesystem::path& outDir)
        : out_(outDir / "stdout"), err_(outDir / "stderr") {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
                ::unsetenv(name);
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(CORVANEL_BINARY));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(CORVANEL_BINARY, argv.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, once the program has ended within `seconds`.
    std::optional<int> wait(int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!status_ && std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

private:
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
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
    TempDir home;
    const auto config = home.path() / "config";
    const auto data = home.path() / "data";
    // The test writes the store with the same user folders as the program.
    ScopedEnv configEnv("XDG_CONFIG_HOME", config.string());
    ScopedEnv dataEnv("XDG_DATA_HOME", data.string());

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
    Program program({"-p", std::to_string(port)},
                    {{"XDG_CONFIG_HOME", config.string()},
                     {"XDG_DATA_HOME", data.string()},
                     {"https_proxy", deadProxy},
                     {"HTTPS_PROXY", deadProxy}},
                    home.path());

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
    const Backup::Context store{[](LogLevel, const std::string&) {}, data.string() + "/Corvanel/backup"};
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
    EXPECT_NE(out.find("Serveur en écoute sur http://localhost:" + std::to_string(port) + "\n"), std::string::npos);
    EXPECT_NE(out.find("Consultez vos sauvegardes en ouvrant cette adresse dans votre navigateur.\n"), std::string::npos);
    EXPECT_EQ(out.find("the-token"), std::string::npos);
    EXPECT_EQ(program.err().find("the-token"), std::string::npos);
}

TEST(ConsoleEndToEnd, PortTakenEndsWithStatusOne) {
    TempDir home;
    Backup::Test::LocalBackupHost taken;  // listens on 127.0.0.1:taken.port()
    Program program({"-p", std::to_string(taken.port())},
                    {{"XDG_CONFIG_HOME", (home.path() / "c").string()}, {"XDG_DATA_HOME", (home.path() / "d").string()}},
                    home.path());
    EXPECT_EQ(program.wait(20), 1);
    EXPECT_NE(program.err().find(": "), std::string::npos);
}

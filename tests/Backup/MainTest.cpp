// Runs the built program as a user would, with its data and configuration folders in temporary
// folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "support/LocalBackupHost.hpp"
#include "support/RawHttp.hpp"
#include "support/StoreTestSupport.hpp"

using StoreTest::ProcessResult;
using StoreTest::TempDir;

namespace {

const std::string usage =
    "Usage: corvanel-backup [OPTIONS...]\n"
    "  -p PORT_NUMBER  --port=PORT_NUMBER  port d’écoute du serveur HTTP\n"
    "  -l LEVEL        --log-level=LEVEL   niveau de log : INFO | NOTICE | ERROR \n";

struct Home {
    TempDir data, config;
    std::string root() const { return data / "Corvanel/backup"; }
    ProcessResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), CORVANEL_BINARY);
        return StoreTest::runProgram(args, {{"XDG_DATA_HOME", data.path()}, {"XDG_CONFIG_HOME", config.path()}});
    }
    // Runs the program on a free port and stops it through its console once it listens.
    ProcessResult runAndStop(std::vector<std::string> args) const {
        const auto port = static_cast<std::uint16_t>(Backup::Test::freeLoopbackPort());
        args.push_back("-p");
        args.push_back(std::to_string(port));
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            while (!done) {
                try {
                    TestHttp::request(port, "POST", "/_/exit");
                    return;
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        });
        ProcessResult r = run(args);
        done = true;
        stopper.join();
        return r;
    }
};

}  // namespace

TEST(Program, StartOnANewStoreAtInfo) {
    Home home;
    ProcessResult r = home.runAndStop({"-l", "INFO"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Corvanel Backup version 1.0\n"
                          "Dossier de base de données : " + home.root() + "\n"
                          "Migration de la base de données au format 1\n"
                          "Création du dossier 'instances'\n",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(StoreTest::readFile(home.root() + "/dbversion"), "1");
    EXPECT_TRUE(StoreTest::isDirectory(home.root() + "/instances"));

    ProcessResult again = home.runAndStop({"--log-level=INFO"});
    EXPECT_EQ(again.out.rfind("Corvanel Backup version 1.0\n"
                              "Dossier de base de données : " + home.root() + "\n"
                              "Format de base de données à jour\n",
                              0),
              0u)
        << again.out;
}

// What a killed run left unfinished in the store is gone once the program has started again;
// other hidden names stay.
TEST(Program, LeftoversOfAKilledRunGoAtTheNextStart) {
    Home home;
    const std::string instances = home.root() + "/instances";
    StoreTest::makeDirs(instances + "/abc/sitemaps");
    StoreTest::makeDirs(instances + "/abc/resources");
    StoreTest::makeDirs(instances + "/.new-instance.tmp-4242-0/sitemaps");
    StoreTest::writeFile(home.root() + "/dbversion", "1");
    StoreTest::writeFile(instances + "/abc/config", "{}");
    const std::vector<std::string> leftovers = {
        home.root() + "/.dbversion.tmp-4242-3",
        instances + "/.new-instance.tmp-4242-0/config",
        instances + "/abc/.config.tmp-4242-1",
        instances + "/abc/sitemaps/.2024-01-02---09-00-00.tmp-4242-2",
    };
    const std::vector<std::string> kept = {instances + "/abc/.config.tmp-4242", instances + "/abc/sitemaps/.notes"};
    for (const auto& path : leftovers) StoreTest::writeFile(path, "half");
    for (const auto& path : kept) StoreTest::writeFile(path, "mine");

    ProcessResult r = home.runAndStop({});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& path : leftovers) EXPECT_FALSE(StoreTest::exists(path)) << path;
    EXPECT_FALSE(StoreTest::exists(instances + "/.new-instance.tmp-4242-0"));
    for (const auto& path : kept) EXPECT_EQ(StoreTest::readFile(path), "mine") << path;
    EXPECT_EQ(StoreTest::readFile(instances + "/abc/config"), "{}");
}

TEST(Program, RefusedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string report;
    };
    const std::vector<Case> cases = {
        {{"-p"}, "corvanel-backup: user error (option `-p' requires an argument PORT_NUMBER\n" + usage + ")\n"},
        {{"-x", "--port"},
         "corvanel-backup: user error (option `--port' requires an argument PORT_NUMBER\nunrecognized option `-x'\n" + usage + ")\n"},
        {{"--verbose", "-p", "abc"}, "corvanel-backup: user error (unrecognized option `--verbose'\n" + usage + ")\n"},
    };
    for (const auto& c : cases) {
        Home home;
        ProcessResult r = home.run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.report);
        EXPECT_FALSE(StoreTest::exists(home.data / "Corvanel"));  // the store is not touched
    }
}

TEST(Program, BadValuesAndUnusableStores) {
    {
        Home home;
        for (const auto& args : std::vector<std::vector<std::string>>{{"-p", "80.0"}, {"-l", "info"}, {"-p", "-l", "INFO"}}) {
            ProcessResult r = home.run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind("corvanel-backup: option --", 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_FALSE(StoreTest::exists(home.data / "Corvanel"));
    }
    {
        Home home;
        StoreTest::makeDirs(home.root());
        StoreTest::writeFile(home.root() + "/dbversion", "2");
        ProcessResult r = home.run({"-l", "INFO"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("corvanel-backup: Cette version du logiciel de backup ne peut pas lire la base de donnée\n", 0), 0u)
            << r.err;
        // Standard output was flushed before the report.
        EXPECT_EQ(r.out, "Corvanel Backup version 1.0\nDossier de base de données : " + home.root() + "\n");
        EXPECT_FALSE(StoreTest::exists(home.root() + "/instances"));
    }
    {
        Home home;
        ProcessResult r = StoreTest::runProgram({CORVANEL_BINARY, "-l", "ERROR"}, {{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("unsupported operation"), std::string::npos) << r.err;
    }
}

// A program started with some of its standard descriptors closed keeps their numbers to itself:
// neither its listening socket nor a file of its store takes one of them, so no line meant for
// standard output or error lands in a socket or a file. Writing on a closed standard output
// fails as on a closed stream.
TEST(Program, StartedWithStandardDescriptorsClosed) {
    struct Case {
        std::vector<int> closed;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{0, 1}, 1, "corvanel-backup: <stdout>: hFlush: Bad file descriptor\n"},
        {{2}, 0, ""},
    };
    for (const auto& c : cases) {
        Home home;
        const auto port = static_cast<std::uint16_t>(Backup::Test::freeLoopbackPort());
        const std::string outFile = home.config / "out", errFile = home.config / "err";
        const std::string dataEnv = "XDG_DATA_HOME=" + home.data.path().string();
        const std::string configEnv = "XDG_CONFIG_HOME=" + home.config.path().string();
        const std::string portText = std::to_string(port);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::close(out);
            ::close(err);
            for (int fd : c.closed) ::close(fd);
            const char* argv[] = {CORVANEL_BINARY, "-l", "INFO", "-p", portText.c_str(), nullptr};
            const char* envp[] = {dataEnv.c_str(), configEnv.c_str(), nullptr};
            ::execve(CORVANEL_BINARY, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
            ::_exit(127);
        }
        bool listening = false;
        for (int i = 0; i < 250 && !listening; ++i) {
            try {
                listening = TestHttp::request(port, "GET", "/").status == 200;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        EXPECT_TRUE(listening);
        for (int fd : c.closed) {
            char target[PATH_MAX] = {};
            const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
            EXPECT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0) << fd;
            EXPECT_STREQ(target, "/dev/null") << fd;
        }
        try {
            TestHttp::request(port, "POST", "/_/exit");
        } catch (const std::exception&) {
            // The program may end before its answer.
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(StoreTest::readFile(errFile), c.err);
        if (c.status == 0) {
            EXPECT_NE(StoreTest::readFile(outFile).find("Consultez vos sauvegardes"), std::string::npos);
        }
        EXPECT_EQ(StoreTest::readFile(home.root() + "/dbversion"), "1");
    }
}

// Runs the built program as a user would, with its data and configuration folders in temporary
// folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

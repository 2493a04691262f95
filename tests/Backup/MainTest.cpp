// Runs the built program as a user would, with its data and configuration folders in temporary
// folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Backup/Json.hpp"
#include "Backup/Platform.hpp"
#include "support/LocalBackupHost.hpp"
#include "support/RawHttp.hpp"
#include "support/StoreTestSupport.hpp"

using StoreTest::consoleLines;
using StoreTest::ProcessResult;

namespace {

// The program's name in its reports: the last component of its path as it was invoked
// ("corvanel-backup", "corvanel-backup.exe").
const std::string invoked = std::filesystem::path(CORVANEL_BINARY).filename().string();

const std::string usage =
    "Usage: corvanel-backup [OPTIONS...]\n"
    "  -p PORT_NUMBER  --port=PORT_NUMBER  port d’écoute du serveur HTTP\n"
    "  -l LEVEL        --log-level=LEVEL   niveau de log : INFO | NOTICE | ERROR \n";

// The user folders of the program (see ProgramHome), and ways to run it there.
struct Home {
    StoreTest::ProgramHome folders;
    std::string root() const { return folders.root(); }
    ProcessResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), CORVANEL_BINARY);
        return StoreTest::runProgram(args, folders.environment());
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

// True once the console of a program started on the port answers, within 5 s.
bool waitUntilListening(std::uint16_t port) {
    for (int i = 0; i < 250; ++i) {
        try {
            if (TestHttp::request(port, "GET", "/").status == 200) return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

#define SKIP_WITHOUT_A_STORE_OF_ITS_OWN(home) \
    if (!(home).folders.usable()) GTEST_SKIP() << "the program's store cannot be set apart for a test here"

}  // namespace

TEST(Program, StartOnANewStoreAtInfo) {
    Home home;
    SKIP_WITHOUT_A_STORE_OF_ITS_OWN(home);
    ProcessResult r = home.runAndStop({"-l", "INFO"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(consoleLines({"Corvanel Backup version 1.0", "Dossier de base de données : " + home.root(),
                                        "Migration de la base de données au format 1", "Création du dossier 'instances'"}),
                          0),
              0u)
        << r.out;
    EXPECT_EQ(StoreTest::readFile(home.root() + "/dbversion"), "1");
    EXPECT_TRUE(StoreTest::isDirectory(home.root() + "/instances"));

    ProcessResult again = home.runAndStop({"--log-level=INFO"});
    EXPECT_EQ(again.out.rfind(consoleLines({"Corvanel Backup version 1.0", "Dossier de base de données : " + home.root(),
                                            "Format de base de données à jour"}),
                              0),
              0u)
        << again.out;
}

// What a killed run left unfinished in the store is gone once the program has started again;
// other hidden names stay.
TEST(Program, LeftoversOfAKilledRunGoAtTheNextStart) {
    Home home;
    SKIP_WITHOUT_A_STORE_OF_ITS_OWN(home);
    const std::string instances = home.root() + "/instances";
    StoreTest::makeDirs(instances + "/abc/sitemaps");
    StoreTest::makeDirs(instances + "/abc/resources");
    StoreTest::makeDirs(instances + "/abc/.partial");
    StoreTest::makeDirs(instances + "/.new-instance.tmp-4242-0/sitemaps");
    StoreTest::writeFile(home.root() + "/dbversion", "1");
    // A whole configuration (due on no day): the copies beside it may go.
    const std::string conf = Backup::encodeConfText(
        Backup::InstanceConf{Backup::BackupHost{"127.0.0.1", 1, "", false}, std::nullopt, "tok", {}, 5},
        [](const Backup::Bytes& t) { return t; });
    StoreTest::writeFile(instances + "/abc/config", conf);
    const std::vector<std::string> leftovers = {
        home.root() + "/.dbversion.tmp-4242-3",
        instances + "/.new-instance.tmp-4242-0/config",
        instances + "/abc/.config.tmp-4242-1",
        instances + "/abc/sitemaps/.2024-01-02---09-00-00.tmp-4242-2",
        instances + "/abc/.partial/download-4242-5",
    };
    const std::vector<std::string> kept = {instances + "/abc/.config.tmp-4242", instances + "/abc/sitemaps/.notes",
                                           instances + "/abc/.partial/download-notes"};
    for (const auto& path : leftovers) StoreTest::writeFile(path, "half");
    for (const auto& path : kept) StoreTest::writeFile(path, "mine");

    ProcessResult r = home.runAndStop({});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& path : leftovers) EXPECT_FALSE(StoreTest::exists(path)) << path;
    EXPECT_FALSE(StoreTest::exists(instances + "/.new-instance.tmp-4242-0"));
    for (const auto& path : kept) EXPECT_EQ(StoreTest::readFile(path), "mine") << path;
    EXPECT_EQ(StoreTest::readFile(instances + "/abc/config"), conf);
}

// A `dbversion` whose replacement a killed run cut takes its name back from its whole copy before
// the store's format is read: the store is found up to date, not migrated anew.
TEST(Program, AStoreVersionCutInItsReplacementIsBackBeforeTheFormatIsRead) {
    Home home;
    SKIP_WITHOUT_A_STORE_OF_ITS_OWN(home);
    StoreTest::makeDirs(home.root() + "/instances");
    StoreTest::writeFile(home.root() + "/.dbversion.tmp-4242-3", "1");
    ProcessResult r = home.runAndStop({"-l", "INFO"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(consoleLines({"Corvanel Backup version 1.0", "Dossier de base de données : " + home.root(),
                                        "Format de base de données à jour"}),
                          0),
              0u)
        << r.out;
    EXPECT_EQ(StoreTest::readFile(home.root() + "/dbversion"), "1");
    EXPECT_FALSE(StoreTest::exists(home.root() + "/.dbversion.tmp-4242-3"));
}

// One program per store. A second one started on the same store (a double click, a second
// console; here on another port) ends at once with status 1 and a report on standard error,
// having changed nothing, not even the first one's download under way; the first goes on. Once
// the first has ended, however it ended, the store is free again and its leftovers go.
TEST(Program, ASecondProgramOnTheSameStoreEndsHavingChangedNothing) {
    Home home;
    SKIP_WITHOUT_A_STORE_OF_ITS_OWN(home);
    const auto port = static_cast<std::uint16_t>(Backup::Test::freeLoopbackPort());
    TestSystem::RunningProgram first({CORVANEL_BINARY, "-p", std::to_string(port)}, home.folders.environment(),
                                     home.folders.scratch() / "out", home.folders.scratch() / "err");
    ASSERT_TRUE(waitUntilListening(port));
    // As a download of the first program under way.
    const std::string partial = home.root() + "/instances/abc/.partial/download-" + std::to_string(first.id()) + "-0";
    StoreTest::makeDirs(home.root() + "/instances/abc/.partial");
    StoreTest::writeFile(partial, "half");
    const auto before = StoreTest::allFiles(home.root());

    const auto otherPort = Backup::Test::freeLoopbackPort();
    ProcessResult second = StoreTest::runProgram({CORVANEL_BINARY, "-l", "INFO", "-p", std::to_string(otherPort)},
                                                 home.folders.environment(), 15);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, consoleLines({"Corvanel Backup version 1.0", "Dossier de base de données : " + home.root()}));
    EXPECT_EQ(second.err, consoleLines({invoked + ": Dossier de base de données déjà utilisé par un autre programme "
                                                  "Corvanel Backup en cours d'exécution : " + home.root()}));
    EXPECT_EQ(StoreTest::allFiles(home.root()), before);
    EXPECT_EQ(TestHttp::request(port, "GET", "/").status, 200);

    first.kill();
    ProcessResult third = home.runAndStop({});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_FALSE(StoreTest::exists(partial));
}

// Whatever was done to the name `lock` while the first program runs (a user taking the file for
// stale), a second program on the store is refused as above, and the first's download under way
// stays. Where the held lock file cannot be renamed or removed (Windows) the attempt fails and the
// outcome is the same.
TEST(Program, ASecondProgramIsRefusedWhateverHappenedToTheLockFile) {
    Home home;
    SKIP_WITHOUT_A_STORE_OF_ITS_OWN(home);
    const std::string lock = home.root() + "/lock";
    struct Case {
        const char* what;
        std::function<void(std::error_code&)> act;
    };
    const std::vector<Case> cases = {
        {"removed", [&](std::error_code& ec) { std::filesystem::remove(lock, ec); }},
        {"renamed", [&](std::error_code& ec) { std::filesystem::rename(lock, lock + ".old", ec); }},
        {"removed and made anew",
         [&](std::error_code& ec) {
             if (std::filesystem::remove(lock, ec)) StoreTest::writeFile(lock, "");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto port = static_cast<std::uint16_t>(Backup::Test::freeLoopbackPort());
        TestSystem::RunningProgram first({CORVANEL_BINARY, "-p", std::to_string(port)}, home.folders.environment(),
                                         home.folders.scratch() / "out", home.folders.scratch() / "err");
        ASSERT_TRUE(waitUntilListening(port));
        const std::string partial =
            home.root() + "/instances/abc/.partial/download-" + std::to_string(first.id()) + "-0";
        StoreTest::makeDirs(home.root() + "/instances/abc/.partial");
        StoreTest::writeFile(partial, "half");
        std::error_code ec;
        c.act(ec);
        std::cout << c.what << ": " << (ec ? ec.message() : "done") << std::endl;

        ProcessResult second = StoreTest::runProgram({CORVANEL_BINARY, "-p", std::to_string(Backup::Test::freeLoopbackPort())},
                                                     home.folders.environment(), 15);
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, consoleLines({invoked + ": Dossier de base de données déjà utilisé par un autre programme "
                                                      "Corvanel Backup en cours d'exécution : " + home.root()}));
        EXPECT_EQ(StoreTest::readFile(partial), "half");
        EXPECT_EQ(TestHttp::request(port, "GET", "/").status, 200);
        first.kill();
    }
}

TEST(Program, RefusedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string report;
    };
    const std::vector<Case> cases = {
        {{"-p"}, invoked + ": user error (option `-p' requires an argument PORT_NUMBER\n" + usage + ")"},
        {{"-x", "--port"},
         invoked + ": user error (option `--port' requires an argument PORT_NUMBER\nunrecognized option `-x'\n" + usage + ")"},
        {{"--verbose", "-p", "abc"}, invoked + ": user error (unrecognized option `--verbose'\n" + usage + ")"},
        // Arguments are the texts that were typed (on Windows not narrowed to the ANSI code page).
        {{"-\xc3\xa9", "--d\xe2\x80\x99" "accord", "--\xc5\x81\xc3\xb3" "d\xc5\xba"},
         invoked + ": user error (unrecognized option `-\xc3\xa9'\nunrecognized option `--d\xe2\x80\x99" "accord'\n"
                   "unrecognized option `--\xc5\x81\xc3\xb3" "d\xc5\xba'\n" + usage + ")"},
    };
    for (const auto& c : cases) {
        Home home;
        SKIP_WITHOUT_A_STORE_OF_ITS_OWN(home);
        ProcessResult r = home.run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, consoleLines({c.report}));
        EXPECT_FALSE(StoreTest::exists(home.folders.makerFolder()));  // the store is not touched
    }
}

TEST(Program, BadValuesAndUnusableStores) {
    {
        Home home;
        SKIP_WITHOUT_A_STORE_OF_ITS_OWN(home);
        for (const auto& args : std::vector<std::vector<std::string>>{{"-p", "80.0"}, {"-l", "info"}, {"-p", "-l", "INFO"}}) {
            ProcessResult r = home.run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind(invoked + ": option --", 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_FALSE(StoreTest::exists(home.folders.makerFolder()));
    }
    {
        Home home;
        StoreTest::makeDirs(home.root());
        StoreTest::writeFile(home.root() + "/dbversion", "2");
        ProcessResult r = home.run({"-l", "INFO"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(consoleLines({invoked + ": Cette version du logiciel de backup ne peut pas lire la base de donnée"}), 0), 0u)
            << r.err;
        // Standard output was flushed before the report.
        EXPECT_EQ(r.out, consoleLines({"Corvanel Backup version 1.0", "Dossier de base de données : " + home.root()}));
        EXPECT_FALSE(StoreTest::exists(home.root() + "/instances"));
    }
    // POSIX: without a data folder (no XDG_DATA_HOME, no HOME). A Windows program always has
    // its roaming application data folder.
    if (!Backup::tokenKeyFile().empty()) {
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
    // Windows has no descriptor numbers that a socket or a file could take: a standard handle
    // the program was started without is held on NUL (Win32PlatformTest).
    if (!TestSystem::descriptorTarget(Backup::processId(), 2))
        GTEST_SKIP() << "no table of descriptors to look at on this system";
    struct Case {
        std::vector<int> closed;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{0, 1}, 1, invoked + ": <stdout>: hFlush: Bad file descriptor\n"},
        {{2}, 0, ""},
    };
    for (const auto& c : cases) {
        Home home;
        SKIP_WITHOUT_A_STORE_OF_ITS_OWN(home);
        const auto port = static_cast<std::uint16_t>(Backup::Test::freeLoopbackPort());
        const std::string outFile = home.folders.scratch() / "out", errFile = home.folders.scratch() / "err";
        TestSystem::RunningProgram program({CORVANEL_BINARY, "-l", "INFO", "-p", std::to_string(port)},
                                           home.folders.environment(), outFile, errFile, c.closed);
        EXPECT_TRUE(waitUntilListening(port));
        // The program is not dumpable: only root sees its descriptors, whichever stream is open.
        if (TestSystem::descriptorTarget(program.id(), 1) || TestSystem::descriptorTarget(program.id(), 2)) {
            for (int fd : c.closed) EXPECT_EQ(TestSystem::descriptorTarget(program.id(), fd), "/dev/null") << fd;
        }
        try {
            TestHttp::request(port, "POST", "/_/exit");
        } catch (const std::exception&) {
            // The program may end before its answer.
        }
        EXPECT_EQ(program.wait(std::chrono::seconds(30)), c.status);
        EXPECT_EQ(StoreTest::readFile(errFile), c.err);
        if (c.status == 0) {
            EXPECT_NE(StoreTest::readFile(outFile).find("Consultez vos sauvegardes"), std::string::npos);
        }
        EXPECT_EQ(StoreTest::readFile(home.root() + "/dbversion"), "1");
    }
}

// Runs the built program as a user would, with its data and configuration folders in temporary
// folders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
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
            const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            // The program is not dumpable: only root may look at its descriptors.
            if (length < 0 && errno == EACCES && ::geteuid() != 0) continue;
            EXPECT_GT(length, 0) << fd;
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

// Another program of the machine that holds the console's port on the IPv6 loopback would get
// the visits of browsers that try ::1 first: the program does not start beside it.
TEST(Program, AnotherListenerOnTheIpv6LoopbackFailsTheStart) {
    int squatter = -1;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && squatter < 0; ++attempt) {
        port = static_cast<std::uint16_t>(Backup::Test::freeLoopbackPort());
        squatter = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (squatter < 0) GTEST_SKIP() << "no IPv6 on this machine";
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        if (::bind(squatter, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(squatter, 8) != 0) {
            const int error = errno;
            ::close(squatter);
            squatter = -1;
            if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT) GTEST_SKIP() << "no IPv6 loopback on this machine";
        }
    }
    ASSERT_GE(squatter, 0);
    Home home;
    ProcessResult r = home.run({"-p", std::to_string(port)});
    ::close(squatter);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "corvanel-backup: bind: Address already in use\n");
}

namespace {

// Raises this process's soft limit of open files to at least `wanted`; false when it cannot.
bool allowOpenFiles(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A connection to 127.0.0.1:port; `smallWindow` makes it a reader that takes little at a time.
int openConnection(std::uint16_t port, bool smallWindow = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (smallWindow) {
        const int size = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

namespace {

// Starts the program with `openFiles` as its limit, opens `idle` connections that never speak and
// `stalled` readers of a large file that never read, then visits it.
void serveANewVisitorBeside(rlim_t openFiles, int idleCount, int stalledCount) {
    if (!allowOpenFiles(static_cast<rlim_t>(idleCount + stalledCount + 200))) GTEST_SKIP() << "this process may not open enough files";
    Home home;
    const std::string root = home.root();
    const std::string instance = root + "/instances/shop";
    const std::string snapshot = "2020-12-16---04-26-31";
    StoreTest::makeDirs(instance + "/sitemaps");
    StoreTest::makeDirs(instance + "/resources");
    StoreTest::writeFile(root + "/dbversion", "1");
    StoreTest::writeFile(instance + "/config",
                         R"({"backup-host":{"domain":"host.example","port":443,"prefix":"","secure":true},)"
                         R"("proxy":null,"auth-token":"t","backup-days":[],"history-size":5})");
    StoreTest::writeFile(instance + "/sitemaps/" + snapshot,
                         R"([["big","internal","https://h/big","/big.bin",[]],)"
                         R"(["small","internal","https://h/small","/small.css",[["Content-Type","text/css"]]]])");
    StoreTest::writeFile(instance + "/resources/small", "body{}");
    { std::ofstream(instance + "/resources/big", std::ios::binary).put('x'); }
    std::filesystem::resize_file(instance + "/resources/big", 64u << 20);

    const auto port = static_cast<std::uint16_t>(Backup::Test::freeLoopbackPort());
    const std::string portText = std::to_string(port);
    const std::string dataEnv = "XDG_DATA_HOME=" + home.data.path().string();
    const std::string configEnv = "XDG_CONFIG_HOME=" + home.config.path().string();
    const std::string outFile = home.config / "out";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit usual{openFiles, openFiles};
        if (::setrlimit(RLIMIT_NOFILE, &usual) != 0) ::_exit(126);
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close(out);
        const char* argv[] = {CORVANEL_BINARY, "-p", portText.c_str(), nullptr};
        const char* envp[] = {dataEnv.c_str(), configEnv.c_str(), nullptr};
        ::execve(CORVANEL_BINARY, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(127);
    }
    const std::string base = "/shop/" + snapshot;
    bool listening = false;
    for (int i = 0; i < 500 && !listening; ++i) {
        try {
            listening = TestHttp::request(port, "GET", base + "/small.css").status == 200;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(listening);

    std::vector<int> idle, stalled;
    for (int i = 0; i < idleCount; ++i)
        if (const int fd = openConnection(port); fd >= 0) idle.push_back(fd);
    const std::string bigRequest = "GET " + base + "/big.bin HTTP/1.1\r\nHost: localhost:" + portText + "\r\n\r\n";
    for (int i = 0; i < stalledCount; ++i) {
        const int fd = openConnection(port, true);
        if (fd < 0) continue;
        stalled.push_back(fd);
        ::send(fd, bigRequest.data(), bigRequest.size(), MSG_NOSIGNAL);
    }
    EXPECT_EQ(idle.size(), static_cast<std::size_t>(idleCount));
    EXPECT_EQ(stalled.size(), static_cast<std::size_t>(stalledCount));

    // The new visitor: answered, the stored file found (the bound on the wait is the client's,
    // 10 seconds without a byte).
    TestHttp::Response visit;
    try {
        visit = TestHttp::request(port, "GET", base + "/small.css");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << StoreTest::readFile(outFile);
    }
    EXPECT_EQ(visit.status, 200);
    EXPECT_EQ(visit.body, "body{}");

    // Every stalled reader got the start of its file, never a "File not found" or an error.
    std::size_t answered = 0;
    for (const int fd : stalled) {
        pollfd p{fd, POLLIN, 0};
        char head[16] = {};
        if (::poll(&p, 1, 10'000) > 0 && ::recv(fd, head, 15, MSG_WAITALL) == 15) {
            EXPECT_STREQ(head, "HTTP/1.1 200 OK");
            ++answered;
        }
    }
    EXPECT_EQ(answered, stalled.size());
    for (const int fd : idle) ::close(fd);
    for (const int fd : stalled) ::close(fd);

    try {
        TestHttp::request(port, "POST", "/_/exit");
    } catch (const std::exception&) {
        // The program may end before its answer.
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StoreTest::readFile(outFile);
}

}  // namespace

// With the usual limit of 1,024 open files, connections that never speak and readers that stop
// reading do not lock a new visitor out: the waiting ones idle longest make room for it, and files
// are still opened for it. At 192 files the connections are many times what the program holds.
TEST(Program, IdleConnectionsAndStalledReadersLeaveANewVisitorServed) {
    struct Case {
        rlim_t openFiles;
        int idle, stalled;
    };
    for (const Case& c : {Case{1024, 2000, 600}, Case{192, 1500, 300}}) {
        SCOPED_TRACE("open files " + std::to_string(c.openFiles));
        serveANewVisitorBeside(c.openFiles, c.idle, c.stalled);
    }
}

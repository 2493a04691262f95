// The program under the POSIX system's own conditions: another program on the IPv6 loopback at the
// console's port, and the usual limit of open files with many connections at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/LocalBackupHost.hpp"
#include "support/RawHttp.hpp"
#include "support/StoreTestSupport.hpp"

using StoreTest::ProcessResult;

namespace {

// The program's user folders: a data and a configuration folder of the test's own.
struct Home {
    StoreTest::ProgramHome folders;
    std::string root() const { return folders.root(); }
    ProcessResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), CORVANEL_BINARY);
        return StoreTest::runProgram(args, folders.environment());
    }
};

}  // namespace

// A store on a file system mounted read-only, which no program can change, starts without its
// lock file, whether an earlier run left one there or not: the console listens and answers, the
// program stops on request with status 0 and nothing in the store has changed. The read-only
// mount is made in a mount namespace of the program's own (unshare -m; root only).
TEST(Program, AStoreOnAReadOnlyFileSystemStarts) {
    Home home;
    if (!home.folders.usable()) GTEST_SKIP() << "the program's store cannot be set apart for a test here";
    const std::string mountReadOnly = "mount --bind -o ro \"$0\" \"$0\"";
    std::string unshare;
    for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        if (unshare.empty() && ::access((std::string(folder) + "/unshare").c_str(), X_OK) == 0)
            unshare = std::string(folder) + "/unshare";
    }
    StoreTest::makeDirs(home.root());
    if (unshare.empty() || StoreTest::runProgram({unshare, "-m", "sh", "-c", mountReadOnly, home.root()}, {}, 10).status != 0)
        GTEST_SKIP() << "no read-only mount can be made here (it takes root and unshare -m)";

    // Runs the program (argv after its port) until its console answers, then stops it.
    const auto runAndStop = [&](std::vector<std::string> argv) {
        const auto port = static_cast<std::uint16_t>(Backup::Test::freeLoopbackPort());
        argv.push_back(std::to_string(port));
        TestSystem::RunningProgram program(argv, home.folders.environment(), home.folders.scratch() / "out",
                                           home.folders.scratch() / "err");
        bool answered = false;
        for (int i = 0; i < 250 && !answered; ++i) {
            try {
                answered = TestHttp::request(port, "GET", "/").status == 200;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (answered) {
            try {
                TestHttp::request(port, "POST", "/_/exit");
            } catch (const std::exception&) {
            }
        }
        const std::optional<int> status = program.wait(std::chrono::seconds(10));
        if (!status) program.kill();
        EXPECT_TRUE(answered);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(StoreTest::readFile(home.folders.scratch() / "err"), "");
    };
    runAndStop({CORVANEL_BINARY, "-p"});  // a store of the current format, with its lock file
    for (const bool withLockFile : {true, false}) {
        SCOPED_TRACE(withLockFile ? "with its lock file" : "without a lock file");
        if (!withLockFile) std::filesystem::remove(home.root() + "/lock");
        const auto before = StoreTest::allFiles(home.root());
        runAndStop({unshare, "-m", "sh", "-c", mountReadOnly + " && exec \"$1\" -p \"$2\"", home.root(), CORVANEL_BINARY});
        EXPECT_EQ(StoreTest::allFiles(home.root()), before);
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

// The program started with `openFiles` as its limit, over a store with one instance "shop" whose
// snapshot holds a file of 64 MiB, "/big.bin", and a small style sheet, "/small.css"; with
// `environment` added to its own, and whatever `prepare` adds to the store (given its root).
class ProgramUnderLimit {
public:
    explicit ProgramUnderLimit(rlim_t openFiles, const std::vector<std::string>& extraEnvironment = {},
                               const std::function<void(const std::string&)>& prepare = {}) {
        const std::string root = home_.root();
        const std::string instance = root + "/instances/shop";
        StoreTest::makeDirs(instance + "/sitemaps");
        StoreTest::makeDirs(instance + "/resources");
        StoreTest::writeFile(root + "/dbversion", "1");
        StoreTest::writeFile(instance + "/config",
                             R"({"backup-host":{"domain":"host.example","port":443,"prefix":"","secure":true},)"
                             R"("proxy":null,"auth-token":"t","backup-days":[],"history-size":5})");
        StoreTest::writeFile(instance + "/sitemaps/" + kSnapshot,
                             R"([["big","internal","https://h/big","/big.bin",[]],)"
                             R"(["small","internal","https://h/small","/small.css",[["Content-Type","text/css"]]]])");
        StoreTest::writeFile(instance + "/resources/small", "body{}");
        { std::ofstream(instance + "/resources/big", std::ios::binary).put('x'); }
        std::filesystem::resize_file(instance + "/resources/big", kBigSize);
        if (prepare) prepare(root);

        port = static_cast<std::uint16_t>(Backup::Test::freeLoopbackPort());
        const std::string portText = std::to_string(port);
        std::vector<std::string> environment;
        for (const auto& [name, value] : home_.folders.environment())
            if (value) environment.push_back(name + "=" + *value);
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        // The thread sanitizer's settings of the test run (`make tsan`: its suppressions, and where
        // its reports go), so that the program's reports are seen too.
        if (const char* tsan = std::getenv("TSAN_OPTIONS")) environment.push_back(std::string("TSAN_OPTIONS=") + tsan);
        std::vector<const char*> envp;
        for (const auto& e : environment) envp.push_back(e.c_str());
        envp.push_back(nullptr);
        outFile_ = home_.folders.scratch() / "out";
        pid_ = ::fork();
        if (pid_ == 0) {
            const rlimit usual{openFiles, openFiles};
            if (::setrlimit(RLIMIT_NOFILE, &usual) != 0) ::_exit(126);
            const int out = ::open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(out);
            const char* argv[] = {CORVANEL_BINARY, "-p", portText.c_str(), nullptr};
            ::execve(CORVANEL_BINARY, const_cast<char* const*>(argv), const_cast<char* const*>(envp.data()));
            ::_exit(127);
        }
        // Up to 30 s: the sanitizer build starts slowly while the other tests load the machine.
        for (int i = 0; i < 1500 && !listening && pid_ > 0; ++i) {
            try {
                listening = TestHttp::request(port, "GET", base + "/small.css").status == 200;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    ~ProgramUnderLimit() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string output() const { return StoreTest::readFile(outFile_); }
    pid_t pid() const { return pid_; }
    // Asks the program to stop: it ends with status 0.
    void stop() {
        try {
            TestHttp::request(port, "POST", "/_/exit");
        } catch (const std::exception&) {
            // The program may end before its answer.
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
    }
    std::string request(const std::string& file) const {
        return "GET " + base + file + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
    }

    static constexpr const char* kSnapshot = "2020-12-16---04-26-31";
    static constexpr std::uintmax_t kBigSize = 64u << 20;
    const std::string base = std::string("/shop/") + kSnapshot;
    std::uint16_t port = 0;
    bool listening = false;

private:
    Home home_;
    std::string outFile_;
    pid_t pid_ = -1;
};

// Starts the program with `openFiles` as its limit, opens `idle` connections that never speak and
// `stalled` readers of a large file that never read, then visits it.
void serveANewVisitorBeside(rlim_t openFiles, int idleCount, int stalledCount) {
    if (!allowOpenFiles(static_cast<rlim_t>(idleCount + stalledCount + 200))) GTEST_SKIP() << "this process may not open enough files";
    ProgramUnderLimit program(openFiles);
    ASSERT_TRUE(program.listening);
    const std::uint16_t port = program.port;

    std::vector<int> idle, stalled;
    for (int i = 0; i < idleCount; ++i)
        if (const int fd = openConnection(port); fd >= 0) idle.push_back(fd);
    const std::string bigRequest = program.request("/big.bin");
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
        visit = TestHttp::request(port, "GET", program.base + "/small.css");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << program.output();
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
    program.stop();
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

// A burst of clients that each open a connection and only then ask for a file, many more than the
// program holds at 192 open files: a connection that has just begun is not given up for a newer
// one (its request is on its way), and the connections beyond wait in the listen queue until
// there is room. Every client is answered.
TEST(Program, ABurstOfClientsIsAnsweredAtTheCap) {
    constexpr int kClients = 1500;
    if (!allowOpenFiles(kClients + 200)) GTEST_SKIP() << "this process may not open enough files";
    ProgramUnderLimit program(192);
    ASSERT_TRUE(program.listening);
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i)
        if (const int fd = openConnection(program.port); fd >= 0) clients.push_back(fd);
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(kClients));
    std::string ask = program.request("/small.css");
    ask.insert(ask.size() - 2, "Connection: close\r\n");
    for (const int fd : clients) ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    std::size_t answered = 0;
    for (const int fd : clients) {
        pollfd p{fd, POLLIN, 0};
        char head[16] = {};
        if (::poll(&p, 1, 10'000) > 0 && ::recv(fd, head, 15, MSG_WAITALL) == 15 &&
            std::string_view(head) == "HTTP/1.1 200 OK")
            ++answered;
        ::close(fd);
    }
    EXPECT_EQ(answered, clients.size()) << program.output();
    program.stop();
}

namespace {

// A child process of another account (nobody) that may open `files` descriptors. `work` runs there
// with the ends of two pipes: it writes a byte on the first once it is ready, and the second comes
// readable (a byte, or its end) when the test lets it go. Only system calls there: the child of a
// process with threads. Its exit status is what `work` returns.
class AnotherAccount {
public:
    template <class Work>
    AnotherAccount(int files, Work work) {
        if (::pipe(ready_) != 0 || ::pipe(done_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const rlimit enough{static_cast<rlim_t>(files) + 64, static_cast<rlim_t>(files) + 64};
            if (::setrlimit(RLIMIT_NOFILE, &enough) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(work(ready_[1], done_[0]));
        }
    }
    AnotherAccount(const AnotherAccount&) = delete;
    AnotherAccount& operator=(const AnotherAccount&) = delete;
    ~AnotherAccount() {
        release();
        for (int fd : {ready_[0], ready_[1], done_[0], done_[1]})
            if (fd >= 0) ::close(fd);
    }
    bool started() const { return pid_ > 0; }
    // The byte that the child wrote once ready; 0 when it wrote none.
    char ready() const {
        char c = 0;
        return ::read(ready_[0], &c, 1) == 1 ? c : 0;
    }
    // Lets the child go, and waits for its end.
    void release() {
        if (pid_ <= 0) return;
        [[maybe_unused]] const auto sent = ::write(done_[1], "x", 1);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
    pid_t pid_ = -1;
};

}  // namespace

// Another account's program opens many idle connections at 192 open files. It is only ever
// refused: its connections make room before any of the owner's, so that the owner's kept-alive
// connection and paused download are still there afterwards.
TEST(Program, AnotherAccountsConnectionsGoBeforeTheOwners) {
    if (::geteuid() != 0) GTEST_SKIP() << "making connections as another account needs root (setuid)";
    constexpr int kTheirs = 1500;
    if (!allowOpenFiles(200)) GTEST_SKIP() << "this process may not open enough files";
    ProgramUnderLimit program(192);
    ASSERT_TRUE(program.listening);
    const std::uint16_t port = program.port;

    // The owner's tab, answered once and kept alive; and a download that the owner paused after
    // its head.
    TestHttp::Connection tab(port);
    tab.send(program.request("/small.css"));
    ASSERT_EQ(tab.read()->status, 200);
    const int download = openConnection(port, true);
    ASSERT_GE(download, 0);
    const std::string big = program.request("/big.bin");
    ::send(download, big.data(), big.size(), MSG_NOSIGNAL);
    char head[16] = {};
    ASSERT_EQ(::recv(download, head, 15, MSG_WAITALL), 15);
    EXPECT_STREQ(head, "HTTP/1.1 200 OK");

    AnotherAccount theirs(kTheirs, [&](int ready, int done) {
        int opened = 0;
        for (int i = 0; i < kTheirs; ++i) opened += openConnection(port) >= 0 ? 1 : 0;
        const char c = opened == kTheirs ? '1' : '0';
        if (::write(ready, &c, 1) != 1) return 3;
        char x;
        return ::read(done, &x, 1) < 0 ? 4 : 0;  // holds its connections until the owner looked
    });
    ASSERT_TRUE(theirs.started());
    EXPECT_EQ(theirs.ready(), '1');
    // The program takes their connections and gives them up as room is needed.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    tab.send(program.request("/small.css"));
    const auto again = tab.read();
    EXPECT_TRUE(again && again->status == 200) << "the kept-alive connection was given up";

    // The paused download goes on to its last byte.
    std::uintmax_t got = 0;
    std::string headers;
    char buffer[65536];
    for (;;) {
        pollfd p{download, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) break;
        const ssize_t n = ::recv(download, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (headers.size() < 4 || headers.compare(headers.size() - 4, 4, "\r\n\r\n") != 0) {
            // The rest of the head, up to its blank line.
            std::size_t i = 0;
            for (; i < static_cast<std::size_t>(n) && (headers.size() < 4 || headers.compare(headers.size() - 4, 4, "\r\n\r\n") != 0); ++i)
                headers.push_back(buffer[i]);
            got += static_cast<std::size_t>(n) - i;
        } else {
            got += static_cast<std::size_t>(n);
        }
        if (got >= ProgramUnderLimit::kBigSize) break;
    }
    EXPECT_EQ(got, ProgramUnderLimit::kBigSize) << "the paused download was cut";
    ::close(download);

    theirs.release();
    program.stop();
}

namespace {

// A slow disk: each listing of a folder of the store's instances takes `ms` milliseconds, the folder
// open meanwhile (a network drive, a virus scan), through a small library loaded into the program.
std::vector<std::string> slowListings(int ms) {
    return {std::string("LD_PRELOAD=") + CORVANEL_SLOW_LISTING, "SLOW_LISTING_MS=" + std::to_string(ms),
            "SLOW_LISTING_UNDER=/instances",
            // The sanitizers' run-time library is then no longer the first one loaded.
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// The status line's first 15 bytes of the answer on `fd`, waiting up to `seconds` for it; empty
// when none came.
std::string statusOf(int fd, int seconds) {
    pollfd p{fd, POLLIN, 0};
    char head[16] = {};
    if (::poll(&p, 1, seconds * 1000) <= 0 || ::recv(fd, head, 15, MSG_WAITALL) != 15) return {};
    return head;
}

// The resident memory of a process, in KiB (VmRSS of /proc/<pid>/status); 0 when it cannot be read.
std::size_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    return 0;
}

}  // namespace

// On a kernel whose socket diagnosis cannot look TCP sockets up, which answers "no such socket" to
// every lookup, the owner's requests are answered all the same: the program finds that out and
// reads the kernel's tables instead. (That a peer that is gone is still refused there is shown by
// PosixPlatformTest's lookups, run again on such a kernel.)
TEST(Program, TheOwnerIsAnsweredOnAKernelThatCannotLookTcpSocketsUp) {
    ProgramUnderLimit program(1024, {std::string("LD_PRELOAD=") + CORVANEL_NO_TCP_SOCKET_LOOKUP,
                                     "ASAN_OPTIONS=verify_asan_link_order=0"});
    // Listening: its first answer was a 200.
    ASSERT_TRUE(program.listening) << "the owner is refused\n" << program.output();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(TestHttp::request(program.port, "GET", program.base + "/small.css").status, 200) << "request " << i;
    program.stop();
}

// While the disk is slow, a burst of clients at 1,024 and at 192 open files: the requests wait for
// the descriptors that they open (the folder listings, the file, the account lookup's socket)
// rather than fail, and a lookup that found no descriptor is never taken for another account.
// Every client gets its file; no 500, no 403, nothing reported.
TEST(Program, ABurstOfClientsIsServedWhileTheDiskIsSlow) {
    struct Case {
        rlim_t openFiles;
        int clients;  // more than the program holds at once
    };
    if (!allowOpenFiles(5200)) GTEST_SKIP() << "this process may not open enough files";
    for (const Case& c : {Case{1024, 5000}, Case{192, 1000}}) {
        SCOPED_TRACE("open files " + std::to_string(c.openFiles));
        ProgramUnderLimit program(c.openFiles, slowListings(150));
        ASSERT_TRUE(program.listening);
        std::vector<int> clients;
        for (int i = 0; i < c.clients; ++i)
            if (const int fd = openConnection(program.port); fd >= 0) clients.push_back(fd);
        ASSERT_EQ(clients.size(), static_cast<std::size_t>(c.clients));
        std::string ask = program.request("/small.css");
        ask.insert(ask.size() - 2, "Connection: close\r\n");
        for (const int fd : clients) ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        std::size_t answered = 0;
        std::map<std::string, int> others;
        for (const int fd : clients) {
            const std::string status = statusOf(fd, 20);
            if (status == "HTTP/1.1 200 OK") ++answered;
            else ++others[status];
            ::close(fd);
        }
        const std::string output = program.output();
        EXPECT_EQ(answered, clients.size()) << ::testing::PrintToString(others) << "\n" << output.substr(0, 2000);
        EXPECT_EQ(output.find("Too many open files"), std::string::npos) << output.substr(0, 2000);
        EXPECT_EQ(output.find("Erreur du serveur web"), std::string::npos) << output.substr(0, 2000);
        program.stop();
    }
}

// Many settings saves wait for the maintenance cycle, which is held by a backup host that never
// answers, at 192 open files: each holds its own connection and thread only. The home page is
// answered at once meanwhile, and once the cycle goes on every save is answered, none cut.
TEST(Program, ManySavesWaitingForTheCycleLeaveTheOthersServed) {
    constexpr int kSaves = 150;
    if (!allowOpenFiles(kSaves + 200)) GTEST_SKIP() << "this process may not open enough files";
    // The backup host of the instance "held", due every day: it takes the cycle's connection and
    // says nothing.
    const int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(host, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(host, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(host, 16), 0);
    ASSERT_EQ(::getsockname(host, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const std::string hostPort = std::to_string(ntohs(a.sin_port));

    ProgramUnderLimit program(192, {}, [&](const std::string& root) {
        const auto instance = [&](const std::string& name, const std::string& config) {
            StoreTest::makeDirs(root + "/instances/" + name + "/sitemaps");
            StoreTest::makeDirs(root + "/instances/" + name + "/resources");
            StoreTest::writeFile(root + "/instances/" + name + "/config", config);
        };
        instance("held", R"({"backup-host":{"domain":"127.0.0.1","port":)" + hostPort +
                             R"(,"prefix":"","secure":false},"proxy":null,"auth-token":"t","backup-days":)"
                             R"(["Monday","Tuesday","Wednesday","Thursday","Friday","Saturday","Sunday"],"history-size":5})");
        for (int i = 0; i < kSaves; ++i)
            instance("i" + std::to_string(i),
                     R"({"backup-host":{"domain":"host.example","port":443,"prefix":"","secure":true},)"
                     R"("proxy":null,"auth-token":"t","backup-days":[],"history-size":5})");
    });
    ASSERT_TRUE(program.listening);
    pollfd p{host, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20'000), 1) << "the cycle did not ask the backup host";
    const int cycle = ::accept(host, nullptr, nullptr);
    ASSERT_GE(cycle, 0);

    // Each save changes an instance of its own; the first one's request is taken by the cycle that
    // follows, the others wait for it.
    std::vector<int> saves;
    for (int i = 0; i < kSaves; ++i) {
        const int fd = openConnection(program.port);
        ASSERT_GE(fd, 0);
        const std::string save = "POST /_/instance/update/i" + std::to_string(i) +
                                 " HTTP/1.1\r\nHost: localhost:" + std::to_string(program.port) +
                                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 14\r\n\r\n"
                                 "history-size=7";
        ::send(fd, save.data(), save.size(), MSG_NOSIGNAL);
        saves.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int visitor = openConnection(program.port);
        ASSERT_GE(visitor, 0);
        const std::string ask = "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(program.port) + "\r\n\r\n";
        ::send(visitor, ask.data(), ask.size(), MSG_NOSIGNAL);
        EXPECT_EQ(statusOf(visitor, 5), "HTTP/1.1 200 OK") << "visitor " << i;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "visitor " << i;
        ::close(visitor);
    }

    // The host goes away: the cycle ends, and the next ones take the saves' requests in turn.
    ::close(cycle);
    ::close(host);
    std::size_t answered = 0;
    for (const int fd : saves) {
        if (statusOf(fd, 60) == "HTTP/1.1 303 Se") ++answered;
        ::close(fd);
    }
    EXPECT_EQ(answered, saves.size()) << program.output().substr(0, 2000);
    program.stop();
}

// Another account's program opens many connections, sends each most of a request head that it never
// finishes, and opens again those that the program closes. Each is refused as it speaks and nothing
// it sent is kept: the program's memory hardly grows (it grew by the heads' bytes, 200 MB here, when
// they were kept until the head was complete), and the owner is still served.
TEST(Program, AnotherAccountsUnfinishedHeadsCostNoMemory) {
    if (::geteuid() != 0) GTEST_SKIP() << "making connections as another account needs root (setuid)";
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the thread sanitizer's shadow memory grows with every connection";
#endif
    constexpr int kTheirs = 4000;
    constexpr auto kAttack = std::chrono::seconds(4);
    // The address sanitizer of the test build holds freed blocks back for a while (its quarantine):
    // the program's own memory is measured without that.
    ProgramUnderLimit program(8192, {"ASAN_OPTIONS=quarantine_size_mb=0"});
    ASSERT_TRUE(program.listening);
    const std::uint16_t port = program.port;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(TestHttp::request(port, "GET", program.base + "/small.css").status, 200);
    const std::size_t before = residentKiB(program.pid());
    ASSERT_GT(before, 0u);

    // Made before the fork: the child of a process with threads makes only system calls.
    const std::string head = "GET " + program.base + "/small.css HTTP/1.1\r\nX-Filler: " + std::string(51'000 - 80, 'a');
    std::vector<pollfd> connections(kTheirs, pollfd{-1, POLLIN, 0});
    char scratch[4096];
    AnotherAccount theirs(kTheirs, [&](int ready, int done) {
        const timeval patience{2, 0};
        const auto connectAndSend = [&](pollfd& p) {
            p.fd = openConnection(port);
            if (p.fd < 0) return;
            ::setsockopt(p.fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
            ::send(p.fd, head.data(), head.size(), MSG_NOSIGNAL);
        };
        for (pollfd& p : connections) connectAndSend(p);
        if (::write(ready, "1", 1) != 1) return 3;
        // Until the owner has looked: every connection that the program closes is opened again.
        ::fcntl(done, F_SETFL, O_NONBLOCK);
        char x;
        while (::read(done, &x, 1) < 0) {
            if (::poll(connections.data(), connections.size(), 100) <= 0) continue;
            for (pollfd& p : connections) {
                if (p.fd < 0 || p.revents == 0) continue;
                if (::recv(p.fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) continue;
                ::close(p.fd);
                connectAndSend(p);
            }
        }
        return 0;
    });
    ASSERT_TRUE(theirs.started());
    ASSERT_EQ(theirs.ready(), '1');
    std::size_t peak = 0;
    for (const auto end = std::chrono::steady_clock::now() + kAttack; std::chrono::steady_clock::now() < end;) {
        peak = std::max(peak, residentKiB(program.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(TestHttp::request(port, "GET", program.base + "/small.css").status, 200);
    theirs.release();
#ifdef __SANITIZE_ADDRESS__
    // The address sanitizer's own bookkeeping grows with the connections and with the machine's
    // load (27 to 83 MiB seen here for 4,000 connections, where the release build grows by 1):
    // there the program must still keep far less than the heads would take, every connection's
    // bytes.
    constexpr std::size_t kBoundKiB = std::size_t{kTheirs} * 51'000 / 1024 * 3 / 4;
#else
    constexpr std::size_t kBoundKiB = 64 * 1024;
#endif
    EXPECT_LT(peak - std::min(peak, before), kBoundKiB) << "resident before " << before << " KiB, peak " << peak << " KiB";
    program.stop();
}

// At the cap, the layer ranks the waiting connections to make room while the threads that have
// just taken some of them look up whose they are, or end them: connections that waited in silence
// speak together with a crowd of new ones, round after round. Every one is answered. (Under the
// thread sanitizer, `make tsan`, this is where the layer's reads of a connection's account met
// its thread's writes.)
TEST(Program, ConnectionsThatSpeakWhileRoomIsMadeAreAnswered) {
    constexpr int kRounds = 20, kSilent = 40, kNew = 400;
    if (!allowOpenFiles(kSilent + kNew + 64)) GTEST_SKIP() << "this process may not open enough files";
    ProgramUnderLimit program(192);
    ASSERT_TRUE(program.listening);
    const std::string ask = program.request("/small.css");
    for (int round = 0; round < kRounds; ++round) {
        std::vector<int> clients;
        for (int i = 0; i < kSilent; ++i) clients.push_back(openConnection(program.port));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < kNew; ++i) clients.push_back(openConnection(program.port));
        for (const int fd : clients) ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        int answered = 0;
        for (const int fd : clients) {
            if (fd >= 0 && statusOf(fd, 10) == "HTTP/1.1 200 OK") ++answered;
            ::close(fd);
        }
        ASSERT_EQ(answered, kSilent + kNew) << "round " << round << "\n" << program.output().substr(0, 2000);
    }
    program.stop();
}

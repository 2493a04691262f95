// The HTTP server under the POSIX system's own conditions: a program of another account at the
// other end, and a process with no descriptor left.
#include "Backup/HttpServer.hpp"

#include "support/HttpServerFixture.hpp"
#include "support/RawHttp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Backup;

namespace {

using HttpServerTest = Backup::Test::HttpServerFixture;

ServerResponse textResponse(std::string body) {
    return ServerResponse{200, "OK", {{"Content-Type", "text/plain"}}, std::move(body)};
}

}  // namespace

namespace {

// The answer that a program of another account (nobody, uid 65534) gets for `request`, sent over
// IPv4 or IPv6: what it read until the server closed the connection, or until it waited
// `waitMs` for a byte (empty when no answer came).
std::string answerToAnotherAccount(std::uint16_t port, bool ipv6, const std::string& request, int waitMs = 30'000) {
    const timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls from here: the child of a process with threads.
        ::close(pipeFds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_in a4{};
        sockaddr_in6 a6{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        a6.sin6_addr = in6addr_loopback;
        const int r = ipv6 ? ::connect(fd, reinterpret_cast<const sockaddr*>(&a6), sizeof a6)
                           : ::connect(fd, reinterpret_cast<const sockaddr*>(&a4), sizeof a4);
        if (r != 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) ::_exit(3);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            ::_exit(4);
        char answer[1024];
        ssize_t got = 0;
        for (ssize_t n; got < static_cast<ssize_t>(sizeof answer) &&
                        (n = ::recv(fd, answer + got, sizeof answer - static_cast<std::size_t>(got), 0)) > 0;)
            got += n;
        if (::write(pipeFds[1], answer, static_cast<std::size_t>(got)) != got) ::_exit(5);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return answer;
}

}  // namespace

TEST_F(HttpServerTest, AnotherAccountIsRefusedWith403) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a connection as another account needs root (setuid)";
    std::atomic<int> handled{0};
    start([&](const ServerRequest&, const Responder& respond) {
        ++handled;
        respond(textResponse("ok"));
    });
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (const bool ipv6 : {false, true}) {
        if (ipv6) {
            try {
                TestHttp::Connection probe(port_, true);
            } catch (const std::runtime_error&) {
                continue;  // no IPv6 loopback
            }
        }
        const std::string answer = answerToAnotherAccount(port_, ipv6, request);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden") << "ipv6 " << ipv6;
        EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.substr(answer.size() - 11), "\r\nForbidden") << answer;
    }
    EXPECT_EQ(handled, 0);
    // The account that runs the server is answered.
    EXPECT_EQ(TestHttp::request(port_, "GET", "/").status, 200);
    EXPECT_EQ(handled, 1);
}

// Another account's connection is refused as soon as it speaks, its head unfinished, and nothing
// it sends is kept: it gets the whole answer at once, whatever follows, and the connection ends
// without a reset even when it has sent tens of KiB that are never read as a head.
TEST_F(HttpServerTest, AnotherAccountsUnfinishedHeadIsRefusedAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a connection as another account needs root (setuid)";
    std::atomic<int> handled{0};
    start([&](const ServerRequest&, const Responder& respond) {
        ++handled;
        respond(textResponse("ok"));
    });
    struct Case {
        const char* name;
        std::string request;
        bool http11, head;
    };
    const std::string longHeader = "X-Filler: " + std::string(51'000, 'a');
    const Case cases[] = {
        {"request line and a header", "GET / HTTP/1.1\r\nHost: localhost\r\n", true, false},
        {"part of the request line", "GET /instance", true, false},
        {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: localhost\r\n", false, false},
        {"HEAD", "HEAD / HTTP/1.1\r\nHost: localhost\r\n", true, true},
        {"51,000 bytes of a header", "GET / HTTP/1.1\r\n" + longHeader, true, false},
        {"a head longer than allowed", "GET / HTTP/1.1\r\n" + longHeader + longHeader, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = std::chrono::steady_clock::now();
        const std::string answer = answerToAnotherAccount(port_, false, c.request, 5'000);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
        ASSERT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden") << answer;
        EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\r\nContent-Length: 9\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("\r\nConnection: close\r\n") != std::string::npos, c.http11) << answer;
        const std::string end = c.head ? "\r\n\r\n" : "\r\n\r\nForbidden";
        EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), end.size())), end) << answer;
    }
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(TestHttp::request(port_, "GET", "/").status, 200);
}

TEST_F(HttpServerTest, FileThatCannotBeOpenedForWantOfDescriptorsIsAServerError) {
    const auto file = makeFile("present", 100, 1'600'000'000);
    struct Shared {
        std::promise<void> released;
        std::atomic<bool> exhausted{false};
        std::atomic<int> calls{0};
    };
    const auto shared = std::make_shared<Shared>();
    // Before the start: the server's threads keep the standard streams of that moment.
    ::testing::internal::CaptureStderr();
    start([shared, file, missing = tempDir() / "none"](const ServerRequest& req, const Responder& respond) {
        if (!req.segments.empty()) return respond(ServerResponse{200, "OK", {}, FileBody{missing}});
        // Every descriptor of the server's threads taken while the server opens the file.
        ++shared->calls;
        const bool exhaust = !shared->exhausted.exchange(true);
        std::vector<int> taken;
        if (exhaust)
            for (int fd; taken.size() < 1'000'000 && (fd = ::dup(0)) >= 0;) taken.push_back(fd);
        try {
            respond(ServerResponse{200, "OK", {{"Content-Type", "text/css"}}, FileBody{file}});
        } catch (...) {
        }
        for (int fd : taken) ::close(fd);
        if (exhaust) shared->released.set_value();
    });
    // A missing file first: the sanitizers of the test build look at a kind of failure once
    // through a pipe of their own, which the descriptors taken below would leave them without.
    EXPECT_EQ(TestHttp::request(port_, "GET", "/none").status, 404);
    TestHttp::Connection c(port_);
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto r = c.read();
    shared->released.get_future().wait();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Something went wrong");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(err.find("Too many open files"), std::string::npos) << err;
    // The connection goes on, and the file is served once descriptors are free again.
    c.send("GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n");
    const auto again = c.read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 206);
    EXPECT_EQ(again->body, "ab");
    EXPECT_EQ(shared->calls, 2);
}

namespace {

// A client's own socket to the server, for what the system tells of the segments it received.
class RawClient {
public:
    // `receiveBuffer`: the room that the client's side offers the server, when not the system's.
    explicit RawClient(std::uint16_t port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ >= 0 && receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect failed");
        timeval t{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() { ::close(fd_); }

    void send(const std::string& bytes) const {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // What came until the answer's body of `length` bytes is whole, or, with `toEnd`, until the
    // server closes.
    std::string read(std::size_t length, bool toEnd) const {
        std::string got;
        char buffer[4096];
        for (;;) {
            const auto end = got.find("\r\n\r\n");
            if (!toEnd && end != std::string::npos && got.size() >= end + 4 + length) return got;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) reset_ = errno == ECONNRESET;
            if (n <= 0) return got;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The last read ended with a reset of the connection.
    bool wasReset() const { return reset_; }
    // Segments that came without any data: the answer to the connection's opening, bare
    // acknowledgements, an end of the connection that came on its own.
    std::uint32_t bareSegmentsIn() const {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
        return info.tcpi_segs_in - info.tcpi_data_segs_in;
    }

private:
    int fd_;
    mutable bool reset_ = false;
};

}  // namespace

// The last answer of a connection and the connection's end go out together: the client gets no
// segment for the end alone (a connection per request costs a segment and a wake-up less).
TEST_F(HttpServerTest, LastAnswerOfAConnectionComesWithItsEnd) {
    const auto file = makeFile("small", 2048, 1'600'000'000);
    start([file](const ServerRequest& req, const Responder& respond) {
        if (req.segments == std::vector<std::string>{"file"})
            return respond(ServerResponse{200, "OK", {}, FileBody{file}});
        respond(textResponse("ok"));
    });
    const struct {
        std::string target;
        std::size_t length;
    } cases[] = {{"/file", 2048}, {"/text", 2}};
    for (const auto& c : cases) {
        // The same request on a connection kept alive: the segments without data that any
        // connection gets (its opening, acknowledgements).
        RawClient kept(port_);
        kept.send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string keptAnswer = kept.read(c.length, false);
        ASSERT_EQ(keptAnswer.substr(0, 15), "HTTP/1.1 200 OK") << c.target;

        RawClient closing(port_);
        closing.send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string answer = closing.read(c.length, true);
        ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << c.target;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.size(), answer.find("\r\n\r\n") + 4 + c.length) << answer;
        EXPECT_EQ(closing.bareSegmentsIn(), kept.bareSegmentsIn()) << c.target;
    }
}

// Held back for the close only when the request was read whole: closing with bytes of it unread
// resets the connection, and an answer still held back then would never go out.
TEST_F(HttpServerTest, LastAnswerComesWholeWhenTheRequestBodyIsLeftUnread) {
    start([](const ServerRequest&, const Responder& respond) {
        // The body, never read, has come meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        respond(textResponse("ok"));
    });
    RawClient c(port_);
    c.send("POST /form HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5000\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.send(std::string(5000, 'b'));
    const std::string answer = c.read(2, false);
    EXPECT_EQ(answer.substr(0, std::min<std::size_t>(answer.size(), 15)), "HTTP/1.1 200 OK") << answer;
    EXPECT_EQ(answer.substr(answer.size() < 2 ? 0 : answer.size() - 2), "ok") << answer;
}

// Bytes that come after a request while it is being answered (a line end after a body, a request
// pipelined behind one that closes the connection) never cost the answer: it goes out whole and
// the connection ends without a reset, whatever kind of answer it is.
TEST_F(HttpServerTest, LastAnswerIsNotLostToBytesThatFollowTheRequest) {
    const auto file = makeFile("small", 2048, 1'600'000'000);
    struct Gate {
        std::atomic<int> started{0}, released{0};
    };
    const auto gate = std::make_shared<Gate>();
    start([file, gate](const ServerRequest& req, const Responder& respond) {
        while (!req.body().empty()) {
        }
        // Answered once the client has sent what follows the request.
        const int call = ++gate->started;
        for (int i = 0; i < 1000 && gate->released < call; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string which = req.segments.empty() ? "" : req.segments[0];
        if (which == "file") return respond(ServerResponse{200, "OK", {}, FileBody{file}});
        if (which == "page")
            return respond(ServerResponse{200, "OK", {}, PageProducer([](const BodySink& sink) { sink("a page"); })});
        respond(textResponse("saved"));
    });
    const struct {
        const char* name;
        std::string request, following;
        std::size_t length;
    } cases[] = {
        {"a save, then a line end", "POST /save HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\na=1",
         "\r\n", 5},
        {"a file, then a pipelined request", "GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "GET /file HTTP/1.1\r\nHost: x\r\n\r\n", 2048},
        {"a page over HTTP/1.0, then a line end", "GET /page HTTP/1.0\r\nHost: x\r\n\r\n", "\r\n", 6},
        {"a text, then a pipelined request", "GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "GET /text HTTP/1.1\r\nHost: x\r\n\r\n", 5},
    };
    int call = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++call;
        RawClient client(port_);
        client.send(c.request);
        for (int i = 0; i < 1000 && gate->started < call; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(gate->started, call);
        client.send(c.following);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate->released = call;
        const std::string answer = client.read(c.length, true);
        ASSERT_EQ(answer.substr(0, std::min<std::size_t>(answer.size(), 15)), "HTTP/1.1 200 OK") << answer;
        EXPECT_EQ(answer.size(), answer.find("\r\n\r\n") + 4 + c.length) << answer;
        EXPECT_FALSE(client.wasReset());
    }
}

// The end of an answer that has not left yet when its connection closes (its reader takes it
// slowly) is not lost to bytes that the reader sends meanwhile: the connection is closed once the
// reader has ended its side, not while the answer waits in the system.
TEST_F(HttpServerTest, AnswerStillOnItsWayIsNotLostToBytesThatComeAfterTheClose) {
    const auto file = makeFile("slow", 60'000, 1'600'000'000);
    start([file](const ServerRequest&, const Responder& respond) { respond(ServerResponse{200, "OK", {}, FileBody{file}}); });
    RawClient client(port_, 4096);
    client.send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The whole answer is written by now, most of it waiting for room on the reader's side.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.send("\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string answer = client.read(60'000, true);
    ASSERT_EQ(answer.substr(0, std::min<std::size_t>(answer.size(), 15)), "HTTP/1.1 200 OK") << answer.substr(0, 200);
    EXPECT_EQ(answer.size(), answer.find("\r\n\r\n") + 4 + 60'000);
    EXPECT_FALSE(client.wasReset());
}

// A reader that does not read holds up its own connection only: a file is closed, or handed to
// the connection, before any send that may wait for the reader, so that the reserve's places stay
// free for the requests that open one. Readers many more than the places ask for answers that
// cannot go out whole and read nothing: 304s with stored headers of 16 KiB pipelined, or a file
// whose stored headers alone are more than the system holds for the reader. A request for
// another file is answered at once all the same.
TEST_F(HttpServerTest, ReadersThatDoNotReadLeaveTheReserveToOthers) {
    // Seven processors at most: the server has one group, and one reserve (of 128 places at most).
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t few;
    CPU_ZERO(&few);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 7; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &few);
            ++taken;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof few, &few), 0);
    const auto file = makeFile("stored", 1000, 1'600'000'000);
    const auto large = makeFile("large", 20'000, 1'600'000'000);
    const auto other = makeFile("other", 100, 1'600'000'000);
    start([file, large, other](const ServerRequest& req, const Responder& respond) {
        const std::string which = req.segments.empty() ? "" : req.segments[0];
        if (which == "other") return respond(ServerResponse{200, "OK", {}, FileBody{other}});
        if (which == "large")
            return respond(ServerResponse{200, "OK", {{"X-Stored", std::string(192 * 1024, 's')}}, FileBody{large}});
        respond(ServerResponse{200, "OK", {{"X-Stored", std::string(16 * 1024, 's')}}, FileBody{file}});
    });
    // The server's threads keep the seven processors; the test's go back to all.
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);

    std::string conditional;
    for (int i = 0; i < 100; ++i)
        conditional += "GET /stored HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Sun, 13 Sep 2020 12:26:40 GMT\r\n\r\n";
    const struct {
        const char* name;
        std::string requests;
    } cases[] = {
        {"304s pipelined", conditional},
        {"a file with a large head", "GET /large HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> readers;
        for (int i = 0; i < 160; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            readers.push_back(fd);
            // Little room on either side: a small window, and segments of an Ethernet's size, for
            // which the system gives the server's end a send buffer of some 100 KiB.
            const int size = 4096, segment = 1460;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::send(fd, c.requests.data(), c.requests.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(c.requests.size()));
        }
        // Every reader has answers waiting for it (20 s at most: those left without a place of the
        // reserve get none until the sends that hold the places give up, 30 s after they began),
        // and a moment more for them to fill what the system holds for it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (const int fd : readers) {
            pollfd p{fd, POLLIN, 0};
            while (std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 100) == 0) {
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        const auto began = std::chrono::steady_clock::now();
        TestHttp::Response r;
        try {
            r = TestHttp::request(port_, "GET", "/other");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), 100u);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        for (const int fd : readers) ::close(fd);
    }
}

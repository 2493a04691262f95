/*
 * Checks the HTTP server's pure helpers by table, and the server itself over loopback connections.
 * A server test first calls start with a handler, which answers by calling respond with a
 * ServerResponse whose body is a string, a PageProducer or a FileBody; the test then talks to
 * port_ through TestHttp. One-shot requests serve where the answer alone matters, a
 * TestHttp::Connection where raw bytes, several requests in a row or the connection's end do.
 * Handlers run on the server's threads, so what they share with a test must be set before the
 * request or guarded by a lock.
 */
#include "Backup/HttpServer.hpp"

#include "support/HttpServerFixture.hpp"
#include "support/RawHttp.hpp"
#include "support/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace Backup;
namespace fs = std::filesystem;

namespace {

using HttpServerTest = Backup::Test::HttpServerFixture;

ServerResponse textResponse(std::string body) {
    return ServerResponse{200, "OK", {{"Content-Type", "text/plain"}}, std::move(body)};
}

// Byte i of a test file is the letter 'a' + i % 26, so any slice can be computed without reading
// the file: expectedPart(990, 10) begins at 990 % 26 = 2 and gives "cdefghijkl". A count of 0
// gives an empty string, for the answers that carry no part of the file.
std::string expectedPart(std::size_t first, std::size_t count) {
    std::string s;
    for (std::size_t i = first; i < first + count; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

}  // namespace

// The target is cut at each "/" while still encoded, and the pieces are decoded afterwards. In the
// other order "/s/a%2Fb" would fall into three segments; here it gives "s" and "a/b", so an
// encoded slash stays data.
TEST(PathSegments, SplitBeforeDecoding) {
    struct Case {
        std::string target;
        std::vector<std::string> segments;
    };
    // The query is left out, and an absolute target loses its scheme and authority. A "+" stays a
    // plus, and a "%" without two hex digits after it stays as written. Bytes that are not UTF-8
    // become U+FFFD (EF BF BD): a lone E9 gives one, the cut-off sequence F0 9F 98 also gives one,
    // but ED A0 80, an encoded surrogate, gives three.
    const std::vector<Case> cases = {
        {"/", {}},
        {"", {}},
        {"/shop", {"shop"}},
        {"/shop/", {"shop", ""}},
        {"//a", {"", "a"}},
        {"/_/exit?now", {"_", "exit"}},
        {"/a.css?v=2", {"a.css"}},
        {"/s/a%2Fb", {"s", "a/b"}},
        {"/s/a+b", {"s", "a+b"}},
        {"/s/a%20b", {"s", "a b"}},
        {"/%5F/exit", {"_", "exit"}},
        {"/s/%C3%A9", {"s", "\xC3\xA9"}},
        {"/s/%E9x", {"s", "\xEF\xBF\xBDx"}},
        {"/s/%F0%9F%98", {"s", "\xEF\xBF\xBD"}},
        {"/s/%ED%A0%80", {"s", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {"/s/100%/%zz", {"s", "100%", "%zz"}},
        {"/s/%3F", {"s", "?"}},
        {"http://localhost:5500/a/b?x", {"a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(pathSegments(c.target), c.segments) << c.target;
}

// The three spellings that HTTP readers accept name one instant here, so all must give 784111777.
// The second has a two-digit year, 94, that has to come out as 1994; the third pads its one-digit
// day with a blank.
TEST(HttpDate, FormatsAndReadsTheThreeForms) {
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::time_t>(784111777));
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), std::optional<std::time_t>(784111777));
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), std::optional<std::time_t>(784111777));
    // A missing zone, day 32 and hour 25 give no value; they are not carried over into the next
    // day or month. The file answers rely on this: a condition whose date cannot be read is
    // ignored there.
    for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 32 Nov 1994 08:49:37 GMT",
                            "\"etag\"", "Sun, 06 Nov 1994 25:49:37 GMT"})
        EXPECT_FALSE(parseHttpDate(bad)) << bad;
}

// A connection whose last answer has gone out closes as soon as nothing more comes only when the
// whole answer is known to have left: where the system cannot tell (Windows), it waits for the
// client's end, as it does when bytes have come after the request or some of the answer is still
// to go, so that bytes that the client sends meanwhile cannot reset the connection.
TEST(ClosingAConnection, AtOnceOnlyWhenTheAnswerIsKnownToHaveLeft) {
    const struct {
        std::size_t dropped;
        Unsent unsent;
        bool atOnce;
    } cases[] = {
        {0, Unsent::None, true},      {0, Unsent::Some, false},      {0, Unsent::NotKnown, false},
        {1, Unsent::None, false},     {1, Unsent::NotKnown, false},  {64 * 1024, Unsent::Some, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(closesAtOnce(c.dropped, c.unsent), c.atOnce)
            << c.dropped << " bytes dropped, unsent " << static_cast<int>(c.unsent);
}

// Both ends of a ByteRange are inclusive, so the last byte of a 1000-byte file is 999. No value
// means that nothing can be served, whether the header is malformed or starts beyond the end; the
// file answers turn both into 416.
TEST(ByteRanges, FirstRangeCutAtTheEndOfTheFile) {
    struct Case {
        std::string_view value;
        std::uint64_t size;
        std::optional<ByteRange> range;
    };
    // "-10" counts from the end, 1000 - 10 = 990, and a suffix longer than the file is cut to the
    // whole of it. A last position too large for 64 bits is cut to 999 like others beyond the end,
    // whereas a first position must lie inside the file. With a size of UINT64_MAX the last offset
    // is UINT64_MAX - 1, so a start equal to the size has to fail without a sum wrapping round.
    const std::vector<Case> cases = {
        {"bytes=0-99", 1000, ByteRange{0, 99}},
        {" Bytes = 5-6 ", 1000, ByteRange{5, 6}},
        {"bytes=990-", 1000, ByteRange{990, 999}},
        {"bytes=990-99999999999999999999999", 1000, ByteRange{990, 999}},
        {"bytes=-10", 1000, ByteRange{990, 999}},
        {"bytes=-5000", 1000, ByteRange{0, 999}},
        {"bytes=, 3-4 ,x-", 1000, std::nullopt},  // a later range that does not read spoils the set
        {"bytes=,3-4,,", 1000, ByteRange{3, 4}},
        {"bytes=0-0", 1, ByteRange{0, 0}},
        {"bytes=0-", 0, std::nullopt},
        {"bytes=-1", 0, std::nullopt},
        {"bytes=-0", 1000, std::nullopt},
        {"bytes=1000-", 1000, std::nullopt},
        {"bytes=18446744073709551615-", UINT64_MAX, std::nullopt},
        {"bytes=18446744073709551614-", UINT64_MAX, ByteRange{UINT64_MAX - 1, UINT64_MAX - 1}},
        {"bytes=5-4", 1000, std::nullopt},
        {"bytes=-", 1000, std::nullopt},
        {"bytes=+1-2", 1000, std::nullopt},
        {"bytes 0-1", 1000, std::nullopt},
        {"bytes=", 1000, std::nullopt},
        {"", 1000, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(firstRange(c.value, c.size), c.range) << c.value << " of " << c.size;
}

TEST_F(HttpServerTest, ByteBodyCarriesFramingDateAndServer) {
    start([](const ServerRequest&, const Responder& respond) { respond(textResponse("hello")); });
    const auto r = TestHttp::request(port_, "GET", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("Content-Length"), "5");
    ASSERT_TRUE(r.header("Date"));
    EXPECT_TRUE(parseHttpDate(*r.header("Date")));
    EXPECT_TRUE(r.header("Server"));

    const auto h = TestHttp::request(port_, "HEAD", "/");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("Content-Length"), "5");
    EXPECT_EQ(h.header("Content-Type"), "text/plain");
}

TEST_F(HttpServerTest, HandlerGetsMethodHeadersSegmentsAndBody) {
    // The handler runs on a thread of the server while the test waits on its own, so seen and body
    // are written and read under this lock.
    std::mutex m;
    ServerRequest seen;
    std::string body;
    start([&](const ServerRequest& req, const Responder& respond) {
        std::string all;
        // body() hands out the request body piece by piece, and an empty piece marks its end. The
        // assignment sits in the condition so that the loop stops before it appends that last
        // piece.
        for (Bytes chunk; !(chunk = req.body()).empty();) all += chunk;
        {
            std::lock_guard lock(m);
            seen.method = req.method;
            seen.headers = req.headers;
            seen.segments = req.segments;
            body = all;
        }
        respond(textResponse(std::to_string(all.size())));
    });
    const std::string big(200'000, 'x');
    auto r = TestHttp::request(port_, "POST", "/a%2Fb/c+d?q=1", {"X-Thing: Value"}, big);
    EXPECT_EQ(r.body, "200000");
    std::lock_guard lock(m);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.segments, (std::vector<std::string>{"a/b", "c+d"}));
    EXPECT_EQ(findHeader(seen.headers, "x-thing"), "Value");
    EXPECT_EQ(body, big);
}

TEST_F(HttpServerTest, ChunkedRequestBodyIsRead) {
    start([](const ServerRequest& req, const Responder& respond) {
        std::string all;
        for (Bytes chunk; !(chunk = req.body()).empty();) all += chunk;
        respond(textResponse(all));
    });
    TestHttp::Connection c(port_);
    c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "abcde");
}

TEST_F(HttpServerTest, BodyThatCannotBeReadFailsTheHandlerWith500) {
    // Before the start: the server's threads keep the standard streams of that moment.
    ::testing::internal::CaptureStderr();
    start([](const ServerRequest& req, const Responder& respond) {
        std::string all;
        for (Bytes chunk; !(chunk = req.body()).empty();) all += chunk;
        respond(textResponse(all));
    });
    TestHttp::Connection c(port_);
    // The first chunk is whole, but "zz" stands where the hexadecimal size of the next one is due.
    // req.body() therefore fails in the middle of the handler's loop, before respond is reached.
    c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n");
    const auto r = c.read();
    // Taken before the ASSERT below, which leaves the test when it fails and would leave the
    // capture open for the tests after it.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Something went wrong");
    // Once a chunk size cannot be read, the end of this request is unknown and no next request can
    // be found in the stream, so the connection has to end.
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_NE(err.find("request body"), std::string::npos);
}

TEST_F(HttpServerTest, FailureBeforeAnsweringGives500AndIsReported) {
    // Before the start: the server's threads keep the standard streams of that moment.
    ::testing::internal::CaptureStderr();
    start([](const ServerRequest& req, const Responder& respond) {
        if (req.segments.empty()) throw std::runtime_error("boom in handler");
        respond(textResponse("fine"));
    });
    TestHttp::Connection c(port_);
    // Both requests are sent before an answer is read. Only the root path throws, and that request
    // has no body left to read, so the second is still found at its place and the connection goes
    // on after the 500, unlike after an unreadable body.
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto r = c.read();
    const auto next = c.read();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Something went wrong");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(err.find("boom in handler"), std::string::npos);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "fine");
    EXPECT_EQ(TestHttp::request(port_, "GET", "/other").body, "fine");
}

TEST_F(HttpServerTest, FailureWhilePageIsSentClosesTheConnection) {
    start([](const ServerRequest&, const Responder& respond) {
        // The producer gives 100,000 bytes and then throws. By then the status 200 may be on its
        // way and cannot become a 500 any more, so the client has to learn from the missing last
        // chunk that the page is not whole.
        respond(ServerResponse{200, "OK", {}, PageProducer([](const BodySink& sink) {
                                 sink(std::string(100'000, 'p'));
                                 throw std::runtime_error("bad byte while rendering");
                             })});
    });
    ::testing::internal::CaptureStderr();
    TestHttp::Connection c(port_);
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto r = c.read();
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r);  // cut short: no complete chunked answer
}

TEST_F(HttpServerTest, PageBodyIsStreamedChunked) {
    start([](const ServerRequest&, const Responder& respond) {
        respond(ServerResponse{200, "OK", {{"Content-Type", "text/html; charset=UTF-8"}},
                             PageProducer([](const BodySink& sink) {
                                 for (int i = 0; i < 3000; ++i) sink("<p>line</p>");
                             })});
    });
    TestHttp::Connection c(port_);
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\nHEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->chunked);
    EXPECT_EQ(r->body.size(), 3000u * 11);
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=UTF-8");
    // true tells the reader that this answers a HEAD: the head announces chunked as for the GET,
    // but no chunk follows, and waiting for one would be in vain.
    const auto h = c.read(true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->header("Transfer-Encoding"), "chunked");
}

TEST_F(HttpServerTest, MalformedRequestsGet400) {
    start([](const ServerRequest&, const Responder& respond) { respond(textResponse("ok")); });
    const std::string longHeader = "X-Long: " + std::string(52'000, 'a');
    for (const std::string& raw :
         {std::string("GET / HTTP/1.1\r\nHost: x\r\n") + longHeader + "\r\n\r\n", std::string("NOT A REQUEST\r\n\r\n"),
          std::string("GET / HTTP/1.1\r\nBad Header\r\n\r\n")}) {
        TestHttp::Connection c(port_);
        c.send(raw);
        const auto r = c.read();
        ASSERT_TRUE(r) << raw.substr(0, 40);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, "Bad Request");
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    }
    // A header block just under the limit is accepted.
    const auto r = TestHttp::request(port_, "GET", "/", {"X-Long: " + std::string(50'000, 'a')});
    EXPECT_EQ(r.status, 200);
}

TEST_F(HttpServerTest, UnreadBodyIsDrainedUpToALimit) {
    start([](const ServerRequest&, const Responder& respond) { respond(textResponse("ok")); });
    {
        TestHttp::Connection c(port_);
        // The handler does not read the body, so the server must take these 8192 bytes off the
        // stream itself. If they stayed there, the letters "b" would be read as the start of the
        // next request line.
        c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8192\r\n\r\n" + std::string(8192, 'b') +
               "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(c.read());
        const auto next = c.read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "ok");
    }
    {
        TestHttp::Connection c(port_);
        // One byte over 8192: the answer still comes, but the connection ends after it instead of
        // waiting for another request.
        c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8193\r\n\r\n" + std::string(8193, 'b'));
        ASSERT_TRUE(c.read());
        EXPECT_TRUE(c.closedByPeer());
    }
}

TEST_F(HttpServerTest, ConnectionCloseAndHttp10) {
    start([](const ServerRequest&, const Responder& respond) { respond(textResponse("ok")); });
    {
        TestHttp::Connection c(port_);
        c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        TestHttp::Connection c(port_);
        c.send("GET / HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(c.read());
        EXPECT_TRUE(c.closedByPeer());
    }
}

TEST_F(HttpServerTest, ListensOnBothLoopbackAddresses) {
    start([](const ServerRequest&, const Responder& respond) { respond(textResponse("ok")); });
    EXPECT_EQ(TestHttp::request(port_, "GET", "/").status, 200);
    try {
        // true picks the IPv6 loopback. On a machine without it the attempt to connect throws, and
        // the test is marked as skipped after its IPv4 half has been checked.
        TestHttp::Connection c(port_, true);
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
}

TEST_F(HttpServerTest, PortInUseFails) {
    start([](const ServerRequest&, const Responder& respond) { respond(textResponse("ok")); });
    EXPECT_THROW(openHttpListener(port_), std::system_error);
    // Above 65535: cut down to 16 bits it would become 70000 - 65536 = 4464 and quietly open
    // another port.
    EXPECT_THROW(openHttpListener(70000), std::system_error);
}

// --- file bodies ---------------------------------------------------------------------------

class FileResponseTest : public HttpServerTest {
protected:
    // Makes the file before the server starts, then chooses the body by the first segment:
    // "missing" names a path that does not exist, "dir" the temporary folder, any other target the
    // file. The handler says 200 each time; whether the client gets 404, 206, 304, 412 or 416
    // instead is decided by the server from the FileBody and the request's headers.
    void SetUp() override {
        file_ = makeFile("res", 1000, 1'600'000'000);
        start([this](const ServerRequest& req, const Responder& respond) {
            const std::string which = req.segments.empty() ? "" : req.segments[0];
            if (which == "missing")
                respond(ServerResponse{200, "OK", stored_, FileBody{tempDir() / "nothing"}});
            else if (which == "dir")
                respond(ServerResponse{200, "OK", stored_, FileBody{tempDir().str()}});
            else
                respond(ServerResponse{200, "OK", stored_, FileBody{file_}});
        });
    }
    std::string file_;
    // Read by the handler at each request through this, so a test may replace it, but only before
    // it sends the request that should see it. The unusual letter case shows whether names are
    // passed on untouched.
    Headers stored_ = {{"content-TYPE", "text/css"}, {"Cache-Control", "max-age=3600"}};
    const std::string lastModified_ = "Sun, 13 Sep 2020 12:26:40 GMT";
};

TEST_F(FileResponseTest, WholeFileWithStoredAndOwnHeaders) {
    const auto r = TestHttp::request(port_, "GET", "/file");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expectedPart(0, 1000));
    ASSERT_GE(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"content-TYPE", "text/css"}));
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "max-age=3600"}));
    EXPECT_EQ(r.header("Content-Length"), "1000");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Last-Modified"), lastModified_);
    EXPECT_TRUE(r.header("Date"));
    EXPECT_TRUE(r.header("Server"));
    EXPECT_FALSE(r.header("Content-Range"));

    const auto h = TestHttp::request(port_, "HEAD", "/file");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("Content-Length"), "1000");
    EXPECT_EQ(h.header("Last-Modified"), lastModified_);
}

TEST_F(FileResponseTest, StoredLastModifiedDateAndServerStandInPlaceOfOwn) {
    // Last-Modified, Date and Server go out as stored, even "x", which is no date, and the server
    // must not add its own beside them. Content-Length and Transfer-Encoding are dropped, as the
    // server frames the body itself: a length of 5 would cut the 1000 bytes short. A value with a
    // line break would open a header line of its own, so X-Bad is left out whole.
    stored_ = {{"Last-Modified", "x"}, {"date", "stored"}, {"Server", "origin"}, {"Content-Length", "5"},
               {"Transfer-Encoding", "chunked"}, {"X-Bad", "a\r\nInjected: yes"}};
    const auto r = TestHttp::request(port_, "GET", "/file");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.count("Last-Modified"), 1u);
    EXPECT_EQ(r.header("Last-Modified"), "x");
    EXPECT_EQ(r.count("Date"), 1u);
    EXPECT_EQ(r.header("Date"), "stored");
    EXPECT_EQ(r.header("Server"), "origin");
    EXPECT_EQ(r.count("Content-Length"), 1u);
    EXPECT_EQ(r.header("Content-Length"), "1000");
    EXPECT_FALSE(r.header("Transfer-Encoding"));
    EXPECT_FALSE(r.header("Injected"));
    EXPECT_FALSE(r.header("X-Bad"));
    EXPECT_EQ(r.body.size(), 1000u);
}

TEST_F(FileResponseTest, MissingFileOrFolderIs404WithPlainTextInFront) {
    for (const char* target : {"/missing", "/dir"}) {
        const auto r = TestHttp::request(port_, "GET", target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "File not found");
        ASSERT_FALSE(r.headers.empty());
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=utf-8"}));
        EXPECT_EQ(r.count("Content-Type"), 1u);
        EXPECT_EQ(r.header("Cache-Control"), "max-age=3600");
    }
}

TEST_F(FileResponseTest, RangesAndConditionals) {
    struct Case {
        std::vector<std::string> headers;
        int status;
        // The slice of the file that the body must equal; a count of 0 stands for an empty body.
        std::size_t first, count;  // of the body
        std::optional<std::string> contentRange;
    };
    const std::string other = "Mon, 14 Sep 2020 12:26:40 GMT";
    // A range that covers the whole file gives a plain 200, of several ranges the first alone is
    // served, and a header without a usable range gives 416 with the size. A matching
    // If-Modified-Since wins over If-Unmodified-Since. The date in other is a day later than the
    // file's and still counts as a mismatch: 200 for the first condition, 412 for the second. An
    // If-Range date that differs sends the whole file, while a value that is no date leaves the
    // range in force.
    const std::vector<Case> cases = {
        {{"Range: bytes=0-99"}, 206, 0, 100, "bytes 0-99/1000"},
        {{"Range: bytes=0-"}, 200, 0, 1000, std::nullopt},
        {{"Range: bytes=0-999"}, 200, 0, 1000, std::nullopt},
        {{"Range: bytes=2000-"}, 416, 0, 0, "bytes */1000"},
        {{"Range: bytes=1000-1000"}, 416, 0, 0, "bytes */1000"},
        {{"Range: bytes=0-9,20-29"}, 206, 0, 10, "bytes 0-9/1000"},
        {{"Range: bytes=990-5000"}, 206, 990, 10, "bytes 990-999/1000"},
        {{"Range: bytes=-10"}, 206, 990, 10, "bytes 990-999/1000"},
        {{"Range: bytes=-5000"}, 200, 0, 1000, std::nullopt},
        {{"Range: lines=0-1"}, 416, 0, 0, "bytes */1000"},
        {{"Range: bytes=9-3"}, 416, 0, 0, "bytes */1000"},
        {{"Range: bytes="}, 416, 0, 0, "bytes */1000"},
        {{"If-Modified-Since: " + lastModified_}, 304, 0, 0, std::nullopt},
        {{"If-Modified-Since: " + other}, 200, 0, 1000, std::nullopt},
        {{"If-Modified-Since: " + other, "Range: bytes=0-1"}, 206, 0, 2, "bytes 0-1/1000"},
        {{"If-Modified-Since: garbage", "Range: bytes=0-1"}, 206, 0, 2, "bytes 0-1/1000"},
        {{"If-Modified-Since: " + lastModified_, "If-Unmodified-Since: " + other}, 304, 0, 0, std::nullopt},
        {{"If-Unmodified-Since: " + lastModified_}, 200, 0, 1000, std::nullopt},
        {{"If-Unmodified-Since: " + other}, 412, 0, 0, std::nullopt},
        {{"If-Unmodified-Since: " + lastModified_, "Range: bytes=5-6"}, 206, 5, 2, "bytes 5-6/1000"},
        {{"If-Range: " + lastModified_, "Range: bytes=5-6"}, 206, 5, 2, "bytes 5-6/1000"},
        {{"If-Range: " + other, "Range: bytes=5-6"}, 200, 0, 1000, std::nullopt},
        {{"If-Range: \"etag\"", "Range: bytes=5-6"}, 206, 5, 2, "bytes 5-6/1000"},
        {{"If-Range: " + other}, 200, 0, 1000, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& h : c.headers) label += h + " | ";
        const auto r = TestHttp::request(port_, "GET", "/file", c.headers);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.body, expectedPart(c.first, c.count)) << label;
        EXPECT_EQ(r.header("Content-Range"), c.contentRange) << label;
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(r.header("Content-Length"), std::to_string(c.count)) << label;
            EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << label;
        }
        // A HEAD request gets the same status and headers.
        const auto h = TestHttp::request(port_, "HEAD", "/file", c.headers);
        EXPECT_EQ(h.status, c.status) << "HEAD " << label;
        EXPECT_EQ(h.header("Content-Range"), c.contentRange) << "HEAD " << label;
    }
}

TEST_F(FileResponseTest, KeepsTheConnectionAcrossFileAnswers) {
    TestHttp::Connection c(port_);
    // Four requests in one go whose answers are framed differently: a whole file, a 404 with text,
    // a 304 without a body and a range. A byte too many or too few in one of them would spoil the
    // reading of the next.
    c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\nGET /missing HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /file HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " +
           lastModified_ + "\r\n\r\nGET /file HTTP/1.1\r\nHost: x\r\nRange: bytes=1-2\r\n\r\n");
    const auto a = c.read(), b = c.read(), d = c.read(), e = c.read();
    ASSERT_TRUE(a && b && d && e);
    EXPECT_EQ(a->body.size(), 1000u);
    EXPECT_EQ(b->status, 404);
    EXPECT_EQ(d->status, 304);
    EXPECT_EQ(e->body, "bc");
}

TEST_F(HttpServerTest, FilesOfEverySizeKeepTheirFramingOnOneConnection) {
    // Small files go out with their head in one write, larger ones are spliced from the file:
    // sizes on both sides of that limit, whole and in part, one after another on one connection.
    const std::vector<std::size_t> sizes = {1, 16'383, 16'384, 16'385, 1'000'000};
    for (std::size_t size : sizes) makeFile(std::to_string(size), size, 1'600'000'000);
    start([this](const ServerRequest& req, const Responder& respond) {
        respond(ServerResponse{200, "OK", {}, FileBody{tempDir() / req.segments.at(0)}});
    });
    TestHttp::Connection c(port_);
    for (std::size_t size : sizes) {
        const std::string name = std::to_string(size);
        c.send("GET /" + name + " HTTP/1.1\r\nHost: x\r\n\r\nGET /" + name +
               " HTTP/1.1\r\nHost: x\r\nRange: bytes=-16385\r\n\r\n");
        const auto whole = c.read(), part = c.read();
        ASSERT_TRUE(whole && part) << size;
        EXPECT_EQ(whole->status, 200) << size;
        EXPECT_EQ(whole->body, expectedPart(0, size)) << size;
        // Files of up to 16,385 bytes are covered whole by the suffix range and give 200; of the
        // 1,000,000 bytes the part starts at 983,615 and gives 206.
        const std::size_t tail = std::min<std::size_t>(size, 16'385);
        EXPECT_EQ(part->status, tail == size ? 200 : 206) << size;
        EXPECT_EQ(part->body, expectedPart(size - tail, tail)) << size;
    }
}

TEST_F(HttpServerTest, TricklingRequestHeadIsCutOffAfterAMinute) {
    start([](const ServerRequest&, const Responder& respond) { respond(textResponse("ok")); });
    TestHttp::Connection c(port_);
    const auto start = std::chrono::steady_clock::now();
    c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    bool closed = false;
    for (int i = 0; i < 10 && !closed; ++i) {
        // Waits up to 8 s for the close, then adds one byte to the unfinished head. Such gaps stay
        // well under the 30 s allowed to an idle connection, so only a limit on the head as a
        // whole can end this; ten rounds reach 80 s, beyond the minute.
        closed = c.closedByPeer(8'000);
        if (!closed) c.send("a");
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_GE(waited, std::chrono::seconds(59));
    EXPECT_LT(waited, std::chrono::seconds(70));
}

TEST_F(HttpServerTest, IdleConnectionIsClosedAfterThirtySeconds) {
    start([](const ServerRequest&, const Responder& respond) { respond(textResponse("ok")); });
    TestHttp::Connection c(port_);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedByPeer(40'000));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(29));
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    start([](const ServerRequest& req, const Responder& respond) {
        std::string all;
        for (Bytes chunk; !(chunk = req.body()).empty();) all += chunk;
        respond(textResponse("got " + all));
    });
    TestHttp::Connection c(port_);
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer is due when the handler asks for the body. Without it both sides would
    // wait: the handler for the 5 bytes, the client for the word to send them.
    const auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    c.send("hello");
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got hello");
}

// --- what the server refuses, and a reader that stops reading ---------------------------------

TEST_F(HttpServerTest, TransferCodingsOtherThanChunkedAreRefused) {
    start([](const ServerRequest& req, const Responder& respond) {
        std::string all;
        for (Bytes chunk; !(chunk = req.body()).empty();) all += chunk;
        respond(textResponse("body " + all));
    });
    struct Case {
        std::string headers;
        int status;
    };
    // A single "chunked", in any letter case, is accepted. A list, a repeated header or a
    // Content-Length beside it leaves it open where the body ends, so the server refuses instead
    // of choosing one reading.
    const std::vector<Case> cases = {
        {"Transfer-Encoding: chunked, identity\r\n", 400},
        {"Transfer-Encoding: xchunked\r\n", 400},
        {"Transfer-Encoding: identity\r\n", 400},
        {"Transfer-Encoding: gzip, chunked\r\n", 400},
        {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
        {"Transfer-Encoding: chunked\r\n", 200},
        {"Transfer-Encoding: Chunked\r\n", 200},
    };
    for (const auto& c : cases) {
        TestHttp::Connection conn(port_);
        // Were the body not taken as chunked, its bytes would be read as a second request.
        conn.send("POST / HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n3\r\nabc\r\n0\r\n\r\n");
        const auto r = conn.read();
        ASSERT_TRUE(r) << c.headers;
        EXPECT_EQ(r->status, c.status) << c.headers;
        if (c.status == 400) {
            EXPECT_EQ(r->body, "Bad Request") << c.headers;
            EXPECT_EQ(r->header("Connection"), "close") << c.headers;
            EXPECT_TRUE(conn.closedByPeer()) << c.headers;
        } else {
            EXPECT_EQ(r->body, "body abc") << c.headers;
        }
    }
}

// A reader that stops reading a file answer holds no thread, and after 30 seconds without taking
// a byte its connection is closed.
TEST_F(HttpServerTest, ReaderThatStopsReadingIsCutOffAfterThirtySeconds) {
    const std::string big = tempDir() / "big";
    // Made by a write at its last byte (a hole before it where the file system keeps them):
    // resize_file of the Windows runtime refuses a size that it cannot check against the
    // volume's free space, which it sometimes cannot tell under wine.
    {
        std::ofstream out(big, std::ios::binary);
        // The position of the last byte in a file of 256 MiB. That is far more than the socket
        // buffers take in, so the server must come to a halt on a reader that takes nothing.
        out.seekp((std::streamoff{256} << 20) - 1);
        out.put('x');
        ASSERT_TRUE(out.flush()) << big;
    }
    start([&](const ServerRequest& req, const Responder& respond) {
        if (req.segments.empty()) return respond(textResponse("ok"));
        respond(ServerResponse{200, "OK", {}, FileBody{big}});
    });
    auto reader = TestSystem::LoopbackSocket::connectTo(port_);
    const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(reader.send(request.data(), request.size()).size, request.size());
    // Meanwhile others are served.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(TestHttp::request(port_, "GET", "/").status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(33));
    // What was sent before the cut is there, then the end: far less than the file.
    std::uint64_t got = 0;
    std::string buffer(65536, '\0');
    // Takes what the system's buffers still hold. The loop ends at the close, at a reset, or when
    // 10 s pass without anything to read.
    while (reader.readable(10'000)) {
        const auto r = reader.receive(buffer.data(), buffer.size());
        if (r.outcome != TestSystem::LoopbackSocket::Outcome::Data) break;
        got += r.size;
    }
    EXPECT_GT(got, 0u);
    // Half of the file. Had the server merely gone on waiting, the reading above would have set it
    // going again and brought all 256 MiB.
    EXPECT_LT(got, 128u << 20);
}

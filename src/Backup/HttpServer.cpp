#include "Backup/HttpServer.hpp"

#include "Backup/Console.hpp"
#include "Backup/Platform.hpp"
#include "Backup/Read.hpp"
#include "Backup/Utf8.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace Backup {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

// ---------------------------------------------------------------------------------------------
// Text helpers

std::optional<Bytes> findHeader(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (equalsIgnoreCase(n, name)) return v;
    return std::nullopt;
}

namespace {
// The scheme and authority of an absolute-form target ("http://host:port/path"), and the rest.
struct AbsoluteForm {
    std::string_view authority, rest;
};
std::optional<AbsoluteForm> splitAbsoluteForm(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && equalsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
            const auto end = target.find_first_of("/?#", scheme.size());
            const auto authority = target.substr(scheme.size(), end == std::string_view::npos ? std::string_view::npos
                                                                                              : end - scheme.size());
            return AbsoluteForm{authority, end == std::string_view::npos ? std::string_view("/") : target.substr(end)};
        }
    }
    return std::nullopt;
}
}  // namespace

std::vector<std::string> pathSegments(std::string_view target) {
    // An absolute-form target: drop its scheme and authority.
    if (const auto absolute = splitAbsoluteForm(target)) target = absolute->rest;
    const auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string> segments;
    if (path.empty()) return segments;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        segments.push_back(lenientUtf8(percentDecode(piece)));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

// ---------------------------------------------------------------------------------------------
// HTTP dates

namespace {
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool lit(std::string_view t) {
        if (s.substr(i, t.size()) != t) return false;
        i += t.size();
        return true;
    }
    bool digits(std::size_t n, int& v) {
        if (i + n > s.size()) return false;
        v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += n;
        return true;
    }
    bool month(int& m) {
        for (std::size_t k = 0; k < kMonths.size(); ++k)
            if (lit(kMonths[k])) {
                m = static_cast<int>(k);
                return true;
            }
        return false;
    }
    bool clock(int& h, int& mi, int& se) {
        return digits(2, h) && lit(":") && digits(2, mi) && lit(":") && digits(2, se);
    }
    bool end() const { return i == s.size(); }
};

std::optional<std::time_t> makeTime(int year, int mon, int day, int h, int mi, int se) {
    static constexpr int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day < 1 || day > mdays[mon] || h > 23 || mi > 59 || se > 60) return std::nullopt;
    namespace c = std::chrono;
    const c::sys_days date = c::year_month_day{c::year{year}, c::month{static_cast<unsigned>(mon + 1)}, c::day{1}};
    const auto at = date + c::days{day - 1} + c::hours{h} + c::minutes{mi} + c::seconds{se};
    return static_cast<std::time_t>(c::duration_cast<c::seconds>(at.time_since_epoch()).count());
}
}  // namespace

std::string formatHttpDate(std::time_t t) {
    using namespace std::chrono;
    const sys_seconds at{seconds{t}};
    const sys_days date = floor<days>(at);
    const year_month_day ymd{date};
    const hh_mm_ss clock{at - date};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{date}.c_encoding()],
                  static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    int day = 0, mon = 0, year = 0, h = 0, mi = 0, se = 0;
    for (std::size_t w = 0; w < 7; ++w) {
        // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
        Cursor c{s};
        if (c.lit(kDays[w]) && c.lit(", ") && c.digits(2, day) && c.lit(" ") && c.month(mon) && c.lit(" ") &&
            c.digits(4, year) && c.lit(" ") && c.clock(h, mi, se) && c.lit(" GMT") && c.end())
            return makeTime(year, mon, day, h, mi, se);
        // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
        c = Cursor{s};
        if (c.lit(kLongDays[w]) && c.lit(", ") && c.digits(2, day) && c.lit("-") && c.month(mon) && c.lit("-") &&
            c.digits(2, year) && c.lit(" ") && c.clock(h, mi, se) && c.lit(" GMT") && c.end())
            return makeTime(year < 70 ? 2000 + year : 1900 + year, mon, day, h, mi, se);
        // asctime: Sun Nov  6 08:49:37 1994
        c = Cursor{s};
        if (c.lit(kDays[w]) && c.lit(" ") && c.month(mon) && c.lit(" ")) {
            if (c.lit(" ") ? c.digits(1, day) : c.digits(2, day))
                if (c.lit(" ") && c.clock(h, mi, se) && c.lit(" ") && c.digits(4, year) && c.end())
                    return makeTime(year, mon, day, h, mi, se);
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Byte ranges

std::optional<ByteRange> firstRange(std::string_view value, std::uint64_t size) {
    value = trimBlanks(value);
    const auto eq = value.find('=');
    if (eq == std::string_view::npos || !equalsIgnoreCase(trimBlanks(value.substr(0, eq)), "bytes")) return std::nullopt;
    std::string_view rest = value.substr(eq + 1);
    const auto number = [](std::string_view s, std::optional<std::uint64_t>& out) {
        if (s.empty()) return true;
        std::uint64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            const auto d = static_cast<std::uint64_t>(c - '0');
            v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
        }
        out = v;
        return true;
    };
    std::optional<ByteRange> first;
    bool any = false;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view item = trimBlanks(rest.substr(0, comma));
        if (!item.empty()) {
            const auto dash = item.find('-');
            if (dash == std::string_view::npos) return std::nullopt;
            std::optional<std::uint64_t> a, b;
            if (!number(item.substr(0, dash), a) || !number(item.substr(dash + 1), b)) return std::nullopt;
            if (!a && !b) return std::nullopt;
            if (a && b && *b < *a) return std::nullopt;
            if (!any) {
                any = true;
                if (a) {
                    if (*a >= size) return std::nullopt;
                    first = ByteRange{*a, b ? std::min(*b, size - 1) : size - 1};
                } else {
                    if (*b == 0 || size == 0) return std::nullopt;
                    first = ByteRange{*b >= size ? 0 : size - *b, size - 1};
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return first;
}

// ---------------------------------------------------------------------------------------------
// The listening sockets

struct HttpListener {
    Socket v4;
    Socket v6;
    std::uint16_t port = 0;
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::function<void()> stopServer;  // set while serveHttp runs
};

// ---------------------------------------------------------------------------------------------
// Connections
//
// A connection that has nothing to be done for it waits in a poller without a thread: an idle
// kept-alive connection, one that has not spoken yet or sends its request head slowly, one whose
// reader is not taking a file answer. The moment one of them can go on, a pooled thread takes it
// and serves it until it has to wait again; a request is served on one thread from its head to
// its answer. The threads grow in number while connections wait for one, up to a bound, and
// shrink when idle. The connections held at once are capped below the open-file limit, with
// descriptors kept in reserve for the files and folders that requests open; beyond the cap, the
// waiting connections idle longest are closed to make room.

namespace {

constexpr int kTimeoutMs = 30'000;
constexpr std::chrono::milliseconds kTimeout{kTimeoutMs};
constexpr std::size_t kHeaderLimit = 51'200;
constexpr std::size_t kDrainLimit = 8'192;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kReadAhead = 16 * 1024;
constexpr std::size_t kHeadRoom = 1024;
// Files up to this size go out with their head in one write, read rather than spliced.
constexpr std::uint64_t kSmallFile = 16 * 1024;
// The whole head of a request, from the moment the connection waits for it: the inactivity
// time-out for its first byte and as much again for the rest.
constexpr std::chrono::seconds kHeadTimeout{2 * kTimeoutMs / 1000};
// The stack of a serving thread: requests need a few tens of KiB.
constexpr std::size_t kWorkerStack = 1024 * 1024;
// A serving thread without work for this long ends, down to one for each group.
constexpr std::chrono::seconds kWorkerIdle{15};
// How often the threads of a group look at the time (time-outs, the end).
constexpr int kTickMs = 1000;
// Ready connections that a serving thread alone in its poller takes at once, when so many are
// ready: fewer waits under load.
constexpr std::size_t kReadyAtOnce = 4;
// Connections accepted at once by the thread that finds them waiting.
constexpr int kAcceptBatch = 64;
// Connections held at once by a group, however many descriptors the system allows.
constexpr std::size_t kMaxConnections = 16'384;

using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::buffer_body>;

// Serving threads at most: twice the processors, for requests that wait on the disk.
std::size_t maxWorkers() { return std::clamp<std::size_t>(2 * processorCount(), 8, 64); }

// Groups of threads: one for every eight threads at most, so that threads do not queue for one
// poller or one descriptor table.
std::size_t groupCount() { return std::clamp<std::size_t>(maxWorkers() / 8, 1, 8); }

// Descriptors of a group's table kept out of its connections' reach: the standard streams, the
// listeners, its poller's, and those that requests open (a file, a folder listing, the sitemap,
// the owner lookup) for each of its threads.
std::size_t reservedDescriptors(std::size_t workers) { return 64 + 4 * workers; }

// The descriptors that a table of `limit` leaves to the connections of `workers` threads.
std::size_t capFor(std::size_t limit, std::size_t workers) {
    const std::size_t reserve = reservedDescriptors(workers);
    return limit > reserve + 32 ? limit - reserve : 32;
}

// The connection broke or timed out: the connection is closed, nothing is reported.
struct ConnectionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One connection of the server. The object stays with its slot of the server's table and is
// used again by the slot's next connection; who may touch it is told by `state`.
struct Connection {
    // The number of the slot's connection (of its latest wait) and where that connection is, in
    // one word: number << 8 | phase. A thread owns the connection while it is Busy (or Parking, until the
    // poller has it); Waiting, it is the poller's, and a thread takes it by changing the word.
    enum Phase : std::uint64_t { Free = 0, Busy = 1, Parking = 2, Waiting = 3 };
    std::atomic<std::uint64_t> state{Free};
    static std::uint64_t word(std::uint32_t generation, Phase phase) {
        return std::uint64_t{generation} << 8 | phase;
    }

    Socket socket;
    std::uint32_t slot = 0, generation = 0;
    bool known = false;  // the poller has seen it
    bool checked = false, foreign = false;  // whose program is at the other end
    // Bytes received and not read yet while the connection waits (a part of a request head).
    std::string pending;
    // The whole next request head must have come by then.
    Clock::time_point headDeadline;

    // The rest of a file answer, sent as the reader takes it.
    struct Tail {
        File file;
        std::uint64_t offset = 0, count = 0;
        Clock::time_point lastProgress;
    };
    std::optional<Tail> tail;
    // The request head read in part; or, while the tail of an answer is pending, the request
    // it answers (its body may be left to read).
    std::unique_ptr<Parser> parser;
    bool keepAlive = false, expectContinue = false, sentContinue = false, bodyBroken = false;

    // While it waits: idle since when, and until when (steady clock ticks).
    std::atomic<Clock::rep> waitingSince{0}, deadline{0};
    // A thread has read from it (one that never was may have its request there already).
    std::atomic<bool> examined{false};
    std::size_t counted = 0;  // descriptors counted against the cap

    // Ready for the slot's next connection.
    void clear() {
        socket.reset();
        known = checked = foreign = false;
        std::string().swap(pending);
        tail.reset();
        parser.reset();
        keepAlive = expectContinue = sentContinue = bodyBroken = false;
        examined.store(false, std::memory_order_relaxed);
        counted = 0;
    }
};

// A connection socket read as a Beast synchronous stream. A waiting stream waits for data at
// most the inactivity time-out (and up to its deadline); otherwise a read that finds nothing
// fails with would_block, so that the connection can wait in the poller instead.
class SocketStream {
public:
    explicit SocketStream(const Socket& socket) : socket_(socket) {}

    void setWaiting(bool waiting) { waiting_ = waiting; }
    // Beside the inactivity time-out, reads end at `deadline` (none: no such bound).
    void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
            net::mutable_buffer b = *it;
            if (b.size() != 0) return readInto(static_cast<char*>(b.data()), b.size(), ec);
        }
        return 0;
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        const auto n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    std::size_t readInto(char* p, std::size_t size, boost::system::error_code& ec) {
        for (;;) {
            const Received r = receiveSome(socket_, p, size);
            switch (r.kind) {
                case Received::Data: return r.size;
                case Received::End: ec = net::error::eof; return 0;
                case Received::Failed:
                    ec = boost::system::error_code(r.error.value(), boost::system::system_category());
                    return 0;
                case Received::WouldBlock: break;
            }
            if (!waiting_) {
                ec = net::error::would_block;
                return 0;
            }
            const int limit = waitLimitMs();
            if (limit <= 0 || !waitReady(socket_, Readiness::Receive, limit)) {
                ec = net::error::timed_out;
                return 0;
            }
        }
    }
    int waitLimitMs() const {
        if (!deadline_) return kTimeoutMs;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kTimeoutMs));
    }
    const Socket& socket_;
    bool waiting_ = true;
    std::optional<Clock::time_point> deadline_;
};

// Writes every piece, in order, waiting for room at most the inactivity time-out each time;
// `more` tells that further bytes follow at once (so that a header is not sent in a segment of
// its own).
void sendAll(const Socket& socket, std::initializer_list<std::string_view> pieces, bool more = false) {
    std::array<std::string_view, 8> left;
    std::size_t count = 0;
    for (auto p : pieces)
        if (!p.empty()) left.at(count++) = p;
    std::size_t first = 0;
    while (first < count) {
        const Sent s = sendSome(socket, std::span<const std::string_view>(left.data() + first, count - first), more);
        if (s.kind == Sent::Failed) throw ConnectionError("send failed");
        std::size_t done = s.size;
        while (first < count && done >= left[first].size()) done -= left[first++].size();
        if (first < count) left[first].remove_prefix(done);
        if (s.kind == Sent::Done) return;
        if (!waitReady(socket, Readiness::Send, kTimeoutMs)) throw ConnectionError("send timed out");
    }
}

const std::string& currentDate() {
    thread_local std::time_t last = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        text = formatHttpDate(now);
    }
    return text;
}

constexpr std::string_view kServerName = BOOST_BEAST_VERSION_STRING;

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header that cannot be written as it is (a name that is no token, a value with a line
// break or a NUL) is never sent: it could split the response.
bool writableHeader(const HeaderPair& h) {
    if (h.first.empty()) return false;
    for (unsigned char c : h.first)
        if (!isTokenChar(c)) return false;
    return h.second.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Headers that frame the message on this connection; stored copies would contradict ours.
bool isFramingHeader(std::string_view name) {
    for (std::string_view f : {"Content-Length", "Transfer-Encoding", "Content-Range", "Accept-Ranges",
                               "Connection", "Keep-Alive"})
        if (equalsIgnoreCase(name, f)) return true;
    return false;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

void reportFailure(std::string_view what) {
    writeErrLine(std::string("Erreur du serveur web : ") + std::string(what));
}

// A file that cannot be opened because it is not there, is a folder, or is not the user's to
// read is answered "File not found"; any other failure (no descriptor left, an I/O error) is the
// server's own.
bool meansNotFound(const std::error_code& e) {
    return e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory ||
           e == std::errc::is_a_directory || e == std::errc::permission_denied ||
           e == std::errc::operation_not_permitted;
}

// One request and its answer on a connection.
struct Exchange {
    Connection& conn;
    bool head = false;
    bool http11 = true;
    bool keepAlive = true;
    bool responded = false;
    bool closeAfter = false;
    const Headers* requestHeaders = nullptr;

    const Socket& fd() const { return conn.socket; }

    // The start of a response head, with room for its headers (and `extra` bytes more), so
    // that it is assembled without growing.
    static std::string statusLine(int status, std::string_view reason, std::size_t extra = 0) {
        std::string s;
        s.reserve(kHeadRoom + extra);
        s += "HTTP/1.1 ";
        s += std::to_string(status);
        s += ' ';
        s.append(reason);
        s += "\r\n";
        return s;
    }
    void connectionHeader(std::string& out) const {
        if (!keepAlive && http11) appendHeader(out, "Connection", "close");
        if (keepAlive && !http11) appendHeader(out, "Connection", "keep-alive");
    }
    void commonHeaders(std::string& out, bool date = true, bool server = true) const {
        if (date) appendHeader(out, "Date", currentDate());
        if (server) appendHeader(out, "Server", kServerName);
        connectionHeader(out);
    }

    void sendBytes(int status, std::string_view reason, const Headers& headers, std::string_view body) {
        std::string out = statusLine(status, reason);
        for (const auto& h : headers)
            if (writableHeader(h) && !isFramingHeader(h.first)) appendHeader(out, h.first, h.second);
        appendHeader(out, "Content-Length", std::to_string(body.size()));
        commonHeaders(out);
        out += "\r\n";
        sendAll(fd(), {out, head ? std::string_view() : body});
    }

    void sendPage(int status, std::string_view reason, const Headers& headers, const PageProducer& produce) {
        const bool chunked = http11;
        if (!chunked) keepAlive = false, closeAfter = true;
        std::string out = statusLine(status, reason);
        for (const auto& h : headers)
            if (writableHeader(h) && !isFramingHeader(h.first)) appendHeader(out, h.first, h.second);
        if (chunked) appendHeader(out, "Transfer-Encoding", "chunked");
        commonHeaders(out);
        out += "\r\n";
        if (head) {
            sendAll(fd(), {out});
            return;
        }
        // The header goes out with the first piece of the body.
        std::string header = std::move(out);
        std::string data;
        data.reserve(kChunkSize + 4096);
        const auto flush = [&](bool last) {
            char size[32] = "";
            if (chunked && !data.empty()) std::snprintf(size, sizeof size, "%zx\r\n", data.size());
            const std::string_view after = chunked && !data.empty() ? (last ? "\r\n0\r\n\r\n" : "\r\n")
                                                                    : (chunked && last ? "0\r\n\r\n" : "");
            sendAll(fd(), {header, size, data, after}, !last);
            header.clear();
            data.clear();
        };
        const BodySink sink = [&](std::string_view bytes) {
            data.append(bytes);
            if (data.size() >= kChunkSize) flush(false);
        };
        produce(sink);
        flush(true);
    }

    void sendFile(const Headers& stored, const std::string& path);
};

void Exchange::sendFile(const Headers& stored, const std::string& path) {
    std::vector<const HeaderPair*> own;
    own.reserve(stored.size());
    bool hasDate = false, hasServer = false, hasLastModified = false;
    for (const auto& h : stored) {
        if (!writableHeader(h) || isFramingHeader(h.first)) continue;
        if (equalsIgnoreCase(h.first, "Date")) hasDate = true;
        if (equalsIgnoreCase(h.first, "Server")) hasServer = true;
        if (equalsIgnoreCase(h.first, "Last-Modified")) hasLastModified = true;
        own.push_back(&h);
    }
    const auto finish = [&](std::string& out) {
        commonHeaders(out, !hasDate, !hasServer);
        out += "\r\n";
    };
    const auto storedHeaders = [&](std::string& out) {
        for (const auto* h : own) appendHeader(out, h->first, h->second);
    };

    File file;
    FileInfo info;
    std::error_code failure;
    std::string failureText;
    try {
        file = File::openForReading(path);
        info = file.info(path);
    } catch (const IOError& e) {
        failure = e.code();
        failureText = e.what();
        file.reset();
    }
    if (failure && !meansNotFound(failure)) {
        // Not a missing file: the server could not do its part (no descriptor left, a read
        // error); answered as any failure of the server.
        reportFailure(failureText);
        sendBytes(500, "Internal Server Error", Headers{{"Content-Type", "text/plain; charset=utf-8"}},
                  "Something went wrong");
        return;
    }
    if (!file || !info.isRegular) {
        static constexpr std::string_view body = "File not found";
        std::string out = statusLine(404, "Not Found");
        appendHeader(out, "Content-Type", "text/plain; charset=utf-8");
        for (const auto* h : own)
            if (!equalsIgnoreCase(h->first, "Content-Type")) appendHeader(out, h->first, h->second);
        appendHeader(out, "Content-Length", std::to_string(body.size()));
        finish(out);
        sendAll(fd(), {out, head ? std::string_view() : body});
        return;
    }
    const std::uint64_t size = info.size;
    const std::time_t mtime = info.modified;
    const auto header = [&](std::string_view name) -> std::optional<Bytes> {
        return findHeader(*requestHeaders, name);
    };
    const auto dateHeader = [&](std::string_view name) -> std::optional<std::time_t> {
        const auto v = header(name);
        return v ? parseHttpDate(*v) : std::nullopt;
    };
    const auto noBody = [&](int status, std::string_view reason, bool withLength, const std::string& extra) {
        std::string out = statusLine(status, reason);
        storedHeaders(out);
        if (withLength) appendHeader(out, "Content-Length", "0");
        out += extra;
        finish(out);
        sendAll(fd(), {out});
    };

    enum class Rule { Whole, ApplyRange };
    Rule rule = Rule::ApplyRange;
    if (const auto ims = dateHeader("If-Modified-Since")) {
        if (*ims == mtime) return noBody(304, "Not Modified", false, {});
    } else if (const auto ius = dateHeader("If-Unmodified-Since")) {
        if (*ius != mtime) return noBody(412, "Precondition Failed", true, {});
    } else if (const auto ifRange = dateHeader("If-Range"); ifRange && header("Range")) {
        if (*ifRange != mtime) rule = Rule::Whole;
    }

    std::uint64_t first = 0, count = size;
    int status = 200;
    if (rule == Rule::ApplyRange) {
        if (const auto range = header("Range")) {
            const auto r = firstRange(*range, size);
            if (!r) {
                std::string extra;
                appendHeader(extra, "Content-Range", "bytes */" + std::to_string(size));
                return noBody(416, "Range Not Satisfiable", true, extra);
            }
            if (r->first != 0 || r->last != size - 1) {
                status = 206;
                first = r->first;
                count = r->last - r->first + 1;
            }
        }
    }
    const bool small = !head && count <= kSmallFile;
    std::string out =
        statusLine(status, status == 206 ? "Partial Content" : "OK", small ? static_cast<std::size_t>(count) : 0);
    storedHeaders(out);
    appendHeader(out, "Content-Length", std::to_string(count));
    appendHeader(out, "Accept-Ranges", "bytes");
    if (status == 206)
        appendHeader(out, "Content-Range",
                     "bytes " + std::to_string(first) + "-" + std::to_string(first + count - 1) + "/" +
                         std::to_string(size));
    if (!hasLastModified) appendHeader(out, "Last-Modified", formatHttpDate(mtime));
    finish(out);
    if (head || count == 0) {
        sendAll(fd(), {out});
        return;
    }
    // A small body is read behind the head and both go out in one write: cheaper than a
    // splice of a few pages. A file that turns out shorter takes the general way below.
    if (small) {
        const std::size_t headSize = out.size();
        out.resize(headSize + static_cast<std::size_t>(count));
        std::size_t got = 0;
        try {
            while (got < count) {
                const std::size_t n =
                    file.readAt(out.data() + headSize + got, static_cast<std::size_t>(count) - got, first + got, path);
                if (n == 0) break;
                got += n;
            }
        } catch (const IOError&) {
        }
        if (got == count) {
            sendAll(fd(), {out});
            return;
        }
        out.resize(headSize);
    }
    sendAll(fd(), {out}, true);
    // From here a failure leaves a cut answer: the connection is closed.
    closeAfter = true;
    const Sent sent = sendFileSome(fd(), file, first, count);
    if (sent.kind == Sent::Failed) throw ConnectionError("sendfile failed");
    if (sent.kind == Sent::WouldBlock) {
        // The reader takes its time: the rest goes out as it reads, the connection waiting for
        // room without a thread.
        conn.tail = Connection::Tail{std::move(file), first + sent.size, count - sent.size, Clock::now()};
    }
    closeAfter = false;
}

void respond(Exchange& ex, const ServerResponse& response) {
    if (ex.responded) throw std::logic_error("a request was answered twice");
    ex.responded = true;
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, Bytes>)
                ex.sendBytes(response.status, response.reason, response.headers, body);
            else if constexpr (std::is_same_v<T, StaticBytes>)
                ex.sendBytes(response.status, response.reason, response.headers, body.bytes);
            else if constexpr (std::is_same_v<T, PageProducer>)
                ex.sendPage(response.status, response.reason, response.headers, body);
            else
                ex.sendFile(response.headers, body.path);
        },
        response.body);
}

void sendPlain(Exchange& ex, int status, std::string_view reason, std::string_view body) {
    ex.sendBytes(status, reason, Headers{{"Content-Type", "text/plain; charset=utf-8"}}, body);
}

bool isBadRequest(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_version).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The body of a request is framed by its length or by the chunked coding alone: any other
// transfer coding ("chunked, identity", "xchunked", two fields) is refused, so that no body is
// ever read as the next request.
bool acceptableTransferEncoding(const http::fields& fields) {
    std::size_t seen = 0;
    for (const auto& field : fields) {
        if (field.name() != http::field::transfer_encoding) continue;
        if (++seen > 1 || !equalsIgnoreCase(trimBlanks(field.value()), "chunked")) return false;
    }
    return true;
}

// What a connection does once its thread is done with it.
enum class Next { Receive, Send, Close };

class ConnectionLayer;

// Serves one connection until it has to wait (or ends). `buffer` is the thread's own.
Next serveConnection(ConnectionLayer& server, Connection& conn, beast::flat_buffer& buffer);

// The listening sockets, the connections and the threads that serve them.
//
// The connections are shared out among a few groups. Each group is a server of its own on the
// common listening sockets, with a descriptor table of its own (where the system has one), so
// that the descriptors that its requests open and close (a file, folder listings, connections)
// do not wait for the other groups' in one table. A group has an accepting thread, which waits
// for the listeners in a poller of its own (of the accepting threads that wait, one is woken per
// connection), hands each connection it accepts to the group's poller and keeps the group's time
// (time-outs, once a second); and serving threads, which wait in the group's poller: the one that
// a ready connection wakes serves it, and starts another thread of the group when it leaves none
// waiting. A thread takes a connection by changing its state word, so serving takes no lock. A
// group's descriptors mean nothing outside it: its connections are accepted, served, timed out
// and closed by its threads alone, and the last of them closes what is left at the end.
class ConnectionLayer : public std::enable_shared_from_this<ConnectionLayer> {
public:
    ConnectionLayer(std::shared_ptr<HttpListener> listener, HttpHandler handler);
    ConnectionLayer(const ConnectionLayer&) = delete;
    ConnectionLayer& operator=(const ConnectionLayer&) = delete;
    // Starts the groups, then gives memory back after each burst until stop. Throws the failure
    // of a listening socket.
    void run();
    void stop();
    const HttpHandler& handler() const { return handler_; }

private:
    struct Group {
        // Made by the group's accepting thread, in the group's table.
        std::unique_ptr<Poller> listening;  // the listeners
        std::unique_ptr<Poller> poller;     // the connections
        std::size_t cap = 0, maxConnections = 0;

        // The table of connections: a slot's object, once made, stays until the end.
        std::unique_ptr<std::atomic<Connection*>[]> slots;
        std::atomic<std::size_t> madeSlots{0};
        std::mutex slotsMutex;  // the free slots
        std::vector<std::uint32_t> freeSlots;
        std::atomic<std::size_t> connections{0};
        std::atomic<std::size_t> held{0};  // descriptors of the connections
        std::atomic<std::size_t> peakHeld{0};

        std::mutex mutex;  // making room, the threads
        bool paused = false;  // listeners not watched: the cap is reached, or no descriptor left (the
                              // accepting thread's)
        std::size_t threads = 0;  // accepting and serving
        std::size_t workers = 0;  // serving
        std::atomic<std::size_t> waiting{0};  // serving threads in the poller

        ~Group();
    };

    static std::uint64_t keyOf(const Connection& c) { return std::uint64_t{c.slot} << 32 | c.generation; }

    void startGroup(std::size_t group);
    void acceptLoop(std::size_t group);
    void startWorker(std::size_t group);
    void workerLoop(std::size_t group);
    void leave(Group& g);
    void take(Group& g, std::uint64_t key, beast::flat_buffer& buffer);
    void serve(Group& g, Connection* c, beast::flat_buffer& buffer);
    bool acceptFrom(Group& g, std::size_t index);
    void keepTime(Group& g, Clock::time_point now);

    // A connection's life in its group: made for an accepted socket; handed to the poller by its
    // owner; ended by its owner, or by a thread of the group that has taken it from the poller.
    static bool atCap(const Group& g) { return g.held >= g.cap || g.connections >= g.maxConnections; }
    Connection* open(Group& g, Socket socket, Clock::time_point now);
    void park(Group& g, Connection* c, Readiness readiness);
    static bool claim(Connection* c, std::uint64_t seen);
    void end(Group& g, Connection* c);
    void close(Group& g, Connection* c);
    // Under the group's mutex.
    bool makeRoom(Group& g);
    // The accepting thread's.
    void watchListeners(Group& g);
    void unwatchListeners(Group& g);

    std::shared_ptr<HttpListener> listener_;
    HttpHandler handler_;
    std::vector<const Socket*> listeners_;
    std::size_t limit_ = 0;         // of open descriptors
    std::size_t workersPerGroup_;   // set before the first serving thread starts
    bool decided_ = false, tablesOfTheirOwn_ = false;  // by the first group's accepting thread
    std::vector<std::unique_ptr<Group>> groups_;
    std::mutex mutex_;
    std::condition_variable stopping_;
    std::exception_ptr failure_;  // of a listening socket
    std::atomic<bool> stopped_{false};
    std::atomic<bool> trimWanted_{false};
};

ConnectionLayer::Group::~Group() {
    for (std::size_t i = 0; i < madeSlots; ++i) delete slots[i].load();
}

ConnectionLayer::ConnectionLayer(std::shared_ptr<HttpListener> listener, HttpHandler handler)
    : listener_(std::move(listener)), handler_(std::move(handler)) {
    listeners_.push_back(&listener_->v4);
    if (listener_->v6) listeners_.push_back(&listener_->v6);
    const std::size_t groups = groupCount();
    workersPerGroup_ = std::max<std::size_t>(2, maxWorkers() / groups);
    // Each group has a descriptor table of its own, with the process's limit.
    limit_ = raiseOpenFileLimit();
    for (std::size_t i = 0; i < groups; ++i) {
        auto g = std::make_unique<Group>();
        g->cap = capFor(limit_, workersPerGroup_);
        g->maxConnections = std::min<std::size_t>(g->cap, kMaxConnections);
        g->slots = std::make_unique<std::atomic<Connection*>[]>(g->maxConnections);
        for (std::size_t s = 0; s < g->maxConnections; ++s) g->slots[s].store(nullptr, std::memory_order_relaxed);
        groups_.push_back(std::move(g));
    }
}

Connection* ConnectionLayer::open(Group& g, Socket socket, Clock::time_point now) {
    Connection* c;
    {
        std::lock_guard lock(g.slotsMutex);
        if (!g.freeSlots.empty()) {
            c = g.slots[g.freeSlots.back()].load(std::memory_order_relaxed);
            g.freeSlots.pop_back();
        } else {
            const std::size_t slot = g.madeSlots.load(std::memory_order_relaxed);
            c = new Connection;
            c->slot = static_cast<std::uint32_t>(slot);
            g.slots[slot].store(c, std::memory_order_release);
            g.madeSlots.store(slot + 1, std::memory_order_release);
        }
    }
    c->socket = std::move(socket);
    c->headDeadline = now + kHeadTimeout;
    c->counted = 1;
    ++c->generation;
    c->state.store(Connection::word(c->generation, Connection::Busy), std::memory_order_release);
    ++g.connections;
    const std::size_t held = ++g.held;
    for (std::size_t peak = g.peakHeld; held > peak && !g.peakHeld.compare_exchange_weak(peak, held);) {
    }
    return c;
}

void ConnectionLayer::park(Group& g, Connection* c, Readiness readiness) {
    const auto now = Clock::now();
    const auto deadline = readiness == Readiness::Receive ? std::min(now + kTimeout, c->headDeadline)
                                                          : c->tail->lastProgress + kTimeout;
    // Idle since: the end of its last answer (or its accept), or the last byte its reader took.
    const auto idleSince = readiness == Readiness::Receive ? c->headDeadline - kHeadTimeout : c->tail->lastProgress;
    c->waitingSince.store(idleSince.time_since_epoch().count(), std::memory_order_relaxed);
    c->deadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    // A connection that waits to send a file holds the file too: it counts twice, and makes
    // room for itself if it must.
    const std::size_t descriptors = c->tail ? 2 : 1;
    if (descriptors != c->counted) {
        if (descriptors > c->counted) g.held += descriptors - c->counted;
        else g.held -= c->counted - descriptors;
        c->counted = descriptors;
        if (g.held > g.cap) {
            std::lock_guard lock(g.mutex);
            makeRoom(g);
        }
    }
    const bool first = !c->known;
    c->known = true;
    // Each wait has a number of its own, so that nothing meant for an earlier one takes this one.
    ++c->generation;
    const std::uint64_t key = keyOf(*c);
    const std::uint64_t parking = Connection::word(c->generation, Connection::Parking);
    c->state.store(parking, std::memory_order_release);
    try {
        g.poller->arm(c->socket, readiness, key, first);
    } catch (const std::system_error&) {
        // Not armed: no other thread can have taken it.
        c->state.store(Connection::word(c->generation, Connection::Busy), std::memory_order_release);
        throw;
    }
    // From here the connection may be another thread's at any moment (its socket ready at once):
    // it is not touched any more.
    std::uint64_t expected = parking;
    c->state.compare_exchange_strong(expected, (parking & ~std::uint64_t{0xFF}) | Connection::Waiting,
                                     std::memory_order_acq_rel);
}

// Takes from the poller a connection seen waiting in state `seen`: false when it has moved since
// (each wait has a number of its own).
bool ConnectionLayer::claim(Connection* c, std::uint64_t seen) {
    return (seen & 0xFF) == Connection::Waiting &&
           c->state.compare_exchange_strong(seen, (seen & ~std::uint64_t{0xFF}) | Connection::Busy,
                                            std::memory_order_acq_rel);
}

// Ends a connection that the caller owns; its slot is free again.
void ConnectionLayer::end(Group& g, Connection* c) {
    g.poller->forget(c->socket);
    const std::size_t counted = c->counted;
    c->clear();
    c->state.store(Connection::word(c->generation, Connection::Free), std::memory_order_release);
    {
        std::lock_guard lock(g.slotsMutex);
        g.freeSlots.push_back(c->slot);
    }
    --g.connections;
    g.held -= counted;
}

void ConnectionLayer::close(Group& g, Connection* c) { end(g, c); }

// Ends the waiting connections that have been idle longest (a thirty-second part of those that
// wait, one at least); false when none can be given up. One that no thread has read from yet and
// whose request is there goes back to the poller instead.
bool ConnectionLayer::makeRoom(Group& g) {
    struct Seen {
        Clock::rep since;
        Connection* c;
        std::uint64_t state;
        bool operator<(const Seen& o) const { return since < o.since; }
    };
    std::vector<Seen> waiting;
    const std::size_t made = g.madeSlots.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < made; ++i) {
        Connection* c = g.slots[i].load(std::memory_order_acquire);
        const std::uint64_t state = c->state.load(std::memory_order_acquire);
        if ((state & 0xFF) == Connection::Waiting)
            waiting.push_back({c->waitingSince.load(std::memory_order_relaxed), c, state});
    }
    std::sort(waiting.begin(), waiting.end());
    const std::size_t count = std::max<std::size_t>(1, waiting.size() / 32);
    std::size_t ended = 0;
    for (const Seen& seen : waiting) {
        if (ended == count) break;
        if (!claim(seen.c, seen.state)) continue;  // taken meanwhile by a thread
        if (!seen.c->examined.load(std::memory_order_relaxed) && waitReady(seen.c->socket, Readiness::Receive, 0)) {
            try {
                park(g, seen.c, Readiness::Receive);
                continue;
            } catch (const std::system_error&) {
            }
        }
        end(g, seen.c);
        ++ended;
    }
    return ended > 0;
}

void ConnectionLayer::watchListeners(Group& g) {
    try {
        for (std::size_t i = 0; i < listeners_.size(); ++i) g.listening->watch(*listeners_[i], i);
        g.paused = false;
    } catch (const std::system_error&) {
        // Tried again shortly.
        unwatchListeners(g);
    }
}

void ConnectionLayer::unwatchListeners(Group& g) {
    for (const Socket* l : listeners_) g.listening->unwatch(*l);
    g.paused = true;
}

void ConnectionLayer::startGroup(std::size_t group) {
    Group& g = *groups_[group];
    {
        std::lock_guard lock(g.mutex);
        ++g.threads;
    }
    try {
        startThread([self = shared_from_this(), group] { self->acceptLoop(group); }, kWorkerStack);
    } catch (const std::system_error& e) {
        reportFailure(e.what());
        std::lock_guard lock(g.mutex);
        --g.threads;
    }
}

// The group's accepting thread.
void ConnectionLayer::acceptLoop(std::size_t group) {
    Group& g = *groups_[group];
    try {
        const bool own = useOwnDescriptorTable(listeners_);
        if (group == 0) {
            // Where a thread cannot have a table of its own, groups would only divide the one
            // table: the first group takes every thread and the whole table, the others start
            // not.
            std::lock_guard lock(mutex_);
            if (!own) {
                workersPerGroup_ = maxWorkers();
                g.cap = capFor(limit_, workersPerGroup_);
                g.maxConnections = std::min<std::size_t>(g.cap, kMaxConnections);
            }
            tablesOfTheirOwn_ = own;
            decided_ = true;
            stopping_.notify_all();
        }
        g.listening = std::make_unique<Poller>();
        g.poller = std::make_unique<Poller>();
        watchListeners(g);
    } catch (const std::system_error& e) {
        reportFailure(e.what());
        return leave(g);
    }
    startWorker(group);
    auto nextTick = Clock::now() + std::chrono::milliseconds(kTickMs);
    while (!stopped_) {
        // Every second; every tenth of a second while the listeners are not watched.
        const auto wakeAt = g.paused ? std::min(nextTick, Clock::now() + std::chrono::milliseconds(100)) : nextTick;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
        std::optional<std::uint64_t> ready;
        try {
            ready = g.listening->wait(static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait, 0)));
        } catch (const std::system_error&) {
        }
        if (stopped_) break;
        if (ready && !acceptFrom(g, static_cast<std::size_t>(*ready)) && !g.paused) unwatchListeners(g);
        const auto now = Clock::now();
        if (g.paused) {
            // Descriptors ran out a moment ago, connections ended, or waiting ones can now be
            // given up: watch the listeners again.
            std::lock_guard lock(g.mutex);
            if (atCap(g)) makeRoom(g);
            if (!atCap(g)) watchListeners(g);
        }
        if (now >= nextTick) {
            nextTick = now + std::chrono::milliseconds(kTickMs);
            keepTime(g, now);
        }
    }
    leave(g);
}

// From a thread of the group alone: the new thread shares its descriptor table.
void ConnectionLayer::startWorker(std::size_t group) {
    Group& g = *groups_[group];
    {
        std::lock_guard lock(g.mutex);
        if (g.workers >= workersPerGroup_ || stopped_) return;
        ++g.workers;
        ++g.threads;
    }
    try {
        startThread([self = shared_from_this(), group] { self->workerLoop(group); }, kWorkerStack);
    } catch (const std::system_error&) {
        // Fewer threads for now; those that run take the ready connections in turn.
        std::lock_guard lock(g.mutex);
        --g.workers;
        --g.threads;
    }
}

void ConnectionLayer::workerLoop(std::size_t group) {
    Group& g = *groups_[group];
    beast::flat_buffer buffer;
    // Room for a whole usual request head, so that it comes in one read.
    buffer.reserve(kReadAhead);
    auto lastWork = Clock::now();
    std::array<std::uint64_t, kReadyAtOnce> keys{};
    for (;;) {
        // Alone in the poller (the others busy), a thread takes what is ready at once.
        const std::size_t most = ++g.waiting == 1 ? keys.size() : 1;
        std::size_t ready = 0;
        try {
            ready = g.poller->wait(std::span<std::uint64_t>(keys.data(), most), kTickMs);
        } catch (const std::system_error&) {
        }
        const std::size_t stillWaiting = --g.waiting;
        if (stopped_) break;
        const auto now = Clock::now();
        if (ready == 0) {
            if (now - lastWork < kWorkerIdle) continue;
            // More threads than a quiet time needs.
            std::lock_guard lock(g.mutex);
            if (g.workers > 1) {
                --g.workers;
                --g.threads;
                trimWanted_ = true;
                return;
            }
            continue;
        }
        lastWork = now;
        // Someone must wait for the next ready connection while these are served.
        if (stillWaiting == 0) startWorker(group);
        for (std::size_t i = 0; i < ready; ++i) {
            take(g, keys[i], buffer);
            buffer.clear();
        }
        if (buffer.capacity() > 4 * kReadAhead) buffer.shrink_to_fit();
    }
    {
        std::lock_guard lock(g.mutex);
        --g.workers;
    }
    leave(g);
}

// A thread of the group ends, after stop (or a failed start). The last one closes, in the group's
// table, what is left in it.
void ConnectionLayer::leave(Group& g) {
    {
        std::lock_guard lock(g.mutex);
        if (--g.threads > 0) return;
    }
    const std::size_t made = g.madeSlots.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < made; ++i) g.slots[i].load(std::memory_order_acquire)->clear();
    g.poller.reset();
    g.listening.reset();
}

void ConnectionLayer::take(Group& g, std::uint64_t key, beast::flat_buffer& buffer) {
    const auto slot = static_cast<std::uint32_t>(key >> 32);
    const auto generation = static_cast<std::uint32_t>(key);
    if (slot >= g.madeSlots.load(std::memory_order_acquire)) return;
    Connection* c = g.slots[slot].load(std::memory_order_acquire);
    // Ready while it waits, or even before its thread has handed it over. Otherwise it was
    // ended since (time-out, room for a new one): nothing to do.
    for (const auto phase : {Connection::Waiting, Connection::Parking}) {
        std::uint64_t expected = Connection::word(generation, phase);
        if (c->state.compare_exchange_strong(expected, Connection::word(generation, Connection::Busy),
                                             std::memory_order_acq_rel))
            return serve(g, c, buffer);
    }
}

void ConnectionLayer::serve(Group& g, Connection* c, beast::flat_buffer& buffer) {
    Next next = Next::Close;
    try {
        next = serveConnection(*this, *c, buffer);
    } catch (const std::exception&) {
        // The connection is closed; the failure was reported if it was the handler's.
    }
    if (next == Next::Close || stopped_) return close(g, c);
    try {
        park(g, c, next == Next::Receive ? Readiness::Receive : Readiness::Send);
    } catch (const std::system_error&) {
        close(g, c);
    }
}

// Takes the connections waiting to be accepted (a batch at most) and hands each to the group's
// poller, where a serving thread takes it (its request has mostly come by now). False when the
// listeners are not to be watched for now: the cap is reached, or no descriptor is left.
bool ConnectionLayer::acceptFrom(Group& g, std::size_t index) {
    const auto now = Clock::now();
    for (int taken = 0; taken < kAcceptBatch && !stopped_; ++taken) {
        if (atCap(g)) {
            std::lock_guard lock(g.mutex);
            // Every connection is being served: new ones wait in the backlog, or go to another
            // group, until one ends.
            if (!makeRoom(g) || atCap(g)) return false;
        }
        Accepted accepted;
        try {
            accepted = acceptConnection(*listeners_[index]);
        } catch (const std::system_error&) {
            // The listening socket itself failed: serveHttp ends with the failure.
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            stopped_ = true;
            stopping_.notify_all();
            return true;
        }
        if (!accepted.socket) {
            if (!accepted.outOfResources) return true;
            std::lock_guard lock(g.mutex);
            if (!makeRoom(g)) return false;
            continue;
        }
        Connection* c = open(g, std::move(accepted.socket), now);
        try {
            park(g, c, Readiness::Receive);
        } catch (const std::system_error&) {
            close(g, c);
        }
    }
    return true;
}

void ConnectionLayer::keepTime(Group& g, Clock::time_point now) {
    const Clock::rep ticks = now.time_since_epoch().count();
    const std::size_t made = g.madeSlots.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < made; ++i) {
        Connection* c = g.slots[i].load(std::memory_order_acquire);
        const std::uint64_t state = c->state.load(std::memory_order_acquire);
        if ((state & 0xFF) == Connection::Waiting && c->deadline.load(std::memory_order_relaxed) <= ticks &&
            claim(c, state))
            end(g, c);
    }
}

void ConnectionLayer::run() {
    startGroup(0);
    std::unique_lock lock(mutex_);
    stopping_.wait(lock, [&] { return decided_ || stopped_; });
    if (tablesOfTheirOwn_) {
        lock.unlock();
        for (std::size_t i = 1; i < groups_.size(); ++i) startGroup(i);
        lock.lock();
    }
    while (!stopped_) {
        stopping_.wait_for(lock, std::chrono::seconds(1));
        // After a burst of connections, or once threads have ended, the memory that served them
        // goes back to the system.
        bool trim = trimWanted_.exchange(false);
        for (const auto& g : groups_)
            if (g->peakHeld >= 256 && g->held <= g->peakHeld / 4) trim = true;
        if (!trim) continue;
        for (const auto& g : groups_) g->peakHeld = g->held.load();
        lock.unlock();
        releaseFreeMemory();
        lock.lock();
    }
    if (failure_) std::rethrow_exception(failure_);
}

void ConnectionLayer::stop() {
    std::lock_guard lock(mutex_);
    // Each group's threads see it within a tick and end; the last closes the group's connections.
    stopped_ = true;
    stopping_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Serving one connection

// What is left to do once an answer has gone out: read the rest of the request body, up to a
// small amount, so that the next request can be read. False: the connection ends.
bool finishExchange(Connection& conn, Parser& parser, SocketStream& stream, beast::flat_buffer& buffer,
                    bool closeAfter) {
    if (closeAfter || !conn.keepAlive || conn.bodyBroken) return false;
    if (parser.is_done()) return true;
    if (conn.expectContinue && !conn.sentContinue) return false;
    auto& message = parser.get();
    std::array<char, kDrainLimit + 1> scratch;
    std::size_t drained = 0;
    stream.setWaiting(true);
    while (!parser.is_done()) {
        if (drained > kDrainLimit) return false;
        message.body().data = scratch.data();
        message.body().size = scratch.size() - drained;
        beast::error_code ec;
        http::read(stream, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return false;
        drained = scratch.size() - message.body().size;
    }
    return drained <= kDrainLimit;
}

// Sends what the reader of a file answer takes now.
Next continueTail(Connection& conn) {
    auto& tail = *conn.tail;
    const Sent sent = sendFileSome(conn.socket, tail.file, tail.offset, tail.count);
    if (sent.kind == Sent::Failed) return Next::Close;
    const auto now = Clock::now();
    if (sent.size > 0) {
        tail.offset += sent.size;
        tail.count -= sent.size;
        tail.lastProgress = now;
    }
    if (sent.kind == Sent::WouldBlock) return now - tail.lastProgress >= kTimeout ? Next::Close : Next::Send;
    conn.tail.reset();
    return Next::Receive;
}

// Keeps what has been received and not read yet with the connection while it waits.
Next wait(Connection& conn, beast::flat_buffer& buffer, Next next) {
    const auto data = buffer.data();
    conn.pending.assign(static_cast<const char*>(data.data()), data.size());
    if (conn.pending.empty()) std::string().swap(conn.pending);
    return next;
}

Next serveConnection(ConnectionLayer& server, Connection& conn, beast::flat_buffer& buffer) {
    const Socket& fd = conn.socket;
    conn.examined.store(true, std::memory_order_relaxed);
    if (!conn.checked) {
        // Only the account that runs the program is answered.
        conn.checked = true;
        conn.foreign = peerUser(fd) != PeerUser::Same;
    }
    if (!conn.pending.empty()) {
        const auto to = buffer.prepare(conn.pending.size());
        std::memcpy(to.data(), conn.pending.data(), conn.pending.size());
        buffer.commit(conn.pending.size());
        std::string().swap(conn.pending);
    }
    SocketStream stream(fd);
    if (conn.tail) {
        const Next n = continueTail(conn);
        if (n != Next::Receive) return wait(conn, buffer, n);
        const auto answered = std::move(conn.parser);
        if (!finishExchange(conn, *answered, stream, buffer, false)) return Next::Close;
        conn.headDeadline = Clock::now() + kHeadTimeout;
        if (buffer.size() == 0) return Next::Receive;
    }
    for (;;) {
        if (Clock::now() >= conn.headDeadline) return Next::Close;
        // A head that came in part stays with its parser, which holds what it read of it.
        if (!conn.parser) {
            conn.parser = std::make_unique<Parser>();
            conn.parser->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
            conn.parser->body_limit(boost::none);
        }
        beast::error_code ec;
        stream.setWaiting(false);
        http::read_header(stream, buffer, *conn.parser, ec);
        if (ec == net::error::would_block) {
            if (!conn.parser->got_some()) conn.parser.reset();
            return wait(conn, buffer, Next::Receive);
        }
        auto parser = std::move(conn.parser);
        if (ec) {
            if (isBadRequest(ec)) {
                Exchange ex{conn};
                ex.keepAlive = false;
                try {
                    sendPlain(ex, 400, "Bad Request", "Bad Request");
                } catch (const std::exception&) {
                }
            }
            return Next::Close;
        }
        auto& message = parser->get();
        Exchange ex{conn};
        ex.http11 = message.version() >= 11;
        ex.keepAlive = message.keep_alive();
        ex.head = message.method_string() == "HEAD";
        if (!acceptableTransferEncoding(message)) {
            ex.keepAlive = false;
            sendPlain(ex, 400, "Bad Request", "Bad Request");
            return Next::Close;
        }
        if (conn.foreign) {
            ex.keepAlive = false;
            sendPlain(ex, 403, "Forbidden", "Forbidden");
            return Next::Close;
        }

        ServerRequest request;
        request.method = Bytes(message.method_string());
        const auto absolute = splitAbsoluteForm(message.target());
        for (const auto& field : message) {
            // An absolute-form target names the host itself, in place of any Host header.
            if (absolute && equalsIgnoreCase(field.name_string(), "Host")) continue;
            request.headers.emplace_back(Bytes(field.name_string()), Bytes(field.value()));
        }
        if (absolute) request.headers.emplace_back("Host", Bytes(absolute->authority));
        request.segments = pathSegments(message.target());
        ex.requestHeaders = &request.headers;

        const auto expect = findHeader(request.headers, "Expect");
        conn.expectContinue = expect && equalsIgnoreCase(*expect, "100-continue") && ex.http11;
        conn.sentContinue = false;
        conn.bodyBroken = false;
        // The body is read as the handler asks for it, waiting for it on this thread.
        stream.setWaiting(true);
        Parser& p = *parser;
        request.body = [&]() -> Bytes {
            if (p.is_done()) return {};
            if (conn.expectContinue && !conn.sentContinue) {
                sendAll(fd, {"HTTP/1.1 100 Continue\r\n\r\n"});
                conn.sentContinue = true;
            }
            Bytes chunk(kChunkSize, '\0');
            for (;;) {
                message.body().data = chunk.data();
                message.body().size = chunk.size();
                beast::error_code rec;
                http::read(stream, buffer, p, rec);
                if (rec == http::error::need_buffer) rec = {};
                if (rec) {
                    // The handler fails with it (500 when the peer still listens); the rest of
                    // the connection cannot be read any more.
                    conn.bodyBroken = true;
                    throw std::runtime_error("the request body could not be read: " + rec.message());
                }
                const std::size_t got = chunk.size() - message.body().size;
                if (got > 0) {
                    chunk.resize(got);
                    return chunk;
                }
                if (p.is_done()) return {};
            }
        };

        const Responder responder = [&](const ServerResponse& response) { respond(ex, response); };
        try {
            server.handler()(request, responder);
            if (!ex.responded) throw std::logic_error("the request was not answered");
        } catch (const ConnectionError&) {
            // The peer went away or the body broke: nothing more can be done on this connection.
            return Next::Close;
        } catch (const std::exception& e) {
            reportFailure(e.what());
            if (ex.responded) return Next::Close;
            if (conn.bodyBroken) ex.keepAlive = false;
            try {
                sendPlain(ex, 500, "Internal Server Error", "Something went wrong");
            } catch (const std::exception&) {
                return Next::Close;
            }
        }
        conn.keepAlive = ex.keepAlive;
        if (conn.tail) {
            // The rest of a file answer goes out as the reader takes it; the request stays with
            // the connection for what follows the answer.
            conn.parser = std::move(parser);
            return wait(conn, buffer, Next::Send);
        }
        if (!finishExchange(conn, *parser, stream, buffer, ex.closeAfter)) return Next::Close;
        conn.headDeadline = Clock::now() + kHeadTimeout;
        // Nothing more has come: the connection waits for its next request without a thread.
        if (buffer.size() == 0) return Next::Receive;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listening

std::shared_ptr<HttpListener> openHttpListener(std::int64_t port) {
    // A peer that goes away must not end the program.
    startSocketLayer();
    if (port < 0 || port > 65535)
        throw std::system_error(EINVAL, std::generic_category(), "invalid port " + std::to_string(port));
    auto listener = std::make_shared<HttpListener>();
    listener->v4 = listenOnLoopback(false, static_cast<std::uint16_t>(port));
    listener->port = boundPort(listener->v4);
    // The IPv6 loopback as well, on the same port. Only a machine without IPv6 goes without it:
    // any other failure (the port taken there by another program) fails the start, or that
    // program would get the visits of browsers that try ::1 first.
    try {
        listener->v6 = listenOnLoopback(true, listener->port);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::address_not_available && e.code() != std::errc::address_family_not_supported)
            throw;
    }
    return listener;
}

std::uint16_t listenerPort(const HttpListener& listener) { return listener.port; }

void stopHttpListener(HttpListener& listener) {
    {
        std::lock_guard lock(listener.mutex);
        listener.stopped = true;
        if (listener.stopServer) listener.stopServer();
    }
    shutdownSocket(listener.v4);
    if (listener.v6) shutdownSocket(listener.v6);
}

void serveHttp(const std::shared_ptr<HttpListener>& listener, HttpHandler handler) {
    const auto server = std::make_shared<ConnectionLayer>(listener, std::move(handler));
    {
        std::lock_guard lock(listener->mutex);
        if (listener->stopped) return;
        listener->stopServer = [weak = std::weak_ptr<ConnectionLayer>(server)] {
            if (const auto s = weak.lock()) s->stop();
        };
    }
    server->run();
}

}  // namespace Backup

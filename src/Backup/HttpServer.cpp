#include "Backup/HttpServer.hpp"

#include "Backup/Connections.hpp"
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
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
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
// The HTTP exchange: one request and its answer on a connection of the connection layer

bool closesAtOnce(std::size_t dropped, Unsent unsent) { return dropped == 0 && unsent == Unsent::None; }

namespace {

using Connections::Clock;
using Connections::Connection;
using Connections::kHeadTimeout;
using Connections::kTimeout;
using Connections::kTimeoutMs;
using Connections::Next;
using Connections::Peer;

constexpr std::size_t kHeaderLimit = 51'200;
constexpr std::size_t kDrainLimit = 8'192;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kReadAhead = 16 * 1024;
constexpr std::size_t kHeadRoom = 1024;
// Once the last answer of a connection has gone out (or another account's connection has been
// refused), the connection's sending side ends, and what the peer goes on sending is read and
// dropped, up to this many bytes and for this long, so that closing it does not reset the
// connection before the answer has been read.
constexpr std::size_t kLingerLimit = 64 * 1024;
constexpr std::chrono::seconds kLinger{2};
// Files up to this size go out with their head in one write, read rather than spliced.
constexpr std::uint64_t kSmallFile = 16 * 1024;

using Parser = http::request_parser<http::buffer_body>;

// The connection broke or timed out: the connection is closed, nothing is reported.
struct ConnectionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the exchange keeps of a connection between its waits.
struct HttpState : Connections::ProtocolState {
    // The request head read in part; or, while the tail of an answer is pending, the request it
    // answers (its body may be left to read).
    std::unique_ptr<Parser> parser;
    bool keepAlive = false, expectContinue = false, sentContinue = false, bodyBroken = false;
    // The connection's sending side has ended (its last answer has gone out, or it is another
    // account's, refused): the bytes dropped since.
    bool lingering = false;
    std::size_t dropped = 0;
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
    // The request's parser and what was received beyond it, once its head is read.
    const Parser* parser = nullptr;
    const beast::flat_buffer* input = nullptr;

    const Socket& fd() const { return conn.socket; }

    // An answer after which the connection closes is held back (MSG_MORE) for the close, which
    // follows at once and sends it with the connection's end (the end of its sending side, before
    // anything else: see closeAnswered): one segment instead of two, and one wake-up of the client
    // less. Not while bytes of the request are left unread: they are dropped before the close.
    bool lastBeforeClose() const { return !keepAlive && parser && parser->is_done() && input->size() == 0; }
    void send(std::initializer_list<std::string_view> pieces, bool more = false) const {
        sendAll(fd(), pieces, more || lastBeforeClose());
    }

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
        send({out, head ? std::string_view() : body});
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
            send({out});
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
            send({header, size, data, after}, !last);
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
        Connections::reportFailure(failureText);
        sendBytes(500, "Internal Server Error", Headers{{"Content-Type", "text/plain; charset=utf-8"}},
                  "Something went wrong");
        return;
    }
    // From here the answers that may wait for their reader are sent once the file is closed, or
    // handed to the connection: a reader that does not read holds up its own connection, not a
    // place of the reserve.
    if (!file || !info.isRegular) {
        file.reset();
        static constexpr std::string_view body = "File not found";
        std::string out = statusLine(404, "Not Found");
        appendHeader(out, "Content-Type", "text/plain; charset=utf-8");
        for (const auto* h : own)
            if (!equalsIgnoreCase(h->first, "Content-Type")) appendHeader(out, h->first, h->second);
        appendHeader(out, "Content-Length", std::to_string(body.size()));
        finish(out);
        send({out, head ? std::string_view() : body});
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
        file.reset();
        std::string out = statusLine(status, reason);
        storedHeaders(out);
        if (withLength) appendHeader(out, "Content-Length", "0");
        out += extra;
        finish(out);
        send({out});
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
        file.reset();
        send({out});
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
            file.reset();
            send({out});
            return;
        }
        out.resize(headSize);
    }
    // The head goes out as far as the socket takes it now, and the body behind it. From here a
    // failure leaves a cut answer: the connection is closed.
    closeAfter = true;
    const std::string_view headPiece = out;
    const Sent headSent = sendSome(fd(), std::span<const std::string_view>(&headPiece, 1), true);
    if (headSent.kind == Sent::Failed) throw ConnectionError("send failed");
    const Sent sent = headSent.kind == Sent::Done ? sendFileSome(fd(), file, first, count) : Sent{Sent::WouldBlock, 0};
    if (sent.kind == Sent::Failed) throw ConnectionError("sendfile failed");
    if (sent.kind == Sent::WouldBlock) {
        // The reader takes its time: the rest goes out as it reads, the connection waiting for
        // room without a thread. The file is the connection's from here, counted with it.
        file.leaveReserve();
        conn.tail = Connection::Tail{std::move(file), first + sent.size, count - sent.size, Clock::now(),
                                     out.substr(headSent.size)};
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

// ---------------------------------------------------------------------------------------------
// Serving one connection

// What is left to do once an answer has gone out: read the rest of the request body, up to a
// small amount, so that the next request can be read. False: the connection ends.
bool finishExchange(HttpState& st, Parser& parser, SocketStream& stream, beast::flat_buffer& buffer,
                    bool closeAfter) {
    if (closeAfter || !st.keepAlive || st.bodyBroken) return false;
    if (parser.is_done()) return true;
    if (st.expectContinue && !st.sentContinue) return false;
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
    auto now = Clock::now();
    if (!tail.head.empty()) {
        const std::string_view head = tail.head;
        const Sent sent = sendSome(conn.socket, std::span<const std::string_view>(&head, 1), true);
        if (sent.kind == Sent::Failed) return Next::Close;
        if (sent.size > 0) {
            tail.head.erase(0, sent.size);
            tail.lastProgress = now;
        }
        if (!tail.head.empty()) return now - tail.lastProgress >= kTimeout ? Next::Close : Next::Send;
        std::string().swap(tail.head);
    }
    const Sent sent = sendFileSome(conn.socket, tail.file, tail.offset, tail.count);
    if (sent.kind == Sent::Failed) return Next::Close;
    now = Clock::now();
    if (sent.size > 0) {
        tail.offset += sent.size;
        tail.count -= sent.size;
        tail.lastProgress = now;
    }
    if (sent.kind == Sent::WouldBlock) return now - tail.lastProgress >= kTimeout ? Next::Close : Next::Send;
    conn.tail.reset();
    return Next::Receive;
}

// Drops what the peer still sends on a connection whose sending side has ended, until the peer
// ends its own, or the bounds are reached: the connection then closes. A connection whose peer
// has sent nothing since the end of its request closes at once, unless some of the answer has not
// left yet (a reader that takes it slowly), or the system cannot tell: bytes that the peer sent
// after the close would reset the connection, and what was still to go would be lost.
Next drainToClose(Connection& conn, HttpState& st) {
    std::array<char, 16 * 1024> scratch;
    for (;;) {
        if (st.dropped >= kLingerLimit || Clock::now() >= conn.headDeadline) return Next::Close;
        const Received r =
            receiveSome(conn.socket, scratch.data(), std::min(scratch.size(), kLingerLimit - st.dropped));
        if (r.kind == Received::WouldBlock)
            return closesAtOnce(st.dropped, unsentBytes(conn.socket)) ? Next::Close : Next::Receive;
        if (r.kind != Received::Data) return Next::Close;
        st.dropped += r.size;
    }
}

// Ends a connection whose last answer has gone out whole. Its sending side ends first, which
// sends what was held back with the end; what the peer has sent beyond its request (a line end
// after a body, a request pipelined behind it) is then dropped as it comes, the connection
// waiting in the poller for the peer's end: closing with bytes unread would reset the
// connection, and the answer could be lost with it.
Next closeAnswered(Connection& conn, HttpState& st) {
    shutdownSending(conn.socket);
    st.lingering = true;
    st.dropped = 0;
    conn.headDeadline = Clock::now() + kLinger;
    return drainToClose(conn, st);
}

// Another account's connection, which is only ever refused: answered 403 as soon as it speaks,
// from the first bytes it sent (the request line, when they hold it whole, tells a HEAD request
// and an HTTP/1.0 one), its sending side then ended. What it sends is dropped as it comes, never
// kept: the connection waits in the poller until the peer closes or the bounds of the drain are
// reached.
Next refuse(Connection& conn, HttpState& st) {
    const Socket& fd = conn.socket;
    std::array<char, 16 * 1024> scratch;
    if (!st.lingering) {
        const Received first = receiveSome(fd, scratch.data(), scratch.size());
        if (first.kind == Received::WouldBlock) return Next::Receive;
        if (first.kind != Received::Data) return Next::Close;
        const std::string_view start(scratch.data(), first.size);
        Exchange ex{conn};
        ex.keepAlive = false;
        ex.head = start.starts_with("HEAD ");
        if (const auto end = start.find("\r\n"); end != std::string_view::npos)
            ex.http11 = !start.substr(0, end).ends_with(" HTTP/1.0");
        try {
            sendPlain(ex, 403, "Forbidden", "Forbidden");
        } catch (const std::exception&) {
            return Next::Close;
        }
        shutdownSending(fd);
        st.lingering = true;
        st.dropped = first.size;
        conn.headDeadline = std::min(conn.headDeadline, Clock::now() + kLinger);
    }
    return drainToClose(conn, st);
}

// Keeps what has been received and not read yet with the connection while it waits.
Next wait(Connection& conn, beast::flat_buffer& buffer, Next next) {
    const auto data = buffer.data();
    conn.pending.assign(static_cast<const char*>(data.data()), data.size());
    if (conn.pending.empty()) std::string().swap(conn.pending);
    return next;
}

Next serveConnection(const HttpHandler& handler, Connection& conn, HttpState& st, beast::flat_buffer& buffer) {
    const Socket& fd = conn.socket;
    // A lookup that cannot be made now is made again; never taken for an answer.
    if (!Connections::lookUpPeer(conn, Clock::now() + Connections::kTimeout)) return Next::Close;
    // Only the account that runs the program is answered.
    if (Connections::peerOf(conn) == Peer::Other) return refuse(conn, st);
    // Its last answer has gone out.
    if (st.lingering) return drainToClose(conn, st);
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
        const auto answered = std::move(st.parser);
        if (!finishExchange(st, *answered, stream, buffer, false)) return closeAnswered(conn, st);
        conn.headDeadline = Clock::now() + kHeadTimeout;
        if (buffer.size() == 0) return Next::Receive;
    }
    for (;;) {
        // A head that came in part stays with its parser, which holds what it read of it.
        if (!st.parser) {
            st.parser = std::make_unique<Parser>();
            st.parser->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
            st.parser->body_limit(boost::none);
        }
        beast::error_code ec;
        stream.setWaiting(false);
        http::read_header(stream, buffer, *st.parser, ec);
        if (ec == net::error::would_block) {
            // The head has not all come: by its deadline, or never. (One that has come is served
            // however long it waited for a thread.)
            if (Clock::now() >= conn.headDeadline) return Next::Close;
            if (!st.parser->got_some()) st.parser.reset();
            return wait(conn, buffer, Next::Receive);
        }
        auto parser = std::move(st.parser);
        if (ec) {
            if (isBadRequest(ec)) {
                Exchange ex{conn};
                ex.keepAlive = false;
                try {
                    sendPlain(ex, 400, "Bad Request", "Bad Request");
                } catch (const std::exception&) {
                    return Next::Close;
                }
                return closeAnswered(conn, st);
            }
            return Next::Close;
        }
        auto& message = parser->get();
        Exchange ex{conn};
        ex.parser = parser.get();
        ex.input = &buffer;
        ex.http11 = message.version() >= 11;
        ex.keepAlive = message.keep_alive();
        ex.head = message.method_string() == "HEAD";
        if (!acceptableTransferEncoding(message)) {
            ex.keepAlive = false;
            sendPlain(ex, 400, "Bad Request", "Bad Request");
            return closeAnswered(conn, st);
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
        st.expectContinue = expect && equalsIgnoreCase(*expect, "100-continue") && ex.http11;
        st.sentContinue = false;
        st.bodyBroken = false;
        // The body is read as the handler asks for it, waiting for it on this thread.
        stream.setWaiting(true);
        Parser& p = *parser;
        request.body = [&]() -> Bytes {
            if (p.is_done()) return {};
            if (st.expectContinue && !st.sentContinue) {
                sendAll(fd, {"HTTP/1.1 100 Continue\r\n\r\n"});
                st.sentContinue = true;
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
                    st.bodyBroken = true;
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
            handler(request, responder);
            if (!ex.responded) throw std::logic_error("the request was not answered");
        } catch (const ConnectionError&) {
            // The peer went away or the body broke: nothing more can be done on this connection.
            return Next::Close;
        } catch (const std::exception& e) {
            Connections::reportFailure(e.what());
            if (ex.responded) return Next::Close;
            if (st.bodyBroken) ex.keepAlive = false;
            try {
                sendPlain(ex, 500, "Internal Server Error", "Something went wrong");
            } catch (const std::exception&) {
                return Next::Close;
            }
        }
        st.keepAlive = ex.keepAlive;
        if (conn.tail) {
            // The rest of a file answer goes out as the reader takes it; the request stays with
            // the connection for what follows the answer.
            st.parser = std::move(parser);
            return wait(conn, buffer, Next::Send);
        }
        if (!finishExchange(st, *parser, stream, buffer, ex.closeAfter)) return closeAnswered(conn, st);
        conn.headDeadline = Clock::now() + kHeadTimeout;
        // Nothing more has come: the connection waits for its next request without a thread.
        if (buffer.size() == 0) return Next::Receive;
    }
}

// Serves a connection of the connection layer until it has to wait, with the thread's own buffer.
Next serveWith(const HttpHandler& handler, Connection& conn) {
    // Room for a whole usual request head, so that it comes in one read.
    thread_local beast::flat_buffer buffer = [] {
        beast::flat_buffer b;
        b.reserve(kReadAhead);
        return b;
    }();
    if (!conn.protocol) conn.protocol = std::make_unique<HttpState>();
    auto& st = static_cast<HttpState&>(*conn.protocol);
    const auto clear = [&] {
        buffer.clear();
        if (buffer.capacity() > 4 * kReadAhead) buffer.shrink_to_fit();
    };
    try {
        const Next next = serveConnection(handler, conn, st, buffer);
        clear();
        return next;
    } catch (...) {
        clear();
        throw;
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
    // The sockets stay with the layer's threads, which end a moment after serveHttp returns.
    std::vector<std::shared_ptr<const Socket>> sockets{{listener, &listener->v4}};
    if (listener->v6) sockets.emplace_back(listener, &listener->v6);
    const auto server = std::make_shared<Connections::Layer>(
        std::move(sockets), [handler = std::move(handler)](Connection& conn) { return serveWith(handler, conn); });
    {
        std::lock_guard lock(listener->mutex);
        if (listener->stopped) return;
        listener->stopServer = [weak = std::weak_ptr<Connections::Layer>(server)] {
            if (const auto s = weak.lock()) s->stop();
        };
    }
    server->run();
}

}  // namespace Backup

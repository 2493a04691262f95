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
#include <cstring>
#include <exception>
#include <initializer_list>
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
// Sockets

namespace {

constexpr int kTimeoutMs = 30'000;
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

// The connection broke or timed out: the connection is closed, nothing is reported.
struct ConnectionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A connection socket read as a Beast synchronous stream, each read waiting at most the
// inactivity time-out.
class SocketStream {
public:
    explicit SocketStream(const Socket& socket) : socket_(socket) {}

    // Beside the inactivity time-out, reads end at `deadline` (none: no such bound).
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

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
            const int limit = waitLimitMs();
            // A time-out of zero would mean none at all.
            if (limit <= 0) {
                ec = net::error::timed_out;
                return 0;
            }
            // The option changes only near a deadline; the usual read costs the read alone.
            if (limit != timeoutMs_) {
                setReceiveTimeout(socket_, limit);
                timeoutMs_ = limit;
            }
            const Received r = receiveSome(socket_, p, size);
            switch (r.kind) {
                case Received::Data: return r.size;
                case Received::End: ec = net::error::eof; return 0;
                case Received::TimedOut: ec = net::error::timed_out; return 0;
                case Received::Failed: ec = boost::system::error_code(r.error.value(), boost::system::system_category()); return 0;
            }
            return 0;
        }
    }
    int waitLimitMs() const {
        if (!deadline_) return kTimeoutMs;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ -
                                                                                std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kTimeoutMs));
    }
    const Socket& socket_;
    int timeoutMs_ = kTimeoutMs;  // the receive time-out set on the socket
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Writes every piece, in order; `more` tells that further bytes follow at once (so that a header
// is not sent in a segment of its own).
void sendAll(const Socket& socket, std::initializer_list<std::string_view> pieces, bool more = false) {
    if (!sendPieces(socket, pieces, more)) throw ConnectionError("send failed");
}

void sendFileBytes(const Socket& socket, const File& file, std::uint64_t offset, std::uint64_t count) {
    if (!sendFileRange(socket, file, offset, count)) throw ConnectionError("sendfile failed");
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

// One request and its answer on a connection.
struct Exchange {
    const Socket& fd;
    bool head = false;
    bool http11 = true;
    bool keepAlive = true;
    bool responded = false;
    bool closeAfter = false;
    const Headers* requestHeaders = nullptr;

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
        sendAll(fd, {out, head ? std::string_view() : body});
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
            sendAll(fd, {out});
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
            sendAll(fd, {header, size, data, after}, !last);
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
    try {
        file = File::openForReading(path);
        info = file.info(path);
    } catch (const IOError&) {
        file.reset();
    }
    if (!file || !info.isRegular) {
        static constexpr std::string_view body = "File not found";
        std::string out = statusLine(404, "Not Found");
        appendHeader(out, "Content-Type", "text/plain; charset=utf-8");
        for (const auto* h : own)
            if (!equalsIgnoreCase(h->first, "Content-Type")) appendHeader(out, h->first, h->second);
        appendHeader(out, "Content-Length", std::to_string(body.size()));
        finish(out);
        sendAll(fd, {out, head ? std::string_view() : body});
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
        sendAll(fd, {out});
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
        sendAll(fd, {out});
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
            sendAll(fd, {out});
            return;
        }
        out.resize(headSize);
    }
    sendAll(fd, {out}, true);
    // From here a failure leaves a cut answer: the connection is closed.
    closeAfter = true;
    sendFileBytes(fd, file, first, count);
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

void reportFailure(std::string_view what) {
    writeErrLine(std::string("Erreur du serveur web : ") + std::string(what));
}

void sendPlain(Exchange& ex, int status, std::string_view reason, std::string_view body) {
    ex.sendBytes(status, reason, Headers{{"Content-Type", "text/plain; charset=utf-8"}}, body);
}

bool isBadRequest(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_version).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void serveConnection(Socket sock, const std::shared_ptr<const HttpHandler>& handler) {
    const Socket& fd = sock;
    prepareConnection(fd, kTimeoutMs);
    SocketStream stream(fd);
    beast::flat_buffer buffer;
    // Room for a whole usual request head, so that it comes in one read.
    buffer.reserve(kReadAhead);
    for (;;) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        parser.body_limit(boost::none);
        beast::error_code ec;
        // A request head that trickles in (a byte now and then, each within the inactivity
        // time-out) must still arrive whole in bounded time, or it would hold its thread.
        stream.setDeadline(std::chrono::steady_clock::now() + kHeadTimeout);
        http::read_header(stream, buffer, parser, ec);
        stream.setDeadline(std::nullopt);
        if (ec) {
            if (isBadRequest(ec)) {
                Exchange ex{fd};
                ex.keepAlive = false;
                try {
                    sendPlain(ex, 400, "Bad Request", "Bad Request");
                } catch (const std::exception&) {
                }
            }
            return;
        }
        auto& message = parser.get();
        Exchange ex{fd};
        ex.http11 = message.version() >= 11;
        ex.keepAlive = message.keep_alive();
        ex.head = message.method_string() == "HEAD";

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
        const bool expectContinue = expect && equalsIgnoreCase(*expect, "100-continue") && ex.http11;
        bool sentContinue = false;
        bool bodyBroken = false;
        request.body = [&]() -> Bytes {
            if (parser.is_done()) return {};
            if (expectContinue && !sentContinue) {
                sendAll(fd, {"HTTP/1.1 100 Continue\r\n\r\n"});
                sentContinue = true;
            }
            Bytes chunk(kChunkSize, '\0');
            for (;;) {
                message.body().data = chunk.data();
                message.body().size = chunk.size();
                beast::error_code rec;
                http::read(stream, buffer, parser, rec);
                if (rec == http::error::need_buffer) rec = {};
                if (rec) {
                    // The handler fails with it (500 when the peer still listens); the rest of
                    // the connection cannot be read any more.
                    bodyBroken = true;
                    throw std::runtime_error("the request body could not be read: " + rec.message());
                }
                const std::size_t got = chunk.size() - message.body().size;
                if (got > 0) {
                    chunk.resize(got);
                    return chunk;
                }
                if (parser.is_done()) return {};
            }
        };

        const Responder responder = [&](const ServerResponse& response) { respond(ex, response); };
        try {
            (*handler)(request, responder);
            if (!ex.responded) throw std::logic_error("the request was not answered");
        } catch (const ConnectionError&) {
            // The peer went away or the body broke: nothing more can be done on this connection.
            return;
        } catch (const std::exception& e) {
            reportFailure(e.what());
            if (ex.responded) return;
            if (bodyBroken) ex.keepAlive = false;
            try {
                sendPlain(ex, 500, "Internal Server Error", "Something went wrong");
            } catch (const std::exception&) {
                return;
            }
        }
        if (ex.closeAfter || !ex.keepAlive || bodyBroken) return;
        // Drop what is left of the body, up to a small amount, to read the next request.
        if (!parser.is_done()) {
            if (expectContinue && !sentContinue) return;
            std::array<char, kDrainLimit + 1> scratch;
            std::size_t drained = 0;
            while (!parser.is_done()) {
                if (drained > kDrainLimit) return;
                message.body().data = scratch.data();
                message.body().size = scratch.size() - drained;
                beast::error_code dec;
                http::read(stream, buffer, parser, dec);
                if (dec == http::error::need_buffer) dec = {};
                if (dec) return;
                drained = scratch.size() - message.body().size;
            }
            if (drained > kDrainLimit) return;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listening

struct HttpListener {
    Socket v4;
    Socket v6;
    std::uint16_t port = 0;
    std::atomic<bool> stopped{false};
};

std::shared_ptr<HttpListener> openHttpListener(std::int64_t port) {
    // A peer that goes away must not end the program.
    startSocketLayer();
    if (port < 0 || port > 65535)
        throw std::system_error(EINVAL, std::generic_category(), "invalid port " + std::to_string(port));
    auto listener = std::make_shared<HttpListener>();
    listener->v4 = listenOnLoopback(false, static_cast<std::uint16_t>(port));
    listener->port = boundPort(listener->v4);
    // The IPv6 loopback as well, on the same port, when the machine has it.
    try {
        listener->v6 = listenOnLoopback(true, listener->port);
    } catch (const std::system_error&) {
    }
    return listener;
}

std::uint16_t listenerPort(const HttpListener& listener) { return listener.port; }

void stopHttpListener(HttpListener& listener) {
    listener.stopped = true;
    shutdownSocket(listener.v4);
    if (listener.v6) shutdownSocket(listener.v6);
}

void serveHttp(const std::shared_ptr<HttpListener>& listener, HttpHandler handler) {
    const auto shared = std::make_shared<const HttpHandler>(std::move(handler));
    std::vector<const Socket*> sockets{&listener->v4};
    if (listener->v6) sockets.push_back(&listener->v6);
    for (;;) {
        if (listener->stopped) return;
        const std::vector<std::size_t> ready = waitForConnections(sockets);
        for (std::size_t index : ready) {
            if (listener->stopped) return;
            Accepted accepted = acceptConnection(*sockets[index]);
            if (!accepted.socket) {
                if (listener->stopped) return;
                if (accepted.outOfResources) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            try {
                std::thread(
                    [](Socket c, std::shared_ptr<const HttpHandler> h) {
                        try {
                            serveConnection(std::move(c), h);
                        } catch (const std::exception&) {
                            // The connection is closed; the failure was reported if it was the
                            // handler's.
                        }
                    },
                    std::move(accepted.socket), shared)
                    .detach();
            } catch (const std::system_error&) {
                // No thread for this connection: it is closed.
            }
        }
    }
}

}  // namespace Backup

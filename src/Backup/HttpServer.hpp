// The console's HTTP/1.1 server: listens on the loopback interface, answers only programs of the
// account that runs it (403 to any other as soon as it sends anything, none of which is kept),
// serves each connection on a thread of its own while one of its requests is served (a pooled
// thread, taken again by the next connection once this one waits) and hands every request to one
// handler. Idle connections wait without a thread. The handler answers through a responder with
// byte bodies, pages rendered while they are sent, or files streamed from disk.
#pragma once

#include "Backup/Platform.hpp"
#include "Backup/Types.hpp"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Backup {

// Header pairs in their order; names compare without regard to letter case, keep their case.
using Headers = std::vector<HeaderPair>;

// The request body: each call gives the next chunk of bytes; an empty chunk marks its end.
// Throws when the connection breaks before the end of the body.
using BodyReader = std::function<Bytes()>;

// Where a page writes its bytes while it renders.
using BodySink = std::function<void(std::string_view)>;
// A page body, produced while it is sent. A failure while producing closes the connection.
using PageProducer = std::function<void(const BodySink&)>;

// A file sent from disk, with missing files, conditional requests and byte ranges handled
// by the server. The response's headers are the stored headers of the file.
struct FileBody {
    std::string path;
};

// Bytes of the program itself (embedded or built once): they must outlive the server.
struct StaticBytes {
    std::string_view bytes;
};

using ResponseBody = std::variant<Bytes, StaticBytes, PageProducer, FileBody>;

struct ServerResponse {
    int status;
    std::string reason;
    Headers headers;
    ResponseBody body;
};

struct ServerRequest {
    Bytes method;
    // The request's headers in their order; for an absolute-form target ("http://host/path")
    // its authority stands as the one Host header, in place of those that were sent.
    Headers headers;
    // The path before any "?", without its leading "/", split at every "/", each piece
    // percent-decoded and read as UTF-8 (invalid sequences replaced by U+FFFD).
    std::vector<std::string> segments;
    BodyReader body;
};

// Sends one response; called at most once per request.
using Responder = std::function<void(const ServerResponse&)>;
// Handles one request. A failure before the responder is called gives a 500 answer.
using HttpHandler = std::function<void(const ServerRequest&, const Responder&)>;

// The listening sockets of a server.
struct HttpListener;

// Opens the listening socket on the loopback interface (127.0.0.1, and ::1 unless the machine
// has no IPv6) on `port`; port 0 takes a free port. Throws std::system_error when it cannot
// listen on either address.
std::shared_ptr<HttpListener> openHttpListener(std::int64_t port);
// The port the listener is bound to.
std::uint16_t listenerPort(const HttpListener& listener);
// Accepts connections and serves them on threads of its own, calling `handler` once per request.
// Raises the open-file limit and holds at most as many connections as it leaves room for
// (beyond, waiting connections make room in the order that Connections.hpp gives). Its threads keep the standard streams that
// the process has when it starts. Returns only after stopHttpListener; throws std::system_error
// when accept fails.
void serveHttp(const std::shared_ptr<HttpListener>& listener, HttpHandler handler);
// Makes serveHttp return: within a second the server's threads end and close the connections,
// those being served once their answer has gone out.
void stopHttpListener(HttpListener& listener);

// Whether a connection whose last answer has gone out (its sending side ended) closes as soon as it
// finds nothing more to read: only when nothing has come since the end of its request (`dropped`:
// the bytes read and dropped since) and the whole answer is known to have left this side. Else it
// waits for the client's end, within the bounds of the drain (64 KiB, 2 s), since bytes that the
// client sends after the close would reset the connection and lose what it had not read yet.
bool closesAtOnce(std::size_t dropped, Unsent unsent);

// First value of the header `name` (letter case ignored), if any.
std::optional<Bytes> findHeader(const Headers& headers, std::string_view name);

// Path segments of a request target, as ServerRequest::segments describes them.
std::vector<std::string> pathSegments(std::string_view target);

// HTTP dates (IMF-fixdate written; IMF-fixdate, RFC 850 and asctime forms read).
std::string formatHttpDate(std::time_t t);
std::optional<std::time_t> parseHttpDate(std::string_view s);

// A span of bytes of a file, both ends included.
struct ByteRange {
    std::uint64_t first, last;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
// The first range of a Range header value for a file of `size` bytes, cut at the end of the
// file. None when the value does not read as byte ranges, holds none, or its first range
// begins at or after the end of the file.
std::optional<ByteRange> firstRange(std::string_view value, std::uint64_t size);

}  // namespace Backup

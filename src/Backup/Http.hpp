// HTTP/1.1 client of the snapshot engine, on libcurl and zlib.
//
// One `ConnectionManager` serves one snapshot: it keeps idle connections open between its
// requests and reads the system proxy settings once, when it is created. Requests are plain
// values; `sendRequest` follows redirects itself, applies the per-request time-out to the
// connection and the response head, holds the body to the manager's `BodyLimits` (a body that
// stops or crawls fails), inflates gzip bodies as they stream and hands the body on piece by
// piece. Connections use TCP keep-alive.
//
// Failures:
//   - `HttpFailure`: the client's own failures (connection set-up, TLS, proxy tunnel, time-outs,
//     a malformed response, too many redirects, a short body, a body that stalls or crawls below
//     its floor, a gzip stream that does not inflate).
//   - `HttpConnectionError`: the connection failed while the body was streaming.
//   - `HttpDeadlinePassed`: the manager's deadline passed (no failure of the transfer itself).
// Neither description ever holds the Cookie or Authorization value: both show "<REDACTED>".
#pragma once

#include "Backup/Platform.hpp"
#include "Backup/Types.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Backup {

inline constexpr std::chrono::microseconds defaultResponseTimeout{60'000'000};
inline constexpr int redirectLimit = 10;

// How a response body must progress once its head has arrived (the head has `requestTimeout`).
// Only the time spent waiting for the host counts: not the time that the body's handler takes.
struct BodyLimits {
    // No byte of the body for this long fails the transfer.
    std::chrono::microseconds bodyIdleTimeout = defaultResponseTimeout;
    // Fewer than `bodyFloorBytes` bytes of the body in one window of `bodyFloorWindow` (windows
    // follow one another from the end of the head) fail the transfer: 4 KiB a minute, about
    // 68 bytes a second, far below any real network, so that a host that drips a byte now and
    // then cannot hold the transfer.
    std::uint64_t bodyFloorBytes = 4096;
    std::chrono::microseconds bodyFloorWindow = std::chrono::seconds(60);
};

struct HttpRequest {
    bool requestSecure = false;
    Bytes requestHost;
    std::int64_t requestPort = 80;
    // Path and query, byte for byte; a "/" goes in front on the wire when it does not begin with one.
    Bytes requestPath;
    // Value of the Cookie header; sent only to the request's own scheme, host and port, and to no
    // request of the redirect chain once the chain has left them.
    std::optional<Bytes> requestCookie;
    // User name and password of an URL, sent as Basic authentication to the URL's scheme, host and
    // port only, as the Cookie.
    std::optional<std::pair<Bytes, Bytes>> requestBasicAuth;
    std::optional<Proxy> requestProxy;
    // Budget of one request for the name lookup, connecting and waiting for the response head.
    std::chrono::microseconds requestTimeout = defaultResponseTimeout;
};

struct HttpResponseHead {
    long statusCode = 0;
    Bytes statusMessage;
    std::vector<HeaderPair> headers;
};

// The whole response of `fetchWholeBody`.
struct HttpResponse {
    HttpResponseHead responseHead;
    Bytes responseBody;
};

class HttpFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpDeadlinePassed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The syntax of a list of hosts that a system proxy does not serve: the `no_proxy` variable's
// (names with the names below them, addresses, address blocks) or the Windows Internet
// Settings' `ProxyOverride` (patterns with "*" anywhere, and "<local>").
enum class ProxyExceptionSyntax { NoProxy, ProxyOverride };

// A proxy found in the system settings, with the hosts it does not serve.
struct SystemProxy {
    Bytes proxyHost;
    std::int64_t proxyPort = 80;
    std::optional<std::pair<Bytes, Bytes>> proxyCredentials;
    std::vector<Bytes> proxyExceptions;
    ProxyExceptionSyntax proxyExceptionSyntax = ProxyExceptionSyntax::NoProxy;
};

struct ProxySettings {
    std::optional<SystemProxy> httpProxy;
    std::optional<SystemProxy> httpsProxy;
};

// Reads `http_proxy`, `https_proxy` and `no_proxy` (`HTTPS_PROXY` and `NO_PROXY` when the
// lower-case name is absent, never `HTTP_PROXY`); for a scheme whose variable is absent or
// empty, the platform's system proxy store (Platform.hpp), whose exception list then applies.
// Throws HttpFailure on an unusable proxy value.
ProxySettings readSystemProxySettings();

// Parses one proxy address ("host:port", "http://user:pw@host:port/", "[::1]:3128").
// Gives nothing when the value is not a usable proxy address.
std::optional<SystemProxy> parseProxyAddress(std::string_view value);

// True when `host` is served directly according to a `no_proxy`-style exception list: "*", a
// host name that matches itself and every name below it, an address, or an address block
// ("10.0.0.0/8", "fd00::/8"); letter case and a final "." do not count.
bool isProxyException(const std::vector<Bytes>& exceptions, std::string_view host);

// The Windows Internet Settings (Platform.hpp's SystemProxySettings) as the proxy of a scheme
// ("http" or "https"): nothing when `ProxyEnable` is off or `ProxyServer` names no proxy for the
// scheme. `ProxyServer` is one address for every scheme ("host:port"), or a list of
// "scheme=address" entries separated by ";" or blanks ("http=h:3128;https=h:3129;ftp=..."), where
// the scheme's own entry is taken, else an entry without a scheme; "socks=" entries are not HTTP
// proxies and are passed over. `ProxyOverride` becomes the exception list. Throws HttpFailure
// when the entry for the scheme is not a usable proxy address.
std::optional<SystemProxy> proxyFromInternetSettings(const SystemProxySettings& settings, std::string_view scheme);

// The entries of a `ProxyOverride` value, as the system's proxy settings read it: separated by
// ";" or by blanks (spaces, tabs, line breaks), in any mix; empty entries are passed over;
// letter case ignored.
std::vector<Bytes> parseProxyOverride(std::string_view list);
// True when `host` is served directly according to `ProxyOverride` entries: an entry is a
// pattern of the whole host name in which "*" stands for any run of characters, anywhere
// ("*.corp.example", "10.*", "*corp*", "*"); "<local>" stands for every host name without a dot
// (not for an address). Letter case and a final "." of the host do not count.
bool isProxyOverrideException(const std::vector<Bytes>& entries, std::string_view host);

// True when the system proxy does not serve `host`, by the syntax of its exception list.
bool bypassesProxy(const SystemProxy& proxy, std::string_view host);

class ConnectionManager {
public:
    // Reads the system proxy settings; throws HttpFailure when they are unusable or the client
    // cannot be set up. Bodies are held to `limits`.
    ConnectionManager();
    explicit ConnectionManager(const BodyLimits& limits);
    explicit ConnectionManager(ProxySettings settings, const BodyLimits& limits = {});
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Every request of the manager ends by `deadline`: one under way when it passes is cut at
    // once (its name lookup, connection, head or body given up), and a later one is not sent;
    // both fail with HttpDeadlinePassed. None without this call.
    void setDeadline(std::chrono::steady_clock::time_point deadline);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

using HeadHandler = std::function<void(const HttpResponseHead&)>;
using BodyHandler = std::function<void(std::string_view)>;

// Sends the request and follows redirects. For the final response calls `onHead` once, when its
// head has arrived, and then `onBody` with each decoded piece of its body, in order. Failures
// raised by the handlers leave unchanged.
void sendRequest(ConnectionManager& manager, const HttpRequest& request, const HeadHandler& onHead,
                 const BodyHandler& onBody);

// The most that `fetchWholeBody` holds of one body (decoded): a host that sends more, or never
// ends its body, fails the request instead of filling the memory.
inline constexpr std::size_t wholeBodyLimit = std::size_t{256} << 20;

// Sends the request and reads the whole final response into memory. A body longer than
// `bodyLimit` bytes is an HttpFailure.
HttpResponse fetchWholeBody(ConnectionManager& manager, const HttpRequest& request,
                            std::size_t bodyLimit = wholeBodyLimit);

// Parts of an absolute http or https URL.
struct ParsedUrl {
    bool urlSecure = false;
    Bytes urlUserInfo;  // percent-encoded, without the "@"
    bool urlHasUserInfo = false;
    Bytes urlHost;      // an IPv6 literal without its brackets
    std::int64_t urlPort = 80;
    Bytes urlPath;      // "/" when the URL has none
    Bytes urlQuery;     // with its "?", or empty
};

// Percent-encodes the bytes that may not appear in an URL, then parses the text as an absolute
// http or https URL (the fragment dropped). Gives the reason of the refusal when it is not one.
struct UrlParse {
    std::optional<ParsedUrl> url;
    std::string refusal;
};
UrlParse parseAbsoluteUrl(std::string_view text);

// Resolves a Location value against the URL of the request that received it.
std::optional<ParsedUrl> resolveLocation(const ParsedUrl& base, std::string_view location);

// The bytes with every control byte written as "\xNN", for failure descriptions (one line each).
std::string escapeControlBytes(std::string_view bytes);

// An error text of libcurl as the program's text. Besides its own ASCII words, libcurl writes the
// bytes of host names and addresses, and on Windows the system's messages as the C runtime's
// "C" locale narrows them: each character up to U+00FF one byte of the same code, and nothing at
// all for a message that holds any other character. So each byte is one character (bytesAsText),
// and a status of the system that the text names last in libcurl's form, " (0x" and eight hex
// digits and ")", with no message after it, is followed by " - " and the system's own message
// for it (`statusMessage`), when the system has one.
std::string libcurlText(std::string_view text,
                        const std::function<std::optional<std::string>(std::uint32_t)>& statusMessage = systemStatusMessage);

}  // namespace Backup

/*
 * Sends GET requests through one reused libcurl handle, follows redirects itself, chooses a proxy
 * for each hop and inflates gzip bodies as they stream in. sendRequest loops over the hops;
 * performHop sets the options of one hop and runs the transfer, during which the callbacks
 * onHeaderLine, onBodyData and onProgress share one HopState. A callback leaves its finding in
 * that state and aborts, and performHop turns it into an exception once libcurl has returned. URL
 * parsing, redirect resolution and the reading of proxy settings are plain functions that feed
 * this loop. The handle belongs to the ConnectionManager, so transfers on one manager must not
 * overlap.
 */
#include "Backup/Http.hpp"

#include "Backup/Platform.hpp"
#include "Backup/Read.hpp"
#include "Backup/Time.hpp"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

namespace Backup {

namespace {

// Stands in error messages where the values of the Cookie and Authorization headers would be.
constexpr std::string_view redacted = "<REDACTED>";
constexpr long curlBufferSize = 512 * 1024;
// Size of the inflater's output buffer, and so the largest piece that a body handler gets at once
// from a gzip body.
constexpr std::size_t inflateChunk = 256 * 1024;
// TCP keep-alive of the client's connections: the first probe after this much silence, then one
// at each interval, so that a router or proxy that forgets quiet connections keeps them while a
// head or a body is awaited. (A body that stays silent fails at its own limit, BodyLimits.)
constexpr long keepAliveIdleSeconds = 30;
constexpr long keepAliveIntervalSeconds = 10;

// Changes ASCII letters alone and does not depend on the locale, as std::tolower would; bytes from
// 0x80 up stay as they are.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

// Line ends are taken off the back but not off the front. The result points into the given text
// and lives no longer than it.
std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters that may stand in an URL as they are: unreserved, reserved and "%".
bool allowedInUrl(unsigned char c) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
    return isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
           std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Since "%" counts as allowed, escapes that are already there are not escaped a second time. That
// matters because resolveLocation hands its encoded text on to parseAbsoluteUrl, which encodes
// again.
std::string percentEncodeDisallowed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (allowedInUrl(b)) {
            out.push_back(c);
        } else {
            appendPercentEscape(out, b);
        }
    }
    return out;
}

// Length of the scheme (without ":") when the text begins with one, else 0.
std::size_t schemeLength(std::string_view text) {
    if (text.empty() || !isAlpha(text[0])) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') return i;
        if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return 0;
    }
    return 0;
}

std::optional<std::int64_t> readPort(std::string_view digits) {
    // At most five digits keep the sum far from overflow: 65535 passes, 65536 does not. Zero is
    // let through here; parseProxyAddress and performHop refuse it themselves.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
        if (!isDigit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > 65535) return std::nullopt;
    return v;
}

// The host and port of an authority without user information: "host", "host:port", "[v6]" or
// "[v6]:port" (brackets dropped). `refusal` says why an authority is not one of these.
struct HostAndPort {
    std::string_view host;
    std::optional<std::string_view> port;  // the text after ":", when there is a ":"
    const char* refusal = nullptr;
};

// The views point into the authority. "h:80" gives "h" and "80", "[::1]:80" gives "::1" and "80",
// and "h:" gives an empty port, which differs from no port. Without brackets the first colon ends
// the host, so a bare "::1" gives an empty host, which both callers refuse.
HostAndPort splitHostAndPort(std::string_view authority) {
    HostAndPort out;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            out.refusal = "unterminated IPv6 address";
            return out;
        }
        out.host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                out.refusal = "invalid host part";
                return out;
            }
            out.port = after.substr(1);
        }
    } else {
        auto colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) out.port = authority.substr(colon + 1);
    }
    return out;
}

// Parses "//authority..." after the scheme; `secure` chooses the default port.
UrlParse parseAfterScheme(bool secure, std::string_view rest) {
    UrlParse r;
    if (rest.substr(0, 2) != "//") {
        r.refusal = "no host part";
        return r;
    }
    rest.remove_prefix(2);
    std::size_t authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    std::string_view tail = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);
    ParsedUrl url;
    url.urlSecure = secure;
    url.urlPort = secure ? 443 : 80;
    // The last "@" ends the user information, so one inside a password stays part of it: "u:p@q@h"
    // gives "u:p@q" and the host "h". An "@" in the path or query is not seen here, as the tail
    // has already been cut off.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.urlUserInfo = Bytes(authority.substr(0, at));
        url.urlHasUserInfo = true;
        authority.remove_prefix(at + 1);
    }
    const HostAndPort hostAndPort = splitHostAndPort(authority);
    if (hostAndPort.refusal != nullptr) {
        r.refusal = hostAndPort.refusal;
        return r;
    }
    url.urlHost = Bytes(hostAndPort.host);
    if (url.urlHost.empty()) {
        r.refusal = "no host part";
        return r;
    }
    if (hostAndPort.port && !hostAndPort.port->empty()) {
        auto port = readPort(*hostAndPort.port);
        if (!port) {
            r.refusal = "invalid port number";
            return r;
        }
        url.urlPort = *port;
    }
    // "/a?b=1#c" gives the path "/a" and the query "?b=1". The query keeps its "?", so that path
    // and query can simply be joined again; the fragment is dropped, as it is not part of a
    // request.
    std::string_view path = tail.substr(0, tail.find_first_of("?#"));
    tail.remove_prefix(path.size());
    std::string_view query = tail.substr(0, tail.find('#'));
    url.urlPath = path.empty() ? Bytes("/") : Bytes(path);
    url.urlQuery = Bytes(query);
    r.url = std::move(url);
    return r;
}

// Moves one segment at a time from in to out, and a ".." takes the last one off out again. For
// "/a/b/../c", out grows to "/a/b", then "/../c" becomes "/c" and out shrinks to "/a", which gives
// "/a/c". At the root there is nothing left to take off: "/../x" gives "/x".
std::string removeDotSegments(std::string_view input) {
    std::string in(input), out;
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in.size() == 3 ? std::string("/") : in.substr(3);
            auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // A segment carries its leading slash, so the search for its end has to start behind
            // that slash.
            std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

// A colon is taken to mean an IPv6 address, which needs back the brackets that splitHostAndPort
// dropped.
std::string hostForUrl(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
    return std::string(host);
}

// A host name that cannot change what the URL means: no separators, spaces or control bytes.
bool isSafeHost(std::string_view host) {
    if (host.empty()) return false;
    // With a colon in it, the host has to look like an IPv6 address: hex digits, ":", "." and the
    // "%" of a zone. So "host:80" given as a host name is refused instead of being put in
    // brackets.
    bool ipv6 = host.find(':') != std::string_view::npos;
    for (char c : host) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) return false;
        if (std::string_view("/?#@[]\\\"<>^`{|}").find(c) != std::string_view::npos) return false;
        if (ipv6 && !(hexDigitValue(c) >= 0 || c == ':' || c == '.' || c == '%')) return false;
    }
    return true;
}

// The length is spelled out because a view made from the literal alone would end before the NUL.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

std::once_flag curlInitOnce;

void initCurl() {
    // When the lambda throws, the flag stays unset and the next manager tries again.
    std::call_once(curlInitOnce, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpFailure("Échec HTTP : initialisation du client impossible");
    });
}

}  // namespace

// A line feed becomes \x0a. The backslash itself is left as it is, so the result is meant for
// reading and cannot be turned back without doubt.
std::string escapeControlBytes(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string libcurlText(std::string_view text,
                        const std::function<std::optional<std::string>(std::uint32_t)>& statusMessage) {
    std::string out = bytesAsText(text);
    constexpr std::string_view opening = " (0x";
    constexpr std::size_t digits = 8;
    // The code must be the very end of the text, with exactly eight digits. In "failed
    // (0x80090325)" the opening is found at 6, and 6 + 4 + 8 + 1 is the whole length of 19. A text
    // of another shape, or one for whose code statusMessage knows nothing, comes back without an
    // addition.
    const std::size_t at = text.rfind(opening);
    if (at == std::string_view::npos || text.size() != at + opening.size() + digits + 1 || text.back() != ')') return out;
    std::uint32_t code = 0;
    for (const char c : text.substr(at + opening.size(), digits)) {
        const int d = hexDigitValue(c);
        if (d < 0) return out;
        code = (code << 4) | static_cast<std::uint32_t>(d);
    }
    if (const std::optional<std::string> message = statusMessage(code)) out += " - " + *message;
    return out;
}

UrlParse parseAbsoluteUrl(std::string_view text) {
    std::string encoded = percentEncodeDisallowed(text);
    std::size_t len = schemeLength(encoded);
    // "h/path" is refused here. "h:80/path" is taken to have the scheme "h" and fails at the next
    // check instead.
    if (len == 0) return UrlParse{std::nullopt, "not an absolute URL"};
    std::string scheme = lowerAscii(std::string_view(encoded).substr(0, len));
    if (scheme != "http" && scheme != "https") return UrlParse{std::nullopt, "unsupported scheme " + scheme};
    return parseAfterScheme(scheme == "https", std::string_view(encoded).substr(len + 1));
}

// Tries the forms of a Location in turn: a full URL, "//host/path" with the scheme of the base,
// and else a reference within the host of the base. Against "/a/b?q", "c" gives "/a/c", "/c" gives
// "/c", and "?r" keeps "/a/b" with the query "?r". A blank Location or a refused URL gives
// nothing, and endOfHead then treats the answer as the final one.
std::optional<ParsedUrl> resolveLocation(const ParsedUrl& base, std::string_view location) {
    std::string ref = percentEncodeDisallowed(trimOws(location));
    if (ref.empty()) return std::nullopt;
    if (schemeLength(ref) != 0) return parseAbsoluteUrl(ref).url;
    if (ref.rfind("//", 0) == 0) return parseAfterScheme(base.urlSecure, ref).url;
    std::string_view r(ref);
    r = r.substr(0, r.find('#'));
    std::string_view path = r.substr(0, r.find('?'));
    std::string_view query = r.substr(path.size());
    ParsedUrl url = base;
    // A lone fragment such as "#x" leaves path and query both empty, and the base comes back with
    // its own query.
    if (path.empty()) {
        if (!query.empty()) url.urlQuery = Bytes(query);
        return url;
    }
    if (path[0] == '/') {
        url.urlPath = removeDotSegments(path);
    } else {
        std::string_view basePath = base.urlPath;
        auto slash = basePath.rfind('/');
        std::string merged = slash == std::string_view::npos ? "/" + std::string(path)
                                                             : std::string(basePath.substr(0, slash + 1)) + std::string(path);
        url.urlPath = removeDotSegments(merged);
    }
    if (url.urlPath.empty()) url.urlPath = "/";
    url.urlQuery = Bytes(query);
    return url;
}

std::optional<SystemProxy> parseProxyAddress(std::string_view value) {
    std::string_view v = trimOws(value);
    if (auto sep = v.find("://"); sep != std::string_view::npos) {
        if (!equalsIgnoreCase(v.substr(0, sep), "http")) return std::nullopt;
        v.remove_prefix(sep + 3);
    }
    if (!v.empty() && v.back() == '/') v.remove_suffix(1);
    SystemProxy proxy;
    if (auto at = v.rfind('@'); at != std::string_view::npos) {
        std::string_view userInfo = v.substr(0, at);
        auto colon = userInfo.find(':');
        proxy.proxyCredentials = std::pair{percentDecode(userInfo.substr(0, colon)),
                                           colon == std::string_view::npos ? Bytes() : percentDecode(userInfo.substr(colon + 1))};
        v.remove_prefix(at + 1);
    }
    const HostAndPort hostAndPort = splitHostAndPort(v);
    if (hostAndPort.refusal != nullptr) return std::nullopt;
    proxy.proxyHost = Bytes(hostAndPort.host);
    if (!isSafeHost(proxy.proxyHost)) return std::nullopt;
    if (hostAndPort.port) {
        auto port = readPort(*hostAndPort.port);
        if (!port || *port == 0) return std::nullopt;
        proxy.proxyPort = *port;
    }
    return proxy;
}

namespace {

// The address bytes of an IPv4 or IPv6 literal.
std::optional<std::vector<unsigned char>> addressBytes(const std::string& text) { return ipAddressBytes(text); }

// True when `entry` is an address block "address/bits" that holds the address `host`.
bool inAddressBlock(std::string_view entry, const std::string& host) {
    auto slash = entry.find('/');
    if (slash == std::string_view::npos) return false;
    auto network = addressBytes(std::string(entry.substr(0, slash)));
    auto address = addressBytes(host);
    std::string_view bitsText = entry.substr(slash + 1);
    // IPv4 and IPv6 addresses differ in their number of bytes, so a block holds hosts of its own
    // family alone. A host that is a name has no address bytes and matches no block; nothing is
    // looked up.
    if (!network || !address || network->size() != address->size() || bitsText.empty() || bitsText.size() > 3) return false;
    std::size_t bits = 0;
    for (char c : bitsText) {
        if (!isDigit(c)) return false;
        bits = bits * 10 + static_cast<std::size_t>(c - '0');
    }
    if (bits > network->size() * 8) return false;
    for (std::size_t i = 0; i < bits; ++i) {
        unsigned mask = 0x80u >> (i % 8);
        if (((*network)[i / 8] & mask) != ((*address)[i / 8] & mask)) return false;
    }
    return true;
}

}  // namespace

// Expects entries as parseExceptionList leaves them: in lower case and without a leading dot. An
// entry covers its own name and the names below it. "example.com" covers "a.example.com" but not
// "myexample.com", because the byte in front of the suffix has to be a dot. A final dot is ignored
// on both sides, for which the loop works on copies of the entries.
bool isProxyException(const std::vector<Bytes>& exceptions, std::string_view host) {
    std::string h = lowerAscii(host);
    if (h.size() > 1 && h.back() == '.') h.pop_back();
    for (Bytes e : exceptions) {
        if (e == "*") return true;
        if (e.size() > 1 && e.back() == '.') e.pop_back();
        if (h == e) return true;
        if (inAddressBlock(e, h)) return true;
        if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 && h[h.size() - e.size() - 1] == '.')
            return true;
    }
    return false;
}

namespace {

std::vector<Bytes> parseExceptionList(std::string_view list) {
    std::vector<Bytes> out;
    std::size_t pos = 0;
    // When the list ends with a separator, pos equals its size once more; that round finds an
    // empty entry, which is skipped, and moves pos past the end.
    while (pos <= list.size()) {
        std::size_t end = list.find_first_of(", ", pos);
        if (end == std::string_view::npos) end = list.size();
        std::string entry = lowerAscii(trimOws(list.substr(pos, end - pos)));
        // "*.x" and ".x" both become "x", which isProxyException matches with everything below it.
        // A lone "*" stays as it is and means every host.
        if (entry.rfind("*.", 0) == 0) entry.erase(0, 2);
        if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
        // Brackets mark where an IPv6 address ends. Without them a single colon introduces a port,
        // and two or more belong to an IPv6 address: "[::1]:80" and "::1" both give "::1", and
        // "h:80" gives "h".
        if (!entry.empty() && entry[0] == '[') {
            auto close = entry.find(']');
            entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        } else if (auto colon = entry.find(':'); colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
            entry.erase(colon);  // a port of the entry is not looked at
        }
        if (!entry.empty()) out.push_back(entry);
        pos = end + 1;
    }
    return out;
}

// The value of an environment variable, or of its upper-case form when `upperCaseToo` and the
// lower-case one is absent (the names are case-blind on Windows; here libcurl's rule is followed,
// which never reads HTTP_PROXY because a CGI host puts a request header there).
const char* environmentValue(const char* variable, bool upperCaseToo) {
    const char* value = std::getenv(variable);
    if (value == nullptr && upperCaseToo) {
        std::string upper(variable);
        for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        value = std::getenv(upper.c_str());
    }
    return value;
}

std::optional<SystemProxy> proxyFromEnv(const char* variable, const std::vector<Bytes>& exceptions) {
    const char* value = environmentValue(variable, std::string_view(variable) != "http_proxy");
    // An empty variable counts like an absent one, so readSystemProxySettings goes on to the
    // platform's settings.
    if (value == nullptr || *value == '\0') return std::nullopt;
    auto proxy = parseProxyAddress(value);
    // An address that cannot be used is an error, not a reason to connect without a proxy. The
    // message names the variable but not its value, which can hold a password.
    if (!proxy)
        throw HttpFailure(std::string("Échec HTTP : adresse de mandataire inutilisable dans la variable ") + variable);
    proxy->proxyExceptions = exceptions;
    return proxy;
}

std::optional<SystemProxy> proxyFromPlatform(const char* scheme) {
    auto platform = systemProxyFromRegistry();
    if (!platform) return std::nullopt;
    return proxyFromInternetSettings(*platform, scheme);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "*" for any run of characters (none included), every other character for itself.
bool matchesPattern(std::string_view pattern, std::string_view text) {
    // Keeps one place to go back to: star is the last "*" seen, and resume is where the run that
    // it stands for ends in the text. On a mismatch the run grows by one character and matching
    // restarts behind the star. With "*.com" against "a.b.com" the run grows to "a", where "."
    // fits but "c" does not, and then on to "a.b", where the rest fits.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

// The server text holds bare addresses, "scheme=address" items or both, parted by ";" or blanks.
// An item for the wanted scheme wins over a bare one wherever it stands, and the first of each
// kind counts. "c:3 https=b:2" gives b:2 for https and c:3 for http.
std::optional<SystemProxy> proxyFromInternetSettings(const SystemProxySettings& settings, std::string_view scheme) {
    if (!settings.proxyEnable) return std::nullopt;
    std::optional<std::string_view> own, forAll;
    std::string_view servers = settings.proxyServer;
    std::size_t pos = 0;
    while (pos < servers.size()) {
        if (servers[pos] == ';' || isBlank(servers[pos])) {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < servers.size() && servers[end] != ';' && !isBlank(servers[end])) ++end;
        const std::string_view item = servers.substr(pos, end - pos);
        pos = end;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (!forAll) forAll = item;
        } else if (equalsIgnoreCase(item.substr(0, eq), scheme) && !own) {
            own = item.substr(eq + 1);
        }
    }
    // An item with nothing behind its "=", such as "http=", means no proxy for that scheme, even
    // when a bare address stands beside it.
    const std::optional<std::string_view> entry = own ? own : forAll;
    if (!entry || entry->empty()) return std::nullopt;
    auto proxy = parseProxyAddress(*entry);
    if (!proxy) throw HttpFailure("Échec HTTP : adresse de mandataire inutilisable dans les réglages du système");
    proxy->proxyExceptions = parseProxyOverride(settings.proxyOverride);
    // The two kinds of exception list follow different matching rules, so the kind travels with
    // the list and bypassesProxy picks the matcher by it.
    proxy->proxyExceptionSyntax = ProxyExceptionSyntax::ProxyOverride;
    return proxy;
}

std::vector<Bytes> parseProxyOverride(std::string_view list) {
    std::vector<Bytes> entries;
    const auto separates = [](char c) { return c == ';' || isBlank(c); };
    std::size_t pos = 0;
    while (pos < list.size()) {
        if (separates(list[pos])) {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < list.size() && !separates(list[end])) ++end;
        // matchesPattern compares byte for byte, so entries are brought to lower case here and the
        // host in isProxyOverrideException.
        entries.push_back(lowerAscii(list.substr(pos, end - pos)));
        pos = end;
    }
    return entries;
}

bool isProxyOverrideException(const std::vector<Bytes>& entries, std::string_view host) {
    std::string h = lowerAscii(host);
    if (h.size() > 1 && h.back() == '.') h.pop_back();
    // A name without a dot: neither an IPv4 address (it has dots) nor an IPv6 one (it has colons).
    const bool local = h.find('.') == std::string::npos && h.find(':') == std::string::npos;
    for (const Bytes& entry : entries) {
        // Other than in isProxyException, a name does not cover the names below it: "example.com"
        // matches that host alone, and "*.example.com" matches those below it but not the host
        // itself.
        if (entry == "<local>" ? local : matchesPattern(entry, h)) return true;
    }
    return false;
}

bool bypassesProxy(const SystemProxy& proxy, std::string_view host) {
    return proxy.proxyExceptionSyntax == ProxyExceptionSyntax::ProxyOverride
               ? isProxyOverrideException(proxy.proxyExceptions, host)
               : isProxyException(proxy.proxyExceptions, host);
}

// For each scheme the environment comes first, and the platform is asked just when the variable
// gives nothing. The no_proxy list goes with proxies from the environment; a platform proxy brings
// its own exceptions. The two schemes are settled separately, so one can come from each source.
ProxySettings readSystemProxySettings() {
    const char* noProxy = environmentValue("no_proxy", true);
    std::vector<Bytes> exceptions = parseExceptionList(noProxy ? noProxy : "");
    ProxySettings settings;
    settings.httpProxy = proxyFromEnv("http_proxy", exceptions);
    if (!settings.httpProxy) settings.httpProxy = proxyFromPlatform("http");
    settings.httpsProxy = proxyFromEnv("https_proxy", exceptions);
    if (!settings.httpsProxy) settings.httpsProxy = proxyFromPlatform("https");
    return settings;
}

// ---------------------------------------------------------------------------------------------
// Connection manager

namespace {

// Owns a libcurl string list. A failed curl_slist_append gives null and leaves the old list as it
// was, so the pointer is replaced after the check and the destructor can still free what was
// there.
struct Slist {
    curl_slist* list = nullptr;
    ~Slist() { curl_slist_free_all(list); }
    void add(const char* s) {
        curl_slist* next = curl_slist_append(list, s);
        if (next == nullptr) throw std::bad_alloc();
        list = next;
    }
};

}  // namespace

// What a manager keeps from one request to the next. The handle stores pointers to the header list
// and to errorBuffer, so both must outlive it; the destructor's body cleans up the handle before
// the members are destroyed.
struct ConnectionManager::Impl {
    Slist headers;
    CURL* curl = nullptr;
    ProxySettings proxies;
    BodyLimits bodyLimits;
    // The largest time point stands for no deadline, as the clock does not reach it.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::optional<std::string> caFile;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    ~Impl() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

ConnectionManager::ConnectionManager() : ConnectionManager(readSystemProxySettings()) {}

ConnectionManager::ConnectionManager(const BodyLimits& limits) : ConnectionManager(readSystemProxySettings(), limits) {}

namespace {

size_t onHeaderLine(char* data, size_t size, size_t count, void* user);
size_t onBodyData(char* data, size_t size, size_t count, void* user);
int onProgress(void* user, curl_off_t bodyTotal, curl_off_t bodyNow, curl_off_t, curl_off_t);

// curl_easy_setopt is variadic and converts nothing, so T must be the very type that the option
// reads: hence 1L instead of 1, and the casts to long. The exception carries no useful text; the
// callers replace it with a failure of their own.
template <class T>
void setopt(CURL* curl, CURLoption option, T value) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK) throw std::runtime_error("curl option");
}

// The settings that every request of the manager shares.
void configureHandle(ConnectionManager::Impl& m) {
    CURL* curl = m.curl;
    try {
        // A name with nothing behind its colon tells libcurl to leave out a header that it would
        // otherwise send by itself.
        m.headers.add("Accept:");
        m.headers.add("Proxy-Connection:");
        setopt(curl, CURLOPT_ERRORBUFFER, m.errorBuffer);
        setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        setopt(curl, CURLOPT_HTTPGET, 1L);
        // sendRequest follows redirects, because the cookie, the credentials and the proxy have to
        // be decided anew for each hop.
        setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // Makes libcurl send the Accept-Encoding header. As decoding is switched off next, the
        // body arrives still compressed, and endOfHead decides whether it is inflated.
        setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
        setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // inflated here, as the body streams
        setopt(curl, CURLOPT_HTTPHEADER, m.headers.list);
        setopt(curl, CURLOPT_COOKIEFILE, "");  // in-memory store for the cookies of one redirect chain
        setopt(curl, CURLOPT_NOPROXY, "");     // the proxy of each request is decided here
        setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        // Without this, the proxy's answer to CONNECT would reach onHeaderLine and be taken for
        // the head of the server's answer.
        setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // Windows (Schannel) also asks whether the certificate was revoked: where no answer can be
        // had (no revocation list named, none reachable), the verification against the "ROOT"
        // store decides, as in the browsers. A certificate known to be revoked still fails. The
        // other TLS libraries take no such step and ignore the option.
        setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
        if (m.caFile) setopt(curl, CURLOPT_CAINFO, m.caFile->c_str());
        setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // A transfer given up during its name lookup (at its time-out or at the manager's deadline)
        // does not wait for the lookup: the system's resolver keeps a name server that never
        // answers for its own time-out times its attempts, minutes. The lookup's thread is left to
        // end on its own, and then frees what it holds; one still waiting when the program ends
        // ends with it.
        setopt(curl, CURLOPT_QUICK_EXIT, 1L);
        setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        setopt(curl, CURLOPT_TCP_KEEPIDLE, keepAliveIdleSeconds);
        setopt(curl, CURLOPT_TCP_KEEPINTVL, keepAliveIntervalSeconds);
        setopt(curl, CURLOPT_BUFFERSIZE, curlBufferSize);
        setopt(curl, CURLOPT_HEADERFUNCTION, &onHeaderLine);
        setopt(curl, CURLOPT_WRITEFUNCTION, &onBodyData);
        // libcurl calls the progress function just when this is off, and the manager's deadline
        // and the response and body limits all depend on that function.
        setopt(curl, CURLOPT_NOPROGRESS, 0L);
        setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
    } catch (const std::runtime_error&) {
        throw HttpFailure("Échec HTTP : le client HTTP ne peut être configuré");
    }
}

}  // namespace

ConnectionManager::ConnectionManager(ProxySettings settings, const BodyLimits& limits) : impl_(std::make_unique<Impl>()) {
    // The global set-up has to come before the first handle is made, and caFile has to be filled
    // before configureHandle reads it.
    initCurl();
    impl_->proxies = std::move(settings);
    impl_->bodyLimits = limits;
    impl_->caFile = trustedCertificatesFile();
    impl_->curl = curl_easy_init();
    if (impl_->curl == nullptr) throw HttpFailure("Échec HTTP : initialisation du client impossible");
    configureHandle(*impl_);
}

ConnectionManager::~ConnectionManager() = default;

// A point in time and not a span: it holds for the requests that follow until it is set again.
// performHop copies it at the start of each hop.
void ConnectionManager::setDeadline(std::chrono::steady_clock::time_point deadline) { impl_->deadline = deadline; }

namespace {

// The request as one hop of a redirect chain sends it.
struct Hop {
    bool secure = false;
    Bytes host;
    std::int64_t port = 80;
    Bytes target;  // path and query as on the wire, "/" in front
    bool withCookie = false;
    bool withAuth = false;
    std::optional<Proxy> proxy;
    std::optional<std::pair<Bytes, Bytes>> proxyCredentials;
};

std::string describeRequest(const Hop& hop) {
    // Host names and targets are byte strings: each byte one character.
    auto printable = [](std::string_view bytes) { return bytesAsText(escapeControlBytes(bytes)); };
    bool defaultPort = hop.port == (hop.secure ? 443 : 80);
    std::string hostHeader = hostForUrl(hop.host) + (defaultPort ? "" : ":" + std::to_string(hop.port));
    std::string s = "GET ";
    s += hop.secure ? "https://" : "http://";
    s += printable(hostForUrl(hop.host)) + ":" + std::to_string(hop.port) + printable(hop.target);
    s += " [Host: " + printable(hostHeader) + ", Accept-Encoding: gzip";
    if (hop.withCookie) s += ", Cookie: " + std::string(redacted);
    if (hop.withAuth) s += ", Authorization: " + std::string(redacted);
    s += "]";
    if (hop.proxy) s += " via le mandataire " + printable(hostForUrl(hop.proxy->first)) + ":" + std::to_string(hop.proxy->second);
    return s;
}

[[noreturn]] void failRequest(const Hop& hop, const std::string& reason) {
    throw HttpFailure("Échec de la requête HTTP " + describeRequest(hop) + " : " + reason);
}

// Inflates a gzip body piece by piece, with zlib's state kept between the calls. Several members
// in a row are inflated one after the other as one body. Copying is ruled out, since two copies
// would release the same zlib state.
class GzipInflater {
public:
    GzipInflater() {
        // 31 is 15, the largest window, plus 16, by which zlib expects a gzip wrapper and refuses
        // any other.
        if (inflateInit2(&stream_, 31) != Z_OK) throw std::runtime_error("zlib");
        ready_ = true;
    }
    ~GzipInflater() {
        if (ready_) inflateEnd(&stream_);
    }
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    // Returns false when the data does not inflate.
    bool feed(std::string_view in, const BodyHandler& out) {
        // zlib does not write through next_in, so taking the const away changes nothing in the
        // caller's data.
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        stream_.avail_in = static_cast<uInt>(in.size());
        while (stream_.avail_in > 0) {
            // The reset waits until more input is there, because after the last member ended_ has
            // to stay true for complete(). inflateReset leaves next_in and avail_in alone, so
            // reading goes on right behind the finished member.
            if (ended_) {
                // Another gzip member follows.
                if (inflateReset(&stream_) != Z_OK) return false;
                ended_ = false;
            }
            stream_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
            stream_.avail_out = static_cast<uInt>(buffer_.size());
            int rc = inflate(&stream_, Z_NO_FLUSH);
            std::size_t produced = buffer_.size() - stream_.avail_out;
            if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) return false;
            // The view points into buffer_, which the next round overwrites, so the handler must
            // use or copy the bytes before it returns.
            if (produced > 0) out(std::string_view(buffer_.data(), produced));
            if (rc == Z_STREAM_END) ended_ = true;
        }
        // Pending output that needs no more input.
        while (!ended_ && stream_.avail_out == 0) {
            stream_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
            stream_.avail_out = static_cast<uInt>(buffer_.size());
            int rc = inflate(&stream_, Z_NO_FLUSH);
            std::size_t produced = buffer_.size() - stream_.avail_out;
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
            if (produced > 0) out(std::string_view(buffer_.data(), produced));
            if (rc == Z_STREAM_END) ended_ = true;
            // When the output had filled the buffer exactly, this extra round has nothing left to
            // give. Z_BUF_ERROR is then the ordinary sign of that and not a fault, and the loop
            // ends here.
            if (produced == 0) break;
        }
        started_ = true;
        return true;
    }
    // True when the body ended at the end of a gzip member (or was empty).
    bool complete() const { return ended_ || !started_; }

private:
    z_stream stream_{};
    bool ready_ = false;
    bool ended_ = false;
    bool started_ = false;
    std::vector<char> buffer_ = std::vector<char>(inflateChunk);
};


// Raised by the body handler of fetchWholeBody when the body outgrows its limit; the hop turns it
// into the client's failure.
struct BodyTooLarge {
    std::size_t limit;
};

// What one perform of a hop has seen.
struct HopState {
    // These three pointers are borrowed from the arguments of performHop and are valid for its one
    // transfer.
    const ParsedUrl* url = nullptr;
    const HeadHandler* onHead = nullptr;
    const BodyHandler* onBody = nullptr;
    HttpResponseHead head;
    bool headDone = false;
    // Set when the answer is a redirect that can be followed. From then on the body is dropped,
    // and neither of the caller's handlers is called for this hop.
    std::optional<ParsedUrl> redirect;
    std::unique_ptr<GzipInflater> inflater;
    bool badGzip = false;
    std::chrono::steady_clock::time_point start;
    // The request's time-out, which runs from start to the end of the head and so includes the
    // connecting. The body is held to its own limits instead.
    std::chrono::microseconds budget{};
    bool responseTimedOut = false;
    std::chrono::steady_clock::time_point deadline;  // the manager's
    bool deadlinePassed = false;
    // The body's progress, from the end of its head on (a redirect's dropped body included).
    const BodyLimits* limits = nullptr;
    std::chrono::steady_clock::time_point lastBodyByte;
    std::chrono::steady_clock::time_point windowStart;
    std::uint64_t windowBytes = 0;
    std::optional<std::string> bodyStalled;  // why the body was given up
    // What was thrown inside onHeaderLine or onBodyData, kept until libcurl has returned and
    // performHop can throw it again.
    std::exception_ptr handlerFailure;
};

const Bytes* findHeader(const HttpResponseHead& head, std::string_view name) {
    for (const auto& [n, v] : head.headers)
        if (equalsIgnoreCase(n, name)) return &v;
    return nullptr;
}

void endOfHead(HopState& st) {
    st.headDone = true;
    st.lastBodyByte = st.windowStart = std::chrono::steady_clock::now();
    // The caller's head handler is not told of a redirect, so it sees just the final answer. A 3xx
    // without a Location, or with one that resolveLocation cannot use, counts as final and is
    // handed over like any other.
    if (st.head.statusCode >= 300 && st.head.statusCode <= 399) {
        if (const Bytes* location = findHeader(st.head, "Location")) {
            st.redirect = resolveLocation(*st.url, *location);
            if (st.redirect) return;
        }
    }
    const Bytes* encoding = findHeader(st.head, "Content-Encoding");
    const Bytes* type = findHeader(st.head, "Content-Type");
    bool gzip = encoding != nullptr && (equalsIgnoreCase(*encoding, "gzip") || equalsIgnoreCase(*encoding, "x-gzip"));
    // A tar archive sent with gzip encoding is passed on still compressed. Its type is compared
    // byte for byte, so with a parameter behind it, as in "application/x-tar; a=b", the body is
    // inflated.
    if (gzip && !(type != nullptr && *type == "application/x-tar")) st.inflater = std::make_unique<GzipInflater>();
    (*st.onHead)(st.head);
}

// libcurl calls this once for each header line, with the line end still on it. Any return value
// other than the length of the line aborts the transfer.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& st = *static_cast<HopState*>(user);
    size_t length = size * count;
    if (st.headDone) return length;  // trailers
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
        if (line.rfind("HTTP/", 0) == 0) {
            // A status line starts a fresh head, so the headers of an interim answer such as 100
            // do not mix with those of the final one.
            st.head = HttpResponseHead{};
            // "HTTP/1.1 404 Not Found" is cut at its first two blanks into the code 404 and the
            // message "Not Found". Without a second blank the message stays empty.
            auto sp = line.find(' ');
            std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
            auto sp2 = rest.find(' ');
            std::string_view code = rest.substr(0, sp2);
            long value = 0;
            for (char c : code) value = isDigit(c) ? value * 10 + (c - '0') : value;
            st.head.statusCode = value;
            st.head.statusMessage = sp2 == std::string_view::npos ? Bytes() : Bytes(rest.substr(sp2 + 1));
        } else if (line.empty()) {
            if (st.head.statusCode >= 100 && st.head.statusCode <= 199) return length;  // interim answer
            endOfHead(st);
        } else if (line[0] == ' ' || line[0] == '\t') {
            // A line that begins with a blank continues the header before it and is joined to it
            // with one space. With no header before it, the line is dropped.
            if (!st.head.headers.empty()) {
                st.head.headers.back().second += ' ';
                st.head.headers.back().second += Bytes(trimOws(line));
            }
        } else {
            auto colon = line.find(':');
            std::string_view name = line.substr(0, colon);
            std::string_view value = colon == std::string_view::npos ? std::string_view{} : trimOws(line.substr(colon + 1));
            st.head.headers.emplace_back(Bytes(name), Bytes(value));
        }
    } catch (...) {
        // An exception must not travel through libcurl's C code, so it is kept here, and the 0
        // makes libcurl end the transfer.
        st.handlerFailure = std::current_exception();
        return 0;
    }
    return length;
}

// Called when a piece has been handled: the time that the handler took is not the host's, so it
// counts neither as silence nor in the window.
void bodyPieceHandled(HopState& st, std::chrono::steady_clock::time_point arrived) {
    auto now = std::chrono::steady_clock::now();
    // Say the window began at 0 s, a piece arrives at 4 s and the handler takes 3 s. The start
    // moves to 3 s, so at 7 s the window has run for 4 s.
    st.windowStart += now - arrived;
    st.lastBodyByte = now;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
    auto& st = *static_cast<HopState*>(user);
    size_t length = size * count;
    auto arrived = std::chrono::steady_clock::now();
    // Counts the bytes as they come from the connection, before inflating. The pieces of a dropped
    // redirect body count too, so that body has to keep up the same pace.
    st.windowBytes += length;
    if (st.redirect) {  // the body of a redirect is dropped
        bodyPieceHandled(st, arrived);
        return length;
    }
    try {
        std::string_view piece(data, length);
        if (st.inflater) {
            if (!st.inflater->feed(piece, *st.onBody)) {
                // The 0 returned next differs from the length of the piece and ends the transfer.
                // libcurl's own code would merely speak of a failed write, so the flag carries the
                // real reason to performHop.
                st.badGzip = true;
                return 0;
            }
        } else if (!piece.empty()) {
            (*st.onBody)(piece);
        }
    } catch (...) {
        st.handlerFailure = std::current_exception();
        return 0;
    }
    bodyPieceHandled(st, arrived);
    return length;
}

// libcurl calls this often while data moves and about once a second while nothing does, so the
// limits take effect with about that delay. A result other than 0 aborts the transfer, and the
// field set just before it tells performHop which limit was passed.
int onProgress(void* user, curl_off_t bodyTotal, curl_off_t bodyNow, curl_off_t, curl_off_t) {
    auto& st = *static_cast<HopState*>(user);
    auto now = std::chrono::steady_clock::now();
    const auto pastDeadline = [&] {
        st.deadlinePassed = now >= st.deadline;
        return st.deadlinePassed;
    };
    if (!st.headDone) {
        if (pastDeadline()) return 1;
        // Comes after the deadline, so that when both have passed the deadline is the one
        // reported.
        if (now - st.start >= st.budget) {
            st.responseTimedOut = true;
            return 1;
        }
        return 0;
    }
    // libcurl calls once more when the transfer is over: a body whose announced length has all
    // arrived is whole, whatever the clock says.
    if (bodyTotal > 0 && bodyNow >= bodyTotal) return 0;
    if (pastDeadline()) return 1;
    const BodyLimits& limits = *st.limits;
    if (now - st.lastBodyByte >= limits.bodyIdleTimeout) {
        st.bodyStalled = "corps de réponse interrompu : aucun octet reçu depuis " + durationText(limits.bodyIdleTimeout);
        return 1;
    }
    // Windows follow one another without overlap. With a floor of, say, 1000 bytes in 10 s, 400
    // bytes after 10 s give the body up, while 5000 start the next window at zero again: a fast
    // beginning does not make up for a slow rest.
    if (now - st.windowStart >= limits.bodyFloorWindow) {
        if (st.windowBytes < limits.bodyFloorBytes) {
            st.bodyStalled = "corps de réponse trop lent : moins de " + std::to_string(limits.bodyFloorBytes) +
                             " octets reçus en " + durationText(limits.bodyFloorWindow);
            return 1;
        }
        st.windowStart = now;
        st.windowBytes = 0;
    }
    return 0;
}

// The system's proxy for the scheme comes first. The request's own proxy is used when there is
// none, or when the host is among its exceptions. The credentials belong to the system's proxy, so
// they are cleared when the other one is given back.
std::optional<Proxy> decideProxy(const ProxySettings& system, bool secure, std::string_view host,
                                 const std::optional<Proxy>& own, std::optional<std::pair<Bytes, Bytes>>& credentials) {
    const std::optional<SystemProxy>& sys = secure ? system.httpsProxy : system.httpProxy;
    if (sys && !bypassesProxy(*sys, host)) {
        credentials = sys->proxyCredentials;
        return Proxy{sys->proxyHost, sys->proxyPort};
    }
    credentials.reset();
    return own;
}

// The error buffer tells more than the code does, but libcurl does not fill it for each error; the
// general text for the code then takes its place.
std::string curlReason(CURLcode code, const char* errorBuffer) {
    const std::string detail = libcurlText((errorBuffer != nullptr && *errorBuffer != '\0') ? errorBuffer : curl_easy_strerror(code));
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST: return "nom d'hôte introuvable (" + detail + ")";
        case CURLE_COULDNT_RESOLVE_PROXY: return "nom du mandataire introuvable (" + detail + ")";
        case CURLE_COULDNT_CONNECT: return "connexion impossible (" + detail + ")";
        case CURLE_OPERATION_TIMEDOUT: return "délai de connexion dépassé (" + detail + ")";
        case CURLE_PARTIAL_FILE: return "corps de réponse incomplet (" + detail + ")";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM: return "échec TLS (" + detail + ")";
        case CURLE_GOT_NOTHING: return "aucune réponse du serveur (" + detail + ")";
        case CURLE_WEIRD_SERVER_REPLY: return "réponse mal formée (" + detail + ")";
        default: return detail;
    }
}

// Sends one request of the chain. Gives the redirect target when the answer is a redirect.
std::optional<ParsedUrl> performHop(ConnectionManager::Impl& m, const Hop& hop, const ParsedUrl& url,
                                    const HttpRequest& request, const HeadHandler& onHead, const BodyHandler& onBody) {
    // These values are put together into URLs and header lines, where a separator or a line break
    // would change the meaning of the request. They are checked on each hop, since after the first
    // one host, port and target come from a Location header.
    if (!isSafeHost(hop.host)) failRequest(hop, "nom d'hôte invalide");
    if (hop.port < 1 || hop.port > 65535) failRequest(hop, "numéro de port invalide");
    if (hasLineBreakOrNul(hop.target)) failRequest(hop, "chemin de requête invalide");
    if (hop.withCookie && hasLineBreakOrNul(*request.requestCookie)) failRequest(hop, "valeur de cookie invalide");
    if (hop.proxy && (!isSafeHost(hop.proxy->first) || hop.proxy->second < 1 || hop.proxy->second > 65535))
        failRequest(hop, "adresse de mandataire invalide");

    CURL* curl = m.curl;
    HopState st;
    st.url = &url;
    st.onHead = &onHead;
    st.onBody = &onBody;
    st.budget = request.requestTimeout;
    st.limits = &m.bodyLimits;
    st.deadline = m.deadline;
    // The buffer belongs to the manager and can still hold the text of an earlier request.
    m.errorBuffer[0] = '\0';

    // libcurl is given "/" as the path and the real target through CURLOPT_REQUEST_TARGET, so path
    // and query go out byte for byte. From the URL it would resolve dot segments before sending.
    std::string base = std::string(hop.secure ? "https://" : "http://") + hostForUrl(hop.host) + ":" + std::to_string(hop.port) + "/";
    std::string target = hop.target;
    if (hop.proxy && !hop.secure) {
        target = "http://" + hostForUrl(hop.host) + (hop.port == 80 ? "" : ":" + std::to_string(hop.port)) + hop.target;
    }
    std::string proxyUrl;
    // Turns microseconds into milliseconds, rounded up: 1500 gives 2. A zero would select
    // libcurl's own default time-out, so at least 1 is passed on below.
    long connectMs = static_cast<long>((request.requestTimeout.count() + 999) / 1000);
    // The settings that differ from one request to the next; the others are set once per manager.
    try {
        setopt(curl, CURLOPT_URL, base.c_str());
        setopt(curl, CURLOPT_REQUEST_TARGET, target.c_str());
        setopt(curl, CURLOPT_COOKIE, hop.withCookie ? request.requestCookie->c_str() : nullptr);
        if (hop.withAuth) {
            setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            setopt(curl, CURLOPT_USERNAME, request.requestBasicAuth->first.c_str());
            setopt(curl, CURLOPT_PASSWORD, request.requestBasicAuth->second.c_str());
        } else {
            // The handle remembers its options from one request to the next. What this hop does
            // not send has to be cleared, or the credentials of an earlier hop would go along.
            setopt(curl, CURLOPT_USERNAME, static_cast<const char*>(nullptr));
            setopt(curl, CURLOPT_PASSWORD, static_cast<const char*>(nullptr));
        }
        if (hop.proxy) proxyUrl = "http://" + hostForUrl(hop.proxy->first) + ":" + std::to_string(hop.proxy->second);
        setopt(curl, CURLOPT_PROXY, proxyUrl.c_str());  // "": no proxy
        setopt(curl, CURLOPT_PROXYUSERNAME, hop.proxyCredentials ? hop.proxyCredentials->first.c_str() : nullptr);
        setopt(curl, CURLOPT_PROXYPASSWORD, hop.proxyCredentials ? hop.proxyCredentials->second.c_str() : nullptr);
        setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, connectMs));
        // The callbacks get the address of the local st, which is valid during this transfer
        // alone; each hop sets its own before it starts.
        setopt(curl, CURLOPT_HEADERDATA, &st);
        setopt(curl, CURLOPT_WRITEDATA, &st);
        setopt(curl, CURLOPT_XFERINFODATA, &st);
    } catch (const std::runtime_error&) {
        failRequest(hop, "le client HTTP ne peut être configuré");
    }

    st.start = std::chrono::steady_clock::now();
    CURLcode code = curl_easy_perform(curl);
    // Looked at first, because code then says no more than that the transfer was given up. The
    // size limit of fetchWholeBody becomes an ordinary request failure; anything else that was
    // thrown goes on to the caller unchanged.
    if (st.handlerFailure) {
        try {
            std::rethrow_exception(st.handlerFailure);
        } catch (const BodyTooLarge& tooLarge) {
            failRequest(hop, "corps de réponse trop volumineux (plus de " + std::to_string(tooLarge.limit) + " octets)");
        }
    }
    if (st.badGzip) failRequest(hop, "le corps gzip ne se décompresse pas");
    if (code != CURLE_OK) {
        // When onProgress gave up, the fields that it set tell the reason better than code does.
        // The deadline has its own exception type, so a caller can tell it from a host that
        // failed.
        if (st.deadlinePassed) throw HttpDeadlinePassed("Requête HTTP interrompue : " + describeRequest(hop));
        if (st.responseTimedOut) failRequest(hop, "délai de réponse dépassé");
        if (st.bodyStalled) failRequest(hop, *st.bodyStalled);
        std::string reason = curlReason(code, m.errorBuffer);
        // A connection that breaks while the body is read gets its own exception type. When
        // libcurl's text speaks of a chunk, the failure is reported like the other request
        // failures instead.
        if (st.headDone && code == CURLE_RECV_ERROR && reason.find("chunk") == std::string::npos) {
            throw HttpConnectionError("Échec de lecture de la connexion pendant la requête HTTP " + describeRequest(hop) +
                                      " : " + reason);
        }
        failRequest(hop, reason);
    }
    // Covers a transfer that libcurl ends without an error although endOfHead was not reached, so
    // the caller has not been given a head.
    if (!st.headDone) failRequest(hop, "réponse sans en-tête");
    // libcurl is content with the transfer, but the last gzip member has no end. The body handler
    // has by then been given all that could be inflated, so a caller must not take those bytes for
    // a whole body until sendRequest returns.
    if (st.inflater && !st.inflater->complete()) failRequest(hop, "le corps gzip est tronqué");
    return st.redirect;
}

}  // namespace

void sendRequest(ConnectionManager& manager, const HttpRequest& request, const HeadHandler& onHead, const BodyHandler& onBody) {
    ConnectionManager::Impl& m = manager.impl();
    ParsedUrl url;
    url.urlSecure = request.requestSecure;
    url.urlHost = request.requestHost;
    url.urlPort = request.requestPort;
    Bytes target = request.requestPath;
    // The target has to begin with a slash: an empty path becomes "/", and "a?b" becomes "/a?b".
    if (target.empty() || target[0] != '/') target.insert(target.begin(), '/');
    auto q = target.find('?');
    url.urlPath = target.substr(0, q);
    url.urlQuery = q == Bytes::npos ? Bytes() : target.substr(q);

    bool cookieAllowed = request.requestCookie.has_value();
    bool authAllowed = request.requestBasicAuth.has_value();
    // Cookies set by responses live for this chain only.
    curl_easy_setopt(m.curl, CURLOPT_COOKIELIST, "ALL");

    // The counter holds the redirects followed so far and is compared after the answer has come.
    // With a limit of n, up to n + 1 requests are sent, and the last of them must not redirect
    // again.
    for (int redirects = 0;; ++redirects) {
        Hop hop;
        hop.secure = url.urlSecure;
        hop.host = url.urlHost;
        hop.port = url.urlPort;
        hop.target = target;
        // The token (and the URL's credentials) go only to the scheme, host and port of the request:
        // not to another host, nor to another port or service of the same host, nor in clear once
        // the chain began over TLS; once dropped, they stay dropped.
        if (url.urlSecure != request.requestSecure || !equalsIgnoreCase(url.urlHost, request.requestHost) ||
            url.urlPort != request.requestPort) {
            cookieAllowed = false;
            authAllowed = false;
        }
        hop.withCookie = cookieAllowed;
        hop.withAuth = authAllowed;
        // Asked for each hop, since a redirect can change the scheme and the host, and with them
        // the proxy and its exceptions.
        hop.proxy = decideProxy(m.proxies, hop.secure, hop.host, request.requestProxy, hop.proxyCredentials);

        // onProgress watches the deadline during a transfer; this check keeps a further hop from
        // being started once it has passed.
        if (std::chrono::steady_clock::now() >= m.deadline)
            throw HttpDeadlinePassed("Requête HTTP non envoyée : " + describeRequest(hop));
        std::optional<ParsedUrl> next = performHop(m, hop, url, request, onHead, onBody);
        if (!next) return;
        if (redirects == redirectLimit) failRequest(hop, "trop de redirections");
        url = *next;
        // The path in a resolved URL begins with "/", and the query is empty or begins with "?",
        // so joining the two gives the next request target.
        target = url.urlPath + url.urlQuery;
    }
}

HttpResponse fetchWholeBody(ConnectionManager& manager, const HttpRequest& request, std::size_t bodyLimit) {
    HttpResponse response;
    sendRequest(
        manager, request,
        [&](const HttpResponseHead& head) {
            // Runs for the final answer alone, so the heads of redirects leave nothing behind in
            // the response.
            response.responseHead = head;
            // A body of announced length is held in one block from the start, not copied into
            // ever larger ones as it grows (a length beyond the limit fails as the body comes).
            if (const Bytes* length = findHeader(head, "Content-Length"))
                if (const auto n = maybeRead<std::int64_t>(*length); n && *n >= 0 && static_cast<std::uint64_t>(*n) <= bodyLimit)
                    response.responseBody.reserve(static_cast<std::size_t>(*n));
        },
        [&](std::string_view piece) {
            // The body held so far does not exceed the limit, so the subtraction cannot wrap
            // round. With a limit of 10 and 8 bytes held, a piece of 2 still fits and one of 3
            // throws; onBodyData catches that, and performHop reports it. The pieces of a gzip
            // body come inflated, so the limit applies to the inflated size.
            if (piece.size() > bodyLimit - response.responseBody.size()) throw BodyTooLarge{bodyLimit};
            response.responseBody.append(piece);
        });
    return response;
}

}  // namespace Backup

// A small HTTP/1.1 client over a raw loopback socket, for tests that need to see or send
// exact bytes (malformed requests, pipelining, framing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/TestSystem.hpp"

namespace TestHttp {

struct Response {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;

    // First value of a header (letter case ignored).
    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

// One connection to 127.0.0.1 (or ::1) on `port`.
class Connection {
public:
    explicit Connection(std::uint16_t port, bool ipv6 = false);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(std::string_view bytes);
    // Reads one response; `head` when it answers a HEAD request (no body follows).
    // Returns nothing when the connection closes before a whole response arrived.
    std::optional<Response> read(bool head = false);
    // True when the server closed the connection (reads EOF within `ms`).
    bool closedByPeer(int ms = 2000);

private:
    bool fill();
    TestSystem::LoopbackSocket socket_;
    std::string buf_;
};

// Sends a request and reads its response on a fresh connection.
// `extraHeaders` are whole header lines without the line end.
Response request(std::uint16_t port, std::string_view method, std::string_view target,
                 const std::vector<std::string>& extraHeaders = {}, std::string_view body = {});

}  // namespace TestHttp

#include "support/RawHttp.hpp"

#include "Backup/Types.hpp"

#include <stdexcept>

namespace TestHttp {

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (Backup::equalsIgnoreCase(n, name)) return v;
    return std::nullopt;
}

std::size_t Response::count(std::string_view name) const {
    std::size_t c = 0;
    for (const auto& h : headers)
        if (Backup::equalsIgnoreCase(h.first, name)) ++c;
    return c;
}

Connection::Connection(std::uint16_t port, bool ipv6) : socket_(TestSystem::LoopbackSocket::connectTo(port, ipv6)) {}

void Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sent = socket_.send(bytes.data(), bytes.size());
        if (sent.outcome != TestSystem::LoopbackSocket::Outcome::Data) throw std::runtime_error("send");
        bytes.remove_prefix(sent.size);
    }
}

bool Connection::fill() {
    if (!socket_.readable(10000)) return false;
    char tmp[65536];
    const auto got = socket_.receive(tmp, sizeof tmp);
    if (got.outcome != TestSystem::LoopbackSocket::Outcome::Data) return false;
    buf_.append(tmp, got.size);
    return true;
}

bool Connection::closedByPeer(int ms) {
    if (!socket_.readable(ms)) return false;
    char tmp[4096];
    return socket_.receive(tmp, sizeof tmp).outcome != TestSystem::LoopbackSocket::Outcome::Data;
}

std::optional<Response> Connection::read(bool head) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    Response r;
    const std::string block = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::size_t pos = block.find("\r\n");
    const std::string statusLine = block.substr(0, pos);
    // HTTP/1.1 200 OK
    r.status = std::stoi(statusLine.substr(9, 3));
    r.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
    pos += 2;
    while (pos < block.size()) {
        const auto eol = block.find("\r\n", pos);
        const std::string line = block.substr(pos, eol - pos);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
        pos = eol + 2;
    }
    if (head || r.status == 304 || r.status / 100 == 1) return r;
    if (const auto te = r.header("Transfer-Encoding"); te && Backup::equalsIgnoreCase(*te, "chunked")) {
        r.chunked = true;
        for (;;) {
            std::size_t eol;
            while ((eol = buf_.find("\r\n")) == std::string::npos)
                if (!fill()) return std::nullopt;
            const std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
            while (buf_.size() < eol + 2 + size + 2)
                if (!fill()) return std::nullopt;
            r.body += buf_.substr(eol + 2, size);
            buf_.erase(0, eol + 2 + size + 2);
            if (size == 0) break;
        }
    } else if (const auto cl = r.header("Content-Length")) {
        const std::size_t size = std::stoul(*cl);
        while (buf_.size() < size)
            if (!fill()) return std::nullopt;
        r.body = buf_.substr(0, size);
        buf_.erase(0, size);
    } else {
        while (fill()) {
        }
        r.body = std::move(buf_);
        buf_.clear();
    }
    return r;
}

Response request(std::uint16_t port, std::string_view method, std::string_view target,
                 const std::vector<std::string>& extraHeaders, std::string_view body) {
    Connection c(port);
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool hasHost = false;
    for (const auto& h : extraHeaders) {
        if (h.size() >= 5 && Backup::equalsIgnoreCase(h.substr(0, 5), "Host:")) hasHost = true;
        req += h + "\r\n";
    }
    if (!hasHost) req += "Host: localhost:" + std::to_string(port) + "\r\n";
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    c.send(req);
    auto r = c.read(method == "HEAD");
    if (!r) throw std::runtime_error("no response");
    return *r;
}

}  // namespace TestHttp

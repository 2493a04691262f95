#include "support/ScriptedServer.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace Backup::Test {

namespace {

using TestSystem::LoopbackSocket;

// Sends everything unless the peer goes away or the server stops (the socket has a send time-out,
// so a peer that stops reading never holds the server's end).
bool sendAll(const LoopbackSocket& s, const char* data, std::size_t size, const std::atomic<bool>& stopping) {
    while (size > 0) {
        const auto sent = s.send(data, size);
        if (sent.outcome == LoopbackSocket::Outcome::TimedOut && !stopping) continue;
        if (sent.outcome != LoopbackSocket::Outcome::Data || sent.size == 0) return false;
        data += sent.size;
        size -= sent.size;
    }
    return true;
}

// Waits for `span` (less when the server stops); true when the peer closed or reset the
// connection meanwhile. Bytes that the peer sends are read and dropped.
bool peerGoneWithin(const LoopbackSocket& s, std::chrono::milliseconds span, const std::atomic<bool>& stopping) {
    auto end = std::chrono::steady_clock::now() + span;
    char buf[4096];
    for (auto now = std::chrono::steady_clock::now(); !stopping && now < end; now = std::chrono::steady_clock::now()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        if (!s.readable(static_cast<int>(std::min<long long>(left + 1, 100)))) continue;
        if (s.receive(buf, sizeof buf).outcome != LoopbackSocket::Outcome::Data) return true;
    }
    return false;
}

}  // namespace

ScriptedServer::ScriptedServer(ScriptedAnswer answer)
    : answer_(std::move(answer)), listener_(LoopbackSocket::listenOn(0)), port_(listener_.port()) {
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            if (!listener_.readable(100)) continue;
            auto connection = listener_.accept();
            if (!connection) continue;
            ++connections_;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, c = std::make_shared<LoopbackSocket>(std::move(*connection))]() mutable {
                serve(std::move(*c));
            });
        }
    });
}

ScriptedServer::~ScriptedServer() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
}

void ScriptedServer::serve(LoopbackSocket connection) {
    connection.setSendTimeout(100);
    std::string request;
    char buf[4096];
    while (!stopping_ && request.find("\r\n\r\n") == std::string::npos) {
        if (!connection.readable(100)) continue;
        const auto got = connection.receive(buf, sizeof buf);
        if (got.outcome != LoopbackSocket::Outcome::Data) break;
        request.append(buf, got.size);
    }
    bool sent = !stopping_ && sendAll(connection, answer_.head.data(), answer_.head.size(), stopping_);
    if (sent && !answer_.repeat.empty()) {
        // Without a pause, fill a block with copies of the piece so that an endless answer goes out quickly.
        std::string block = answer_.repeat;
        while (answer_.pause.count() == 0 && block.size() < 65536) block += answer_.repeat;
        std::uint64_t left = answer_.repeatBytes;
        while (sent && !stopping_ && left > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            sent = sendAll(connection, block.data(), n, stopping_);
            left -= n;
            if (left > 0 && answer_.pause.count() > 0 && peerGoneWithin(connection, answer_.pause, stopping_)) sent = false;
        }
    }
    if (sent && answer_.holdOpen) {
        while (!stopping_ && !peerGoneWithin(connection, std::chrono::milliseconds(100), stopping_)) {
        }
    }
    connection.shutdownBoth();
}

}  // namespace Backup::Test

#include "support/ScriptedServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace Backup::Test {

namespace {

// Sends everything unless the peer goes away or the server stops (the socket has a send time-out,
// so a peer that stops reading never holds the server's end).
bool sendAll(int fd, const char* data, std::size_t size, const std::atomic<bool>& stopping) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !stopping) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Waits for `span` (less when the server stops); true when the peer closed or reset the
// connection meanwhile. Bytes that the peer sends are read and dropped.
bool peerGoneWithin(int fd, std::chrono::milliseconds span, const std::atomic<bool>& stopping) {
    auto end = std::chrono::steady_clock::now() + span;
    char buf[4096];
    for (auto now = std::chrono::steady_clock::now(); !stopping && now < end; now = std::chrono::steady_clock::now()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 100))) <= 0) continue;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

}  // namespace

ScriptedServer::ScriptedServer(ScriptedAnswer answer) : answer_(std::move(answer)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("bind");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] { serve(fd); });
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
    ::close(listenFd_);
}

void ScriptedServer::serve(int fd) {
    timeval timeout{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buf[4096];
    while (!stopping_ && request.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    bool sent = !stopping_ && sendAll(fd, answer_.head.data(), answer_.head.size(), stopping_);
    if (sent && !answer_.repeat.empty()) {
        // Without a pause, fill a block with copies of the piece so that an endless answer goes out quickly.
        std::string block = answer_.repeat;
        while (answer_.pause.count() == 0 && block.size() < 65536) block += answer_.repeat;
        std::uint64_t left = answer_.repeatBytes;
        while (sent && !stopping_ && left > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            sent = sendAll(fd, block.data(), n, stopping_);
            left -= n;
            if (left > 0 && answer_.pause.count() > 0 && peerGoneWithin(fd, answer_.pause, stopping_)) sent = false;
        }
    }
    if (sent && answer_.holdOpen) {
        while (!stopping_ && !peerGoneWithin(fd, std::chrono::milliseconds(100), stopping_)) {
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace Backup::Test

// The console server's sockets on POSIX systems.
#include "Backup/Platform.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace Backup {

namespace {
int fdOf(const Socket& s) { return static_cast<int>(s.native()); }

std::system_error systemError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

void setTimeoutOption(int fd, int option, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}
}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        reset();
        h_ = o.h_;
        o.h_ = invalid;
    }
    return *this;
}

void Socket::reset() {
    if (h_ != invalid) ::close(static_cast<int>(h_));
    h_ = invalid;
}

Socket listenOnLoopback(bool ipv6, std::uint16_t port) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    // Non-blocking, so that a connection that goes away between the wait and the accept cannot
    // hold the accepting loop in accept.
    Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) throw systemError("socket");
    const int one = 1;
    // Lets a restarted program bind at once while old connections linger; on Linux it does not let
    // a second listener share the port.
    ::setsockopt(fdOf(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int r;
    if (ipv6) {
        ::setsockopt(fdOf(s), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        a6.sin6_addr = in6addr_loopback;
        r = ::bind(fdOf(s), reinterpret_cast<const sockaddr*>(&a6), sizeof a6);
    } else {
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r = ::bind(fdOf(s), reinterpret_cast<const sockaddr*>(&a4), sizeof a4);
    }
    if (r != 0) throw systemError("bind");
    if (::listen(fdOf(s), SOMAXCONN) != 0) throw systemError("listen");
    return s;
}

std::uint16_t boundPort(const Socket& socket) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fdOf(socket), reinterpret_cast<sockaddr*>(&a), &len) != 0) throw systemError("getsockname");
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

void shutdownSocket(const Socket& socket) { ::shutdown(fdOf(socket), SHUT_RDWR); }

std::vector<std::size_t> waitForConnections(const std::vector<const Socket*>& listeners) {
    std::vector<pollfd> fds;
    fds.reserve(listeners.size());
    for (const Socket* s : listeners) fds.push_back({fdOf(*s), POLLIN, 0});
    for (;;) {
        const int r = ::poll(fds.data(), fds.size(), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw systemError("poll");
        }
        std::vector<std::size_t> ready;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents != 0) ready.push_back(i);
        return ready;
    }
}

Accepted acceptConnection(const Socket& listener) {
    // The connection blocks (Linux does not pass the listener's O_NONBLOCK on).
    Socket conn(::accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) return {std::move(conn), false};
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) return {};
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return {Socket(), true};
    throw systemError("accept");
}

void prepareConnection(const Socket& socket, int timeoutMs) {
    const int one = 1;
    ::setsockopt(fdOf(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setTimeoutOption(fdOf(socket), SO_RCVTIMEO, timeoutMs);
    setTimeoutOption(fdOf(socket), SO_SNDTIMEO, timeoutMs);
}

void setReceiveTimeout(const Socket& socket, int timeoutMs) { setTimeoutOption(fdOf(socket), SO_RCVTIMEO, timeoutMs); }

Received receiveSome(const Socket& socket, char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fdOf(socket), data, size, 0);
        if (n > 0) return {Received::Data, static_cast<std::size_t>(n), {}};
        if (n == 0) return {Received::End, 0, {}};
        if (errno == EINTR) continue;
        // The receive time-out passed without a byte.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {Received::TimedOut, 0, {}};
        return {Received::Failed, 0, lastSystemError()};
    }
}

bool sendPieces(const Socket& socket, std::initializer_list<std::string_view> pieces, bool more) {
    std::array<iovec, 4> iov{};
    std::size_t cnt = 0;
    for (auto p : pieces)
        if (!p.empty() && cnt < iov.size()) iov[cnt++] = {const_cast<char*>(p.data()), p.size()};
    std::size_t first = 0;
    while (first < cnt) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = cnt - first;
        const ssize_t n = ::sendmsg(fdOf(socket), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN: the send time-out passed without a byte taken.
            return false;
        }
        auto done = static_cast<std::size_t>(n);
        while (first < cnt && done >= iov[first].iov_len) done -= iov[first++].iov_len;
        if (first < cnt) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    return true;
}

bool sendFileRange(const Socket& socket, const File& file, std::uint64_t offset, std::uint64_t count) {
    auto at = static_cast<off_t>(offset);
    while (count > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 30));
        const ssize_t n = ::sendfile(fdOf(socket), static_cast<int>(file.native()), &at, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) throw std::runtime_error("file shorter than its size");
        count -= static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace Backup

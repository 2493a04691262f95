// The console server's sockets on POSIX systems (Linux: epoll, sendfile, the socket diagnosis
// interface).
#include "Backup/Platform.hpp"

#include "Backup/Platform/PosixInternal.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Backup {

namespace {
int fdOf(const Socket& s) { return static_cast<int>(s.native()); }

std::system_error systemError(const char* what) { return std::system_error(errno, std::generic_category(), what); }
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

Accepted acceptConnection(const Socket& listener) {
    Socket conn(::accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn) {
        const int one = 1;
        ::setsockopt(fdOf(conn), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return {std::move(conn), false};
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO)
        return {};
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return {Socket(), true};
    throw systemError("accept");
}

// ---- Whose program is at the other end ---------------------------------------------------------

namespace {

// The two ends of a connection as the kernel's socket table names them.
struct Ends {
    int family = AF_INET;
    std::array<std::uint32_t, 4> peerAddress{}, localAddress{};  // network order, as stored
    std::uint16_t peerPort = 0, localPort = 0;                    // network order
};

std::optional<Ends> endsOf(const Socket& s) {
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(fdOf(s), reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        ::getpeername(fdOf(s), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 || local.ss_family != peer.ss_family)
        return std::nullopt;
    Ends e;
    e.family = local.ss_family;
    if (e.family == AF_INET) {
        const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
        const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
        e.localAddress[0] = l->sin_addr.s_addr;
        e.peerAddress[0] = p->sin_addr.s_addr;
        e.localPort = l->sin_port;
        e.peerPort = p->sin_port;
    } else if (e.family == AF_INET6) {
        const auto* l = reinterpret_cast<const sockaddr_in6*>(&local);
        const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
        std::memcpy(e.localAddress.data(), &l->sin6_addr, 16);
        std::memcpy(e.peerAddress.data(), &p->sin6_addr, 16);
        e.localPort = l->sin6_port;
        e.peerPort = p->sin6_port;
    } else {
        return std::nullopt;
    }
    return e;
}

// A socket of the kernel's socket diagnosis interface: one kept by each thread that may keep
// descriptors of its own, opened on first use; one for each lookup on the others, from their
// reserve.
struct DiagSocket {
    int fd = -1;
    std::uint32_t sequence = 0;
    DiagSocket() = default;
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;
    ~DiagSocket() {
        if (fd >= 0) ::close(fd);
    }
};

using Lookup = PeerLookup;

bool outOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS; }

// The TCP state of a closed socket waiting out its time, as the kernel's tables give it.
constexpr int kTimeWait = 6;

// Whether a socket of the kernel's tables still belongs to a program: a socket that its program
// has closed (a peer that went away: FIN-WAIT, TIME-WAIT) stays in the tables for a while with no
// owner, and its user id then reads 0 (root's). Its inode number is 0 once no file refers to it.
bool hasOwner(unsigned long state, unsigned long inode) { return state != kTimeWait && inode != 0; }

// What one exact lookup of a socket answered: the socket and its owner's user id, the socket
// without an owner, no such socket, an answer that does not read; or no answer (Unavailable: the
// interface cannot answer; Undecided: no room or memory for it now).
enum class Answer { Owner, NoOwner, NoSuchSocket, Unreadable, Unavailable, Undecided };

// Looks up, through `diag`, the TCP socket of the family whose local end is `source` and remote end
// `destination` (addresses as stored, ports in network order).
Answer lookUpSocket(DiagSocket& diag, int family, const std::array<std::uint32_t, 4>& source,
                    std::uint16_t sourcePort, const std::array<std::uint32_t, 4>& destination,
                    std::uint16_t destinationPort, std::uint32_t& uid) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++diag.sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = sourcePort;
    message.request.id.idiag_dport = destinationPort;
    std::memcpy(message.request.id.idiag_src, source.data(), 16);
    std::memcpy(message.request.id.idiag_dst, destination.data(), 16);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return outOfResources(errno) ? Answer::Undecided : Answer::Unavailable;
    // The kernel answers within the send: the answer is there.
    alignas(nlmsghdr) char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(diag.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return afterFailedAnswer(errno) == PeerLookup::Undecided ? Answer::Undecided : Answer::Unavailable;
        }
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != diag.sequence) continue;  // the answer to an earlier question
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                return failure->error == -ENOENT ? Answer::NoSuchSocket : Answer::Unavailable;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return Answer::Unreadable;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (!hasOwner(found->idiag_state, found->idiag_inode)) return Answer::NoOwner;
            uid = found->idiag_uid;
            return Answer::Owner;
        }
    }
}

// Whether the kernel's socket diagnosis looks TCP sockets up at all. A kernel that has the
// interface but not its TCP part (built without it, or a module that cannot be loaded) answers
// "no such socket" to every lookup, which then says nothing of the peer. Known from the first
// lookup that finds a socket; until then, the first time that the peer's socket is not found, by
// a lookup of the connection's own end, which is there as long as the connection is held. A
// lookup that fails for want of room or memory leaves it not known. Read by every lookup and
// written once or twice: a stale reading costs at most one lookup more.
enum class TcpLookups : std::uint8_t { NotKnown, Made, NotMade };
std::atomic<TcpLookups> tcpLookups{TcpLookups::NotKnown};

void learnTcpLookups(TcpLookups known) {
    if (tcpLookups.load(std::memory_order_relaxed) != known) tcpLookups.store(known, std::memory_order_relaxed);
}

// The owner of the peer's own socket: the socket whose local end is the peer's and whose remote
// end is ours, looked up by its exact address pair. Where the kernel cannot look TCP sockets up,
// Unavailable without asking.
Lookup ownerBySockDiag(const Ends& e, std::uint32_t& uid) {
    const TcpLookups known = tcpLookups.load(std::memory_order_relaxed);
    if (known == TcpLookups::NotMade) return Lookup::Unavailable;
    thread_local DiagSocket kept;
    ReservedDescriptor place;  // closed after the socket
    DiagSocket once;
    const bool keeps = threadKeepsOwnDescriptors();
    DiagSocket& diag = keeps ? kept : once;
    if (diag.fd < 0) {
        if (!keeps) place = ReservedDescriptor::draw();
        diag.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (diag.fd < 0) return outOfResources(errno) ? Lookup::Undecided : Lookup::Unavailable;
    }
    switch (lookUpSocket(diag, e.family, e.peerAddress, e.peerPort, e.localAddress, e.localPort, uid)) {
        case Answer::Owner: learnTcpLookups(TcpLookups::Made); return Lookup::Found;
        case Answer::NoOwner: learnTcpLookups(TcpLookups::Made); return Lookup::Gone;
        case Answer::Unreadable: return Lookup::Gone;
        case Answer::Unavailable: return Lookup::Unavailable;
        case Answer::Undecided: return Lookup::Undecided;
        case Answer::NoSuchSocket: break;
    }
    if (known == TcpLookups::Made) return Lookup::Gone;  // no such socket: the peer is gone
    std::uint32_t ours = 0;
    switch (lookUpSocket(diag, e.family, e.localAddress, e.localPort, e.peerAddress, e.peerPort, ours)) {
        case Answer::Owner:
        case Answer::NoOwner: learnTcpLookups(TcpLookups::Made); return Lookup::Gone;
        case Answer::NoSuchSocket: learnTcpLookups(TcpLookups::NotMade); return Lookup::Unavailable;
        case Answer::Undecided: return Lookup::Undecided;
        case Answer::Unreadable:
        case Answer::Unavailable: return Lookup::Unavailable;
    }
    return Lookup::Unavailable;
}

}  // namespace

// The answer is not there (it has not come yet), or the system had no room or memory for it: a
// lookup that cannot be made now. Any other failure: the interface cannot answer. Neither tells
// that the peer is gone.
PeerLookup afterFailedAnswer(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM) return PeerLookup::Undecided;
    return PeerLookup::Unavailable;
}

// /proc/net/tcp (and tcp6) write each socket's ends as the hexadecimal of the stored address words
// and of the port, then, after the state and queues, its owner's user id, and after a time-out
// its inode number.
PeerUser peerUserFromProcNet(const Socket& socket) {
    const auto ends = endsOf(socket);
    if (!ends) return PeerUser::Unknown;
    const ReservedDescriptor place = ReservedDescriptor::draw();
    errno = 0;
    std::ifstream table(ends->family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!table) return outOfResources(errno) ? PeerUser::Undecided : PeerUser::Unknown;
    const std::size_t words = ends->family == AF_INET ? 1 : 4;
    const auto matches = [&](const std::string& field, const std::array<std::uint32_t, 4>& address,
                             std::uint16_t port) {
        if (field.size() != words * 8 + 5 || field[words * 8] != ':') return false;
        for (std::size_t i = 0; i < words; ++i)
            if (std::stoul(field.substr(i * 8, 8), nullptr, 16) != address[i]) return false;
        return std::stoul(field.substr(words * 8 + 1), nullptr, 16) == ntohs(port);
    };
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        try {
            if (!matches(local, ends->peerAddress, ends->peerPort) ||
                !matches(remote, ends->localAddress, ends->localPort))
                continue;
            if (!hasOwner(std::stoul(state, nullptr, 16), std::stoul(inode))) return PeerUser::Unknown;
            return std::stoul(uid) == ::geteuid() ? PeerUser::Same : PeerUser::Other;
        } catch (const std::exception&) {
            return PeerUser::Unknown;
        }
    }
    return PeerUser::Unknown;
}

PeerUser peerUser(const Socket& socket) {
    const auto ends = endsOf(socket);
    if (!ends) return PeerUser::Unknown;
    std::uint32_t uid = 0;
    switch (ownerBySockDiag(*ends, uid)) {
        case Lookup::Found: return uid == ::geteuid() ? PeerUser::Same : PeerUser::Other;
        case Lookup::Gone: return PeerUser::Unknown;
        case Lookup::Undecided: return PeerUser::Undecided;
        case Lookup::Unavailable: return peerUserFromProcNet(socket);
    }
    return PeerUser::Unknown;
}

// ---- Sending and receiving -------------------------------------------------------------------------

Received receiveSome(const Socket& socket, char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fdOf(socket), data, size, 0);
        if (n > 0) return {Received::Data, static_cast<std::size_t>(n), {}};
        if (n == 0) return {Received::End, 0, {}};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {Received::WouldBlock, 0, {}};
        return {Received::Failed, 0, lastSystemError()};
    }
}

void shutdownSending(const Socket& socket) { ::shutdown(fdOf(socket), SHUT_WR); }

Unsent unsentBytes(const Socket& socket) {
    int unsent = 0;
    return ::ioctl(fdOf(socket), SIOCOUTQNSD, &unsent) == 0 && unsent > 0 ? Unsent::Some : Unsent::None;
}

Sent sendSome(const Socket& socket, std::span<const std::string_view> pieces, bool more) {
    std::array<iovec, 8> iov{};
    std::size_t cnt = 0, total = 0;
    for (auto p : pieces) {
        if (p.empty()) continue;
        if (cnt == iov.size()) throw std::logic_error("too many pieces for one send");
        iov[cnt++] = {const_cast<char*>(p.data()), p.size()};
        total += p.size();
    }
    if (total == 0) return {Sent::Done, 0};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = cnt;
    for (;;) {
        const ssize_t n = ::sendmsg(fdOf(socket), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n >= 0) {
            const auto sent = static_cast<std::size_t>(n);
            return {sent == total ? Sent::Done : Sent::WouldBlock, sent};
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {Sent::WouldBlock, 0};
        return {Sent::Failed, 0};
    }
}

Sent sendFileSome(const Socket& socket, const File& file, std::uint64_t offset, std::uint64_t count) {
    auto at = static_cast<off_t>(offset);
    std::uint64_t sent = 0;
    while (sent < count) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, 1u << 30));
        const ssize_t n = ::sendfile(fdOf(socket), static_cast<int>(file.native()), &at, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {Sent::WouldBlock, static_cast<std::size_t>(sent)};
            return {Sent::Failed, static_cast<std::size_t>(sent)};
        }
        if (n == 0) throw std::runtime_error("file shorter than its size");
        sent += static_cast<std::uint64_t>(n);
        // A short send: the socket is full.
        if (static_cast<std::size_t>(n) < want) return {Sent::WouldBlock, static_cast<std::size_t>(sent)};
    }
    return {Sent::Done, static_cast<std::size_t>(sent)};
}

bool waitReady(const Socket& socket, Readiness readiness, int timeoutMs) {
    pollfd p{fdOf(socket), static_cast<short>(readiness == Readiness::Receive ? POLLIN : POLLOUT), 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // the operation that follows reports the failure
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
}

// ---- Poller ----------------------------------------------------------------------------------------

struct Poller::State {
    int epoll = -1;
    ~State() {
        if (epoll >= 0) ::close(epoll);
    }
};

Poller::Poller() : state_(std::make_unique<State>()) {
    state_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (state_->epoll < 0) throw systemError("epoll_create1");
}

Poller::~Poller() = default;

void Poller::arm(const Socket& socket, Readiness readiness, std::uint64_t key, bool first) {
    epoll_event ev{};
    ev.events = (readiness == Readiness::Receive ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
    ev.data.u64 = key;
    if (::epoll_ctl(state_->epoll, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fdOf(socket), &ev) != 0)
        throw systemError("epoll_ctl");
}

// Closing a socket takes it out of every epoll set (no copy of the descriptor is ever made).
void Poller::forget(const Socket&) {}

void Poller::watch(const Socket& listener, std::uint64_t key) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = key;
    if (::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fdOf(listener), &ev) != 0) throw systemError("epoll_ctl");
}

void Poller::unwatch(const Socket& listener) {
    epoll_event ev{};
    ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, fdOf(listener), &ev);
}

std::size_t Poller::wait(std::span<std::uint64_t> keys, int timeoutMs) {
    std::array<epoll_event, 16> events{};
    const int most = static_cast<int>(std::min(keys.size(), events.size()));
    int n;
    do {
        n = ::epoll_wait(state_->epoll, events.data(), most, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw systemError("epoll_wait");
    for (int i = 0; i < n; ++i) keys[static_cast<std::size_t>(i)] = events[static_cast<std::size_t>(i)].data.u64;
    return static_cast<std::size_t>(n);
}

std::optional<std::uint64_t> Poller::wait(int timeoutMs) {
    std::uint64_t key = 0;
    if (wait(std::span<std::uint64_t>(&key, 1), timeoutMs) == 0) return std::nullopt;
    return key;
}

// ---- Descriptor tables -----------------------------------------------------------------------------

namespace {
void closeRange(unsigned first, unsigned last) {
    if (::close_range(first, last, 0) == 0) return;
    // A kernel without close_range (before 5.9): one by one, up to the highest open.
    DIR* d = ::opendir("/proc/thread-self/fd");
    std::vector<unsigned> open;
    if (d != nullptr) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const unsigned long fd = std::strtoul(e->d_name, &end, 10);
            if (end != e->d_name && *end == '\0' && fd != static_cast<unsigned long>(::dirfd(d))) open.push_back(static_cast<unsigned>(fd));
        }
        ::closedir(d);
    }
    for (unsigned fd : open)
        if (fd >= first && fd <= last) ::close(static_cast<int>(fd));
}
}  // namespace

bool useOwnDescriptorTable(std::span<const Socket* const> keep) {
    if (::unshare(CLONE_FILES) != 0) return false;
    std::vector<unsigned> kept;
    for (const Socket* s : keep)
        if (*s) kept.push_back(static_cast<unsigned>(s->native()));
    std::sort(kept.begin(), kept.end());
    // Everything from 3 on but the kept ones: copies of what the other threads had open. A copy
    // left open would keep its file or connection open after the other threads closed it.
    unsigned from = 3;
    for (unsigned fd : kept) {
        if (fd > from) closeRange(from, fd - 1);
        from = std::max(from, fd + 1);
    }
    closeRange(from, ~0u);
    return true;
}

}  // namespace Backup

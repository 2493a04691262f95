// The socket layer on Windows: its start-up, and the console server's sockets (non-blocking,
// waited for with WSAPoll).
#include "Backup/Platform.hpp"
#include "Backup/Platform/Win32Internal.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Backup {

void startSocketLayer() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        const int result = ::WSAStartup(MAKEWORD(2, 2), &data);
        if (result != 0) throw IOError(windowsError(static_cast<unsigned long>(result)), "WSAStartup 2.2", "Windows socket layer");
        if (data.wVersion != MAKEWORD(2, 2)) {
            const std::string offered = std::to_string(LOBYTE(data.wVersion)) + "." + std::to_string(HIBYTE(data.wVersion));
            ::WSACleanup();
            throw IOError(std::errc::not_supported, "WSAStartup 2.2 (the system offers version " + offered + ")",
                          "Windows socket layer");
        }
        std::atexit([] { ::WSACleanup(); });
    });
}

namespace {

SOCKET sockOf(const Socket& s) { return static_cast<SOCKET>(s.native()); }

std::system_error socketError(const char* what) {
    return std::system_error(windowsError(static_cast<unsigned long>(::WSAGetLastError())), what);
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
    if (h_ != invalid) {
        ::closesocket(static_cast<SOCKET>(h_));
    }
    h_ = invalid;
}

Socket listenOnLoopback(bool ipv6, std::uint16_t port) {
    startSocketLayer();
    const int family = ipv6 ? AF_INET6 : AF_INET;
    // Overlapped, so that the time-outs of the accepted sockets work; not inherited by children.
    SOCKET raw = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (raw == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        raw = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (raw != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0);
    }
    Socket s(static_cast<Socket::Native>(raw));
    if (!s) throw socketError("socket");
    // This program alone on the address: without it another program could bind the same port.
    const BOOL exclusive = TRUE;
    if (::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0)
        throw socketError("setsockopt SO_EXCLUSIVEADDRUSE");
    int r;
    if (ipv6) {
        const DWORD v6only = 1;
        ::setsockopt(raw, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = ::htons(port);
        a6.sin6_addr = in6addr_loopback;
        r = ::bind(raw, reinterpret_cast<const sockaddr*>(&a6), sizeof a6);
    } else {
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = ::htons(port);
        a4.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        r = ::bind(raw, reinterpret_cast<const sockaddr*>(&a4), sizeof a4);
    }
    if (r != 0) throw socketError("bind");
    if (::listen(raw, SOMAXCONN) != 0) throw socketError("listen");
    // Non-blocking, so that a connection that goes away between the wait and the accept cannot
    // hold the accepting loop in accept.
    u_long nonBlocking = 1;
    if (::ioctlsocket(raw, FIONBIO, &nonBlocking) != 0) throw socketError("ioctlsocket FIONBIO");
    return s;
}

std::uint16_t boundPort(const Socket& socket) {
    sockaddr_storage a{};
    int len = sizeof a;
    if (::getsockname(sockOf(socket), reinterpret_cast<sockaddr*>(&a), &len) != 0) throw socketError("getsockname");
    if (a.ss_family == AF_INET6) return ::ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return ::ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

void shutdownSocket(const Socket& socket) { ::shutdown(sockOf(socket), SD_BOTH); }

Accepted acceptConnection(const Socket& listener) {
    const SOCKET raw = ::accept(sockOf(listener), nullptr, nullptr);
    if (raw == INVALID_SOCKET) {
        const int error = ::WSAGetLastError();
        switch (error) {
            case WSAEWOULDBLOCK:
            case WSAEINTR:
            case WSAECONNRESET:
            case WSAECONNABORTED: return {};
            case WSAEMFILE:
            case WSAENOBUFS: return {Socket(), true};
            default: throw std::system_error(windowsError(static_cast<unsigned long>(error)), "accept");
        }
    }
    Socket conn(static_cast<Socket::Native>(raw));
    // An accepted socket takes the listener's non-blocking mode.
    u_long nonBlocking = 1;
    if (::ioctlsocket(raw, FIONBIO, &nonBlocking) != 0) return {};
    const BOOL noDelay = TRUE;
    ::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0);
    return {std::move(conn), false};
}

// ---- Whose program is at the other end ---------------------------------------------------------

namespace {

// The SID of a process's user (this process: nullptr).
std::optional<std::vector<unsigned char>> userSidOf(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    if (!ok) return std::nullopt;
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(sid)) return std::nullopt;
    const DWORD length = ::GetLengthSid(sid);
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + length);
}

// The owning process of the TCP connection whose local end is `local` and remote end `remote`.
std::optional<DWORD> owningProcess(const sockaddr_storage& local, const sockaddr_storage& remote) {
    const ULONG family = local.ss_family;
    std::vector<unsigned char> table;
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(table.size());
        const DWORD r = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                              TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (r == NO_ERROR) break;
        if (r != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        table.resize(size + 4096);
        if (attempt == 3) return std::nullopt;
    }
    if (table.empty()) return std::nullopt;
    if (family == AF_INET) {
        const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
        const auto* r = reinterpret_cast<const sockaddr_in*>(&remote);
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = rows->table[i];
            if (row.dwLocalAddr == l->sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == l->sin_port &&
                row.dwRemoteAddr == r->sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == r->sin_port)
                return row.dwOwningPid;
        }
    } else if (family == AF_INET6) {
        const auto* l = reinterpret_cast<const sockaddr_in6*>(&local);
        const auto* r = reinterpret_cast<const sockaddr_in6*>(&remote);
        const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
            if (std::memcmp(row.ucLocalAddr, &l->sin6_addr, 16) == 0 &&
                static_cast<u_short>(row.dwLocalPort) == l->sin6_port &&
                std::memcmp(row.ucRemoteAddr, &r->sin6_addr, 16) == 0 &&
                static_cast<u_short>(row.dwRemotePort) == r->sin6_port)
                return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

}  // namespace

namespace {
// Wine, which runs this program on Linux, gives no owning process for a connection (its table
// has them as 0, and a Linux program at the other end is no process of its at all): there the
// connection's account cannot be told, and every peer counts as the account's.
bool underWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
}  // namespace

PeerUser peerUser(const Socket& socket) {
    static const bool wine = underWine();
    sockaddr_storage ours{}, theirs{};
    int oursLength = sizeof ours, theirsLength = sizeof theirs;
    if (::getsockname(sockOf(socket), reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
        ::getpeername(sockOf(socket), reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0 ||
        ours.ss_family != theirs.ss_family)
        return PeerUser::Unknown;
    if (wine) return PeerUser::Same;
    // The peer's own socket: its local end is our remote one.
    const auto pid = owningProcess(theirs, ours);
    if (!pid) return PeerUser::Unknown;
    if (*pid == ::GetCurrentProcessId()) return PeerUser::Same;
    static const auto mine = userSidOf(::GetCurrentProcess());
    if (!mine) return PeerUser::Unknown;
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
    if (process == nullptr) return PeerUser::Unknown;
    const auto theirsSid = userSidOf(process);
    ::CloseHandle(process);
    if (!theirsSid) return PeerUser::Unknown;
    return *theirsSid == *mine ? PeerUser::Same : PeerUser::Other;
}

// ---- Sending and receiving -------------------------------------------------------------------------

Received receiveSome(const Socket& socket, char* data, std::size_t size) {
    for (;;) {
        const int n = ::recv(sockOf(socket), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
        if (n > 0) return {Received::Data, static_cast<std::size_t>(n), {}};
        if (n == 0) return {Received::End, 0, {}};
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error == WSAEWOULDBLOCK) return {Received::WouldBlock, 0, {}};
        return {Received::Failed, 0, windowsError(static_cast<unsigned long>(error))};
    }
}

void shutdownSending(const Socket& socket) { ::shutdown(sockOf(socket), SD_SEND); }

// The system's statistics of a connection count the bytes sent and not acknowledged, not those
// still waiting to be sent.
Unsent unsentBytes(const Socket&) { return Unsent::NotKnown; }

// `more` has no counterpart here: each send goes out as it is.
Sent sendSome(const Socket& socket, std::span<const std::string_view> pieces, bool) {
    std::vector<WSABUF> buffers;
    buffers.reserve(pieces.size());
    std::size_t total = 0;
    for (auto p : pieces)
        if (!p.empty()) {
            buffers.push_back({static_cast<ULONG>(p.size()), const_cast<char*>(p.data())});
            total += p.size();
        }
    if (total == 0) return {Sent::Done, 0};
    for (;;) {
        DWORD sent = 0;
        if (::WSASend(sockOf(socket), buffers.data(), static_cast<DWORD>(buffers.size()), &sent, 0, nullptr, nullptr) == 0)
            return {sent == total ? Sent::Done : Sent::WouldBlock, sent};
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error == WSAEWOULDBLOCK) return {Sent::WouldBlock, 0};
        return {Sent::Failed, 0};
    }
}

// Read and sent in pieces: TransmitFile would serve two transfers at a time on the client
// editions of the system.
Sent sendFileSome(const Socket& socket, const File& file, std::uint64_t offset, std::uint64_t count) {
    constexpr std::size_t pieceSize = 64 * 1024;
    char buffer[pieceSize];
    std::uint64_t done = 0;
    while (done < count) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, pieceSize));
        const std::size_t got = readFileAt(file.native(), buffer, want, offset + done, "<served file>");
        if (got == 0) throw std::runtime_error("file shorter than its size");
        const std::string_view piece(buffer, got);
        const Sent s = sendSome(socket, std::span<const std::string_view>(&piece, 1));
        done += s.size;
        if (s.kind != Sent::Done) return {s.kind, static_cast<std::size_t>(done)};
    }
    return {Sent::Done, static_cast<std::size_t>(done)};
}

bool waitReady(const Socket& socket, Readiness readiness, int timeoutMs) {
    WSAPOLLFD p{};
    p.fd = sockOf(socket);
    p.events = readiness == Readiness::Receive ? POLLRDNORM : POLLWRNORM;
    const int r = ::WSAPoll(&p, 1, timeoutMs);
    // A failure: the operation that follows reports it.
    return r != 0;
}

// ---- Poller ----------------------------------------------------------------------------------------

struct Poller::State {
    struct Watched {
        SHORT events;
        std::uint64_t key;
        bool once;
    };
    std::mutex mutex;  // the set, the keys found
    std::unordered_map<SOCKET, Watched> watched;
    std::deque<std::uint64_t> found;  // ready keys that a poll found and did not give out
    std::timed_mutex turn;            // the one thread that polls
    SOCKET wake = INVALID_SOCKET;     // a datagram socket that sends to itself
    sockaddr_in wakeAddress{};

    void poke() {
        const char byte = 0;
        ::sendto(wake, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&wakeAddress), sizeof wakeAddress);
    }
    ~State() {
        if (wake != INVALID_SOCKET) ::closesocket(wake);
    }
};

Poller::Poller() : state_(std::make_unique<State>()) {
    startSocketLayer();
    state_->wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (state_->wake == INVALID_SOCKET) throw socketError("socket");
    state_->wakeAddress.sin_family = AF_INET;
    state_->wakeAddress.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int length = sizeof state_->wakeAddress;
    u_long nonBlocking = 1;
    if (::bind(state_->wake, reinterpret_cast<const sockaddr*>(&state_->wakeAddress), sizeof state_->wakeAddress) != 0 ||
        ::getsockname(state_->wake, reinterpret_cast<sockaddr*>(&state_->wakeAddress), &length) != 0 ||
        ::ioctlsocket(state_->wake, FIONBIO, &nonBlocking) != 0)
        throw socketError("bind");
}

Poller::~Poller() = default;

void Poller::arm(const Socket& socket, Readiness readiness, std::uint64_t key, bool) {
    {
        std::lock_guard lock(state_->mutex);
        state_->watched[sockOf(socket)] = {static_cast<SHORT>(readiness == Readiness::Receive ? POLLRDNORM : POLLWRNORM),
                                           key, true};
    }
    state_->poke();
}

void Poller::forget(const Socket& socket) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->watched.erase(sockOf(socket)) == 0) return;
    }
    state_->poke();
}

void Poller::watch(const Socket& listener, std::uint64_t key) {
    {
        std::lock_guard lock(state_->mutex);
        state_->watched[sockOf(listener)] = {POLLRDNORM, key, false};
    }
    state_->poke();
}

void Poller::unwatch(const Socket& listener) { forget(listener); }

std::size_t Poller::wait(std::span<std::uint64_t> keys, int timeoutMs) {
    if (keys.empty()) return 0;
    const auto first = wait(timeoutMs);
    if (!first) return 0;
    keys[0] = *first;
    // What else one poll found, without waiting.
    std::size_t n = 1;
    std::lock_guard lock(state_->mutex);
    for (; n < keys.size() && !state_->found.empty(); ++n) {
        keys[n] = state_->found.front();
        state_->found.pop_front();
    }
    return n;
}

std::optional<std::uint64_t> Poller::wait(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto end = timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto take = [&]() -> std::optional<std::uint64_t> {
        std::lock_guard lock(state_->mutex);
        if (state_->found.empty()) return std::nullopt;
        const std::uint64_t key = state_->found.front();
        state_->found.pop_front();
        return key;
    };
    for (;;) {
        if (const auto key = take()) return key;
        std::unique_lock turn(state_->turn, std::defer_lock);
        if (end == Clock::time_point::max()) turn.lock();
        else if (!turn.try_lock_until(end)) return std::nullopt;
        if (const auto key = take()) return key;
        std::vector<WSAPOLLFD> fds;
        std::vector<std::uint64_t> keys;
        {
            std::lock_guard lock(state_->mutex);
            fds.push_back({state_->wake, POLLRDNORM, 0});
            keys.push_back(0);
            for (const auto& [s, w] : state_->watched) {
                fds.push_back({s, w.events, 0});
                keys.push_back(w.key);
            }
        }
        int wait = -1;
        if (end != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            wait = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait);
        if (r == SOCKET_ERROR) throw socketError("WSAPoll");
        if (fds[0].revents != 0) {
            char bytes[64];
            while (::recv(state_->wake, bytes, sizeof bytes, 0) > 0) {
            }
        }
        {
            std::lock_guard lock(state_->mutex);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                const auto it = state_->watched.find(fds[i].fd);
                // Armed again or forgotten meanwhile: the new arming is for the next poll.
                if (it == state_->watched.end() || it->second.key != keys[i]) continue;
                if (it->second.once) state_->watched.erase(it);
                if (std::find(state_->found.begin(), state_->found.end(), keys[i]) == state_->found.end())
                    state_->found.push_back(keys[i]);
            }
        }
        turn.unlock();
        if (const auto key = take()) return key;
        if (Clock::now() >= end) return std::nullopt;
    }
}

// ---- Descriptor tables -----------------------------------------------------------------------------

// Handles belong to the process: there is no table of a thread's own.
bool useOwnDescriptorTable(std::span<const Socket* const>) { return false; }

}  // namespace Backup

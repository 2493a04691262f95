// The socket layer on Windows: its start-up, and the console server's sockets.
#include "Backup/Platform.hpp"
#include "Backup/Platform/Win32Internal.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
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

// The stop requests of listening sockets: one manual-reset event per socket that a wait or a
// shutdown has asked about, set by shutdownSocket, forgotten when the socket is closed. (A
// listening socket's shutdown does not wake a wait on Windows as it does on POSIX.)
class StopEvents {
public:
    HANDLE eventOf(SOCKET s) {
        std::lock_guard lock(mutex_);
        HANDLE& event = events_[s];
        if (event == nullptr) {
            event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (event == nullptr) {
                events_.erase(s);
                throw std::system_error(windowsError(::GetLastError()), "CreateEvent");
            }
            count_.fetch_add(1);
        }
        return event;
    }
    void forget(SOCKET s) {
        if (count_.load() == 0) return;
        std::lock_guard lock(mutex_);
        const auto it = events_.find(s);
        if (it == events_.end()) return;
        ::CloseHandle(it->second);
        events_.erase(it);
        count_.fetch_sub(1);
    }

private:
    std::mutex mutex_;
    std::unordered_map<SOCKET, HANDLE> events_;
    std::atomic<std::size_t> count_{0};
};

StopEvents& stopEvents() {
    static auto* events = new StopEvents;  // sockets may still close while the process ends
    return *events;
}

// The accept events of one wait; the sockets' selections are cancelled when it ends (the
// listeners stay non-blocking).
class AcceptEvents {
public:
    AcceptEvents() = default;
    AcceptEvents(const AcceptEvents&) = delete;
    AcceptEvents& operator=(const AcceptEvents&) = delete;
    ~AcceptEvents() {
        for (const auto& [s, event] : selections_) {
            ::WSAEventSelect(s, nullptr, 0);
            ::WSACloseEvent(event);
        }
    }
    HANDLE add(SOCKET s) {
        const WSAEVENT event = ::WSACreateEvent();
        if (event == WSA_INVALID_EVENT) throw socketError("WSACreateEvent");
        if (::WSAEventSelect(s, event, FD_ACCEPT) != 0) {
            const std::system_error e = socketError("WSAEventSelect");
            ::WSACloseEvent(event);
            throw e;
        }
        selections_.emplace_back(s, event);
        return event;
    }
    void clear() {
        for (const auto& [s, event] : selections_) {
            WSANETWORKEVENTS seen{};
            ::WSAEnumNetworkEvents(s, event, &seen);
        }
    }

private:
    std::vector<std::pair<SOCKET, WSAEVENT>> selections_;
};

void setTimeoutOption(SOCKET s, int option, int ms) {
    const DWORD value = ms > 0 ? static_cast<DWORD>(ms) : 1;  // 0 would mean no time-out at all
    ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value);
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
        const SOCKET s = static_cast<SOCKET>(h_);
        stopEvents().forget(s);
        ::closesocket(s);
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

void shutdownSocket(const Socket& socket) {
    const SOCKET s = sockOf(socket);
    ::shutdown(s, SD_BOTH);  // a listener has nothing to shut down; the stop event wakes its wait
    ::SetEvent(stopEvents().eventOf(s));
}

std::vector<std::size_t> waitForConnections(const std::vector<const Socket*>& listeners) {
    if (listeners.empty() || listeners.size() > FD_SETSIZE || 2 * listeners.size() > MAXIMUM_WAIT_OBJECTS)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "waitForConnections");
    AcceptEvents accepts;
    std::vector<HANDLE> handles;
    std::vector<HANDLE> stops;
    for (const Socket* s : listeners) handles.push_back(accepts.add(sockOf(*s)));
    for (const Socket* s : listeners) stops.push_back(stopEvents().eventOf(sockOf(*s)));
    handles.insert(handles.end(), stops.begin(), stops.end());
    for (;;) {
        // What is ready now: the selections above catch whatever comes after this look.
        fd_set readable;
        FD_ZERO(&readable);
        for (const Socket* s : listeners) FD_SET(sockOf(*s), &readable);
        timeval now{0, 0};
        if (::select(0, &readable, nullptr, nullptr, &now) == SOCKET_ERROR) throw socketError("select");
        std::vector<std::size_t> ready;
        for (std::size_t i = 0; i < listeners.size(); ++i)
            if (FD_ISSET(sockOf(*listeners[i]), &readable) || ::WaitForSingleObject(stops[i], 0) == WAIT_OBJECT_0)
                ready.push_back(i);
        if (!ready.empty()) return ready;
        // The wait is bounded, so that an accept event that went by unseen costs a second at most.
        const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 1000);
        if (r == WAIT_FAILED) throw std::system_error(windowsError(::GetLastError()), "WaitForMultipleObjects");
        accepts.clear();
    }
}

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
    // An accepted socket takes the listener's event selection and non-blocking mode: it blocks
    // here, its waits bounded by the time-outs of prepareConnection.
    ::WSAEventSelect(raw, nullptr, 0);
    u_long blocking = 0;
    if (::ioctlsocket(raw, FIONBIO, &blocking) != 0) return {};
    ::SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0);
    return {std::move(conn), false};
}

void prepareConnection(const Socket& socket, int timeoutMs) {
    const BOOL noDelay = TRUE;
    ::setsockopt(sockOf(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    setTimeoutOption(sockOf(socket), SO_RCVTIMEO, timeoutMs);
    setTimeoutOption(sockOf(socket), SO_SNDTIMEO, timeoutMs);
}

void setReceiveTimeout(const Socket& socket, int timeoutMs) { setTimeoutOption(sockOf(socket), SO_RCVTIMEO, timeoutMs); }

Received receiveSome(const Socket& socket, char* data, std::size_t size) {
    for (;;) {
        const int n = ::recv(sockOf(socket), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
        if (n > 0) return {Received::Data, static_cast<std::size_t>(n), {}};
        if (n == 0) return {Received::End, 0, {}};
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        // The receive time-out passed without a byte.
        if (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) return {Received::TimedOut, 0, {}};
        return {Received::Failed, 0, windowsError(static_cast<unsigned long>(error))};
    }
}

// `more` has no counterpart here: each send goes out as it is.
bool sendPieces(const Socket& socket, std::initializer_list<std::string_view> pieces, bool) {
    std::vector<WSABUF> buffers;
    buffers.reserve(pieces.size());
    for (auto p : pieces)
        if (!p.empty()) buffers.push_back({static_cast<ULONG>(p.size()), const_cast<char*>(p.data())});
    std::size_t first = 0;
    while (first < buffers.size()) {
        DWORD sent = 0;
        if (::WSASend(sockOf(socket), buffers.data() + first, static_cast<DWORD>(buffers.size() - first), &sent, 0,
                      nullptr, nullptr) != 0) {
            if (::WSAGetLastError() == WSAEINTR) continue;
            // WSAETIMEDOUT: the send time-out passed without the bytes taken.
            return false;
        }
        while (first < buffers.size() && sent >= buffers[first].len) sent -= buffers[first++].len;
        if (first < buffers.size()) {
            buffers[first].buf += sent;
            buffers[first].len -= sent;
        }
    }
    return true;
}

namespace {
bool sendAllBytes(SOCKET s, const char* data, std::size_t size) {
    while (size > 0) {
        const int n = ::send(s, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
        if (n == SOCKET_ERROR) {
            if (::WSAGetLastError() == WSAEINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

// Read and sent in pieces: TransmitFile would serve two transfers at a time on the client
// editions of the system.
bool sendFileRange(const Socket& socket, const File& file, std::uint64_t offset, std::uint64_t count) {
    constexpr std::size_t pieceSize = 256 * 1024;
    const std::size_t bufferSize = static_cast<std::size_t>(std::min<std::uint64_t>(count, pieceSize));
    std::unique_ptr<char[]> buffer(new char[std::max<std::size_t>(bufferSize, 1)]);
    while (count > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, bufferSize));
        const std::size_t got = readFileAt(file.native(), buffer.get(), want, offset, "<served file>");
        if (got == 0) throw std::runtime_error("file shorter than its size");
        if (!sendAllBytes(sockOf(socket), buffer.get(), got)) return false;
        offset += got;
        count -= got;
    }
    return true;
}

}  // namespace Backup

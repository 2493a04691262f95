// A loopback server that answers every request with exact bytes, for tests of what a hostile or
// broken peer can send: garbage, endless headers, endless bodies. Listens on 127.0.0.1 at a port
// chosen by the system; one thread per connection; stopped by the destructor.
//
//   ScriptedServer server({.head = "HTTP/1.1 200 OK\r\n", .repeat = "X-A: b\r\n"});
//   ... request http://127.0.0.1:server.port()/ ...
//
// For each connection it reads the request head (up to the blank line), writes `head`, then
// writes `repeat` again and again until `repeatBytes` bytes of it are out (unlimited by default)
// or the peer goes away, then closes the connection. With a `pause`, each copy of `repeat` goes
// out alone, `pause` after the one before (a host that drips its answer); with `holdOpen`, the
// connection then stays open and silent until the peer goes away (a host that stalls).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSystem.hpp"

namespace Backup::Test {

struct ScriptedAnswer {
    std::string head;
    std::string repeat{};
    std::uint64_t repeatBytes = std::numeric_limits<std::uint64_t>::max();
    std::chrono::milliseconds pause{0};
    bool holdOpen = false;
};

class ScriptedServer {
public:
    explicit ScriptedServer(ScriptedAnswer answer);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    // Number of connections accepted so far.
    int connections() const { return connections_.load(); }

private:
    void serve(TestSystem::LoopbackSocket connection);

    ScriptedAnswer answer_;
    TestSystem::LoopbackSocket listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

}  // namespace Backup::Test

// The fixture of the HTTP server's tests: a server on an ephemeral loopback port, answering with
// the test's handler, and files of known bytes and times for it to serve.
#pragma once

#include "Backup/HttpServer.hpp"
#include "support/StoreTestSupport.hpp"
#include "support/TestSystem.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace Backup::Test {

// Tells when the server's threads have ended: they hold their copies of the handler until then. A
// test waits for it before it tears down what its handler uses (the server's threads end a moment
// after serveHttp returns).
class ServerThreadsEnd {
public:
    // The handler, watched.
    HttpHandler watch(HttpHandler handler) {
        auto ended = std::make_shared<Ended>();
        ended_ = ended->signal.get_future();
        return [ended, handler = std::move(handler)](const ServerRequest& request, const Responder& respond) {
            handler(request, respond);
        };
    }
    // Waits for it, 10 seconds at most.
    void wait() {
        if (!ended_.valid()) return;
        EXPECT_EQ(ended_.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the server's threads run on";
    }

private:
    struct Ended {
        std::promise<void> signal;
        ~Ended() { signal.set_value(); }
    };
    std::future<void> ended_;
};

// A server on an ephemeral loopback port, answering with the test's handler.
class HttpServerFixture : public ::testing::Test {
protected:
    void start(HttpHandler handler) {
        listener_ = openHttpListener(0);
        port_ = listenerPort(*listener_);
        thread_ = std::thread([l = listener_, h = threadsEnd_.watch(std::move(handler))] { serveHttp(l, h); });
    }
    void TearDown() override {
        if (listener_) {
            stopHttpListener(*listener_);
            thread_.join();
            threadsEnd_.wait();
        }
        dir_.reset();
    }
    const StoreTest::TempDir& tempDir() {
        if (!dir_) dir_.emplace();
        return *dir_;
    }
    // A file of `size` bytes (byte i is 'a' + i % 26) whose modification time is `mtime`.
    std::string makeFile(const std::string& name, std::size_t size, std::time_t mtime) {
        const std::string p = tempDir() / name;
        std::string bytes;
        for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
        StoreTest::writeFile(p, bytes);
        TestSystem::setModificationTime(p, mtime);
        return p;
    }
    std::shared_ptr<HttpListener> listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    ServerThreadsEnd threadsEnd_;
    std::optional<StoreTest::TempDir> dir_;
};

}  // namespace Backup::Test

// The fixture of the HTTP server's tests: a server on an ephemeral loopback port, answering with
// the test's handler, and files of known bytes and times for it to serve.
#pragma once

#include "Backup/HttpServer.hpp"
#include "support/StoreTestSupport.hpp"
#include "support/TestSystem.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace Backup::Test {

// A server on an ephemeral loopback port, answering with the test's handler.
class HttpServerFixture : public ::testing::Test {
protected:
    void start(HttpHandler handler) {
        listener_ = openHttpListener(0);
        port_ = listenerPort(*listener_);
        thread_ = std::thread([l = listener_, h = std::move(handler)] { serveHttp(l, h); });
    }
    void TearDown() override {
        if (listener_) {
            stopHttpListener(*listener_);
            thread_.join();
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
    std::optional<StoreTest::TempDir> dir_;
};

}  // namespace Backup::Test

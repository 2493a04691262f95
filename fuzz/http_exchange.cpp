// The console's HTTP server, end to end on loopback: each input is the raw bytes that a client
// sends on one connection (request line, headers, body, maybe several requests). The handler
// answers a file (ranges and conditional requests), a posted form, a rendered page or bytes, so
// the request reader, the Range and date readers and the form reader all see the input. The
// server must answer or close; the process must survive every input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <chrono>
#include <thread>

#include "Backup/Form.hpp"
#include "Backup/HttpServer.hpp"
#include "FuzzSupport.hpp"

namespace {

std::uint16_t port = 0;
std::filesystem::path servedFile;

void handle(const Backup::ServerRequest& request, const Backup::Responder& respond) {
    const std::string first = request.segments.empty() ? std::string() : request.segments.front();
    if (first == "file") {
        respond({200, "OK", {{"Content-Type", "text/plain"}, {"Cache-Control", "max-age=60"}},
                 Backup::FileBody{servedFile}});
    } else if (first == "missing") {
        respond({200, "OK", {{"Content-Type", "text/css"}}, Backup::FileBody{servedFile.string() + ".none"}});
    } else if (first == "form") {
        const Backup::Form form = Backup::readForm(request.headers, request.body);
        std::string out = std::to_string(form.size());
        for (const auto& field : form) {
            try {
                if (const auto v = Backup::lookupField(form, field.first)) out += *v;
            } catch (const Backup::FormDecodeError&) {
                throw;  // the server answers 500
            }
        }
        respond({200, "OK", {{"Content-Type", "text/plain"}}, out});
    } else if (first == "page") {
        respond({200, "OK", {{"Content-Type", "text/html; charset=utf-8"}},
                 Backup::PageProducer([](const Backup::BodySink& sink) {
                     for (int i = 0; i < 100; ++i) sink("<p>ligne</p>");
                 })});
    } else if (first == "fail") {
        throw std::runtime_error("handler failure");
    } else {
        std::string out;
        for (const auto& s : request.segments) out += "[" + s + "]";
        respond({200, "OK", {}, out});
    }
}

void startServer() {
    servedFile = std::filesystem::temp_directory_path() / ("corvanel-fuzz-" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream out(servedFile, std::ios::binary);
        for (int i = 0; i < 1000; ++i) out.put(static_cast<char>('a' + i % 26));
    }
    auto listener = Backup::openHttpListener(0);
    port = Backup::listenerPort(*listener);
    std::thread([listener] { Backup::serveHttp(listener, handle); }).detach();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove(servedFile, ignored);
    });
}

// One connection to the server. Each comes from another loopback source address and is reset
// on close, so that tens of thousands of connections do not use up the ephemeral ports.
int connectToServer() {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7f000000u | (2u + counter++ % 250u) << 8 | 1u);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        const int error = errno;
        ::close(fd);
        if (error == ECONNREFUSED) FuzzSupport::fail("the server still listens");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FuzzSupport::fail("no connection to the server could be made");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = connectToServer();
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server closed early: fine
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            const int error = n < 0 ? errno : 0;
            if (error == EINTR) continue;
            FuzzSupport::check(n == 0 || error == ECONNRESET, "the server answers and closes within 5 seconds",
                               std::strerror(error));
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!answer.empty())
        FuzzSupport::check(answer.rfind("HTTP/1.1 ", 0) == 0, "an answer begins with a status line",
                           answer.substr(0, 200));
    return 0;
}

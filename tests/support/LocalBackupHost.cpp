#include "support/LocalBackupHost.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Backup::Test {
namespace {

// Byte strings travel through the JSON files as ISO 8859-1 characters.
std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

std::string utf8ToLatin1(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0xC0 && b < 0xC4 && i + 1 < text.size()) {
            out.push_back(static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::filesystem::path supportDir() { return std::filesystem::path(__FILE__).parent_path(); }

pid_t spawn(const std::vector<std::string>& args, int stdinFd, int stdoutFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Waits for the child to end, killing it when it does not end within the grace time.
void reap(pid_t pid, int signal, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    if (signal != 0) ::kill(pid, signal);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

bool canConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

NoProxyEnvironment::NoProxyEnvironment() {
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
                             "all_proxy", "ALL_PROXY"})
        saved_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
}

int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    for (const auto& [n, v] : headers)
        if (lower(n) == lower(name)) return v;
    return std::nullopt;
}

LocalBackupHost::LocalBackupHost(bool tls) {
    writeConfig();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"/usr/bin/python3", (supportDir() / "backup_host.py").string(), "--config",
                                     (dir_.path() / "routes.json").string(), "--log",
                                     (dir_.path() / "requests.jsonl").string()};
    if (tls) {
        args.push_back("--tls-dir");
        args.push_back((dir_.path() / "tls").string());
    }
    pid_ = spawn(args, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    stdinFd_ = in[1];
    // Wait for "READY <port> <tls port>".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (std::sscanf(line.c_str(), "READY %d %d", &port_, &tlsPort_) != 2) {
        ::close(stdinFd_);
        reap(pid_, SIGKILL, std::chrono::milliseconds(1000));
        throw std::runtime_error("the local backup host did not start: " + line);
    }
}

LocalBackupHost::~LocalBackupHost() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    reap(pid_, 0, std::chrono::milliseconds(3000));
}

std::string LocalBackupHost::caFile() const { return (dir_.path() / "tls" / "ca.pem").string(); }

void LocalBackupHost::setRoute(const std::string& target, const HostRoute& route) {
    removeRoute(target);
    routes_.emplace_back(target, route);
    writeConfig();
}

void LocalBackupHost::removeRoute(const std::string& target) {
    std::erase_if(routes_, [&](const auto& r) { return r.first == target; });
    writeConfig();
}

void LocalBackupHost::setRoot(const std::filesystem::path& folder) {
    root_ = folder;
    writeConfig();
}

void LocalBackupHost::writeConfig() {
    nlohmann::json routes = nlohmann::json::object();
    for (const auto& [target, r] : routes_) {
        nlohmann::json j;
        j["status"] = r.status;
        j["reason"] = latin1ToUtf8(r.reason);
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [n, v] : r.headers) headers.push_back({latin1ToUtf8(n), latin1ToUtf8(v)});
        j["headers"] = headers;
        if (r.bodySize)
            j["body_size"] = *r.bodySize;
        else if (!r.bodyFile.empty())
            j["body_file"] = r.bodyFile;
        else
            j["body"] = latin1ToUtf8(r.body);
        if (r.gzip) j["gzip"] = true;
        if (r.chunked) j["chunked"] = true;
        if (r.truncate) j["truncate"] = *r.truncate;
        if (r.reset) j["reset"] = true;
        if (r.close) j["close"] = true;
        if (r.delaySeconds > 0) j["delay"] = r.delaySeconds;
        if (r.stallAfter) j["stall_after"] = *r.stallAfter;
        if (r.dripSeconds > 0) j["drip"] = r.dripSeconds;
        routes[latin1ToUtf8(target)] = j;
    }
    nlohmann::json config;
    config["routes"] = routes;
    if (root_) config["root"] = root_->string();
    auto tmp = dir_.path() / "routes.json.tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << config.dump();
    }
    std::filesystem::rename(tmp, dir_.path() / "routes.json");
}

std::vector<RecordedRequest> LocalBackupHost::requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream f(dir_.path() / "requests.jsonl", std::ios::binary);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line);
        RecordedRequest r;
        r.method = j.at("method").get<std::string>();
        r.target = utf8ToLatin1(j.at("target").get<std::string>());
        for (const auto& h : j.at("headers"))
            r.headers.emplace_back(utf8ToLatin1(h.at(0).get<std::string>()), utf8ToLatin1(h.at(1).get<std::string>()));
        r.port = j.at("port").get<int>();
        r.tls = j.at("tls").get<bool>();
        r.connection = j.at("connection").get<int>();
        out.push_back(std::move(r));
    }
    return out;
}

void LocalBackupHost::clearRequests() {
    std::error_code ec;
    std::filesystem::remove(dir_.path() / "requests.jsonl", ec);
}

Tinyproxy::Tinyproxy() {
    port_ = freeLoopbackPort();
    auto conf = dir_.path() / "tinyproxy.conf";
    {
        std::ofstream f(conf);
        f << "Port " << port_ << "\n"
          << "Listen 127.0.0.1\n"
          << "Timeout 120\n"
          << "MaxClients 50\n"
          << "Allow 127.0.0.1\n"
          << "LogLevel Critical\n"
          << "LogFile \"" << (dir_.path() / "tinyproxy.log").string() << "\"\n"
          << "DisableViaHeader Yes\n";
    }
    pid_ = spawn({"tinyproxy", "-d", "-c", conf.string()}, -1, -1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!canConnect(port_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("tinyproxy ended at start");
        if (std::chrono::steady_clock::now() > deadline) {
            reap(pid_, SIGKILL, std::chrono::milliseconds(1000));
            throw std::runtime_error("tinyproxy did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Tinyproxy::~Tinyproxy() { reap(pid_, SIGTERM, std::chrono::milliseconds(3000)); }

}  // namespace Backup::Test

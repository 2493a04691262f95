#include "support/LocalBackupHost.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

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

// The folder of the support files on the build machine (this file's own, as the build names it).
std::string supportDir() {
    const std::string self = __FILE__;
    return self.substr(0, self.find_last_of('/'));
}

// The text that a helper program has written to its output file, once it holds a whole line.
std::string firstLine(const std::string& file, TestSystem::HelperProgram& program, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(std::filesystem::path(file), std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (text.find('\n') != std::string::npos || program.ended()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    TestSystem::setEnvironmentVariable(name_, value);
}

ScopedEnv::~ScopedEnv() { TestSystem::setEnvironmentVariable(name_, old_); }

NoProxyEnvironment::NoProxyEnvironment() {
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
                             "all_proxy", "ALL_PROXY"})
        saved_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
}

NoProxyEnvironment::~NoProxyEnvironment() {
    while (!saved_.empty()) saved_.pop_back();
}

std::optional<std::string> stallingHostName() {
    const char* server = std::getenv("CORVANEL_SILENT_NAME_SERVER");
    if (server == nullptr || *server == '\0') return std::nullopt;
    return std::string("backup-host.corvanel.test");
}

int freeLoopbackPort() {
    // Below the systems' ranges of ephemeral ports (Linux: from 32768; Windows: from 49152), so
    // that the many client connections of the tests running meanwhile never take the port before
    // the server of this test listens on it; free now, even of connections that wait out their
    // time. The system's own choice only when none is found.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> ports(20'000, 32'000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = ports(random);
        try {
            return TestSystem::LoopbackSocket::listenOn(static_cast<std::uint16_t>(port)).port();
        } catch (const std::exception&) {
        }
    }
    return TestSystem::LoopbackSocket::listenOn(0).port();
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

LocalBackupHost::LocalBackupHost(bool tls, bool strangerAuthority) {
    writeConfig();
    std::vector<std::string> args = {"python3", supportDir() + "/backup_host.py", "--config",
                                     TestSystem::machinePath(dir_ / "routes.json"), "--log",
                                     TestSystem::machinePath(dir_ / "requests.jsonl")};
    if (tls) {
#ifdef CORVANEL_TEST_AUTHORITY
        // The build's authority, which the system trusts (see the header).
        if (!strangerAuthority) tlsDir_ = TestSystem::localPath(CORVANEL_TEST_AUTHORITY);
#else
        (void)strangerAuthority;
#endif
        if (tlsDir_.empty()) tlsDir_ = dir_ / "tls";
        args.push_back("--tls-dir");
        args.push_back(TestSystem::machinePath(tlsDir_));
    }
    const std::string output = dir_ / "host.out";
    process_ = std::make_unique<TestSystem::HelperProgram>(args, output);
    // It writes "READY <port> <tls port>" once it listens.
    const std::string line = firstLine(output, *process_, std::chrono::seconds(60));
    if (std::sscanf(line.c_str(), "READY %d %d", &port_, &tlsPort_) != 2) {
        process_->stop(true, std::chrono::milliseconds(1000));
        throw std::runtime_error("the local backup host did not start: " + line);
    }
}

LocalBackupHost::~LocalBackupHost() { process_->stop(false); }

std::string LocalBackupHost::caFile() const { return tlsDir_ + "/ca.pem"; }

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
            j["body_file"] = TestSystem::machinePath(r.bodyFile);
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
    if (root_) config["root"] = TestSystem::machinePath(StoreTest::text(*root_));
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

std::vector<std::string> LocalBackupHost::requestTargets() const {
    std::vector<std::string> targets;
    for (const auto& r : requests()) targets.push_back(r.target);
    return targets;
}

void LocalBackupHost::clearRequests() {
    std::error_code ec;
    std::filesystem::remove(dir_.path() / "requests.jsonl", ec);
}

Tinyproxy::Tinyproxy() {
    port_ = freeLoopbackPort();
    const std::string conf = dir_ / "tinyproxy.conf";
    {
        std::ofstream f(std::filesystem::path(dir_.path()) / "tinyproxy.conf", std::ios::binary);  // LF line ends
        f << "Port " << port_ << "\n"
          << "Listen 127.0.0.1\n"
          << "Timeout 120\n"
          << "MaxClients 50\n"
          << "Allow 127.0.0.1\n"
          << "LogLevel Critical\n"
          << "LogFile \"" << TestSystem::machinePath(dir_ / "tinyproxy.log") << "\"\n"
          << "DisableViaHeader Yes\n";
    }
    process_ = std::make_unique<TestSystem::HelperProgram>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", TestSystem::machinePath(conf)}, dir_ / "tinyproxy.out");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!TestSystem::canConnect(static_cast<std::uint16_t>(port_))) {
        if (process_->ended()) {
            std::string said;
            for (const char* file : {"tinyproxy.out", "tinyproxy.out.stop.log", "tinyproxy.log"})
                if (StoreTest::exists(dir_ / file)) said += StoreTest::readFile(dir_ / file);
            throw std::runtime_error("tinyproxy ended at start: " + said);
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("tinyproxy did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Tinyproxy::~Tinyproxy() { process_->stop(true); }

}  // namespace Backup::Test

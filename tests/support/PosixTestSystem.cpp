// The test system on POSIX (see TestSystem.hpp), with the helpers of StoreTestSupport.hpp that
// need it.
#include "support/StoreTestSupport.hpp"
#include "support/TestSystem.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace TestSystem {

namespace {

std::runtime_error systemFailure(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// Waits for a child to end within `limit`; its status (128 + signal for a killed one).
std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

bool underWine() { return false; }

// ---- Environment ------------------------------------------------------------------------------

void setEnvironmentVariable(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

// ---- Files ------------------------------------------------------------------------------------

bool fileNameAllowed(const std::string& nameBytes) {
    return !nameBytes.empty() && nameBytes.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool ignoresLetterCase(const std::string& folder) {
    const std::string lower = folder + "/.letter-case-probe", upper = folder + "/.LETTER-CASE-PROBE";
    const int fd = ::open(lower.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw systemFailure("open " + lower);
    ::close(fd);
    const bool same = ::access(upper.c_str(), F_OK) == 0;
    ::unlink(lower.c_str());
    return same;
}

void removeFolderTree(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

bool makeFolderLink(const std::string& target, const std::string& link) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

std::optional<unsigned> permissionBits(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw systemFailure("lstat " + path);
    return static_cast<unsigned>(st.st_mode & 07777);
}

CreationMask::CreationMask(unsigned mask) : saved_(::umask(static_cast<mode_t>(mask))) {}

CreationMask::~CreationMask() { ::umask(static_cast<mode_t>(saved_)); }

void makeReadOnly(const std::string& path) {
    if (::chmod(path.c_str(), 0400) != 0) throw systemFailure("chmod " + path);
}

void setModificationTime(const std::string& path, std::time_t seconds) {
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimes(path.c_str(), times) != 0) throw systemFailure("utimes " + path);
}

bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// ---- Processes --------------------------------------------------------------------------------

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const EnvironmentChanges& env,
                               const std::string& outFile, const std::string& errFile, const std::vector<int>& closed) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv(*e);
        const auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);
    // Only calls that are safe after a fork of a process with threads happen in the child.
    const pid_t pid = ::fork();
    if (pid < 0) throw systemFailure("fork");
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (const int fd : {in, out, err})
            if (fd > 2) ::close(fd);
        for (const int fd : closed) ::close(fd);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    handle_ = pid;
    id_ = static_cast<unsigned long>(pid);
}

RunningProgram::~RunningProgram() { kill(); }

std::optional<int> RunningProgram::wait(std::chrono::milliseconds limit) {
    if (!status_) status_ = waitForChild(static_cast<pid_t>(handle_), limit);
    return status_;
}

void RunningProgram::kill() {
    if (status_) return;
    ::kill(static_cast<pid_t>(handle_), SIGKILL);
    status_ = waitForChild(static_cast<pid_t>(handle_), std::chrono::hours(1));
}

long peakResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::optional<std::string> descriptorTarget(unsigned long processId, int fd) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(processId) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(n));
}

// ---- Helper programs of the build machine -----------------------------------------------------

std::string machinePath(const std::string& path) { return path; }
std::string localPath(const std::string& machinePath) { return machinePath; }

HelperProgram::HelperProgram(const std::vector<std::string>& argv, const std::string& outputFile) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw systemFailure("pipe");
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw systemFailure("open " + outputFile);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out);
    if (rc != 0) {
        ::close(in[1]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    process_ = pid;
    input_ = in[1];
}

HelperProgram::~HelperProgram() { stop(true); }

void HelperProgram::stop(bool terminate, std::chrono::milliseconds grace) {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    if (ended_) return;
    const auto pid = static_cast<pid_t>(process_);
    if (terminate) ::kill(pid, SIGTERM);
    if (!waitForChild(pid, grace)) {
        ::kill(pid, SIGKILL);
        waitForChild(pid, std::chrono::hours(1));
    }
    ended_ = true;
}

bool HelperProgram::ended() {
    if (!ended_ && waitForChild(static_cast<pid_t>(process_), std::chrono::milliseconds(0))) ended_ = true;
    return ended_;
}

// ---- Loopback sockets -------------------------------------------------------------------------

namespace {

LoopbackSocket::Outcome failureOutcome() {
    return errno == EAGAIN || errno == EWOULDBLOCK ? LoopbackSocket::Outcome::TimedOut : LoopbackSocket::Outcome::Failed;
}

}  // namespace

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
    if (this != &other) {
        close();
        s_ = other.s_;
        other.s_ = invalid;
    }
    return *this;
}

LoopbackSocket::~LoopbackSocket() { close(); }

void LoopbackSocket::close() {
    if (s_ != invalid) ::close(static_cast<int>(s_));
    s_ = invalid;
}

LoopbackSocket LoopbackSocket::connectTo(std::uint16_t port, bool ipv6) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw systemFailure("socket");
    LoopbackSocket s(fd);
    int r;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) throw systemFailure("connect");
    return s;
}

LoopbackSocket LoopbackSocket::listenOn(std::uint16_t port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw systemFailure("socket");
    LoopbackSocket s(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw systemFailure("bind");
    if (::listen(fd, backlog) != 0) throw systemFailure("listen");
    return s;
}

std::uint16_t LoopbackSocket::port() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(static_cast<int>(s_), reinterpret_cast<sockaddr*>(&a), &len) != 0) throw systemFailure("getsockname");
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

std::optional<LoopbackSocket> LoopbackSocket::accept() const {
    const int fd = ::accept4(static_cast<int>(s_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return LoopbackSocket(fd);
}

bool LoopbackSocket::readable(int ms) const {
    pollfd p{static_cast<int>(s_), POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

void LoopbackSocket::setSendTimeout(int ms) const {
    const timeval timeout{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(static_cast<int>(s_), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

LoopbackSocket::Transfer LoopbackSocket::send(const char* data, std::size_t size) const {
    for (;;) {
        const ssize_t n = ::send(static_cast<int>(s_), data, size, MSG_NOSIGNAL);
        if (n >= 0) return {Outcome::Data, static_cast<std::size_t>(n)};
        if (errno != EINTR) return {failureOutcome()};
    }
}

LoopbackSocket::Transfer LoopbackSocket::receive(char* data, std::size_t size) const {
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(s_), data, size, 0);
        if (n > 0) return {Outcome::Data, static_cast<std::size_t>(n)};
        if (n == 0) return {Outcome::End};
        if (errno != EINTR) return {failureOutcome()};
    }
}

void LoopbackSocket::shutdownBoth() const { ::shutdown(static_cast<int>(s_), SHUT_RDWR); }

bool canConnect(std::uint16_t port) {
    try {
        LoopbackSocket::connectTo(port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace TestSystem

namespace StoreTest {

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    char name[] = "/tmp/corvanel-stdout-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    file_ = name;
    saved_ = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
}

std::string StdoutCapture::take() {
    if (!done_) {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        done_ = true;
    }
    return readFile(file_);
}

StdoutCapture::~StdoutCapture() {
    take();
    ::unlink(file_.c_str());
}

ProgramHome::ProgramHome() : usable_(true) {
    makeDirs(scratch_ / "data");
    makeDirs(scratch_ / "config");
    makerFolder_ = scratch_ / "data/Corvanel";
    root_ = makerFolder_ + "/backup";
}

ProgramHome::~ProgramHome() = default;

TestSystem::EnvironmentChanges ProgramHome::environment() const {
    return {{"XDG_DATA_HOME", scratch_ / "data"}, {"XDG_CONFIG_HOME", scratch_ / "config"}};
}

}  // namespace StoreTest

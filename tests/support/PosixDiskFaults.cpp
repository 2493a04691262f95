#include "support/DiskFaults.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <stdexcept>

namespace StoreTest {

namespace {

std::mutex watchMutex;
std::vector<std::string>* watched = nullptr;  // under watchMutex
std::atomic<int> syncsBeforeKill{0};

void noteSync(int fd) {
    if (syncsBeforeKill.load() > 0 && syncsBeforeKill.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
    std::lock_guard lock(watchMutex);
    if (watched == nullptr) return;
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    watched->push_back(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?");
}

}  // namespace

SyncWatch::SyncWatch() {
    std::lock_guard lock(watchMutex);
    if (watched != nullptr) throw std::logic_error("one SyncWatch at a time");
    watched = new std::vector<std::string>;
}

SyncWatch::~SyncWatch() {
    std::lock_guard lock(watchMutex);
    delete watched;
    watched = nullptr;
}

std::vector<std::string> SyncWatch::paths() const {
    std::lock_guard lock(watchMutex);
    return *watched;
}

bool diskFaultsAvailable() { return true; }

ChildEnd runKilledAtSync(int n, const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        syncsBeforeKill = n;
        try {
            work();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) != child) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    ChildEnd end;
    end.processId = static_cast<unsigned long>(child);
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    end.completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return end;
}

FullDisk::FullDisk(std::string folder, bool tmpfs) : folder_(std::move(folder)) {
    if (!tmpfs) return;
    // Mounts stay in this thread's own namespace, and are never propagated to the machine's.
    mounted_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") == 0;
}

FullDisk::~FullDisk() {
    free();
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

namespace {
rlimit savedLimit{};
struct sigaction savedAction {};
}  // namespace

void FullDisk::fill() {
    if (full_) return;
    full_ = true;
    if (mounted_) {
        const int fd = ::open((folder_ + "/.filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot create the filler file");
        static const char block[65536] = {};
        while (::write(fd, block, sizeof block) > 0) {
        }
        const int err = errno;
        ::close(fd);
        if (err != ENOSPC) throw std::runtime_error("the tmpfs did not fill up");
        return;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &savedAction);
    ::getrlimit(RLIMIT_FSIZE, &savedLimit);
    rlimit small = savedLimit;
    small.rlim_cur = 1;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) throw std::runtime_error("cannot limit the file size");
}

void FullDisk::free() {
    if (!full_) return;
    full_ = false;
    if (mounted_) {
        ::unlink((folder_ + "/.filler").c_str());
        return;
    }
    ::setrlimit(RLIMIT_FSIZE, &savedLimit);
    ::sigaction(SIGXFSZ, &savedAction, nullptr);
}

}  // namespace StoreTest

// Every flush to disk of the test program passes here (see DiskFaults.hpp).
extern "C" int fsync(int fd) {
    StoreTest::noteSync(fd);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

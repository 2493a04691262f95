// Disk faults for tests: watching (and interrupting) the program's flushes to disk, and a folder
// whose writes fail as on a full disk.
//
// POSIX only (PosixDiskFaults.cpp): the support library defines fsync itself, so every call of a
// test program that links it (the store's, the key file's) comes here first, is noted, and then
// goes to the system unchanged. On Windows a flush cannot be taken over that way, a process
// cannot be copied to be killed in the middle of a write, and there is neither tmpfs nor file
// size limit: `diskFaultsAvailable()` is false there, and the tests that need them skip.
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace StoreTest {

// True where the faults below can be made.
bool diskFaultsAvailable();

// How a child process run by runKilledAtSync ended.
struct ChildEnd {
    unsigned long processId = 0;
    bool killed = false;     // killed at the flush
    bool completed = false;  // `work` returned
};

// Runs `work` in a child process, a copy of this one, which kills itself with SIGKILL at its
// n-th flush to disk (n >= 1), before that flush is done: a program killed with `kill -9`.
// A child whose `work` throws ends with status 1.
ChildEnd runKilledAtSync(int n, const std::function<void()>& work);

// The files and folders flushed to disk (fsync) while it lives, by their paths as
// /proc/self/fd shows them, in order. One at a time.
class SyncWatch {
public:
    SyncWatch();
    ~SyncWatch();
    SyncWatch(const SyncWatch&) = delete;
    SyncWatch& operator=(const SyncWatch&) = delete;
    std::vector<std::string> paths() const;
};

// A folder whose writes can be made to fail as on a full disk. With `tmpfs` and where the system
// allows it (the right to mount), a tmpfs of 1 MiB is mounted on the folder in a mount namespace
// of the calling thread's own (it hides what the folder held; the thread stays in that namespace,
// which otherwise sees the same files); elsewhere the folder stays as it is and a file size limit
// of the process (RLIMIT_FSIZE, with SIGXFSZ ignored) refuses the writes instead.
class FullDisk {
public:
    FullDisk(std::string folder, bool tmpfs);
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool isTmpfs() const { return mounted_; }
    // From now on writes of file data fail: no space on the tmpfs (it is filled up), else the file
    // size limit (every file may hold one byte).
    void fill();
    // Room again.
    void free();
    // The failure a refused write gives.
    std::errc refusal() const { return mounted_ ? std::errc::no_space_on_device : std::errc::file_too_large; }

private:
    std::string folder_;
    bool mounted_ = false;
    bool full_ = false;
};

}  // namespace StoreTest

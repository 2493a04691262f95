// What the tests ask of the system they run on, beside the program's own platform layer:
// environment variables, child processes, links, permission bits, file times, loopback sockets
// and the helper programs of the machine that runs the tests (python3, tinyproxy). One
// implementation per system: PosixTestSystem.cpp, and Win32TestSystem.cpp for the Windows test
// programs, which run under wine on the Linux machine that builds them and start its Linux
// helpers through wine.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TestSystem {

// True for a Windows test program that runs under wine: where wine's answers differ from
// Windows', a test says so and leaves that check out.
bool underWine();

// ---- Environment ------------------------------------------------------------------------------

// Sets (or, with nothing, removes) an environment variable of this process, as the C library
// and the system (and so the program's platform layer and libcurl) read it. On Windows names
// are case-insensitive: "http_proxy" and "HTTP_PROXY" are one variable.
void setEnvironmentVariable(const std::string& name, const std::optional<std::string>& value);

// ---- Files ------------------------------------------------------------------------------------

// True when the system's folders can hold an entry of this name (the bytes of an instance name,
// an etag...; on Windows each byte one character, as the program maps them): POSIX refuses "/"
// and NUL alone; Windows also the control characters and <>:"\\|?*.
bool fileNameAllowed(const std::string& nameBytes);

// True when the file system of `folder` takes names that differ only in letter case for one
// ("e1" and "E1": Windows, and wine on any file system).
bool ignoresLetterCase(const std::string& folder);

// Removes a folder with everything in it, as far as it can (folders made read-only included;
// links removed, not followed). Windows: through extended-length paths, so that names ending in
// a blank or a dot are themselves (std::filesystem takes " " for its parent there).
void removeFolderTree(const std::string& path);

// Makes `link` a link to the folder `target` (POSIX: a symbolic link, `target` as it is given;
// Windows: a directory junction, a reparse point, to the absolute `target`, which need not
// exist). False when the system cannot make one here.
bool makeFolderLink(const std::string& target, const std::string& link);

// The permission bits (mode & 07777) of a path, links not followed. Nothing on a system without
// them (Windows: access comes from the folders' access lists).
std::optional<unsigned> permissionBits(const std::string& path);

// The file creation mask (umask) for the life of the object, on the systems that have one.
class CreationMask {
public:
    explicit CreationMask(unsigned mask);
    ~CreationMask();
    CreationMask(const CreationMask&) = delete;
    CreationMask& operator=(const CreationMask&) = delete;

private:
    unsigned saved_ = 0;
};

// Takes the write access away from a file (POSIX: mode 0400; Windows: the read-only attribute).
void makeReadOnly(const std::string& path);

// Sets the modification time of a file (seconds since the epoch).
void setModificationTime(const std::string& path, std::time_t seconds);

// Makes a named pipe (FIFO) at `path`. False on a system whose folders hold none (Windows).
bool makeFifo(const std::string& path);

// ---- Processes --------------------------------------------------------------------------------

// Changes of the environment for a child process: a value of nothing removes the variable.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A program started by the test, killed by it if it still runs at the end. A path that begins
// with "/" as the program's (argv[0]) is a path of the build machine: under wine it is taken
// through wine's drive mapping.
class RunningProgram {
public:
    // Starts `argv` (argv[0] the program) with the environment of this process changed by `env`,
    // standard input on the null device and standard output and error written to the files
    // `outFile` and `errFile`. The standard streams numbered in `closed` (0, 1, 2) are not given
    // to the program at all.
    RunningProgram(const std::vector<std::string>& argv, const EnvironmentChanges& env, const std::string& outFile,
                   const std::string& errFile, const std::vector<int>& closed = {});
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // The exit status once the program has ended within `limit` (POSIX: 128 + the signal that
    // ended it); nothing while it runs.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // Ends it at once (POSIX: SIGKILL) and waits for it.
    void kill();
    // The system's process id.
    unsigned long id() const { return id_; }

private:
    std::intptr_t handle_ = -1;
    unsigned long id_ = 0;
    std::optional<int> status_;
};

// The highest resident memory of this process so far, in KiB.
long peakResidentKiB();

// Where the open descriptor `fd` of a running process leads (POSIX, from /proc); nothing where
// the system cannot tell.
std::optional<std::string> descriptorTarget(unsigned long processId, int fd);

// ---- Helper programs of the build machine -----------------------------------------------------

// A path as the programs of the build machine know it: the same text on POSIX; under wine the
// Linux path behind a Windows path. Throws when there is none (a Windows test outside wine).
std::string machinePath(const std::string& path);
// And back: a path of the build machine as this test program opens it.
std::string localPath(const std::string& machinePath);

// A program of the build machine (python3, tinyproxy, found on its PATH), started with its
// standard output written to a file, its standard input open until it is stopped. Arguments
// that are paths must be the machine's (machinePath). Under wine the program is started through
// tests/support/run-until-stopped, which keeps its input open until a stop file appears (wine
// gives a Linux program neither a pipe nor an exit status).
class HelperProgram {
public:
    HelperProgram(const std::vector<std::string>& argv, const std::string& outputFile);
    ~HelperProgram();
    HelperProgram(const HelperProgram&) = delete;
    HelperProgram& operator=(const HelperProgram&) = delete;

    // Ends the program: its standard input reaches its end and, with `terminate` (for a program
    // that does not end there), it is asked to end (SIGTERM); one that is still running after
    // `grace` is killed. Waits for its end.
    void stop(bool terminate, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    // True once the program has ended.
    bool ended();

private:
    std::intptr_t process_ = -1;
    int input_ = -1;
    std::string stopFile_;
    bool ended_ = false;
};

// ---- Loopback sockets -------------------------------------------------------------------------

// A TCP socket on the loopback interface (127.0.0.1 or ::1), closed at the end. Failures to
// create, bind or connect throw std::runtime_error with the system's description.
class LoopbackSocket {
public:
    enum class Outcome { Data, End, TimedOut, Failed };
    struct Transfer {
        Outcome outcome;
        std::size_t size = 0;
    };

    LoopbackSocket() = default;
    LoopbackSocket(LoopbackSocket&& other) noexcept : s_(other.s_), sendWaitMs_(other.sendWaitMs_) { other.s_ = invalid; }
    LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    ~LoopbackSocket();

    static LoopbackSocket connectTo(std::uint16_t port, bool ipv6 = false);
    // Listening on 127.0.0.1 at `port` (0: a free one).
    static LoopbackSocket listenOn(std::uint16_t port = 0, int backlog = 16);

    explicit operator bool() const { return s_ != invalid; }
    std::uint16_t port() const;
    // A connection taken from a listening socket; nothing when none came.
    std::optional<LoopbackSocket> accept() const;
    // True when a read (or an accept) would not wait, within `ms`.
    bool readable(int ms) const;
    // The longest wait of one send.
    void setSendTimeout(int ms) const;
    Transfer send(const char* data, std::size_t size) const;
    Transfer receive(char* data, std::size_t size) const;
    void shutdownBoth() const;
    void close();

private:
    static constexpr std::intptr_t invalid = -1;
    explicit LoopbackSocket(std::intptr_t s) : s_(s) {}
    std::intptr_t s_ = invalid;
    // Windows: the longest wait of one send, kept here rather than as the socket's send time-out,
    // after which Winsock leaves the socket in an unknown state (part of the bytes may be gone).
    mutable int sendWaitMs_ = -1;
};

// True when something accepts connections on 127.0.0.1 at `port`.
bool canConnect(std::uint16_t port);

}  // namespace TestSystem

// The POSIX rules of the platform layer: the store root from the XDG data folder, the token
// protected with a per-user key file, the process's limits and dumpability, and the console's
// connections (whose program is at the other end, descriptor tables of threads).
#include "Backup/Platform.hpp"
#include "Backup/Platform/PosixInternal.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <filesystem>
#include <optional>
#include <string>

#include "support/DiskFaults.hpp"
#include "support/StoreTestSupport.hpp"

using namespace Backup;

namespace {

// Sets (or unsets) an environment variable for the rest of a scope.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

// The lock of a folder itself: one holder at a time, whatever is done to the names inside it
// meanwhile, and free again once released.
TEST(Platform, AFolderLockHasOneHolderWhateverHappensInside) {
    StoreTest::TempDir dir;
    std::optional<File> first = File::lockFolderExclusively(dir.str());
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first);  // a local file system locks folders
    StoreTest::writeFile(dir / "lock", "");
    std::filesystem::rename(dir / "lock", dir / "lock.old");
    EXPECT_FALSE(File::lockFolderExclusively(dir.str()));
    first->releaseLock();
    EXPECT_FALSE(*first);
    EXPECT_TRUE(File::lockFolderExclusively(dir.str()));
    try {
        File::lockFolderExclusively(dir / "missing");
        ADD_FAILURE() << "a lock of a missing folder";
    } catch (const IOError& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.operation(), "lockFile");
    }
}

TEST(Platform, StoreRootFollowsTheUserDataFolder) {
    {
        EnvVar data("XDG_DATA_HOME", "/data/u");
        EnvVar home("HOME", "/home/u");
        EXPECT_EQ(getSystemDbRootDir(), "/data/u/Corvanel/backup");
    }
    {
        EnvVar data("XDG_DATA_HOME", "/data/u/");  // the maker folder is appended whatever the text ends with
        EXPECT_EQ(getSystemDbRootDir(), "/data/u//Corvanel/backup");
    }
    {
        EnvVar data("XDG_DATA_HOME", std::nullopt);
        EnvVar home("HOME", "/home/u");
        EXPECT_EQ(getSystemDbRootDir(), "/home/u/.local/share/Corvanel/backup");
    }
    for (const char* ignored : {"", "relative/data", "./data", "~/data"}) {
        EnvVar data("XDG_DATA_HOME", ignored);  // only an absolute path counts
        EnvVar home("HOME", "/home/u");
        EXPECT_EQ(getSystemDbRootDir(), "/home/u/.local/share/Corvanel/backup") << ignored;
    }
}

TEST(Platform, NoUserDataFolderIsAnUnsupportedOperation) {
    EnvVar data("XDG_DATA_HOME", std::nullopt);
    EnvVar home("HOME", std::nullopt);
    try {
        getSystemDbRootDir();
        FAIL() << "no failure";
    } catch (const IOError& e) {
        EXPECT_EQ(e.code(), std::errc::operation_not_supported);
        EXPECT_NE(std::string(e.what()).find("unsupported operation"), std::string::npos) << e.what();
    }
}

TEST(TokenProtection, RoundTripWithAPerUserKeyCreatedOnce) {
    StoreTest::TempDir dir;
    EnvVar config("XDG_CONFIG_HOME", dir.path());
    const std::string token = "s3cr3t-T0ken/with=odd&bytes\xc3\xa9";
    std::string stored = protectToken(token);
    EXPECT_EQ(stored.rfind(protectedTokenPrefix, 0), 0u);
    EXPECT_EQ(stored.find("s3cr3t"), std::string::npos);
    EXPECT_NE(protectToken(token), stored);  // a fresh nonce each time
    EXPECT_EQ(unprotectToken(stored), token);
    EXPECT_EQ(unprotectToken(protectToken("")), "");

    std::string keyFile = dir / "Corvanel/token.key";
    EXPECT_EQ(tokenKeyFile(), keyFile);
    struct stat st {};
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    std::string key = StoreTest::readFile(keyFile);
    protectToken("again");
    EXPECT_EQ(StoreTest::readFile(keyFile), key);  // never replaced
    // Nothing else (no temporary) is left beside the key.
    EXPECT_EQ(StoreTest::entries(dir / "Corvanel"), std::vector<std::string>{"token.key"});
}

TEST(TokenProtection, TheKeyFolderIsCreatedWithItsParents) {
    StoreTest::TempDir dir;
    EnvVar config("XDG_CONFIG_HOME", dir / "a/b");
    EXPECT_EQ(unprotectToken(protectToken("t")), "t");
    EXPECT_TRUE(StoreTest::exists(dir / "a/b/Corvanel/token.key"));
}

// Configurations protected with the key are flushed to disk: so is the key, with the entries of
// its folder and of every folder created for it.
TEST(TokenProtection, ANewKeyIsFlushedToDiskWithItsFolders) {
    StoreTest::TempDir dir;
    EnvVar config("XDG_CONFIG_HOME", dir / "a/b");
    StoreTest::SyncWatch watch;
    protectToken("t");
    const auto synced = watch.paths();
    const std::string base = std::filesystem::canonical(dir.path()).string();
    for (const std::string& folder : {base, base + "/a", base + "/a/b", base + "/a/b/Corvanel"})
        EXPECT_NE(std::find(synced.begin(), synced.end(), folder), synced.end()) << folder;
    // The key folder last, once the key has its name.
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.back(), base + "/a/b/Corvanel");
}

TEST(TokenProtection, ARelativeConfigurationFolderVariableIsIgnored) {
    EnvVar config("XDG_CONFIG_HOME", "relative/config");
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(tokenKeyFile(), "/home/u/.config/Corvanel/token.key");
}

TEST(TokenProtection, ValuesThatCannotBeTurnedBackGiveNothing) {
    StoreTest::TempDir mine, other;
    std::string stored;
    {
        EnvVar config("XDG_CONFIG_HOME", mine.path());
        stored = protectToken("token");
        std::string body = stored.substr(protectedTokenPrefix.size());
        std::string flipped = stored;
        flipped[protectedTokenPrefix.size() + 20] = flipped[protectedTokenPrefix.size() + 20] == 'A' ? 'B' : 'A';
        EXPECT_EQ(unprotectToken(flipped), std::nullopt);                             // damaged
        EXPECT_EQ(unprotectToken(std::string(protectedTokenPrefix) + "!!"), std::nullopt);   // not base64
        EXPECT_EQ(unprotectToken(std::string(protectedTokenPrefix) + "QUJD"), std::nullopt); // too short
        EXPECT_EQ(unprotectToken(std::string(protectedTokenPrefix)), std::nullopt);
    }
    {
        EnvVar config("XDG_CONFIG_HOME", other.path());  // another user's key
        EXPECT_EQ(unprotectToken(stored), std::nullopt);
        EXPECT_FALSE(StoreTest::exists(other / "Corvanel/token.key"));  // reading creates no key
        protectToken("x");
        EXPECT_EQ(unprotectToken(stored), std::nullopt);
    }
}

// ---- Process ----------------------------------------------------------------------------------

namespace {

// The exit status of `body` run in a child process (-1 when it did not exit).
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(Process, NonDumpableWithoutCoreFiles) {
    EXPECT_EQ(inChild([] {
                  makeProcessNonDumpable();
                  rlimit core{};
                  ::getrlimit(RLIMIT_CORE, &core);
                  return ::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 1;
              }),
              0);
}

TEST(Process, OpenFileLimitIsRaisedToTheHardLimit) {
    EXPECT_EQ(inChild([] {
                  rlimit limit{};
                  ::getrlimit(RLIMIT_NOFILE, &limit);
                  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 256) return 0;  // nothing to raise
                  limit.rlim_cur = 256;
                  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
                  const std::size_t raised = raiseOpenFileLimit();
                  ::getrlimit(RLIMIT_NOFILE, &limit);
                  const bool toHard = limit.rlim_max == RLIM_INFINITY || limit.rlim_cur == limit.rlim_max;
                  return toHard && raised == limit.rlim_cur && raised > 256 ? 0 : 1;
              }),
              0);
}

// ---- Connections ------------------------------------------------------------------------------

namespace {

// A listening socket of the family, or nothing when the machine does not have it.
std::optional<Socket> loopbackListener(bool ipv6) {
    try {
        return listenOnLoopback(ipv6, 0);
    } catch (const std::system_error& e) {
        if (ipv6 && (e.code() == std::errc::address_not_available ||
                     e.code() == std::errc::address_family_not_supported))
            return std::nullopt;
        throw;
    }
}

int connectTo(bool ipv6, std::uint16_t port) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    a6.sin6_addr = in6addr_loopback;
    const int r = ipv6 ? ::connect(fd, reinterpret_cast<const sockaddr*>(&a6), sizeof a6)
                       : ::connect(fd, reinterpret_cast<const sockaddr*>(&a4), sizeof a4);
    if (r != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Socket acceptOne(const Socket& listener) {
    if (!waitReady(listener, Readiness::Receive, 10'000)) return Socket();
    return acceptConnection(listener).socket;
}

}  // namespace

TEST(Connections, PeerUserTellsWhoseProgramIsAtTheOtherEnd) {
    for (const bool ipv6 : {false, true}) {
        const auto listener = loopbackListener(ipv6);
        if (!listener) continue;
        const std::uint16_t port = boundPort(*listener);
        const int own = connectTo(ipv6, port);
        ASSERT_GE(own, 0);
        const Socket mine = acceptOne(*listener);
        ASSERT_TRUE(mine);
        EXPECT_EQ(peerUser(mine), PeerUser::Same) << "ipv6 " << ipv6;
        EXPECT_EQ(peerUserFromProcNet(mine), PeerUser::Same) << "ipv6 " << ipv6;
        ::close(own);

        if (::geteuid() != 0) continue;  // another account needs root (setuid)
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            const int fd = connectTo(ipv6, port);
            char c = fd >= 0 ? '1' : '0';
            if (::write(ready[1], &c, 1) != 1) ::_exit(3);
            if (::read(done[0], &c, 1) < 0) ::_exit(4);  // keeps its end open until the parent looked
            ::_exit(0);
        }
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, '1');
        const Socket theirs = acceptOne(*listener);
        ASSERT_TRUE(theirs);
        EXPECT_EQ(peerUser(theirs), PeerUser::Other) << "ipv6 " << ipv6;
        EXPECT_EQ(peerUserFromProcNet(theirs), PeerUser::Other) << "ipv6 " << ipv6;
        ASSERT_EQ(::write(done[1], "x", 1), 1);
        ::waitpid(pid, nullptr, 0);
        for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    }
    // Nothing to look up: not known, which the server refuses like another account.
    EXPECT_EQ(peerUser(Socket()), PeerUser::Unknown);
}


// A lookup that cannot open its socket for want of a descriptor is no answer about the peer: it is
// neither the owner's nor another account's, and a later one answers.
TEST(Connections, ALookupWithoutADescriptorIsUndecided) {
    const auto listener = loopbackListener(false);
    ASSERT_TRUE(listener);
    const int own = connectTo(false, boundPort(*listener));
    ASSERT_GE(own, 0);
    const Socket mine = acceptOne(*listener);
    ASSERT_TRUE(mine);
    DescriptorReserve reserve(1);
    std::thread([&] {
        // A serving thread beyond the usual number: it opens the lookup's socket for each lookup.
        drawDescriptorsFrom(&reserve, false);
        rlimit usual{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &usual), 0);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit none = usual;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);  // no descriptor can be opened
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
        const PeerUser without = peerUser(mine);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
        EXPECT_EQ(without, PeerUser::Undecided);
        EXPECT_EQ(peerUser(mine), PeerUser::Same);
    }).join();
    ::close(own);
}

// An answer of the socket diagnosis interface that cannot be received tells nothing of the peer:
// the system had no room or memory for it, or it has not come yet (the lookup is made again); or
// the interface cannot answer, and the other way is taken. Never that the peer is gone.
TEST(Connections, ALookupWhoseAnswerCannotBeReceivedIsNoAnswer) {
    const struct {
        int error;
        PeerLookup outcome;
    } cases[] = {
        {ENOBUFS, PeerLookup::Undecided}, {ENOMEM, PeerLookup::Undecided},     {EAGAIN, PeerLookup::Undecided},
        {EWOULDBLOCK, PeerLookup::Undecided}, {EBADF, PeerLookup::Unavailable}, {EFAULT, PeerLookup::Unavailable},
    };
    for (const auto& c : cases) EXPECT_EQ(afterFailedAnswer(c.error), c.outcome) << std::strerror(c.error);
}

// A peer that has closed its socket leaves it in the kernel's tables for a while without an owner
// (its user id then reads as root's): that is no account at all, whoever runs the program. One
// that only stopped sending keeps its owner.
TEST(Connections, APeerThatHasClosedHasNoAccount) {
    struct Case {
        const char* what;
        int how;  // shutdown's, or -1 to close
        PeerUser expected;
    };
    for (const Case& c : {Case{"closed", -1, PeerUser::Unknown}, Case{"half-closed", SHUT_WR, PeerUser::Same}}) {
        for (const bool ipv6 : {false, true}) {
            const auto listener = loopbackListener(ipv6);
            if (!listener) continue;
            const int peer = connectTo(ipv6, boundPort(*listener));
            ASSERT_GE(peer, 0);
            const Socket mine = acceptOne(*listener);
            ASSERT_TRUE(mine);
            if (c.how < 0) ::close(peer);
            else ::shutdown(peer, c.how);
            // The end of the connection has come (the peer's socket has left the established state).
            ASSERT_TRUE(waitReady(mine, Readiness::Receive, 5'000));
            EXPECT_EQ(peerUser(mine), c.expected) << c.what << " ipv6 " << ipv6;
            EXPECT_EQ(peerUserFromProcNet(mine), c.expected) << c.what << " ipv6 " << ipv6;
            if (c.how >= 0) ::close(peer);
        }
    }
}

// A thread with a descriptor table of its own holds the standard streams and what it kept, and
// what it opens is its own.
TEST(Connections, ThreadsWithADescriptorTableOfTheirOwn) {
    const auto listener = loopbackListener(false);
    ASSERT_TRUE(listener);
    StoreTest::TempDir dir;
    StoreTest::writeFile(dir / "before", "b");
    StoreTest::writeFile(dir / "inside", "i");
    const int before = ::open((dir / "before").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    struct stat insideInfo {};
    ASSERT_EQ(::stat((dir / "inside").c_str(), &insideInfo), 0);
    std::promise<int> opened;
    std::promise<void> looked;
    bool own = false, keptOpen = false, copyClosed = false, streamsOpen = false;
    std::thread t([&] {
        const Socket* keep[] = {&*listener};
        own = useOwnDescriptorTable(keep);
        keptOpen = ::fcntl(static_cast<int>(listener->native()), F_GETFD) != -1;
        copyClosed = ::fcntl(before, F_GETFD) == -1 && errno == EBADF;
        streamsOpen = ::fcntl(1, F_GETFD) != -1 && ::fcntl(2, F_GETFD) != -1;
        const int inside = ::open((dir / "inside").c_str(), O_RDONLY | O_CLOEXEC);
        opened.set_value(inside);
        looked.get_future().wait();
        ::close(inside);
    });
    const int inside = opened.get_future().get();
    if (own) {
        // The descriptor number means another file, or none, to this thread.
        struct stat seen {};
        EXPECT_TRUE(::fstat(inside, &seen) != 0 || seen.st_ino != insideInfo.st_ino);
    }
    looked.set_value();
    t.join();
    ::close(before);
    if (!own) GTEST_SKIP() << "this system refuses threads a descriptor table of their own";
    EXPECT_TRUE(keptOpen);
    EXPECT_TRUE(copyClosed);
    EXPECT_TRUE(streamsOpen);
}

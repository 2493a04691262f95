#include "Backup/Platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <future>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>
#include <optional>
#include <string>

#include "support/StoreTestSupport.hpp"
#include "support/TestSystem.hpp"

// The rules of the platform layer that both systems share, and the behaviour of its files on
// either; the POSIX and the Windows rules have tests of their own (PosixPlatformTest.cpp,
// Win32PlatformTest.cpp).

using namespace Backup;

TEST(Platform, PathJoin) {
    struct Case {
        std::string left, right, joined;
    };
    const Case cases[] = {
        {"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"}, {"/a", "/b", "/b"}, {"", "b", "b"},
        {"/a", "", "/a"},      {"a", "b/c", "a/b/c"}, {"/a", "..", "/a/.."}, {"/a//", "b", "/a//b"},
    };
    for (const auto& c : cases) EXPECT_EQ(posixPathJoin(c.left, c.right), c.joined) << c.left << " + " << c.right;
}

TEST(Platform, WindowsPathJoin) {
    struct Case {
        std::string left, right, joined;
    };
    const Case cases[] = {
        {"C:\\Users\\u\\AppData\\Roaming\\Corvanel", "backup", "C:\\Users\\u\\AppData\\Roaming\\Corvanel\\backup"},
        {"C:\\a\\", "b", "C:\\a\\b"},
        {"C:\\a/", "b", "C:\\a/b"},
        {"C:", "b", "C:b"},            // a drive alone: its current folder
        {"C:\\a", "\\b", "\\b"},     // a rooted right part stands alone
        {"C:\\a", "/b", "/b"},
        {"C:\\a", "D:b", "D:b"},      // so does one with a drive
        {"C:\\a", "1:b", "C:\\a\\1:b"},
        {"", "b", "b"},
        {"C:\\a", "", "C:\\a"},
        {"C:\\a", "..", "C:\\a\\.."},  // nothing is normalised
        {"a", "b\\c", "a\\b\\c"},
    };
    for (const auto& c : cases) EXPECT_EQ(windowsPathJoin(c.left, c.right), c.joined) << c.left << " + " << c.right;
}

TEST(Platform, ConsoleLinesLeaveOutWhatTheCodePageCannotShow) {
    // A code page of one byte per character: the first 256 code points, as in Latin-1.
    const CharacterEncoder latin1 = [](char32_t code, std::string& out) {
        if (code > 0xFF) return false;
        out += static_cast<char>(code);
        return true;
    };
    struct Case {
        std::string text, latin1, utf8;
    };
    const Case cases[] = {
        {"Dossier de base de donn\xc3\xa9" "es", "Dossier de base de donn\xe9" "es\r\n", "Dossier de base de donn\xc3\xa9" "es\r\n"},
        {"", "\r\n", "\r\n"},
        {"a\nb\n", "a\r\nb\r\n\r\n", "a\r\nb\r\n\r\n"},                 // every line break is CR LF
        {"\xc5\x81\xc3\x83" "d\xe2\x80\x99", "\xc3" "d\r\n", "\xc5\x81\xc3\x83" "d\xe2\x80\x99\r\n"},  // U+0141 and U+2019 left out
        {"x\xffy\xc3", "xy\r\n", "x\xffy\xc3\r\n"},                    // ill-formed UTF-8 left out; as it is in UTF-8
        {"a\rb", "a\rb\r\n", "a\rb\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeConsoleLine(c.text, latin1), c.latin1) << c.text;
        EXPECT_EQ(encodeConsoleLine(c.text, nullptr), c.utf8) << c.text;
    }
    // An encoder that refuses a character after writing part of it leaves nothing of it.
    const CharacterEncoder partial = [](char32_t code, std::string& out) {
        if (code >= 0x80) {
            out += '#';
            return false;
        }
        out += static_cast<char>(code);
        return true;
    };
    EXPECT_EQ(encodeConsoleLine("a\xc3\xa9" "b", partial), "ab\r\n");
}

// A thread that draws from a reserve waits for a place while every place is taken, opens more
// on its own place without waiting, and gives the place back once it has closed them all; a file
// that leaves the reserve (handed to a connection) frees the place at once.
TEST(Platform, RequestsWaitForAPlaceOfTheirReserve) {
    StoreTest::TempDir dir;
    const std::string path = dir / "f";
    StoreTest::writeFile(path, "x");
    DescriptorReserve reserve(1);
    std::promise<void> holding, release;
    std::thread holder([&] {
        drawDescriptorsFrom(&reserve, false);
        File a = File::openForReading(path);
        File b = File::openForReading(path);  // on its own place
        EXPECT_EQ(listFolder(dir.str()).size(), 1u);
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    std::atomic<bool> opened{false};
    std::thread waiter([&] {
        drawDescriptorsFrom(&reserve, false);
        File c = File::openForReading(path);
        opened = true;
        c.leaveReserve();
        // Handed on: the place is free again, for the next file of this thread as well.
        File d = File::openForReading(path);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(opened) << "a file was opened beyond the reserve";
    release.set_value();
    holder.join();
    waiter.join();
    EXPECT_TRUE(opened);
}

TEST(Platform, FilesWriteEveryByteInBinaryAndReportTheirFailures) {
    StoreTest::TempDir dir;
    const std::string path = dir / "out";
    const std::string bytes = std::string(300000, 'x') + std::string("\0y\r\n\n", 5);
    {
        File file = File::createNew(path);
        file.writeAll(bytes, path);
        file.sync(path);
        file.close(path);
    }
    EXPECT_EQ(StoreTest::readFile(path), bytes);  // no byte added or changed
    try {
        File::createNew(path);
        ADD_FAILURE() << "an existing file was created again";
    } catch (const IOError& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
        EXPECT_EQ(e.location(), path);
    }
    File readOnly = File::openForReading(path);
    EXPECT_EQ(readOnly.info(path).size, bytes.size());
    std::string tail(4, '\0');
    EXPECT_EQ(readOnly.readAt(tail.data(), tail.size(), bytes.size() - 4, path), 4u);
    EXPECT_EQ(tail, bytes.substr(bytes.size() - 4));
    try {
        readOnly.writeAll("z", path);
        ADD_FAILURE() << "a read-only file took a write";
    } catch (const IOError& e) {
        EXPECT_EQ(e.operation(), "hPutBuf");
        EXPECT_EQ(e.location(), path);
    }
    try {
        File::openForReading(dir / "missing");
        ADD_FAILURE() << "a missing file opened";
    } catch (const IOError& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(Platform, AFolderTakesAFreeNameOnly) {
    StoreTest::TempDir dir;
    StoreTest::makeDirs(dir / "empty");
    StoreTest::makeDirs(dir / "full/inner");
    StoreTest::writeFile(dir / "file", "f");
    // A link that leads nowhere, where the system can make one (not under wine).
    std::vector<std::string> takenNames = {"empty", "full", "file"};
    if (TestSystem::makeFolderLink(dir / "nowhere", dir / "dangling")) takenNames.push_back("dangling");
    for (const auto& taken : takenNames) {
        StoreTest::makeDirs(dir / "new/sub");
        EXPECT_FALSE(renameFolderNoReplace(dir / "new", dir / taken)) << taken;
        EXPECT_TRUE(StoreTest::isDirectory(dir / "new/sub")) << taken;  // nothing changed
    }
    EXPECT_TRUE(StoreTest::isDirectory(dir / "empty"));
    EXPECT_EQ(StoreTest::readFile(dir / "file"), "f");
    EXPECT_TRUE(renameFolderNoReplace(dir / "new", dir / "free"));
    EXPECT_TRUE(StoreTest::isDirectory(dir / "free/sub"));
    EXPECT_FALSE(StoreTest::exists(dir / "new"));
    try {
        renameFolderNoReplace(dir / "missing", dir / "other");
        ADD_FAILURE() << "a missing folder was renamed";
    } catch (const IOError& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.location(), dir / "other");
    }
}

TEST(Platform, DirectoryEntriesOneByOne) {
    StoreTest::TempDir dir;
    // Names as the bytes of store names (on Windows one character per byte).
    for (const char* name : {"a", ".hidden", "caf\xC3\xA9"}) StoreTest::writeFile(dir / bytesAsText(name), "");
    StoreTest::makeDirs(dir / "sub");
    std::vector<std::string> names;
    forEachFolderEntry(dir.str(), [&](std::string_view name) { names.emplace_back(name); });
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "caf\xC3\xA9", "sub"}));

    try {
        forEachFolderEntry(dir / "missing", [](std::string_view) {});
        ADD_FAILURE() << "a missing folder was listed";
    } catch (const IOError& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.location(), dir / "missing");
    }
    // A failure of the receiver ends the listing and passes out as it is.
    int calls = 0;
    EXPECT_THROW(forEachFolderEntry(dir.str(),
                                       [&](std::string_view) {
                                           ++calls;
                                           throw std::runtime_error("stop");
                                       }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
}

TEST(Platform, FileIdentityTellsVersionsApart) {
    StoreTest::TempDir dir;
    const std::string path = dir / "f";
    StoreTest::writeFile(path, "one");
    const auto first = regularFileIdentity(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 3u);
    EXPECT_EQ(regularFileIdentity(path), first) << "nothing changed";
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(first->changedNs, now);
    EXPECT_GT(first->changedNs, now - std::int64_t{3600} * 1'000'000'000) << "on the system clock";

    StoreTest::writeFile(path, "two!");  // in place, another size
    EXPECT_NE(regularFileIdentity(path), first);
    const auto second = regularFileIdentity(path);
    StoreTest::writeFile(dir / "g", "two!");
    std::filesystem::rename(dir / "g", path);  // another file in its place
    EXPECT_NE(regularFileIdentity(path), second);
    const auto third = regularFileIdentity(path);
    TestSystem::makeReadOnly(path);  // only the time of the last change of any kind moves
    const auto fourth = regularFileIdentity(path);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->modifiedNs, third->modifiedNs);
    EXPECT_GE(fourth->changedNs, third->changedNs);

    StoreTest::makeDirs(dir / "folder");
    std::vector<std::string> none = {"folder", "missing"};
    if (TestSystem::makeFifo(dir / "pipe")) none.push_back("pipe");  // where folders hold named pipes
    for (const auto& name : none) EXPECT_FALSE(regularFileIdentity(dir / name)) << name;
}

// The lock that keeps a second program off the store: exclusive among open files, whichever
// program holds them, and free again once its holder is closed.
TEST(Platform, AnExclusiveLockHasOneHolderAtATime) {
    StoreTest::TempDir dir;
    const std::string path = dir / "lock";
    std::optional<File> first = File::lockExclusively(path);  // made when missing
    ASSERT_TRUE(first);
    EXPECT_TRUE(StoreTest::exists(path));
    if (auto bits = TestSystem::permissionBits(path)) {
        EXPECT_EQ(*bits & 077u, 0u);
    }
    EXPECT_FALSE(File::lockExclusively(path));
    EXPECT_FALSE(File::lockExclusively(path));
    EXPECT_EQ(fileInfo(path)->size, 0u);  // the file itself can still be opened and examined
    first.reset();
    std::optional<File> second = File::lockExclusively(path);
    EXPECT_TRUE(second);
    try {
        File::lockExclusively(dir / "missing/lock");
        ADD_FAILURE() << "a lock in a missing folder";
    } catch (const IOError& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.location(), dir / "missing/lock");
    }
}

// The names of the program's unique temporaries end with the process number and a counter; a
// file that steps aside on removal or replacement takes ".removed-" and these two.
TEST(Platform, NamesOfFilesThatStepAside) {
    EXPECT_EQ(steppedAsideName(4242, 7), ".removed-4242-7");
    struct Case {
        std::string name;
        bool steppedAside;
    };
    const Case cases[] = {
        {".removed-4242-7", true},   {".removed-0-0", true},       {".removed-4242-", false},
        {".removed--7", false},      {".removed-4242", false},     {".removed-42a-7", false},
        {".removed-4242-7-1", false}, {"removed-4242-7", false},   {".removed-4242-7.tmp", false},
        {"x.removed-4242-7", false}, {".Removed-4242-7", false},   {".removed- 42-7", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSteppedAsideName(c.name), c.steppedAside) << c.name;
    EXPECT_TRUE(isSteppedAsideName(steppedAsideName(processId(), 123)));
}

TEST(Platform, IOErrorCarriesLocationAndSystemText) {
    IOError e(ENOENT, "openFile", "/x/config");
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    std::string what = e.what();
    EXPECT_NE(what.find("/x/config"), std::string::npos);
    EXPECT_NE(what.find("No such file or directory"), std::string::npos);
}

TEST(TokenProtection, ClearTokensReadAsThemselves) {
    EXPECT_EQ(unprotectToken("plain-token"), "plain-token");
    EXPECT_EQ(unprotectToken(""), "");
}


// ---- Connections ------------------------------------------------------------------------------

namespace {

Socket acceptOne(const Socket& listener) {
    if (!waitReady(listener, Readiness::Receive, 10'000)) return Socket();
    return acceptConnection(listener).socket;
}

}  // namespace

TEST(Connections, PollerReportsArmedSocketsOnceAndListenersWhileConnectionsWait) {
    const Socket listener = listenOnLoopback(false, 0);
    const std::uint16_t port = boundPort(listener);
    auto client = TestSystem::LoopbackSocket::connectTo(port);
    const Socket conn = acceptOne(listener);
    ASSERT_TRUE(conn);
    Poller poller;
    poller.arm(conn, Readiness::Receive, 7, true);
    EXPECT_EQ(poller.wait(0), std::nullopt);  // nothing sent yet
    ASSERT_EQ(client.send("x", 1).size, 1u);
    EXPECT_EQ(poller.wait(10'000), std::optional<std::uint64_t>(7));
    EXPECT_EQ(poller.wait(0), std::nullopt);  // reported once, although the byte is still there
    poller.arm(conn, Readiness::Receive, 8, false);
    EXPECT_EQ(poller.wait(10'000), std::optional<std::uint64_t>(8));
    poller.arm(conn, Readiness::Send, 9, false);
    EXPECT_EQ(poller.wait(10'000), std::optional<std::uint64_t>(9));
    // A listener is reported for as long as connections wait to be accepted.
    poller.watch(listener, 11);
    auto second = TestSystem::LoopbackSocket::connectTo(port);
    EXPECT_EQ(poller.wait(10'000), std::optional<std::uint64_t>(11));
    EXPECT_EQ(poller.wait(10'000), std::optional<std::uint64_t>(11));
    EXPECT_TRUE(acceptOne(listener));
    EXPECT_EQ(poller.wait(0), std::nullopt);
    poller.unwatch(listener);
    auto third = TestSystem::LoopbackSocket::connectTo(port);
    EXPECT_EQ(poller.wait(100), std::nullopt);
    poller.forget(conn);
}

// Receiving and sending never wait: what has come, what the socket takes now.
TEST(Connections, ReceivingAndSendingNeverWait) {
    const Socket listener = listenOnLoopback(false, 0);
    auto client = TestSystem::LoopbackSocket::connectTo(boundPort(listener));
    const Socket conn = acceptOne(listener);
    ASSERT_TRUE(conn);
    char buffer[16];
    EXPECT_EQ(receiveSome(conn, buffer, sizeof buffer).kind, Received::WouldBlock);
    ASSERT_EQ(client.send("hello", 5).size, 5u);
    ASSERT_TRUE(waitReady(conn, Readiness::Receive, 10'000));
    const Received r = receiveSome(conn, buffer, sizeof buffer);
    EXPECT_EQ(r.kind, Received::Data);
    EXPECT_EQ(std::string(buffer, r.size), "hello");
    // The client reads nothing: the socket soon takes no more, without waiting.
    const std::string block(1 << 20, 'b');
    const std::string_view pieces[] = {block};
    Sent sent{Sent::Done, 0};
    for (int i = 0; i < 1000 && sent.kind == Sent::Done; ++i) sent = sendSome(conn, pieces);
    EXPECT_EQ(sent.kind, Sent::WouldBlock);
    EXPECT_FALSE(waitReady(conn, Readiness::Send, 50));
    client.shutdownBoth();
    client.close();
    ASSERT_TRUE(waitReady(conn, Readiness::Receive, 10'000));
    EXPECT_NE(receiveSome(conn, buffer, sizeof buffer).kind, Received::Data);
}

// A connection from this very program is its own account's.
TEST(Connections, APeerOfThisProgramIsOfItsAccount) {
    const Socket listener = listenOnLoopback(false, 0);
    auto client = TestSystem::LoopbackSocket::connectTo(boundPort(listener));
    const Socket conn = acceptOne(listener);
    ASSERT_TRUE(conn);
    EXPECT_EQ(peerUser(conn), PeerUser::Same);
    // Nothing to look up: not known, which the server refuses like another account.
    EXPECT_EQ(peerUser(Socket()), PeerUser::Unknown);
}

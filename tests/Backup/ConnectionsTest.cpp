#include "Backup/Connections.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Backup;
using namespace Backup::Connections;

// A connection's poller may report it ready while the thread that hands it over still moves its
// word from Parking to Waiting: the thread that was woken takes it in every case, and only the
// connection's own wait.
TEST(Connections, AReadyConnectionIsTakenWhateverItsHandOverDoesMeanwhile) {
    std::atomic<std::uint64_t> state{Connection::word(0, Connection::Busy)};
    std::atomic<std::uint32_t> armed{0};  // the wait whose poller reported it
    std::atomic<bool> taken{true};
    constexpr std::uint32_t kWaits = 200'000;
    std::uint32_t missed = 0;
    std::thread woken([&] {
        for (std::uint32_t generation = 1; generation <= kWaits; ++generation) {
            while (armed.load(std::memory_order_acquire) != generation) {
            }
            if (!claimReady(state, generation)) ++missed;
            taken.store(true, std::memory_order_release);
        }
    });
    for (std::uint32_t generation = 1; generation <= kWaits; ++generation) {
        while (!taken.load(std::memory_order_acquire)) {
        }
        taken.store(false, std::memory_order_relaxed);
        // The owner hands the connection over, as the layer does: Parking, the poller armed (it
        // reports at once), then Waiting unless a thread took it already.
        const std::uint64_t parking = Connection::word(generation, Connection::Parking);
        state.store(parking, std::memory_order_release);
        armed.store(generation, std::memory_order_release);
        std::uint64_t expected = parking;
        state.compare_exchange_strong(expected, Connection::word(generation, Connection::Waiting));
    }
    woken.join();
    EXPECT_EQ(missed, 0u);
    EXPECT_EQ(state.load(), Connection::word(kWaits, Connection::Busy));

    // A report of an earlier wait, or of a connection that was ended meanwhile, takes nothing.
    state = Connection::word(7, Connection::Waiting);
    EXPECT_FALSE(claimReady(state, 6));
    EXPECT_EQ(state.load(), Connection::word(7, Connection::Waiting));
    state = Connection::word(7, Connection::Free);
    EXPECT_FALSE(claimReady(state, 7));
    state = Connection::word(7, Connection::Busy);
    EXPECT_FALSE(claimReady(state, 7));
}

// At the cap, the connections of other accounts go first, then those that never spoke, then the
// owner's, the longest idle first; those that have just begun, or whose request has come, are
// kept (unless they are another account's), except when the descriptors are over the cap already.
TEST(Connections, WhichWaitingConnectionsMakeRoomFirst) {
    const auto now = Clock::now();
    const auto ago = [&](std::chrono::milliseconds d) { return (now - d).time_since_epoch().count(); };
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        Peer peer;
        bool requestWaiting;
        milliseconds idle;
        bool overCap, kept;
    };
    const Case cases[] = {
        {"another account's, just accepted", Peer::Other, false, milliseconds(0), false, false},
        {"another account's, request there", Peer::Other, true, milliseconds(0), false, false},
        {"never spoke, just accepted", Peer::NotChecked, false, milliseconds(100), false, true},
        {"never spoke, a while ago", Peer::NotChecked, false, milliseconds(5'000), false, false},
        {"never spoke, request there", Peer::NotChecked, true, milliseconds(5'000), false, true},
        {"the owner's, just answered", Peer::Owner, false, milliseconds(100), false, true},
        {"the owner's, idle a while", Peer::Owner, false, milliseconds(5'000), false, false},
        {"the owner's, request there", Peer::Owner, true, milliseconds(5'000), false, true},
        {"the owner's, just answered, over the cap", Peer::Owner, false, milliseconds(100), true, false},
        {"the owner's, request there, over the cap", Peer::Owner, true, milliseconds(5'000), true, true},
    };
    for (const Case& c : cases) {
        const auto rank = evictionRank(c.peer, c.requestWaiting, ago(c.idle), now, c.overCap);
        EXPECT_EQ(!rank, c.kept) << c.what;
    }
    // Order: another account's, then those that never spoke, then the owner's, longest idle first
    // within each.
    const auto theirs = evictionRank(Peer::Other, false, ago(milliseconds(0)), now, false);
    const auto silent = evictionRank(Peer::NotChecked, false, ago(milliseconds(10'000)), now, false);
    const auto ownOld = evictionRank(Peer::Owner, false, ago(milliseconds(60'000)), now, false);
    const auto ownOlder = evictionRank(Peer::Owner, false, ago(milliseconds(90'000)), now, false);
    ASSERT_TRUE(theirs && silent && ownOld && ownOlder);
    EXPECT_LT(*theirs, *silent);
    EXPECT_LT(*silent, *ownOlder);
    EXPECT_LT(*ownOlder, *ownOld);
}

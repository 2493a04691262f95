#include "Backup/Signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace Backup;
using namespace std::chrono_literals;

TEST(OneSlotSignal, FillThenTake) {
    OneSlotSignal s;
    s.fill();
    EXPECT_TRUE(s.tryTake());
    EXPECT_FALSE(s.tryTake());
}

TEST(OneSlotSignal, FillerWaitsWhileFullAndEveryFillIsTaken) {
    OneSlotSignal s;
    s.fill();
    std::atomic<bool> secondDone{false};
    std::thread filler([&] { s.fill(); secondDone = true; });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(secondDone.load());  // still waiting: the slot is full
    s.take();
    filler.join();
    EXPECT_TRUE(secondDone.load());
    EXPECT_TRUE(s.tryTake());  // the second fill left its own request
}

TEST(OneSlotSignal, TakersAreServedInArrivalOrder) {
    OneSlotSignal s;
    std::vector<int> order;
    std::mutex m;
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; ++i) {
        takers.emplace_back([&, i] { s.take(); std::lock_guard l(m); order.push_back(i); });
        std::this_thread::sleep_for(30ms);  // let taker i start waiting before taker i+1
    }
    for (int i = 0; i < 4; ++i) {
        s.fill();
        // Wait until this fill has been taken before the next one.
        for (;;) { { std::lock_guard l(m); if (order.size() == static_cast<size_t>(i + 1)) break; } std::this_thread::sleep_for(1ms); }
    }
    for (auto& t : takers) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A one-slot signal without value: empty or full, carries nothing.
// Filling a full signal waits until it is emptied; taking an empty one waits until it is filled.
// Waiting fillers and takers are each served first come, first served.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Backup {

class OneSlotSignal {
public:
    OneSlotSignal() = default;
    OneSlotSignal(const OneSlotSignal&) = delete;
    OneSlotSignal& operator=(const OneSlotSignal&) = delete;

    void fill();
    void take();
    // Takes the signal when it is full; never waits.
    bool tryTake();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool full_ = false;
    // Tickets: each waiter draws the next number and goes when its number is served.
    std::uint64_t fillNext_ = 0, fillServed_ = 0;
    std::uint64_t takeNext_ = 0, takeServed_ = 0;
};

}  // namespace Backup

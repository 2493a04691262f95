#include "Backup/Signal.hpp"

namespace Backup {

void OneSlotSignal::fill() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = fillNext_++;
    changed_.wait(lock, [&] { return ticket == fillServed_ && !full_; });
    full_ = true;
    ++fillServed_;
    changed_.notify_all();
}

void OneSlotSignal::take() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = takeNext_++;
    changed_.wait(lock, [&] { return ticket == takeServed_ && full_; });
    full_ = false;
    ++takeServed_;
    changed_.notify_all();
}

bool OneSlotSignal::tryTake() {
    std::lock_guard lock(mutex_);
    if (!full_ || takeNext_ != takeServed_) return false;
    full_ = false;
    ++takeNext_;
    ++takeServed_;
    changed_.notify_all();
    return true;
}

}  // namespace Backup

// Windows has none of the disk faults of DiskFaults.hpp: the tests that need them skip.
#include "support/DiskFaults.hpp"

#include <stdexcept>

namespace StoreTest {

namespace {
[[noreturn]] void unavailable() { throw std::logic_error("disk faults cannot be made on Windows: skip when !diskFaultsAvailable()"); }
}  // namespace

bool diskFaultsAvailable() { return false; }

ChildEnd runKilledAtSync(int, const std::function<void()>&) { unavailable(); }

SyncWatch::SyncWatch() { unavailable(); }
SyncWatch::~SyncWatch() = default;
std::vector<std::string> SyncWatch::paths() const { unavailable(); }

FullDisk::FullDisk(std::string folder, bool) : folder_(std::move(folder)) { unavailable(); }
FullDisk::~FullDisk() = default;
void FullDisk::fill() { unavailable(); }
void FullDisk::free() { unavailable(); }

}  // namespace StoreTest

// Snapshot names: any text reads as a local time or not; the name of a time read back is read
// again as the same time, to the second.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Backup/Time.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = FuzzSupport::asText(data, size);
    const auto time = Backup::parseLocalTime(text);
    if (!time) return 0;
    // Only the years that a clock can give are written as names.
    if (time->year < 1000 || time->year > 9999) return 0;
    const std::string name = Backup::formatLocalTime(*time);
    const auto again = Backup::parseLocalTime(name);
    FuzzSupport::check(again.has_value(), "a written snapshot name reads back", name);
    Backup::LocalTime expected = *time;
    expected.fraction = 0;
    FuzzSupport::check(*again == expected, "a snapshot name reads back to the same time", name);
    return 0;
}

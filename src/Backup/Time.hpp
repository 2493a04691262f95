// Local date and time of the machine, with no time zone attached.
#pragma once

#include <cstdint>

namespace Backup {

struct LocalTime {
    std::int64_t year;
    int month;             // 1..12
    int day;               // 1..31
    int hour;              // 0..23
    int minute;            // 0..59
    int second;            // 0..60 (60: a leap second)
    std::int32_t fraction; // 100-ns units, 0..9999999
};

}  // namespace Backup

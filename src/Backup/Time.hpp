// Local date and time of the machine, snapshot names and the French date locale.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Backup/Types.hpp"

namespace Backup {

// Local date and time of the machine, with no time zone attached. Compares as the calendar does.
struct LocalTime {
    std::int64_t year;
    int month;             // 1..12
    int day;               // 1..31
    int hour;              // 0..23
    int minute;            // 0..59
    int second;            // 0..60 (60: a leap second)
    std::int32_t fraction; // 100-ns units, 0..9999999

    friend auto operator<=>(const LocalTime&, const LocalTime&) = default;
};

// The form of a snapshot name.
inline constexpr std::string_view timeFormat = "%Y-%m-%d---%H-%M-%S";

// A date locale for the strftime-style formatter.
struct TimeZoneName {
    std::string_view name;
    int offsetMinutes;  // east of UTC positive
    bool summer;
};
struct TimeLocale {
    std::array<std::pair<std::string_view, std::string_view>, 7> weekDays;  // (full, short), Sunday first
    std::array<std::pair<std::string_view, std::string_view>, 12> months;   // (full, short), January first
    std::pair<std::string_view, std::string_view> amPm;
    std::string_view dateTimeFormat;
    std::string_view dateFormat;
    std::string_view timeFormat;
    std::string_view time12Format;
    std::array<TimeZoneName, 10> knownTimeZones;
};

extern const TimeLocale frTimeLocale;

// The current local date and time: the system clock in the machine's time zone (TZ honoured).
LocalTime getLocalTime();
// The local date and time of a given instant in the machine's time zone.
LocalTime localTimeAt(std::chrono::system_clock::time_point instant);
// Today's day of the week: the ISO week day of the date of getLocalTime().
DayOfWeek getTodayDayOfWeek();
// The day of the week of a local time's date.
DayOfWeek dayOfWeekOf(const LocalTime& time);
// Whether two local times fall on the same calendar date.
bool sameDate(const LocalTime& a, const LocalTime& b);
// The calendar date of a local time (years -32767..32767 only, as std::chrono::year allows).
std::chrono::year_month_day dateOf(const LocalTime& time);

// strftime-style formatting: %Y %y %C %m %d %e %j %H %k %I %l %M %S %p %P %A %a %u %w %B %b %h
// %R %T %D %F %c %x %X %r %Z (no zone: nothing) %z (nothing) %n %t %%; other directives stay as written.
std::string formatTime(std::string_view pattern, const TimeLocale& locale, const LocalTime& time);
// The snapshot name of a time: timeFormat with frTimeLocale (seconds rounded down).
std::string formatLocalTime(const LocalTime& time);
// Reads a snapshot name back (white space around it allowed); nothing when it does not read.
std::optional<LocalTime> parseLocalTime(std::string_view text);

// A duration in the program's messages: "4 h" for whole hours, "60 s" for whole seconds, else
// "1500 ms" (milliseconds rounded up).
std::string durationText(std::chrono::microseconds d);

}  // namespace Backup

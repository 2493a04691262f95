#include "Backup/Time.hpp"

#include "Backup/Platform.hpp"

#include "Backup/Read.hpp"

namespace Backup {

const TimeLocale frTimeLocale{
    {{{"Dimanche", "Dim"},
      {"Lundi", "Lun"},
      {"Mardi", "Mar"},
      {"Mercredi", "Mer"},
      {"Jeudi", "Jeu"},
      {"Vendredi", "Ven"},
      {"Samedi", "Sam"}}},
    {{{"Janvier", "Jan"},
      {"Février", "Fév"},
      {"Mars", "Mar"},
      {"Avril", "Avr"},
      {"Mai", "Mai"},
      {"Juin", "Juin"},
      {"Juillet", "Juil"},
      {"Août", "Août"},
      {"Septembre", "Sep"},
      {"Octobre", "Oct"},
      {"Novembre", "Nov"},
      {"Décembre", "Déc"}}},
    {"AM", "PM"},
    "%A %e %B %H:%M:%S %Z %Y",
    "%d-%m-%Y",
    "%H:%M:%S",
    "%I:%M:%S %p",
    {{{"UT", 0, false},
      {"GMT", 0, false},
      {"EST", -300, false},
      {"EDT", -240, true},
      {"CST", -360, false},
      {"CDT", -300, true},
      {"MST", -420, false},
      {"MDT", -360, true},
      {"PST", -480, false},
      {"PDT", -420, true}}},
};

namespace {

// A year with the same leap-year rule as `year` inside the range of std::chrono::year: the
// Gregorian calendar repeats every 400 years.
std::chrono::year calendarYear(std::int64_t year) {
    const std::int64_t inCycle = ((year % 400) + 400) % 400;
    return std::chrono::year{static_cast<int>(2000 + inCycle)};
}

std::chrono::year_month_day cycleDate(const LocalTime& time) {
    return {calendarYear(time.year), std::chrono::month{static_cast<unsigned>(time.month)},
            std::chrono::day{static_cast<unsigned>(time.day)}};
}

void pad(std::string& out, std::int64_t value, int width, char fill) {
    const std::uint64_t magnitude =
        value < 0 ? ~static_cast<std::uint64_t>(value) + 1u : static_cast<std::uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    if (value < 0) out += '-';
    for (auto n = static_cast<int>(digits.size()); n < width; ++n) out += fill;
    out += digits;
}

int hour12(int hour) {
    const int h = hour % 12;
    return h == 0 ? 12 : h;
}

// The index of the week day, 0 Sunday to 6 Saturday.
std::size_t weekDayIndex(const LocalTime& time) {
    return static_cast<std::size_t>(isoWeekDayNumber(dayOfWeekOf(time)) % 7);
}

int dayOfYear(const LocalTime& time) {
    using namespace std::chrono;
    const year y = calendarYear(time.year);
    const sys_days start{y / January / 1};
    return static_cast<int>((sys_days{cycleDate(time)} - start).count()) + 1;
}

// Reads exactly `width` ASCII digits.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t width) {
    if (text.size() - pos < width) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += width;
    return value;
}

bool literal(std::string_view text, std::size_t& pos, std::string_view expected) {
    if (text.substr(pos).starts_with(expected)) {
        pos += expected.size();
        return true;
    }
    return false;
}

}  // namespace

LocalTime localTimeAt(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(instant);
    const auto fraction = duration_cast<duration<std::int64_t, std::ratio<1, 10000000>>>(instant - seconds);
    const time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(seconds));
    const std::optional<std::tm> calendar = localCalendarTime(t);
    if (!calendar) {
        // Beyond what the C library can convert: take the time in UTC.
        const year_month_day date{floor<days>(seconds)};
        const hh_mm_ss<std::chrono::seconds> clock{seconds - floor<days>(seconds)};
        return {static_cast<int>(date.year()),       static_cast<int>(static_cast<unsigned>(date.month())),
                static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),           static_cast<int>(clock.seconds().count()),
                static_cast<std::int32_t>(fraction.count())};
    }
    const std::tm& local = *calendar;
    return {static_cast<std::int64_t>(local.tm_year) + 1900,
            local.tm_mon + 1,
            local.tm_mday,
            local.tm_hour,
            local.tm_min,
            local.tm_sec,
            static_cast<std::int32_t>(fraction.count())};
}

LocalTime getLocalTime() { return localTimeAt(std::chrono::system_clock::now()); }

DayOfWeek dayOfWeekOf(const LocalTime& time) {
    const std::chrono::weekday weekDay{std::chrono::sys_days{cycleDate(time)}};
    return dowFromNumber(weekDay.iso_encoding());
}

DayOfWeek getTodayDayOfWeek() { return dayOfWeekOf(getLocalTime()); }

bool sameDate(const LocalTime& a, const LocalTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

std::chrono::year_month_day dateOf(const LocalTime& time) {
    return {std::chrono::year{static_cast<int>(time.year)}, std::chrono::month{static_cast<unsigned>(time.month)},
            std::chrono::day{static_cast<unsigned>(time.day)}};
}

std::string formatTime(std::string_view pattern, const TimeLocale& locale, const LocalTime& time) {
    std::string out;
    out.reserve(pattern.size() + 16);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        const char directive = pattern[++i];
        const std::size_t month = static_cast<std::size_t>(time.month - 1) % 12;
        switch (directive) {
            case 'Y': pad(out, time.year, 0, '0'); break;
            case 'y': pad(out, ((time.year % 100) + 100) % 100, 2, '0'); break;
            case 'C': pad(out, time.year >= 0 ? time.year / 100 : -((-time.year + 99) / 100), 2, '0'); break;
            case 'm': pad(out, time.month, 2, '0'); break;
            case 'd': pad(out, time.day, 2, '0'); break;
            case 'e': pad(out, time.day, 2, ' '); break;
            case 'j': pad(out, dayOfYear(time), 3, '0'); break;
            case 'H': pad(out, time.hour, 2, '0'); break;
            case 'k': pad(out, time.hour, 2, ' '); break;
            case 'I': pad(out, hour12(time.hour), 2, '0'); break;
            case 'l': pad(out, hour12(time.hour), 2, ' '); break;
            case 'M': pad(out, time.minute, 2, '0'); break;
            case 'S': pad(out, time.second, 2, '0'); break;
            case 'p': out += time.hour < 12 ? locale.amPm.first : locale.amPm.second; break;
            case 'P': {
                std::string half(time.hour < 12 ? locale.amPm.first : locale.amPm.second);
                for (char& c : half)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                out += half;
                break;
            }
            case 'A': out += locale.weekDays[weekDayIndex(time)].first; break;
            case 'a': out += locale.weekDays[weekDayIndex(time)].second; break;
            case 'u': pad(out, isoWeekDayNumber(dayOfWeekOf(time)), 0, '0'); break;
            case 'w': pad(out, static_cast<std::int64_t>(weekDayIndex(time)), 0, '0'); break;
            case 'B': out += locale.months[month].first; break;
            case 'b':
            case 'h': out += locale.months[month].second; break;
            case 'R': out += formatTime("%H:%M", locale, time); break;
            case 'T': out += formatTime("%H:%M:%S", locale, time); break;
            case 'D': out += formatTime("%m/%d/%y", locale, time); break;
            case 'F': out += formatTime("%Y-%m-%d", locale, time); break;
            case 'c': out += formatTime(locale.dateTimeFormat, locale, time); break;
            case 'x': out += formatTime(locale.dateFormat, locale, time); break;
            case 'X': out += formatTime(locale.timeFormat, locale, time); break;
            case 'r': out += formatTime(locale.time12Format, locale, time); break;
            case 'Z':
            case 'z': break;  // a local time carries no time zone
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '%': out += '%'; break;
            default:
                out += '%';
                out += directive;
                break;
        }
    }
    return out;
}

std::string formatLocalTime(const LocalTime& time) { return formatTime(timeFormat, frTimeLocale, time); }

std::optional<LocalTime> parseLocalTime(std::string_view text) {
    const std::string_view trimmed = skipUnicodeSpace(text);
    std::size_t pos = 0;

    // The year: one or more digits, leading zeros allowed; it must fit the year field.
    std::int64_t year = 0;
    const std::size_t yearStart = pos;
    while (pos < trimmed.size() && trimmed[pos] >= '0' && trimmed[pos] <= '9') {
        const int digit = trimmed[pos] - '0';
        if (year > (INT64_MAX - digit) / 10) return std::nullopt;
        year = year * 10 + digit;
        ++pos;
    }
    if (pos == yearStart) return std::nullopt;

    LocalTime time{year, 0, 0, 0, 0, 0, 0};
    std::optional<int> field;
    if (!literal(trimmed, pos, "-") || !(field = digits(trimmed, pos, 2))) return std::nullopt;
    time.month = *field;
    if (!literal(trimmed, pos, "-") || !(field = digits(trimmed, pos, 2))) return std::nullopt;
    time.day = *field;
    if (!literal(trimmed, pos, "---") || !(field = digits(trimmed, pos, 2))) return std::nullopt;
    time.hour = *field;
    if (!literal(trimmed, pos, "-") || !(field = digits(trimmed, pos, 2))) return std::nullopt;
    time.minute = *field;
    if (!literal(trimmed, pos, "-") || !(field = digits(trimmed, pos, 2))) return std::nullopt;
    time.second = *field;

    if (!skipUnicodeSpace(trimmed.substr(pos)).empty()) return std::nullopt;
    if (time.month < 1 || time.month > 12 || time.day < 1 || !cycleDate(time).ok()) return std::nullopt;
    if (time.hour > 23 || time.minute > 59 || time.second > 60) return std::nullopt;
    return time;
}

std::string durationText(std::chrono::microseconds d) {
    constexpr std::int64_t hour = 3'600'000'000;
    if (d.count() > 0 && d.count() % hour == 0) return std::to_string(d.count() / hour) + " h";
    if (d.count() % 1'000'000 == 0) return std::to_string(d.count() / 1'000'000) + " s";
    return std::to_string((d.count() + 999) / 1000) + " ms";
}

}  // namespace Backup

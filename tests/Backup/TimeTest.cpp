#include "Backup/Time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/TestSystem.hpp"

using namespace Backup;
using namespace std::chrono;

namespace {

TEST(SnapshotNames, FormatPadsAndRoundsDown) {
    EXPECT_EQ(formatLocalTime({2021, 1, 5, 7, 3, 2, 9'990'000}), "2021-01-05---07-03-02");
    EXPECT_EQ(formatLocalTime({2020, 9, 18, 14, 5, 9, 7'340'000}), "2020-09-18---14-05-09");
    EXPECT_EQ(formatLocalTime({987, 12, 31, 23, 59, 60, 0}), "987-12-31---23-59-60");
    EXPECT_EQ(formatLocalTime({12345, 1, 1, 0, 0, 0, 0}), "12345-01-01---00-00-00");
}

struct ParseCase {
    std::string text;
    std::optional<LocalTime> expected;
};

TEST(SnapshotNames, ParseGrammar) {
    const ParseCase cases[] = {
        {"2020-02-29---00-00-00", LocalTime{2020, 2, 29, 0, 0, 0, 0}},
        {"2000-02-29---00-00-00", LocalTime{2000, 2, 29, 0, 0, 0, 0}},
        {"2020-01-01---23-59-60", LocalTime{2020, 1, 1, 23, 59, 60, 0}},
        {" \t2020-09-18---14-05-09\t ", LocalTime{2020, 9, 18, 14, 5, 9, 0}},
        {"\xC2\xA0" "2020-09-18---14-05-09", LocalTime{2020, 9, 18, 14, 5, 9, 0}},
        {"0002020-09-18---14-05-09", LocalTime{2020, 9, 18, 14, 5, 9, 0}},
        {"12345-09-18---14-05-09", LocalTime{12345, 9, 18, 14, 5, 9, 0}},
        {"0-01-01---00-00-00", LocalTime{0, 1, 1, 0, 0, 0, 0}},
        {"2021-02-29---00-00-00", std::nullopt},
        {"1900-02-29---00-00-00", std::nullopt},
        {"2020-02-30---00-00-00", std::nullopt},
        {"2020-04-31---00-00-00", std::nullopt},
        {"2020-13-01---00-00-00", std::nullopt},
        {"2020-00-10---00-00-00", std::nullopt},
        {"2020-01-00---00-00-00", std::nullopt},
        {"2020-01-01---24-00-00", std::nullopt},
        {"2020-01-01---12-60-00", std::nullopt},
        {"2020-01-01---12-00-61", std::nullopt},
        {"2020-1-01---00-00-00", std::nullopt},
        {"2020-01-1---00-00-00", std::nullopt},
        {"2020-01-01--00-00-00", std::nullopt},
        {"2020-01-01---00:00:00", std::nullopt},
        {"-2020-01-01---00-00-00", std::nullopt},
        {"+2020-01-01---00-00-00", std::nullopt},
        {"2020-01-01---00-00-00.json", std::nullopt},
        {"2020-01-01---00-00-00x", std::nullopt},
        {"x2020-01-01---00-00-00", std::nullopt},
        {"2020-01-01---00-00-000", std::nullopt},
        {"99999999999999999999-01-01---00-00-00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseLocalTime(c.text), c.expected) << "text: " << c.text;
}

TEST(SnapshotNames, RoundTripAndByteOrder) {
    std::vector<LocalTime> times{{1000, 1, 1, 0, 0, 0, 0}, {2020, 2, 29, 23, 59, 59, 9'999'999},
                                 {2020, 3, 1, 0, 0, 0, 0},  {2020, 10, 1, 9, 0, 0, 5},
                                 {2020, 10, 1, 10, 0, 0, 0}, {9999, 12, 31, 23, 59, 60, 0}};
    std::vector<std::string> names;
    for (const auto& t : times) {
        const std::string name = formatLocalTime(t);
        LocalTime expected = t;
        expected.fraction = 0;
        EXPECT_EQ(parseLocalTime(name), expected) << name;
        names.push_back(name);
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

TEST(FrenchLocale, Formatting) {
    const LocalTime t{2021, 8, 3, 7, 4, 9, 0};  // a Tuesday
    EXPECT_EQ(formatTime("le %d-%m-%Y à %R", frTimeLocale, t), "le 03-08-2021 à 07:04");
    EXPECT_EQ(formatTime("%A %a %B %b %e %p %%", frTimeLocale, t), "Mardi Mar Août Août  3 AM %");
    EXPECT_EQ(formatTime("%c", frTimeLocale, {2020, 2, 2, 13, 0, 0, 0}), "Dimanche  2 Février 13:00:00  2020");
    EXPECT_EQ(formatTime("%x %X %r %j", frTimeLocale, {2020, 12, 31, 0, 5, 6, 0}),
              "31-12-2020 00:05:06 12:05:06 AM 366");
    EXPECT_EQ(frTimeLocale.months[1].second, "Fév");
    EXPECT_EQ(frTimeLocale.knownTimeZones[3].name, "EDT");
    EXPECT_EQ(frTimeLocale.knownTimeZones[3].offsetMinutes, -240);
}

TEST(Calendar, DayOfWeekAndDates) {
    EXPECT_EQ(dayOfWeekOf({2024, 3, 3, 0, 0, 0, 0}), DayOfWeek::Sunday);
    EXPECT_EQ(dayOfWeekOf({2024, 3, 4, 0, 0, 0, 0}), DayOfWeek::Monday);
    EXPECT_EQ(dayOfWeekOf({2000, 1, 1, 0, 0, 0, 0}), DayOfWeek::Saturday);
    EXPECT_TRUE(sameDate({2024, 3, 3, 0, 0, 0, 0}, {2024, 3, 3, 23, 59, 60, 9}));
    EXPECT_FALSE(sameDate({2024, 3, 3, 0, 0, 0, 0}, {2024, 3, 4, 0, 0, 0, 0}));
    EXPECT_EQ(dateOf({2024, 3, 3, 1, 2, 3, 4}), year{2024} / March / 3);
}

// Sets TZ for the life of the object.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        TestSystem::setEnvironmentVariable("TZ", zone);
    }
    ~ZoneScope() { TestSystem::setEnvironmentVariable("TZ", old_); }

private:
    std::optional<std::string> old_;
};

TEST(Clock, FollowsTheZoneAndItsSummerTime) {
    const ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const auto winter = sys_days{year{2021} / January / 15} + 12h + 30min + 1s + 2345678ns;
    const auto summer = sys_days{year{2021} / July / 15} + 12h;
    EXPECT_EQ(localTimeAt(winter), (LocalTime{2021, 1, 15, 13, 30, 1, 23456}));
    EXPECT_EQ(localTimeAt(summer).hour, 14);
    // Just after local midnight the local date is already the next day.
    const auto lateUtc = sys_days{year{2024} / March / 3} + 23h + 30min;  // Sunday in UTC
    EXPECT_EQ(dayOfWeekOf(localTimeAt(lateUtc)), DayOfWeek::Monday);
}

TEST(Clock, NowIsNearTheSystemClock) {
    const ZoneScope zone("UTC0");
    const auto before = floor<days>(system_clock::now());
    const LocalTime now = getLocalTime();
    const auto after = floor<days>(system_clock::now());
    EXPECT_TRUE(dateOf(now) == year_month_day{before} || dateOf(now) == year_month_day{after});
    EXPECT_GE(now.fraction, 0);
    EXPECT_LT(now.fraction, 10'000'000);
    const DayOfWeek today = getTodayDayOfWeek();
    const LocalTime later = getLocalTime();
    EXPECT_TRUE(today == dayOfWeekOf(now) || today == dayOfWeekOf(later));
}

TEST(Durations, InTheMessages) {
    EXPECT_EQ(durationText(std::chrono::seconds(14400)), "4 h");
    EXPECT_EQ(durationText(std::chrono::seconds(60)), "60 s");
    EXPECT_EQ(durationText(std::chrono::seconds(5400)), "5400 s");
    EXPECT_EQ(durationText(std::chrono::microseconds(1'499'001)), "1500 ms");
}

}  // namespace

#include "Backup/Types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "Backup/Constants.hpp"

using namespace Backup;

namespace {

TEST(Days, AllDaysAndIsoNumbers) {
    ASSERT_EQ(allDays.size(), 7u);
    EXPECT_EQ(allDays.front(), DayOfWeek::Monday);
    EXPECT_EQ(allDays.back(), DayOfWeek::Sunday);
    for (std::size_t i = 0; i < allDays.size(); ++i) {
        EXPECT_EQ(std::count(allDays.begin(), allDays.end(), allDays[i]), 1);
        EXPECT_EQ(dowFromNumber(static_cast<std::int64_t>(i) + 1), allDays[i]);
    }
    EXPECT_EQ(dowFromNumber(4), DayOfWeek::Thursday);
    for (std::int64_t bad : {0, 8, -1}) {
        try {
            dowFromNumber(bad);
            ADD_FAILURE() << bad;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "bad dow number");
        }
    }
}

TEST(Days, TextForms) {
    EXPECT_EQ(show(DayOfWeek::Wednesday), "Wednesday");
    EXPECT_EQ(showsPrec(11, DayOfWeek::Monday, "!"), "Monday!");
    EXPECT_EQ(showList(std::vector<DayOfWeek>{}, ""), "[]");
    EXPECT_EQ(showList({DayOfWeek::Monday, DayOfWeek::Friday}, "x"), "[Monday,Friday]x");
}

TEST(LogLevels, OrderAndNames) {
    EXPECT_LT(LogLevel::INFO, LogLevel::NOTICE);
    EXPECT_LT(LogLevel::NOTICE, LogLevel::ERROR);
    EXPECT_EQ(std::max(LogLevel::INFO, LogLevel::ERROR), LogLevel::ERROR);
    // A message is written when its level is at least the chosen one.
    EXPECT_TRUE(LogLevel::NOTICE >= LogLevel::INFO);
    EXPECT_TRUE(LogLevel::NOTICE >= LogLevel::NOTICE);
    EXPECT_FALSE(LogLevel::NOTICE >= LogLevel::ERROR);
    EXPECT_FALSE(LogLevel::INFO >= LogLevel::NOTICE);
    EXPECT_EQ(show(LogLevel::INFO) + show(LogLevel::NOTICE) + show(LogLevel::ERROR), "INFONOTICEERROR");
    EXPECT_EQ(backupInterval, 14400);
}

TEST(HeaderNames, FoldOnlyTheGivenRanges) {
    EXPECT_TRUE(sameHeaderName("content-TYPE", "Content-Type"));
    EXPECT_FALSE(sameHeaderName("Content-Type", "Content-Typ"));
    EXPECT_EQ(foldHeaderName("A\xC0\xD6\xD7\xD8\xDE\xDF"), "a\xE0\xF6\xD7\xF8\xFE\xDF");
}

TEST(HeaderNames, EqualsIgnoreCaseFoldsAsciiLettersOnly) {
    EXPECT_TRUE(equalsIgnoreCase("Transfer-ENCODING", "transfer-encoding"));
    EXPECT_TRUE(equalsIgnoreCase("", ""));
    EXPECT_FALSE(equalsIgnoreCase("gzip", "gzi"));
    EXPECT_FALSE(equalsIgnoreCase("\xC0", "\xE0"));  // unlike header-name folding
    EXPECT_FALSE(equalsIgnoreCase("@", "`"));        // 0x40 and 0x60 are not letters
    EXPECT_FALSE(equalsIgnoreCase("[", "{"));
}

TEST(HeaderText, TrimBlanksTakesSpacesAndTabsOnly) {
    EXPECT_EQ(trimBlanks(" \t a b\t "), "a b");
    EXPECT_EQ(trimBlanks("\r\nx\n"), "\r\nx\n");
    EXPECT_EQ(trimBlanks(" \t "), "");
}

const BackupHost localHost{"localhost", 443, "/", true};

TEST(TextForms, BackupHostAndConfiguration) {
    EXPECT_EQ(show(localHost),
              "BackupHost {backupHostDomain = \"localhost\", backupHostPort = 443, backupHostPrefix = \"/\", "
              "backupHostSecure = True}");
    const InstanceConf conf{localHost, Proxy{"localhost", 8080}, "", {DayOfWeek::Monday, DayOfWeek::Friday}, 5};
    EXPECT_EQ(show(conf),
              "InstanceConf {confBackupHost = BackupHost {backupHostDomain = \"localhost\", backupHostPort = 443, "
              "backupHostPrefix = \"/\", backupHostSecure = True}, confProxy = Just (\"localhost\",8080), "
              "confAuthToken = \"\", confBackupDays = [Monday,Friday], confHistorySize = 5}");
    EXPECT_EQ(showsPrec(10, conf, "."), show(conf) + ".");
    EXPECT_EQ(showsPrec(11, conf, "."), "(" + show(conf) + ").");

    const InstanceConf bare{{"", -1, "", false}, std::nullopt, "t", {}, -3};
    EXPECT_EQ(show(bare),
              "InstanceConf {confBackupHost = BackupHost {backupHostDomain = \"\", backupHostPort = -1, "
              "backupHostPrefix = \"\", backupHostSecure = False}, confProxy = Nothing, confAuthToken = \"t\", "
              "confBackupDays = [], confHistorySize = -3}");
    EXPECT_EQ(show(Proxy{"p", INT64_MIN}), "(\"p\",-9223372036854775808)");
    EXPECT_EQ(showList(std::vector<BackupHost>{localHost, localHost}, ""),
              "[" + show(localHost) + "," + show(localHost) + "]");
    EXPECT_EQ(showList(std::vector<BackupHost>{}, "z"), "[]z");
}

struct BytesCase {
    std::string bytes;
    std::string shown;
};

TEST(TextForms, ByteRules) {
    const BytesCase cases[] = {
        {"", R"("")"},
        {"\xC3\xA9", R"("\195\169")"},
        {"\xC8" "1", R"("\200\&1")"},
        {"\xC8", R"("\200")"},
        {"\xC8x", R"("\200x")"},
        {"\x0EH", R"("\SO\&H")"},
        {"\x0E" "A", R"("\SOA")"},
        {"\x0E", R"("\SO")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\x7F", R"("\DEL")"},
        {std::string("\0\x06\x07\x08\t\n\x0B\x0C\r\x0F\x1F", 11), R"("\NUL\ACK\a\b\t\n\v\f\r\SI\US")"},
        {"\x01" "2", R"("\SOH2")"},  // a named escape needs no separator before a digit
        {" ~", R"(" ~")"},
    };
    for (const auto& c : cases) EXPECT_EQ(showBytes(c.bytes), c.shown);
}

TEST(TextForms, SiteMapResourceAndSourceType) {
    const SiteMapResource r{"abc", SourceType::InternalSource, "/index.html", "/index.html",
                            {{"Content-Type", "text/css"}}};
    const std::string line =
        "SiteMapResource {resourceEtag = \"abc\", resourceSourceType = InternalSource, resourceUrl = "
        "\"/index.html\", resourcePath = \"/index.html\", resourceHeaders = [(\"Content-Type\",\"text/css\")]}";
    EXPECT_EQ(show(r), line);
    EXPECT_EQ(showsPrec(11, r, "s"), "(" + line + ")s");
    EXPECT_EQ(showsPrec(10, r, ""), line);

    const SiteMapResource bare{"e\"\\", SourceType::ExternalSource, "u", "p", {{"content-TYPE", "\xC3\xA9"}}};
    EXPECT_EQ(show(bare),
              "SiteMapResource {resourceEtag = \"e\\\"\\\\\", resourceSourceType = ExternalSource, resourceUrl = "
              "\"u\", resourcePath = \"p\", resourceHeaders = [(\"content-TYPE\",\"\\195\\169\")]}");
    const SiteMapResource none{"a", SourceType::ExternalSource, "", "", {}};
    EXPECT_TRUE(show(none).ends_with("resourceHeaders = []}"));
    EXPECT_EQ(showsPrec(11, SourceType::ExternalSource, ""), "ExternalSource");
    EXPECT_EQ(showList(std::vector<SiteMapResource>{none, r}, ""), "[" + show(none) + "," + line + "]");
}

}  // namespace

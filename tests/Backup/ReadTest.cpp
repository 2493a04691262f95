/*
 * Pins down how texts are read, mostly with tables that pair an input with its expected result.
 * Log levels must fill the whole text, while days and integers are read from its start and may
 * leave a rest; the same tests cover the white space they skip and percent escapes. An empty
 * optional means that the text must be refused. The tests share no state, and the tables are
 * checked with EXPECT, so one failing row does not hide the next.
 */
#include "Backup/Read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace Backup;

namespace {

struct LevelCase {
    std::string text;
    std::optional<LogLevel> expected;
};

TEST(ReadLogLevel, WholeTextGrammar) {
    // The name may stand in white space and parentheses, but these must balance: "(INFO" and
    // "INFO)" are both refused. Case counts, and nothing else may follow the name.
    const LevelCase cases[] = {
        {"INFO", LogLevel::INFO},
        {"NOTICE", LogLevel::NOTICE},
        {"ERROR", LogLevel::ERROR},
        {"  NOTICE\t\n", LogLevel::NOTICE},
        {"(INFO)", LogLevel::INFO},
        {"( ( ERROR ) ) ", LogLevel::ERROR},
        {"\xC2\xA0INFO\xE3\x80\x80", LogLevel::INFO},  // no-break space, ideographic space
        {"\xE2\x80\x8A(INFO)\v\f\r", LogLevel::INFO},   // hair space
        {"info", std::nullopt},
        {"Info", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"INF", std::nullopt},
        {"INFOS", std::nullopt},
        {"INFO1", std::nullopt},
        {"INFO_", std::nullopt},
        {"INFO'", std::nullopt},
        {"INFO\xC3\xA9", std::nullopt},  // a letter beyond ASCII continues the word
        {"INFO x", std::nullopt},
        {"INFO,", std::nullopt},
        {"(INFO", std::nullopt},
        {"INFO)", std::nullopt},
        {"((INFO)", std::nullopt},
        {"\xE2\x80\x8B" "INFO", std::nullopt},  // zero-width space is no space separator
        {"INFO\xFF", std::nullopt},             // invalid UTF-8 after the name
    };
    for (const auto& c : cases) EXPECT_EQ(readLogLevel(c.text), c.expected) << "text: " << c.text;
}

struct DayCase {
    std::string text;
    std::optional<DayOfWeek> expected;
};

TEST(ReadDay, MaybeReadTakesTheDayAtTheStart) {
    // Unlike a log level, a day may be followed by other text, as long as the word ends there: a
    // letter, number, underscore or apostrophe would continue it. An opened parenthesis must be
    // closed, yet a surplus closing one simply belongs to the rest, so "Monday)" is read and
    // "(Monday" is not.
    const DayCase cases[] = {
        {"Monday", DayOfWeek::Monday},
        {"  \tMonday\n ", DayOfWeek::Monday},
        {"(Monday)", DayOfWeek::Monday},
        {"( (  Monday ) )", DayOfWeek::Monday},
        {"Monday, and more words", DayOfWeek::Monday},
        {"Monday)", DayOfWeek::Monday},
        {"Sunday\xFF", DayOfWeek::Sunday},  // an invalid byte is no letter
        {"Saturday-", DayOfWeek::Saturday},
        {"Monday\xCC\x81", DayOfWeek::Monday},  // a combining accent is no letter
        {"Monday\xC3\xA9", std::nullopt},       // a letter beyond ASCII continues the word
        {"Monday\xC2\xB2", std::nullopt},       // so does a number (superscript two)
        {"Monday\xD9\xA1", std::nullopt},       // and a digit of another script
        {"Monday\xE0\xAD\xB2", std::nullopt},   // and any other number (a fraction sign)
        {"Monday\xCD\x85", DayOfWeek::Monday},    // a combining mark is no letter, even an alphabetic one
        {"Monday\xE0\xA4\xBE", DayOfWeek::Monday},  // nor is a spacing vowel sign
        {"Monday\xE2\x92\xB6", DayOfWeek::Monday},  // nor a circled letter (a symbol)
        {"monday", std::nullopt},
        {"MONDAY", std::nullopt},
        {"Mondays", std::nullopt},
        {"Monday2", std::nullopt},
        {"Monday_", std::nullopt},
        {"Monday'", std::nullopt},
        {"Mon", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"(Monday", std::nullopt},
        {"Lundi", std::nullopt},
        {"1", std::nullopt},
        {"\xFFMonday", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(maybeRead<DayOfWeek>(c.text), c.expected) << "text: " << c.text;
}

TEST(ReadDay, GivesTheRestAfterTheLastParenthesis) {
    const auto read = readDayPrefix(" ( Friday ) tail");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, DayOfWeek::Friday);
    // The space after the closing parenthesis is left in the rest, not skipped.
    EXPECT_EQ(read->rest, " tail");
}

struct IntCase {
    std::string text;
    std::optional<std::int64_t> expected;
};

TEST(ReadInteger, IntegerTextForm) {
    // A minus sign is taken inside parentheses but not before them. A complete fraction or
    // exponent refuses the number, whereas an incomplete one ends it: "12.5" gives nothing, "12."
    // gives 12. Values wrap modulo 2^64: 18446744073709551617 is 2^64 + 1 and gives 1. Literals
    // such as "\xA0" "12" are split because a hex escape takes in every hex digit after it.
    const IntCase cases[] = {
        {"12", 12},
        {"   12", 12},
        {"\xC2\xA0" "12", 12},
        {"(12)", 12},
        {"( (12) )", 12},
        {"(12", std::nullopt},
        {"-3", -3},
        {"- 3", -3},
        {"(-3)", -3},
        {"( - 3 )", -3},
        {"-(3)", std::nullopt},
        {"--3", std::nullopt},
        {"-+3", std::nullopt},
        {"+3", std::nullopt},
        {"0x10", 16},
        {"0XfF", 255},
        {"0o17", 15},
        {"0O17", 15},
        {"007", 7},
        {"0x", 0},
        {"0xg", 0},
        {"0o8", 0},
        {"0x1F90", 8080},
        {"12.5", std::nullopt},
        {"1e3", std::nullopt},
        {"2E-1", std::nullopt},
        {"1e+3", std::nullopt},
        {"12.", 12},
        {"12e", 12},
        {"12e+", 12},
        {"12.e3", 12},
        {"12abc", 12},
        {"12px", 12},
        {"12 34", 12},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MIN},
        {"18446744073709551617", 1},
        {"-9223372036854775808", INT64_MIN},
        {"0xFFFFFFFFFFFFFFFF", -1},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {".5", std::nullopt},
        {"\xFF" "1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(maybeRead<std::int64_t>(c.text), c.expected) << "text: " << c.text;
}

TEST(ReadInteger, RestFollowsTheClosingParentheses) {
    const auto a = readIntegerPrefix(" ( 8080 )  ");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value, 8080);
    EXPECT_EQ(skipUnicodeSpace(a->rest), "");
    const auto b = readIntegerPrefix("1\nlater lines");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rest, "\nlater lines");
    // A base prefix without a digit of its base is not consumed: the value is the leading 0, and
    // the rest starts at the x.
    const auto c = readIntegerPrefix("0xZ");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rest, "xZ");
}

TEST(UnicodeSpace, SpaceSeparatorsAndControls) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                       U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(isUnicodeSpace(c)) << static_cast<unsigned>(c);
    // U+0085 and U+2028 have Unicode's White_Space property but must not count here, so a general
    // white space test cannot replace this function.
    for (char32_t c : {U'\0', U'\x1C', U'\x85', U'\u200B', U'\u2028', U'\uFEFF', U'a'})
        EXPECT_FALSE(isUnicodeSpace(c)) << static_cast<unsigned>(c);
}

TEST(PercentEscapes, DecodeOnlyWholeEscapes) {
    // A percent sign without two hex digits is kept and decoding resumes at the next character: in
    // "%%41" the first sign stays and "%41" becomes A. A plus sign is not turned into a space.
    const std::pair<std::string, std::string> cases[] = {
        {"%41%62c", "Abc"},
        {"%e9%C3%a9", "\xE9\xC3\xA9"},
        {"a+b%20c", "a+b c"},
        {"%", "%"},
        {"%4", "%4"},
        {"%4g%G1", "%4g%G1"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"%00", std::string(1, '\0')},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(percentDecode(text), expected) << text;
}

TEST(PercentEscapes, EncodeAndHexDigits) {
    std::string out;
    for (int b : {0x00, 0x0A, 0x25, 0x7F, 0xE9, 0xFF}) appendPercentEscape(out, static_cast<unsigned char>(b));
    EXPECT_EQ(out, "%00%0A%25%7F%E9%FF");
    // The length is given because the text starts with a zero byte, at which a plain literal would
    // end.
    EXPECT_EQ(percentDecode(out), std::string("\0\x0A%\x7F\xE9\xFF", 6));
    EXPECT_EQ(hexDigitValue('0'), 0);
    EXPECT_EQ(hexDigitValue('9'), 9);
    EXPECT_EQ(hexDigitValue('a'), 10);
    EXPECT_EQ(hexDigitValue('F'), 15);
    // These are mostly the neighbours of the three digit ranges, such as '/' and ':' around 0 to
    // 9. '\xB0' is negative where char is signed, and equals '0' once its top bit is dropped.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xB0'}) EXPECT_EQ(hexDigitValue(c), -1) << c;
}

}  // namespace

#include "Backup/Utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace Backup;

namespace {

struct DecodeCase {
    std::string bytes;
    char32_t code;
    std::size_t length;
    bool wellFormed;
};

TEST(Utf8, DecodesShortestFormsOnly) {
    const DecodeCase cases[] = {
        {"A", U'A', 1, true},
        {"\xC3\xA9", U'\u00E9', 2, true},
        {"\xE2\x82\xAC", U'\u20AC', 3, true},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
        {"\xEF\xBB\xBF", U'\uFEFF', 3, true},
        {"\xC0\xAF", 0xC0, 1, false},          // overlong solidus
        {"\xE0\x80\xAF", 0xE0, 1, false},      // overlong
        {"\xF0\x80\x80\xAF", 0xF0, 1, false},  // overlong
        {"\xED\xBF\xBF", 0xED, 1, false},      // surrogate
        {"\xF4\x90\x80\x80", 0xF4, 1, false},  // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", 0xF8, 1, false},
        {"\xBF", 0xBF, 1, false},
        {"\xE2\x82", 0xE2, 1, false},  // cut short
        {"\xC3" "A", 0xC3, 1, false},
    };
    for (const auto& c : cases) {
        const Utf8Char d = decodeUtf8At(c.bytes, 0);
        EXPECT_EQ(d.code, c.code) << c.bytes;
        EXPECT_EQ(d.length, c.length) << c.bytes;
        EXPECT_EQ(d.wellFormed, c.wellFormed) << c.bytes;
    }
}

TEST(Utf8, ValidationAndEncoding) {
    EXPECT_EQ(firstIllFormedUtf8("ab\xC3\xA9" "c\xFF" "d"), 5u);
    EXPECT_FALSE(firstIllFormedUtf8(""));
    EXPECT_TRUE(isWellFormedUtf8(std::string("a\0b", 3)));
    std::string out;
    for (char32_t c : {U'\0', U'\u007F', U'\u0080', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'})
        appendUtf8(out, c);
    EXPECT_EQ(out, std::string("\0\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 20));
    EXPECT_TRUE(isWellFormedUtf8(out));
}

TEST(Utf8, LenientReadingReplacesEachMaximalSubpartOnce) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"a\xC3\xA9z", "a\xC3\xA9z"},
        {"\xE2\x82", fffd},                         // one cut-short sequence, one replacement
        {"\xE2\x82" "A", fffd + "A"},
        {"\xF0\x9F\x98", fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},      // a surrogate: its lead byte alone could begin one
        {"\xE0\x80\xAF", fffd + fffd + fffd},      // overlong
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\xC0\xAF", fffd + fffd},
        {"\xBF\xBF", fffd + fffd},
        {"\xF1\x80\x80" "\xC3\xA9", fffd + "\xC3\xA9"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(lenientUtf8(bytes), expected) << bytes;
        EXPECT_TRUE(isWellFormedUtf8(lenientUtf8(bytes)));
    }
    EXPECT_EQ(utf8SequenceLength("x\xF0\x9F\x98\x80", 1), 4);
    EXPECT_EQ(utf8SequenceLength("x\xF0\x9F\x98", 1), -3);
}

}  // namespace

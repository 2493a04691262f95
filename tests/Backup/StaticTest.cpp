/*
 * Checks the embedded style sheet, script and logo against exact expected content, so a changed
 * byte in the script, or a changed style rule, fails a test. One parameterised test covers what
 * the three assets share: a single header, a stable address and a body that isn't empty. The style
 * sheet is parsed back into rules by parseRules, which leans on split and trim, so its rules are
 * compared without regard to layout, while a separate test covers its line endings and character
 * range. The logo is checked by reading PNG header fields at fixed offsets through bigEndian32.
 */
#include "Backup/Static.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace Backup;

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only and ignores the locale, which is enough for header names.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

struct AssetCase {
    const char* name;
    const Asset& (*get)();
    const char* mediaType;
    // googletest finds this friend through argument-dependent lookup and prints the case name in
    // failures instead of the raw bytes of the struct.
    friend void PrintTo(const AssetCase& c, std::ostream* os) { *os << c.name; }
};

class AssetTest : public ::testing::TestWithParam<AssetCase> {};

TEST_P(AssetTest, OneContentTypeHeaderAndTheSameValueAtEveryCall) {
    const auto& c = GetParam();
    const Asset& a = c.get();
    const Asset& b = c.get();
    // Comparing addresses, not contents, shows that both calls return one shared object rather
    // than equal copies.
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(a.body.data(), b.body.data());
    // Must stop the test on failure, because the lines below index headers[0].
    ASSERT_EQ(a.headers.size(), 1u);
    EXPECT_EQ(a.headers[0].first, "Content-Type");
    EXPECT_TRUE(equalsIgnoringCase(a.headers[0].first, "content-type"));
    EXPECT_EQ(a.headers[0].second, c.mediaType);
    EXPECT_FALSE(a.body.empty());
}

// The closing lambda turns each name into a test name suffix, so names must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(All, AssetTest,
                         ::testing::Values(AssetCase{"stylesheet", &stylesheet, "text/css; charset=UTF-8"},
                                           AssetCase{"javascript", &javascript, "text/javascript; charset=UTF-8"},
                                           AssetCase{"logo", &corvanelLogo, "image/png"}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(Static, ScriptIsTheFiveLinesOfHideAndReveal) {
    const std::string_view body = javascript().body;
    // The count includes the two-byte line ends: 39 + 34 + 62 + 18 + 1 = 154. With bare line feeds
    // it would be 150.
    EXPECT_EQ(body.size(), 154u);
    EXPECT_EQ(body,
              "function hideAndReveal(hide, reveal){\r\n"
              "    hide.style.display = \"none\";\r\n"
              "    document.getElementById(reveal).style.display = \"block\";\r\n"
              "    return null;\r\n"
              "}");
}

// Reads the style sheet back into (selectors, declarations) rules.
struct Rule {
    std::vector<std::string> selectors;
    std::vector<std::string> declarations;
    // Memberwise and order-sensitive: the same declarations in another order make a different
    // rule.
    bool operator==(const Rule&) const = default;
};

// Both find results are inclusive positions, hence the + 1: for " a " b and e are both 1, giving
// length 1. Blank input returns an empty string.
std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \r\n\t");
    if (b == std::string_view::npos) return "";
    const auto e = s.find_last_not_of(" \r\n\t");
    return std::string(s.substr(b, e - b + 1));
}

// Blank pieces are dropped, so the semicolon after a last declaration adds nothing: "a; b;" yields
// "a" and "b".
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto pos = s.find(sep, start);
        const std::string part = trim(s.substr(start, pos == std::string_view::npos ? s.size() - start : pos - start));
        if (!part.empty()) parts.push_back(part);
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

// Handles flat rules only, since a block ends at the first closing brace. The text between the
// previous closing brace and the next opening one becomes the selector list; anything after the
// last block is ignored.
std::vector<Rule> parseRules(std::string_view css) {
    std::vector<Rule> rules;
    std::size_t pos = 0;
    while (true) {
        const auto open = css.find('{', pos);
        if (open == std::string_view::npos) break;
        const auto close = css.find('}', open);
        rules.push_back(Rule{split(css.substr(pos, open - pos), ','), split(css.substr(open + 1, close - open - 1), ';')});
        pos = close + 1;
    }
    return rules;
}

TEST(Static, StyleSheetLinesAndFrame) {
    const std::string_view css = stylesheet().body;
    const std::string_view first = "@charset \"UTF-8\";\r\n\r\n";
    ASSERT_GE(css.size(), first.size());
    EXPECT_EQ(css.substr(0, first.size()), first);
    EXPECT_EQ(css.back(), '}');
    for (std::size_t i = 0; i < css.size(); ++i) {
        if (css[i] == '\n') {
            EXPECT_TRUE(i > 0 && css[i - 1] == '\r') << "bare line feed at " << i;
        }
        if (css[i] == '\r') {
            EXPECT_TRUE(i + 1 < css.size() && css[i + 1] == '\n') << "bare carriage return at " << i;
        }
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there and
        // pass the comparison.
        EXPECT_LT(static_cast<unsigned char>(css[i]), 0x80u) << "not ASCII at " << i;
    }
}

TEST(Static, StyleSheetHoldsTheTwentyFourRulesInOrder) {
    const std::string_view css = stylesheet().body;
    // Finds the semicolon ending the charset line, at index 16. Parsing starts just after it;
    // otherwise that line would be glued to the first selector, "body".
    const auto charsetEnd = css.find(";\r\n");
    // The two h2 entries are separate rules and must stay in this order, since in CSS the later
    // font-size wins.
    const std::vector<Rule> expected{
        {{"body"}, {"color: #222222", "font-size: 14px", "margin-left: auto", "margin-right: auto", "width: 850px"}},
        {{"p", "pre"}, {"margin: 0.5em 0"}},
        {{"dl", "menu", "ol", "ul"}, {"margin: 0.5em 0"}},
        {{"a"}, {"text-decoration: none", "color: #0067bf"}},
        {{"a:hover"}, {"text-decoration: none", "border-bottom: 1px solid #0067bf"}},
        {{"a:focus"}, {"outline: thin dotted"}},
        {{"header #logo"}, {"float: left"}},
        {{"header #logo a:hover"}, {"border-bottom: none", "outline: none"}},
        {{"header #text"},
         {"text-align: right", "margin-left: 320px", "border-bottom: 1px solid #EFEFEF", "font-size: 1.5em"}},
        {{"header"}, {"margin-bottom: 100px"}},
        {{"h1"}, {"font-size: 1.8em", "margin-top: 2em"}},
        {{"h2"}, {"font-size: 1.5em"}},
        {{"h2"}, {"font-size: 1.3em"}},
        {{"h1", "h2", "h3"}, {"font-weight: normal"}},
        {{"td", "th"}, {"padding: 0.2ex 1em", "vertical-align: baseline"}},
        {{"th"}, {"text-align: left"}},
        {{".form-grp label"}, {"margin: 0 0.5em"}},
        {{".form-grp"}, {"margin-bottom: 2em", "padding-left: 1em", "margin-left: 1em", "border-left: 1px solid #555555"}},
        {{".form-grp .help"}, {"color: #555555"}},
        {{".proxy td"}, {"padding: 1px 3px 1px 0"}},
        {{".form-actions"}, {"text-align: right"}},
        {{"footer"}, {"margin-top: 3em", "border-top: 1px solid #EFEFEF", "padding-top: 1em", "text-align: center"}},
        {{".default-hidden"}, {"display: none"}},
        {{".instance-form-link"}, {"font-size: 1.2em", "margin-top: 3em"}},
    };
    const std::vector<Rule> actual = parseRules(css.substr(charsetEnd + 1));
    // Guards the indexing of actual below. A rule added to the list needs this number raised too.
    ASSERT_EQ(actual.size(), 24u);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << "rule " << i + 1;
}

// The caller must ensure four bytes exist from at onwards. Bytes 00 00 01 2C give 1 * 256 + 44 =
// 300; the unsigned cast stops high bytes from being sign-extended into the result.
std::uint32_t bigEndian32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

TEST(Static, LogoIsA300By80RgbaPngNotInterlaced) {
    const std::string_view png = corvanelLogo().body;
    // Signature, IHDR chunk (4 length + 4 type + 13 data + 4 checksum) and an empty closing chunk.
    // Passing this makes every fixed offset below valid, as well as the subtraction of 12 at the
    // end.
    ASSERT_GT(png.size(), 8u + 25u + 12u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1A\n", 8));
    EXPECT_EQ(bigEndian32(png, 8), 13u);  // IHDR length
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // IHDR data starts at 16, after the signature, length and type: four bytes of width, four of
    // height, then five single-byte fields.
    EXPECT_EQ(bigEndian32(png, 16), 300u);
    EXPECT_EQ(bigEndian32(png, 20), 80u);
    EXPECT_EQ(static_cast<unsigned char>(png[24]), 8);  // bit depth
    EXPECT_EQ(static_cast<unsigned char>(png[25]), 6);  // colour type: RGBA
    EXPECT_EQ(static_cast<unsigned char>(png[26]), 0);  // compression
    EXPECT_EQ(static_cast<unsigned char>(png[27]), 0);  // filter
    EXPECT_EQ(static_cast<unsigned char>(png[28]), 0);  // interlace: none
    // The image ends with its IEND chunk: the embedded bytes are the whole file.
    EXPECT_EQ(png.substr(png.size() - 12), std::string_view("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
}

}  // namespace

#include "Backup/Html.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace Backup;

namespace {

std::string escaped(std::string_view s) {
    std::string out;
    escapeHtmlTo(s, out);
    return out;
}

struct EscapeCase {
    const char* name;
    std::string input;
    std::string expected;
    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, TextNodeAndAttributeValueEscapeAlike) {
    const auto& c = GetParam();
    EXPECT_EQ(escaped(c.input), c.expected);
    EXPECT_EQ(renderToString(htmlText(c.input)), c.expected);
    EXPECT_EQ(renderToString(htmlVoid("i", {{"v", c.input}})), "<i v=\"" + c.expected + "\">");
}

const std::string fffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeTest,
    ::testing::Values(
        EscapeCase{"reserved", "<b>&'\"", "&lt;b&gt;&amp;&#39;&quot;"},
        EscapeCase{"plain", "abc xyz 0123 /?#%=", "abc xyz 0123 /?#%="},
        EscapeCase{"tab_lf_cr_kept", "a\tb\nc\rd", "a\tb\nc\rd"},
        EscapeCase{"controls_dropped", std::string("a\x01" "b\x1F" "c\x7F" "d\x00" "e", 9), "abcde"},
        EscapeCase{"accented", "é à ê", "é à ê"},
        EscapeCase{"typographic_apostrophe", "l’administration ©", "l’administration ©"},
        EscapeCase{"c1_control_kept", "\xC2\x85", "\xC2\x85"},
        EscapeCase{"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        EscapeCase{"lone_continuation", "a\x80z", "a" + fffd + "z"},
        EscapeCase{"bad_lead", "\xFF\xFE", fffd + fffd},
        EscapeCase{"overlong", "\xC0\xAF", fffd + fffd},
        EscapeCase{"truncated_at_end", "a\xE2\x82", "a" + fffd},
        EscapeCase{"truncated_before_ascii", "\xE2\x82<", fffd + "&lt;"},
        EscapeCase{"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        EscapeCase{"above_max", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        EscapeCase{"empty", "", ""}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(Html, ElementWithContentAlwaysHasClosingTag) {
    EXPECT_EQ(renderToString(htmlElement("div", {{"class", "help"}}, htmlEmpty())), "<div class=\"help\"></div>");
    EXPECT_EQ(renderToString(htmlElement("script", {}, Html{})), "<script></script>");
}

TEST(Html, ElementWithoutContentHasNoClosingTagAndNoSlash) {
    EXPECT_EQ(renderToString(htmlVoid("img", {{"src", "/_/corvanel.png"}})), "<img src=\"/_/corvanel.png\">");
    EXPECT_EQ(renderToString(htmlVoid("br", {})), "<br>");
}

TEST(Html, AttributesInOrderAppliedAndEmptyValuesQuoted) {
    const Html e = htmlVoid("input", {{"type", "text"}, {"name", "a"}, {"value", ""}});
    EXPECT_EQ(renderToString(e), "<input type=\"text\" name=\"a\" value=\"\">");
    const Html d = withAttr(htmlElement("div", {{"class", "a"}}, htmlText("x")), "id", "b");
    EXPECT_EQ(renderToString(d), "<div class=\"a\" id=\"b\">x</div>");
}

TEST(Html, WithAttrLeavesTheOriginalAndNonElementsUnchanged) {
    const Html base = htmlElement("p", {}, htmlEmpty());
    const Html more = withAttr(base, "id", "x");
    EXPECT_EQ(renderToString(base), "<p></p>");
    EXPECT_EQ(renderToString(more), "<p id=\"x\"></p>");
    EXPECT_EQ(renderToString(withAttr(htmlText("a<"), "id", "x")), "a&lt;");
    EXPECT_EQ(renderToString(withAttr(htmlEmpty(), "id", "x")), "");
}

TEST(Html, NoWhiteSpaceBetweenNodesAndRawWrittenUnchanged) {
    const Html page = htmlSeq({
        htmlRaw("<!DOCTYPE HTML>\n"),
        htmlElement("ul", {}, htmlSeq({htmlElement("li", {}, htmlText("a&b")), htmlElement("li", {}, htmlEmpty())})),
        htmlEmpty(),
        htmlSeq({}),
        htmlRaw("<b>\x01</b>"),
    });
    EXPECT_EQ(renderToString(page), "<!DOCTYPE HTML>\n<ul><li>a&amp;b</li><li></li></ul><b>\x01</b>");
}

TEST(Html, TagAndAttributeNamesWrittenAsTheyAre) {
    EXPECT_EQ(renderToString(htmlElement("x-é", {{"data-<", "&"}}, htmlEmpty())), "<x-é data-<=\"&amp;\"></x-é>");
}

TEST(Html, SinkReceivesTheSameBytesInPieces) {
    std::vector<Html> items;
    for (int i = 0; i < 20000; ++i) {
        items.push_back(htmlElement("li", {{"data-n", std::to_string(i)}}, htmlText("item <" + std::to_string(i) + ">")));
    }
    const Html page = htmlElement("ul", {}, htmlSeq(std::move(items)));
    std::string streamed;
    int pieces = 0;
    render(page, [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        streamed.append(piece);
        ++pieces;
    });
    EXPECT_EQ(streamed, renderToString(page));
    EXPECT_GT(pieces, 1);
    EXPECT_LT(pieces, 200);  // pieces of kilobytes, not one call per node
}

TEST(Html, EmptyFragmentCallsTheSinkNever) {
    int calls = 0;
    render(htmlEmpty(), [&](std::string_view) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(Html, OneFragmentRenderedByManyThreadsAtOnce) {
    std::vector<Html> items;
    for (int i = 0; i < 2000; ++i) items.push_back(htmlElement("p", {{"class", "c"}}, htmlText("t'" + std::to_string(i))));
    const Html shared = htmlSeq(std::move(items));
    const std::string expected = renderToString(shared);
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < results.size(); ++k) {
        threads.emplace_back([&, k] {
            render(shared, [&](std::string_view piece) { results[k].append(piece); });
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace

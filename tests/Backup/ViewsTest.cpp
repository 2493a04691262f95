#include "Backup/Views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Backup;

namespace {

// The frame of every page, before and after the page content.
const std::string framePrefix =
    "<!DOCTYPE HTML>\n"
    "<html lang=\"fr\"><head><meta charset=\"UTF-8\"><title>Sauvegardes Corvanel</title>"
    "<link rel=\"stylesheet\" media=\"all\" type=\"text/css\" href=\"/_/stylesheet.css\">"
    "<script src=\"/_/javascript.js\" type=\"text/javascript\"></script></head>"
    "<body><header><div id=\"logo\"><a href=\"/\"><img src=\"/_/corvanel.png\"></a></div>"
    "<div id=\"text\"><p><a href=\"/\">Sauvegardes Corvanel</a></p></div></header><div id=\"page-content\">";

std::string frameSuffix() {
    return "</div><footer><a href=\"" + std::string(makerSiteAddress()) +
           "\">Corvanel \xC2\xA9</a></footer></body></html>";
}

std::string page(const std::string& content) { return framePrefix + content + frameSuffix(); }

// The settings block of the instance "exemple" with Monday and Friday ticked, history size 5, no proxy.
const std::string settingsExample =
    "<p class=\"instance-form-link\"><a href=\"#\" onclick=\"hideAndReveal(this, &#39;instance-form&#39;);\">Régler les paramètres</a></p>"
    "<div id=\"instance-form\" class=\"default-hidden\"><h1>Paramètres</h1>"
    "<form class=\"instance-form\" action=\"/_/instance/update/exemple\" method=\"POST\">"
    "<div class=\"form-grp backup-days\"><div class=\"help\"><p>Une sauvegarde sera déclenchée automatiquement les jours choisis, à condition que le programme de sauvegarde soit en fonctionnement. L’heure de la sauvegarde sera déterminée automatiquement.</p></div><label>Jours de sauvegarde :</label>"
    "<input id=\"backup-day-Monday\" type=\"checkbox\" name=\"backup-day\" value=\"Monday\" checked=\"1\"><label for=\"backup-day-Monday\">Lundi</label>"
    "<input id=\"backup-day-Tuesday\" type=\"checkbox\" name=\"backup-day\" value=\"Tuesday\"><label for=\"backup-day-Tuesday\">Mardi</label>"
    "<input id=\"backup-day-Wednesday\" type=\"checkbox\" name=\"backup-day\" value=\"Wednesday\"><label for=\"backup-day-Wednesday\">Mercredi</label>"
    "<input id=\"backup-day-Thursday\" type=\"checkbox\" name=\"backup-day\" value=\"Thursday\"><label for=\"backup-day-Thursday\">Jeudi</label>"
    "<input id=\"backup-day-Friday\" type=\"checkbox\" name=\"backup-day\" value=\"Friday\" checked=\"1\"><label for=\"backup-day-Friday\">Vendredi</label>"
    "<input id=\"backup-day-Saturday\" type=\"checkbox\" name=\"backup-day\" value=\"Saturday\"><label for=\"backup-day-Saturday\">Samedi</label>"
    "<input id=\"backup-day-Sunday\" type=\"checkbox\" name=\"backup-day\" value=\"Sunday\"><label for=\"backup-day-Sunday\">Dimanche</label></div>"
    "<div class=\"form-grp history-size\"><div class=\"help\"><p>La taille de l’historique détermine le nombre de sauvegardes réussies à conserver. Lorsque cette taille est dépassée, les sauvegardes les plus anciennes sont automatiquement supprimées. Grâce au mécanisme de stockage intelligent, la conservation de plusieurs sauvegardes ne multiplie pas l’occupation du disque.</p></div><label for=\"history-size\">Taille de l’historique :</label><input id=\"history-size\" type=\"text\" name=\"history-size\" size=\"4\" value=\"5\"></div>"
    "<div class=\"form-grp proxy\"><div class=\"help\"><p>Informations sur un éventuel serveur mandataire (PROXY HTTPS). Laisser les champs vides si vous n’utilisez pas de serveur mandataire.</p></div><table>"
    "<tr><td><label for=\"proxy-host\">Adresse du serveur mandataire (optionnel):</label></td><td><input id=\"proxy-host\" type=\"text\" name=\"proxy-host\" size=\"40\" value=\"\"></td></tr>"
    "<tr><td><label for=\"proxy-port\">Port du serveur mandataire (optionnel) :</label></td><td><input id=\"proxy-port\" type=\"text\" name=\"proxy-port\" size=\"5\" value=\"\"></td></tr>"
    "</table></div>"
    "<div class=\"form-actions\"><button class=\"update\" type=\"submit\" name=\"submit\">Enregistrer ces modifications</button></div>"
    "</form></div>";

const std::string homeForm =
    "<h1>Ajouter une application</h1><form class=\"new-instance-form\" action=\"/_/instance/create\" "
    "method=\"POST\"><div class=\"form-grp full-token\"><div class=\"help\"><p>L&#39;identifiant de sauvegarde à "
    "coller ci-dessous peut être obtenu depuis l’administration de votre application Corvanel.</p></div>"
    "<label>Identifiant de sauvegarde :</label><input type=\"text\" name=\"full-token\" size=\"40\">"
    "<button class=\"update\" type=\"submit\" name=\"submit\">Ajouter cette application</button></div></form>";

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
    return n;
}

std::string between(const std::string& s, const std::string& open, const std::string& close) {
    const auto b = s.find(open);
    if (b == std::string::npos) return "<missing " + open + ">";
    const auto e = s.find(close, b + open.size());
    return s.substr(b + open.size(), e - b - open.size());
}

// ---------------------------------------------------------------------------------------------
// Building blocks

TEST(Views, JoinPath) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, "/"},
        {{""}, "/"},
        {{"a", "", "b"}, "/a//b"},
        {{"a/b"}, "/a/b"},
        {{"x y", "é"}, "/x y/é"},
        {{"exemple", "2020-12-16---04-26-31", "index.html"}, "/exemple/2020-12-16---04-26-31/index.html"},
        {{"%", "#", "?"}, "/%/#/?"},
    };
    for (const auto& [segments, expected] : cases) EXPECT_EQ(joinPath(segments), expected);
}

TEST(Views, TrDayNamesEveryDay) {
    const std::vector<std::string> expected{"Lundi", "Mardi", "Mercredi", "Jeudi", "Vendredi", "Samedi", "Dimanche"};
    for (std::size_t i = 0; i < allDays.size(); ++i) EXPECT_EQ(trDay(allDays[i]), expected[i]);
}

TEST(Views, PrettyPrintDate) {
    struct Case {
        LocalTime time;
        const char* expected;
    };
    const std::vector<Case> cases{
        {{2021, 3, 5, 14, 7, 33, 0}, "le 05-03-2021 à 14:07"},
        {{2021, 1, 1, 0, 0, 59, 9999999}, "le 01-01-2021 à 00:00"},
        {{2020, 12, 31, 23, 59, 0, 0}, "le 31-12-2020 à 23:59"},
        {{2021, 1, 5, 9, 7, 59, 0}, "le 05-01-2021 à 09:07"},
        {{2020, 12, 16, 0, 0, 0, 0}, "le 16-12-2020 à 00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(prettyPrintDate(c.time), c.expected);
}

TEST(Views, TextAndDivs) {
    const std::vector<std::pair<Html, std::string>> cases{
        {t("<b>&'\""), "&lt;b&gt;&amp;&#39;&quot;"},
        {t("\t\n\x01\x7F" "é"), "\t\né"},
        {divC("help", htmlEmpty()), "<div class=\"help\"></div>"},
        {divC("x", htmlEmpty()), "<div class=\"x\"></div>"},
        {divId("logo", htmlEmpty()), "<div id=\"logo\"></div>"},
        {divId("", htmlEmpty()), "<div id=\"\"></div>"},
        {divC("a\"b", t("c")), "<div class=\"a&quot;b\">c</div>"},
        {withAttr(divC("a", htmlEmpty()), "id", "b"), "<div class=\"a\" id=\"b\"></div>"},
        {withAttr(divId("b", htmlEmpty()), "class", "a"), "<div id=\"b\" class=\"a\"></div>"},
    };
    for (const auto& [html, expected] : cases) EXPECT_EQ(renderToString(html), expected);
}

TEST(Views, PercentEncodeSegment) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"exemple", "exemple"},   {"mon site", "mon%20site"}, {"café", "caf%C3%A9"}, {"a#b", "a%23b"},
        {"100%", "100%25"},       {"a&b", "a%26b"},           {"A-z.0_9~", "A-z.0_9~"}, {"a/b?c", "a%2Fb%3Fc"},
        {"", ""},                 {"\x01\xFF", "%01%FF"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(percentEncodeSegment(name), expected) << name;
}

// ---------------------------------------------------------------------------------------------
// Frame and constant pages

TEST(Views, LayoutFrameByteForByte) {
    EXPECT_EQ(renderToString(layout(htmlEmpty())), page(""));
    EXPECT_EQ(renderToString(layout(t("a<b"))), page("a&lt;b"));
    EXPECT_EQ(renderToString(layout(htmlRaw("<x>\n"))), page("<x>\n"));
}

TEST(Views, LayoutHoldsOneLineFeedAndTheMakerAddress) {
    const std::string rendered = renderToString(layout(htmlEmpty()));
    EXPECT_EQ(rendered.substr(0, 16), "<!DOCTYPE HTML>\n");
    EXPECT_EQ(rendered.substr(16, 16), "<html lang=\"fr\">");
    EXPECT_EQ(count(rendered, "\n"), 1u);
    EXPECT_FALSE(makerSiteAddress().empty());
    EXPECT_EQ(makerSiteAddress().substr(0, 4), "http");
}

TEST(Views, StoppingPage) {
    const std::string expected = page("<h1>Arr\xC3\xAAt du syst\xC3\xA8me de sauvegarde en cours ...</h1>");
    EXPECT_EQ(renderToString(stopping()), expected);
    EXPECT_EQ(renderToString(stopping()), expected);
}

TEST(Views, NotFoundPage) {
    EXPECT_EQ(renderToString(notFound()),
              page("<h1>Adresse introuvable</h1><p>La page demandée n’existe pas. <a href=\"/\">retour à "
                   "l’accueil</a></p>"));
}

// ---------------------------------------------------------------------------------------------
// Home page

TEST(Views, HomePageWithoutInstances) {
    EXPECT_EQ(renderToString(rootPage({})), page("<h1>Applications</h1>aucune application pour le moment" + homeForm));
}

TEST(Views, HomePageListsNamesInTheGivenOrder) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"demo"}, "<ul><li><a href=\"demo\">demo</a></li></ul>"},
        {{"b", "a", "b"},
         "<ul><li><a href=\"b\">b</a></li><li><a href=\"a\">a</a></li><li><a href=\"b\">b</a></li></ul>"},
        {{"a&b'c"}, "<ul><li><a href=\"a&amp;b&#39;c\">a&amp;b&#39;c</a></li></ul>"},
        {{"mon site é"}, "<ul><li><a href=\"mon site é\">mon site é</a></li></ul>"},
        // A control byte cannot stand in the page: the text drops it, the link encodes it.
        {{"a\x01" "b"}, "<ul><li><a href=\"a%01b\">ab</a></li></ul>"},
    };
    for (const auto& [names, list] : cases) {
        EXPECT_EQ(renderToString(rootPage(names)), page("<h1>Applications</h1>" + list + homeForm));
    }
}

TEST(Views, HomePageLinkLeadsToTheInstanceWhateverItsName) {
    // "%", "#" and "?" would otherwise make the browser ask for another address.
    const std::string rendered = renderToString(rootPage({"a#b", "100%", "q?x=1"}));
    EXPECT_NE(rendered.find("<a href=\"a%23b\">a#b</a>"), std::string::npos);
    EXPECT_NE(rendered.find("<a href=\"100%25\">100%</a>"), std::string::npos);
    EXPECT_NE(rendered.find("<a href=\"q%3Fx=1\">q?x=1</a>"), std::string::npos);
}

TEST(Views, InstanceLinksEncodeWhatBrowsersWouldDrop) {
    // Browsers strip blanks from both ends of a link target and drop tabs and line ends from any
    // address; the page cannot carry other control bytes. Each is percent-encoded, everything
    // else stays as it is.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"exemple", "exemple"},
        {"mon site é", "mon site é"},
        {"a&b'c", "a&b'c"},
        {"a#b%?", "a%23b%25%3F"},
        {" lead", "%20lead"},
        {"trail ", "trail%20"},
        {"  both  ends ", "%20%20both  ends%20"},
        {" ", "%20"},
        {"t\tab", "t%09ab"},
        {"l\nf\r", "l%0Af%0D"},
        {"\x01x\x1F\x7F", "%01x%1F%7F"},
        {"\tpad ", "%09pad%20"},
    };
    for (const auto& [name, segment] : cases) {
        EXPECT_EQ(instanceLinkSegment(name), segment) << name;
        std::string href;
        escapeHtmlTo(segment, href);
        const std::string home = renderToString(rootPage({name}));
        EXPECT_NE(home.find("<li><a href=\"" + href + "\">"), std::string::npos) << name;
        const std::string instance = renderToString(instancePage(name, {"2020-12-16---04-26-31"}, {}, "5", "", ""));
        EXPECT_NE(instance.find("<li><a href=\"/" + href + "/2020-12-16---04-26-31/index.html\">"), std::string::npos)
            << name;
    }
}

TEST(Views, HomePageWithManyInstancesStreamsInPieces) {
    std::vector<std::string> names;
    for (int i = 0; i < 10000; ++i) names.push_back("instance-" + std::to_string(i));
    std::size_t size = 0, pieces = 0;
    render(rootPage(names), [&](std::string_view piece) { size += piece.size(); ++pieces; });
    EXPECT_GT(size, 10000u * 40u);
    EXPECT_GT(pieces, 1u);  // sent as it renders, not as one block
}

// ---------------------------------------------------------------------------------------------
// Settings section

TEST(Views, SettingsSectionExampleByteForByte) {
    EXPECT_EQ(settingsExample.size(), 2721u);
    EXPECT_EQ(renderToString(instanceSettings("exemple", {DayOfWeek::Monday, DayOfWeek::Friday}, "5", "", "")),
              settingsExample);
}

TEST(Views, SettingsSectionTicksEachListedDayOnceInWeekOrder) {
    const std::string twice = renderToString(
        instanceSettings("exemple", {DayOfWeek::Friday, DayOfWeek::Monday, DayOfWeek::Friday}, "5", "", ""));
    EXPECT_EQ(twice, settingsExample);

    const std::string none = renderToString(instanceSettings("exemple", {}, "5", "", ""));
    EXPECT_EQ(none, replaceAll(settingsExample, " checked=\"1\"", ""));
    EXPECT_EQ(count(none, "type=\"checkbox\""), 7u);

    const std::vector<DayOfWeek> week(allDays.begin(), allDays.end());
    const std::string all = renderToString(instanceSettings("exemple", week, "5", "", ""));
    EXPECT_EQ(count(all, "checked=\"1\""), 7u);

    const std::string ends = renderToString(instanceSettings("exemple", {DayOfWeek::Sunday, DayOfWeek::Monday}, "5", "", ""));
    EXPECT_NE(ends.find("value=\"Monday\" checked=\"1\"><label for=\"backup-day-Monday\">Lundi</label>"), std::string::npos);
    EXPECT_NE(ends.find("value=\"Sunday\" checked=\"1\"><label for=\"backup-day-Sunday\">Dimanche</label></div>"),
              std::string::npos);
    EXPECT_EQ(count(ends, "checked=\"1\""), 2u);
}

TEST(Views, SettingsSectionFieldValuesAreEscapedAndOtherwiseUnchanged) {
    struct Case {
        std::string historySize, proxyHost, proxyPort;
        std::string historyValue, hostValue, portValue;
    };
    const std::vector<Case> cases{
        {"-2", "", "", "-2", "", ""},
        {"0", "proxy.local", "80", "0", "proxy.local", "80"},
        {"", "a\"b&c'd", "", "", "a&quot;b&amp;c&#39;d", ""},
        {"5\x01\t", "h\x7F", " 8 ", "5\t", "h", " 8 "},
    };
    for (const auto& c : cases) {
        const std::string s = renderToString(instanceSettings("exemple", {}, c.historySize, c.proxyHost, c.proxyPort));
        EXPECT_EQ(between(s, "name=\"history-size\" size=\"4\" value=\"", "\">"), c.historyValue);
        EXPECT_EQ(between(s, "name=\"proxy-host\" size=\"40\" value=\"", "\">"), c.hostValue);
        EXPECT_EQ(between(s, "name=\"proxy-port\" size=\"5\" value=\"", "\">"), c.portValue);
    }
}

TEST(Views, SettingsFormPostsToTheEncodedInstanceName) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"exemple", "/_/instance/update/exemple"}, {"mon site", "/_/instance/update/mon%20site"},
        {"café", "/_/instance/update/caf%C3%A9"},  {"a#b", "/_/instance/update/a%23b"},
        {"100%", "/_/instance/update/100%25"},     {"a&b", "/_/instance/update/a%26b"},
        {"a?b", "/_/instance/update/a%3Fb"},
    };
    for (const auto& [name, action] : cases) {
        const std::string s = renderToString(instanceSettings(name, {}, "5", "", ""));
        EXPECT_EQ(between(s, "<form class=\"instance-form\" action=\"", "\""), action) << name;
    }
}

// ---------------------------------------------------------------------------------------------
// Instance page

std::string settingsFor(const std::string& name, const std::vector<DayOfWeek>& days) {
    return renderToString(instanceSettings(name, days, "5", "", ""));
}

TEST(Views, InstancePageExampleByteForByte) {
    const std::string expected =
        page("<h1>Sauvegardes de exemple</h1>"
             "<ul><li><a href=\"/exemple/2020-12-16---04-26-31/index.html\">le 16-12-2020 à 04:26</a></li></ul>" +
             replaceAll(settingsExample, "value=\"Friday\" checked=\"1\"", "value=\"Friday\""));
    EXPECT_EQ(renderToString(instancePage("exemple", {"2020-12-16---04-26-31"}, {DayOfWeek::Monday}, "5", "", "")),
              expected);
}

TEST(Views, InstancePageWithoutSnapshot) {
    EXPECT_EQ(renderToString(instancePage("exemple", {}, {}, "5", "", "")),
              page("<h1>Sauvegardes de exemple</h1>aucune sauvegarde n’a pu être terminée pour le moment, merci de "
                   "repasser plus tard" +
                   settingsFor("exemple", {})));
}

TEST(Views, InstancePageSnapshotList) {
    const auto list = [](const std::string& name, const std::vector<std::string>& snapshots) {
        return between(renderToString(instancePage(name, snapshots, {}, "5", "", "")), "<ul>", "</ul>");
    };
    EXPECT_EQ(list("exemple", {"2020-12-17---08-00-00", "2020-12-16---04-26-31"}),
              "<li><a href=\"/exemple/2020-12-17---08-00-00/index.html\">le 17-12-2020 à 08:00</a></li>"
              "<li><a href=\"/exemple/2020-12-16---04-26-31/index.html\">le 16-12-2020 à 04:26</a></li>");
    EXPECT_EQ(list("exemple", {"2020-12-16---04-26-31", "2020-12-17---08-00-00"}),
              "<li><a href=\"/exemple/2020-12-16---04-26-31/index.html\">le 16-12-2020 à 04:26</a></li>"
              "<li><a href=\"/exemple/2020-12-17---08-00-00/index.html\">le 17-12-2020 à 08:00</a></li>");
    EXPECT_EQ(list("exemple", {"2020-12-16---00-00-00", "notes.txt", "2021-01-05---09-07-59", "2021-02-29---00-00-00"}),
              "<li><a href=\"/exemple/2020-12-16---00-00-00/index.html\">le 16-12-2020 à 00:00</a></li>"
              "<li></li>"
              "<li><a href=\"/exemple/2021-01-05---09-07-59/index.html\">le 05-01-2021 à 09:07</a></li>"
              "<li></li>");
    EXPECT_EQ(list("exemple", {" 2020-12-16---04-26-31"}),
              "<li><a href=\"/exemple/ 2020-12-16---04-26-31/index.html\">le 16-12-2020 à 04:26</a></li>");
    EXPECT_EQ(list("a&b'c", {"2020-12-16---04-26-31"}),
              "<li><a href=\"/a&amp;b&#39;c/2020-12-16---04-26-31/index.html\">le 16-12-2020 à 04:26</a></li>");
    EXPECT_EQ(list("a\x01" "b", {"2020-12-16---04-26-31"}),
              "<li><a href=\"/a%01b/2020-12-16---04-26-31/index.html\">le 16-12-2020 à 04:26</a></li>");
    // "%", "#" and "?" in the instance name would otherwise lead the link elsewhere.
    EXPECT_EQ(list("a#b%?", {"2020-12-16---04-26-31"}),
              "<li><a href=\"/a%23b%25%3F/2020-12-16---04-26-31/index.html\">le 16-12-2020 à 04:26</a></li>");
}

TEST(Views, InstancePageHeadingAndSettingsCloseTheContent) {
    const std::string s = renderToString(instancePage("a&b'c\x01", {}, {DayOfWeek::Monday}, "5", "", ""));
    EXPECT_NE(s.find("<div id=\"page-content\"><h1>Sauvegardes de a&amp;b&#39;c</h1>"), std::string::npos);
    const std::string tail = "</form></div>" + frameSuffix();
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
    EXPECT_NE(s.find(settingsFor("a&b'c\x01", {DayOfWeek::Monday}) + frameSuffix()), std::string::npos);
}

}  // namespace

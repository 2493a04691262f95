#include "Backup/Json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Backup/Utf8.hpp"

using namespace Backup;

namespace {

// The store's protection is not the domain's business: here the stored form is "P:" and the
// token's bytes in hexadecimal, and any other string is the clear form.
const TokenProtector protect = [](const Bytes& token) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string stored = "P:";
    for (const char c : token) {
        stored += hex[static_cast<unsigned char>(c) >> 4];
        stored += hex[static_cast<unsigned char>(c) & 0xF];
    }
    return stored;
};
const TokenUnprotector unprotect = [](const Bytes& stored) -> std::optional<Bytes> {
    if (stored.starts_with("BAD")) return std::nullopt;
    if (!stored.starts_with("P:")) return stored;
    Bytes token;
    for (std::size_t i = 2; i + 1 < stored.size(); i += 2)
        token += static_cast<char>(std::stoi(stored.substr(i, 2), nullptr, 16));
    return token;
};

JsonValue parsed(std::string_view text) {
    auto value = parseJsonText(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : JsonValue{};
}

std::string failureOf(std::string_view confText) {
    const auto value = parseJsonText(confText);
    if (!value) return "<no JSON>";
    const auto decoded = parseJSON(*value, unprotect);
    return decoded ? "<decoded>" : decoded.failure().message;
}

// ---------------------------------------------------------------------------------------------
// Reader and writer

TEST(JsonText, FramingAndSyntax) {
    const std::pair<std::string, bool> cases[] = {
        {"[]", true},
        {" \t\r\n[] \n", true},
        {"\xEF\xBB\xBF[]", false},  // byte-order mark
        {"\v[]", false},
        {"\xC2\xA0[]", false},
        {"[] x", false},
        {"[][]", false},
        {"", false},
        {"  ", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"{'a':1}", false},
        {"01", false},
        {"-", false},
        {"1.", false},
        {".5", false},
        {"1e", false},
        {"+1", false},
        {"-0.0e-0", true},
        {"tru", false},
        {"nul", false},
        {"\"a\tb\"", false},          // raw control character
        {"\"\\x\"", false},           // unknown escape
        {"\"\\u12\"", false},
        {"\"\xFF\"", false},          // invalid UTF-8
        {"\"\xC0\x80\"", false},      // overlong
        {"\"\xED\xA0\x80\"", false},  // encoded surrogate
        {"\"\\ud800\"", false},       // unpaired high surrogate
        {"\"\\udc00\"", false},       // unpaired low surrogate
        {"\"\\ud800\\u0041\"", false},
        {"\"\\ud83d\\ude00\"", true},
        {"1e1000000000", true},  // a number is kept as written, never as a double
        {"{\"x\":1e400}", true},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(parseJsonText(text).has_value(), ok) << "text: " << text;
}

TEST(JsonText, StringEscapesResolveToUtf8) {
    EXPECT_EQ(parsed(R"("\u00e9")").text, "\xC3\xA9");
    EXPECT_EQ(parsed(R"("\u0000")").text, std::string(1, '\0'));
    EXPECT_EQ(parsed(R"("\ud83d\ude00")").text, "\xF0\x9F\x98\x80");
    EXPECT_EQ(parsed(R"("\"\\\/\b\f\n\r\t")").text, "\"\\/\b\f\n\r\t");
}

TEST(JsonText, NestingIsBounded) {
    EXPECT_TRUE(parseJsonText(std::string(maxJsonDepth, '[') + std::string(maxJsonDepth, ']')));
    const std::size_t deep = 1'000'000;
    EXPECT_FALSE(parseJsonText(std::string(deep, '[') + std::string(deep, ']')));
    EXPECT_FALSE(parseJsonText(std::string(deep, '[')));
}

TEST(JsonText, WriterEscapeTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"\b\f\x1F", R"("\u0008\u000c\u001f")"},
        {"\"\\", R"("\"\\")"},
        {"/\x7F", "\"/\x7F\""},
        {"\xC3\xA9", "\"\xC3\xA9\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(writeJson(toJSON(bytes)), text);
    const JsonValue v = parsed(R"( { "a" : [ 1 , true , null , { } , [ ] ] , "b" : -2 } )");
    EXPECT_EQ(writeJson(v), R"({"a":[1,true,null,{},[]],"b":-2})");
}

TEST(JsonText, DuplicateMembersFirstWins) {
    const JsonValue v = parsed(R"({"k":1,"k":2})");
    ASSERT_NE(v.find("k"), nullptr);
    EXPECT_EQ(v.find("k")->text, "1");
    EXPECT_EQ(v.find("K"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Byte strings, UTF-8 and lists

TEST(JsonBytes, IllFormedUtf8FailsTheEncoding) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xFF", "ff"},           {"\xC3\x28", "c3"},     {"\xC0\x80", "c0"},
        {"\xED\xA0\x80", "ed"},   {"\xF4\x90\x80\x80", "f4"}, {"ok\xE2\x82", "e2"},
        {"\x80", "80"},
    };
    for (const auto& [bytes, hex] : cases) {
        try {
            toJSON(bytes);
            ADD_FAILURE() << hex;
        } catch (const EncodeError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot decode byte '\\x" + hex + "': invalid UTF-8 stream");
        }
    }
    EXPECT_NO_THROW(toJSON(Bytes("\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF")));
}

TEST(JsonBytes, DecodingWantsAString) {
    EXPECT_EQ(parseJSON<Bytes>(parsed(R"("")")).value(), "");
    for (const char* text : {"null", "0", "true", "{}", "[]"})
        EXPECT_EQ(parseJSON<Bytes>(parsed(text)).failure().message, "mzero") << text;
}

TEST(JsonLists, ListDecoding) {
    EXPECT_TRUE(parseJSONList<Bytes>(parsed("[]")).value().empty());
    const std::pair<const char*, const char*> notArrays[] = {
        {"{}", "Object"}, {"\"a\"", "String"}, {"1", "Number"}, {"true", "Boolean"}, {"false", "Boolean"},
        {"null", "Null"}};
    for (const auto& [text, type] : notArrays)
        EXPECT_EQ(parseJSONList<Bytes>(parsed(text)).failure().message,
                  std::string("parsing [] failed, expected Array, but encountered ") + type);
    const auto mixed = parseJSONList<Bytes>(parsed(R"(["a",1,"b"])"));
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.failure().message, "mzero");
    EXPECT_EQ(mixed.failure().place, "[1]");
    EXPECT_EQ(writeJson(toJSONList(std::vector<Bytes>{})), "[]");
}

TEST(JsonDays, DecodeAndEncode) {
    const std::pair<const char*, std::optional<DayOfWeek>> cases[] = {
        {R"("Friday")", DayOfWeek::Friday}, {R"(" Friday")", DayOfWeek::Friday},
        {R"("Friday and more")", DayOfWeek::Friday}, {R"x("(Friday)")x", DayOfWeek::Friday},
        {R"("friday")", std::nullopt},  {R"("")", std::nullopt},       {"5", std::nullopt},
        {"null", std::nullopt},         {"true", std::nullopt},        {"[]", std::nullopt},
        {"{}", std::nullopt}};
    for (const auto& [text, day] : cases) {
        const auto decoded = parseJSON<DayOfWeek>(parsed(text));
        if (day) EXPECT_EQ(decoded.value(), *day) << text;
        else EXPECT_EQ(decoded.failure().message, "mzero") << text;
    }
    const std::vector<DayOfWeek> days{DayOfWeek::Saturday, DayOfWeek::Monday, DayOfWeek::Saturday};
    const std::string text = writeJson(toJSONList(days));
    EXPECT_EQ(text, R"(["Saturday","Monday","Saturday"])");
    EXPECT_EQ(parseJSONList<DayOfWeek>(parsed(text)).value(), days);
    EXPECT_FALSE(parseJSONList<DayOfWeek>(parsed(R"(["Monday","Mardi"])")));
}

// ---------------------------------------------------------------------------------------------
// The whole-number rule

TEST(WholeNumbers, ExactDecimalValue) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"443", 443},
        {"443.0", 443},
        {"4.43e2", 443},
        {"44300e-2", 443},
        {"0.5e1", 5},
        {"50e-1", 5},
        {"5E+0", 5},
        {"0e999", 0},
        {"0e7", 0},
        {"-0", 0},
        {"0.000", 0},
        {"0", 0},
        {"-1", -1},
        {"70000", 70000},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"92233720368547758.07e2", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"443.5", std::nullopt},
        {"1e-1", std::nullopt},
        {"1e400", std::nullopt},
        {"1e19", std::nullopt},
        {"1e18", 1'000'000'000'000'000'000},
        {"1e1000000000", std::nullopt},
        {"1e99999999999999999999999999", std::nullopt},
        {"1e-99999999999999999999999999", std::nullopt},
        {"100000000000000000000000000000e-11", 1'000'000'000'000'000'000},
    };
    for (const auto& [lexeme, value] : cases) EXPECT_EQ(wholeNumber(lexeme), value) << lexeme;
}

TEST(WholeNumbers, HugeExponentIsRefusedAtOnce) {
    const std::string text = R"({"backup-host":{"domain":"d","port":1e1000000000,"prefix":"","secure":true},)"
                             R"("proxy":null,"auth-token":"t","backup-days":[],"history-size":5})";
    // Expanding the exponent would never end; the test's time-out catches that.
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(decodeConfText(text, unprotect));
}

// ---------------------------------------------------------------------------------------------
// Backup host

const std::string hostOk = R"({"domain":"d","port":443,"prefix":"","secure":true})";

std::string hostFailure(std::string_view text) {
    const auto decoded = parseJSON<BackupHost>(parsed(text));
    return decoded ? "<decoded>" : decoded.failure().message;
}

TEST(JsonBackupHost, AcceptsAnyOrderAndExtraMembers) {
    const auto host =
        parseJSON<BackupHost>(parsed(R"({"x":[1e400],"secure":false,"port":4.43e2,"prefix":"/p","domain":"h"})"));
    ASSERT_TRUE(host);
    EXPECT_EQ(host.value().backupHostDomain, "h");
    EXPECT_EQ(host.value().backupHostPort, 443);
    EXPECT_EQ(host.value().backupHostPrefix, "/p");
    EXPECT_FALSE(host.value().backupHostSecure);
    EXPECT_EQ(writeJson(toJSON(host.value())), R"({"domain":"h","port":443,"prefix":"/p","secure":false})");
    EXPECT_EQ(parseJSON<BackupHost>(parsed(R"({"domain":"d","port":443,"port":8443,"prefix":"","secure":true})"))
                  .value()
                  .backupHostPort,
              443);
}

TEST(JsonBackupHost, Refusals) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"port":443,"prefix":"","secure":true})", R"(key "domain" not found)"},
        {R"({"domain":"d","prefix":"","secure":true})", R"(key "port" not found)"},
        {R"({"domain":"d","port":443,"secure":true})", R"(key "prefix" not found)"},
        {R"({"domain":"d","port":443,"prefix":""})", R"(key "secure" not found)"},
        {R"({"domain":1})", "mzero"},
        {R"({"domain":null,"port":443,"prefix":"","secure":true})", "mzero"},
        {R"({"domain":"d","Port":443,"prefix":"","secure":true})", R"(key "port" not found)"},
        {R"({"domain":"d","port":"443","prefix":"","secure":true})",
         "parsing Int failed, expected Number, but encountered String"},
        {R"({"domain":"d","port":true,"prefix":"","secure":true})",
         "parsing Int failed, expected Number, but encountered Boolean"},
        {R"({"domain":"d","port":null,"prefix":"","secure":true})",
         "parsing Int failed, expected Number, but encountered Null"},
        {R"({"domain":"d","port":443.5,"prefix":"","secure":true})",
         "parsing Int failed, value is either floating or will cause over or underflow 443.5"},
        {R"({"domain":"d","port":"443","port":443,"prefix":"","secure":true})",
         "parsing Int failed, expected Number, but encountered String"},
        {R"({"domain":"d","port":443,"prefix":[],"secure":true})", "mzero"},
        {R"({"domain":"d","port":443,"prefix":"","secure":"true"})", "expected Bool, but encountered String"},
        {R"({"domain":"d","port":443,"prefix":"","secure":1})", "expected Bool, but encountered Number"},
        {R"({"domain":"d","port":443,"prefix":"","secure":null})", "expected Bool, but encountered Null"},
        {"[]", "mzero"},
        {R"("d")", "mzero"},
        {"443", "mzero"},
        {"true", "mzero"},
        {"null", "mzero"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(hostFailure(text), message) << text;
}

TEST(JsonBackupHost, EncodingWritesPlainIntegersAndUtf8) {
    EXPECT_EQ(writeJson(toJSON(BackupHost{"backup.example", 443, "", true})),
              R"({"domain":"backup.example","port":443,"prefix":"","secure":true})");
    const BackupHost odd{"h\xC3\xA9te", -1, "/\xE2\x82\xAC", false};
    const std::string text = writeJson(toJSON(odd));
    EXPECT_EQ(text, "{\"domain\":\"h\xC3\xA9te\",\"port\":-1,\"prefix\":\"/\xE2\x82\xAC\",\"secure\":false}");
    const auto back = parseJSON<BackupHost>(parsed(text)).value();
    EXPECT_EQ(back.backupHostDomain, odd.backupHostDomain);
    EXPECT_EQ(back.backupHostPrefix, odd.backupHostPrefix);
    EXPECT_THROW(toJSON(BackupHost{"\xFF", 1, "", true}), EncodeError);
}

// ---------------------------------------------------------------------------------------------
// Instance configuration

std::string confWith(std::string_view replacedMember, std::string_view newText) {
    std::vector<std::pair<std::string, std::string>> members{
        {"backup-host", hostOk},     {"proxy", R"(["localhost",8080])"}, {"auth-token", R"("tok")"},
        {"backup-days", R"(["Monday","Friday"])"}, {"history-size", "5"}};
    std::string text = "{";
    bool first = true;
    for (const auto& [name, value] : members) {
        if (name == replacedMember && newText.empty()) continue;
        if (!first) text += ",";
        first = false;
        text += "\"" + name + "\":" + (name == replacedMember ? std::string(newText) : value);
    }
    return text + "}";
}

void expectSame(const InstanceConf& a, const InstanceConf& b) {
    EXPECT_EQ(show(a), show(b));
}

TEST(JsonConf, RoundTripProtectsTheToken) {
    const InstanceConf withProxy{{"h", 443, "", true}, Proxy{"localhost", 8080}, "s\xC3\xA9" "cret",
                                 {DayOfWeek::Saturday, DayOfWeek::Monday, DayOfWeek::Saturday}, 5};
    const InstanceConf without{{"h", 8443, "/b", false}, std::nullopt, "", {}, -3};
    for (const InstanceConf& conf : {withProxy, without}) {
        const std::string text = encodeConfText(conf, protect);
        EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.back(), '}');
        EXPECT_EQ(text.find(conf.confAuthToken.empty() ? "\x01" : conf.confAuthToken), std::string::npos);
        const auto back = decodeConfText(text, unprotect);
        ASSERT_TRUE(back) << text;
        expectSame(*back, conf);
    }
    EXPECT_NE(encodeConfText(without, protect).find(R"("proxy":null)"), std::string::npos);
    EXPECT_NE(encodeConfText(withProxy, protect).find(R"("proxy":["localhost",8080])"), std::string::npos);
}

TEST(JsonConf, ClearTokenStillReads) {
    const auto conf = decodeConfText(confWith("auth-token", R"("clear")"), unprotect);
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->confAuthToken, "clear");
    EXPECT_EQ(decodeConfText(confWith("auth-token", R"("")"), unprotect)->confAuthToken, "");
    // Without an unprotector the stored text is the token.
    EXPECT_EQ(decodeConfText(confWith("auth-token", R"("x")"), nullptr)->confAuthToken, "x");
    // A stored form that the unprotector refuses refuses the configuration.
    EXPECT_EQ(failureOf(confWith("auth-token", R"("BAD")")), "mzero");
}

TEST(JsonConf, MembersInAnyOrderFirstOccurrenceWins) {
    const std::string text = R"( {"zz":{"a":[1e1000000000]},"history-size":7,"backup-days":[],"auth-token":"t",)"
                             R"("proxy":null,"backup-host":)" + hostOk + R"(,"history-size":9} )";
    const auto conf = decodeConfText(text, unprotect);
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->confHistorySize, 7);
    const std::string written = encodeConfText(*conf, protect);
    EXPECT_EQ(written.find("zz"), std::string::npos);
    EXPECT_EQ(written.find("history-size\":9"), std::string::npos);
}

TEST(JsonConf, Refusals) {
    const std::pair<std::string, std::string> cases[] = {
        {"{}", R"(key "backup-host" not found)"},
        {R"({"proxy":1})", R"(key "backup-host" not found)"},
        {confWith("proxy", ""), R"(key "proxy" not found)"},
        {confWith("auth-token", ""), R"(key "auth-token" not found)"},
        {confWith("backup-days", ""), R"(key "backup-days" not found)"},
        {confWith("history-size", ""), R"(key "history-size" not found)"},
        {confWith("backup-host", R"({"domain":"d"})"), R"(key "port" not found)"},
        {confWith("proxy", "[]"), "cannot unpack array of length 0 into a tuple of length 2"},
        {confWith("proxy", R"(["h"])"), "cannot unpack array of length 1 into a tuple of length 2"},
        {confWith("proxy", R"(["h",1,2])"), "cannot unpack array of length 3 into a tuple of length 2"},
        {confWith("proxy", R"({"h":1})"), "parsing (a, b) failed, expected Array, but encountered Object"},
        {confWith("proxy", R"("h:8080")"), "parsing (a, b) failed, expected Array, but encountered String"},
        {confWith("proxy", R"([1,"x"])"), "mzero"},
        {confWith("proxy", R"(["h","x"])"), "parsing Int failed, expected Number, but encountered String"},
        {confWith("auth-token", "1"), "mzero"},
        {confWith("auth-token", "null"), "mzero"},
        {confWith("auth-token", "[]"), "mzero"},
        {confWith("auth-token", "{}"), "mzero"},
        {confWith("backup-days", R"("Monday")"), "parsing [] failed, expected Array, but encountered String"},
        {confWith("backup-days", R"(["Monday","Someday"])"), "mzero"},
        {confWith("history-size", "5.5"),
         "parsing Int failed, value is either floating or will cause over or underflow 5.5"},
        {confWith("history-size", "1e400"),
         "parsing Int failed, value is either floating or will cause over or underflow 1e400"},
        {confWith("history-size", R"("5")"), "parsing Int failed, expected Number, but encountered String"},
        {confWith("history-size", "null"), "parsing Int failed, expected Number, but encountered Null"},
        {"[]", "mzero"},
        {R"("x")", "mzero"},
        {"1", "mzero"},
        {"true", "mzero"},
        {"null", "mzero"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(failureOf(text), message) << text;
}

TEST(JsonConf, AcceptedValues) {
    const std::pair<std::string, std::string> sizes[] = {{"5.0", "5"}, {"5e0", "5"}, {"50e-1", "5"},
                                                         {"0", "0"},   {"-3", "-3"}};
    for (const auto& [written, value] : sizes)
        EXPECT_EQ(decodeConfText(confWith("history-size", written), unprotect)->confHistorySize, std::stoll(value));
    EXPECT_EQ(decodeConfText(confWith("proxy", R"(["",0])"), unprotect)->confProxy, (Proxy{"", 0}));
    EXPECT_EQ(decodeConfText(confWith("proxy", R"(["p",70000])"), unprotect)->confProxy, (Proxy{"p", 70000}));
    EXPECT_EQ(decodeConfText(confWith("proxy", R"(["p",8080.0])"), unprotect)->confProxy, (Proxy{"p", 8080}));
    EXPECT_TRUE(decodeConfText(confWith("backup-days", "[]"), unprotect)->confBackupDays.empty());
}

TEST(JsonConf, TextFraming) {
    const std::string ok = confWith("", "");
    EXPECT_TRUE(decodeConfText(" \r\n\t" + ok + "\n ", unprotect));
    EXPECT_FALSE(decodeConfText(ok + " x", unprotect));
    EXPECT_FALSE(decodeConfText("\xEF\xBB\xBF" + ok, unprotect));
    EXPECT_FALSE(decodeConfText(ok + "\xC2\xA0", unprotect));
}

TEST(JsonConf, IllFormedBytesProduceNoText) {
    const InstanceConf good{{"h", 443, "", true}, Proxy{"p", 1}, "t", {}, 5};
    InstanceConf badProxy = good;
    badProxy.confProxy = Proxy{"p\xFF", 1};
    InstanceConf badToken = good;
    badToken.confAuthToken = "t\xC3";
    InstanceConf badHost = good;
    badHost.confBackupHost.backupHostPrefix = "\xED\xA0\x80";
    for (const InstanceConf& conf : {badProxy, badToken, badHost}) {
        std::string text = "untouched";
        EXPECT_THROW(text = encodeConfText(conf, protect), EncodeError);
        EXPECT_EQ(text, "untouched");
    }
    try {
        encodeConfText(badToken, protect);
    } catch (const EncodeError& e) {
        EXPECT_EQ(std::string(e.what()).find("\\xc3"), std::string::npos) << "the token's bytes stay out";
    }
    EXPECT_THROW(encodeConfText(good, [](const Bytes&) { return std::string("\xFF"); }), EncodeError);
}

// ---------------------------------------------------------------------------------------------
// Sitemaps

const std::string resourceOk = R"(["e1","internal","/u","/p",[["Content-Type","text/css"]]])";

TEST(JsonSiteMap, DecodesAndWritesBack) {
    EXPECT_TRUE(decodeSiteMapText("[]")->empty());
    EXPECT_EQ(encodeSiteMapText({}), "[]");
    const std::string text = " [ " + resourceOk +
                             R"( , ["e1","external","https://x.example/a","/a\u00e9",[]],)"
                             R"(["e\"2","internal","","",[["content-TYPE","v"],["content-type","w"]]] ])" + "\n";
    const auto resources = decodeSiteMapText(text);
    ASSERT_TRUE(resources);
    ASSERT_EQ(resources->size(), 3u);
    EXPECT_EQ((*resources)[0].resourceEtag, (*resources)[1].resourceEtag);
    EXPECT_EQ((*resources)[1].resourceSourceType, SourceType::ExternalSource);
    EXPECT_EQ((*resources)[1].resourcePath, "/a\xC3\xA9");
    EXPECT_TRUE((*resources)[1].resourceHeaders.empty());
    EXPECT_EQ((*resources)[2].resourceHeaders.size(), 2u);
    EXPECT_EQ((*resources)[2].resourceHeaders[0].first, "content-TYPE");
    const std::string written = encodeSiteMapText(*resources);
    EXPECT_EQ(written, "[" + resourceOk + R"(,["e1","external","https://x.example/a","/a)" "\xC3\xA9" R"(",[]],)"
                           R"(["e\"2","internal","","",[["content-TYPE","v"],["content-type","w"]]]])");
    const auto again = decodeSiteMapText(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(showList(*again, ""), showList(*resources, ""));
    EXPECT_EQ(encodeSiteMapText(*again), written);
    EXPECT_EQ(encodeSiteMapResourceText((*resources)[0]), resourceOk);
}

TEST(JsonSiteMap, OneBadResourceRefusesTheWhole) {
    const std::string bad[] = {
        R"(["e","internal","/u","/p"])",
        R"(["e","internal","/u","/p",[],1])",
        R"([1,"internal","/u","/p",[]])",
        R"(["e",true,"/u","/p",[]])",
        R"(["e","internal",null,"/u",[]])",
        R"(["e","internal","/u",{},[]])",
        R"(["e","internal","/u","/p",{}])",
        R"(["e","internal","/u","/p","h"])",
        R"({"e":1})",
        R"("e")",
        R"(["e","Internal","/u","/p",[]])",
        R"(["e","internal","/u","/p",["h"]])",
        R"(["e","internal","/u","/p",[[]]])",
        R"(["e","internal","/u","/p",[["a"]]])",
        R"(["e","internal","/u","/p",[["a","b","c"]]])",
        R"(["e","internal","/u","/p",[["a",1]]])",
    };
    for (const auto& r : bad) EXPECT_FALSE(decodeSiteMapText("[" + resourceOk + "," + r + "]")) << r;
    for (const char* top : {"{}", "\"a\"", "1", "true", "false", "null", "[] []", "[", ""})
        EXPECT_FALSE(decodeSiteMapText(top)) << top;
}

TEST(JsonSiteMap, FailureMessages) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(["e","Internal","/u","/p",[]])", "unknown source-type Internal"},
        {R"(["e","INTERNAL","/u","/p",[]])", "unknown source-type INTERNAL"},
        {R"(["e"," internal","/u","/p",[]])", "unknown source-type  internal"},
        {R"(["e","","/u","/p",[]])", "unknown source-type "},
        {R"(["e","internal","/u","/p",["h"]])", "bad header pair"},
        {R"(["e","internal","/u","/p",[["a","b","c"]]])", "bad header pair"},
        {R"(["e","internal","/u","/p"])", "mzero"},
        {R"(["e","bogus","/u",1,[]])", "mzero"},  // the shape is checked before the source type
    };
    for (const auto& [text, message] : cases) {
        const auto decoded = parseJSON<SiteMapResource>(parsed(text));
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.failure().message, message);
    }
}

// The sitemap reader reads records straight from the text; the general reader and the list
// decoder are the reference it must agree with on every text, accepted or refused.
std::optional<std::vector<SiteMapResource>> siteMapByValue(std::string_view text) {
    const auto value = parseJsonText(text);
    if (!value) return std::nullopt;
    return parseJSONList<SiteMapResource>(*value).toOptional();
}

void expectSameAsByValue(const std::string& text) {
    const auto direct = decodeSiteMapText(text);
    const auto reference = siteMapByValue(text);
    ASSERT_EQ(direct.has_value(), reference.has_value()) << testing::PrintToString(text);
    const auto etags = decodeSiteMapEtags(text);
    ASSERT_EQ(etags.has_value(), reference.has_value()) << testing::PrintToString(text);
    std::size_t scanned = 0;
    const SiteMapScan scan = scanSiteMapText(text, [&](const SiteMapResourceView&) { ++scanned; });
    ASSERT_EQ(scan.decoded, reference.has_value()) << testing::PrintToString(text);
    const auto rewritten = rewriteSiteMapText(text);
    ASSERT_EQ(rewritten.has_value(), reference.has_value()) << testing::PrintToString(text);
    if (!reference) return;
    EXPECT_EQ(scanned, reference->size());
    // The text is stored as it is exactly when it is what the writer would write.
    const std::string written = encodeSiteMapText(*reference);
    EXPECT_EQ(*rewritten, written) << testing::PrintToString(text);
    EXPECT_EQ(scan.written, text == written) << testing::PrintToString(text);
    EXPECT_EQ(showList(*direct, ""), showList(*reference, "")) << testing::PrintToString(text);
    std::vector<Bytes> expectedEtags;
    for (const SiteMapResource& r : *reference) expectedEtags.push_back(r.resourceEtag);
    EXPECT_EQ(*etags, expectedEtags) << testing::PrintToString(text);
}

TEST(JsonSiteMap, DirectReadingAgreesWithTheValueReader) {
    const std::string cases[] = {
        "[]", " \t\r\n[ \n]\n ", "[[]]", "[[ ]]", "[,]", "[" + resourceOk + ",]", "[" + resourceOk + ",," + resourceOk + "]",
        "[" + resourceOk + "]]", "[" + resourceOk, "[" + resourceOk + "] x", "[" + resourceOk + "]\f", "\xEF\xBB\xBF[]",
        R"([ [ "e" , "external" , "u" , "p" , [ [ "n" , "v" ] , [ "n2" , "v2" ] ] ] ])",
        R"([["e","\u0069nternal","u","p",[]]])",             // an escape in the source type still reads as the word
        R"([["e","internal\u0000","u","p",[]]])",
        R"([["\ud83d\ude00","internal","\u00e9\/\b\f\n\r\t\"\\","p",[]]])",
        R"([["\ud83d","internal","u","p",[]]])",               // an unpaired high surrogate
        R"([["\ude00","internal","u","p",[]]])",               // a lone low surrogate
        R"([["\ud83d\u0041","internal","u","p",[]]])",
        R"([["\u00G0","internal","u","p",[]]])", R"([["\x","internal","u","p",[]]])",
        "[[\"\xC3\xA9\",\"internal\",\"u\",\"p\",[]]]", "[[\"\xC3\",\"internal\",\"u\",\"p\",[]]]",
        "[[\"\xED\xA0\x80\",\"internal\",\"u\",\"p\",[]]]", "[[\"\xC0\x80\",\"internal\",\"u\",\"p\",[]]]",
        "[[\"a\tb\",\"internal\",\"u\",\"p\",[]]]", std::string("[[\"a") + '\0' + "b\",\"internal\",\"u\",\"p\",[]]]",
        R"([["e","internal","u","p",[]],1])", R"([["e","internal","u","p",[]],null])", R"([["e","internal","u","p",[]],{}])",
        R"([["e","internal","u","p",[["a","b"],]]])", R"([["e","internal","u","p",[,]]])",
        R"([["e","internal","u","p",[["a","b"]]],["e","bogus","u","p",[1]]])",
        R"([["e","internal","u","p",[]],["e","bogus","u","p",[]]])",
        R"([["e","bogus","u","p",[]],["e","internal","u","p",[]] x])",  // refused either way
        R"([["e","internal","u","p",[[["a"],"b"]]]])", R"([["e","internal","u","p",[]] , ["f","internal","u","p",[]]])",
        R"([["e","internal","u","p",[],[]]])", R"([["e","internal","u","p",[]]] [])", "[1e5]", "[-0]", "[tru]", "[true]",
        std::string(600, '[') + std::string(600, ']'),
    };
    for (const std::string& text : cases) expectSameAsByValue(text);

    // Every prefix of a sitemap, and every byte of it replaced by bytes that matter to the reader.
    const std::string base =
        R"( [ ["e\u00e9","internal","/u","/p",[["N","v\""]]] , ["f","external","https://x/","/q",[]] ] )";
    for (std::size_t n = 0; n <= base.size(); ++n) expectSameAsByValue(base.substr(0, n));
    const char replacements[] = {' ', '\n', ',', '[', ']', '"', '\\', 'u', '1', '{', ':', '\0', '\x01', '\xC3', '\xFF'};
    for (std::size_t i = 0; i < base.size(); ++i) {
        for (const char c : replacements) {
            std::string text = base;
            text[i] = c;
            expectSameAsByValue(text);
            expectSameAsByValue(base.substr(0, i) + c + base.substr(i));
        }
    }
}

TEST(JsonSiteMap, TextsInTheWritersFormAreToldApart) {
    const std::pair<std::string, bool> cases[] = {
        {"[]", true},
        {"[" + resourceOk + "," + resourceOk + "]", true},
        {R"([["\"\\\n\r\t\u0000\u001f","internal","\u0008","\u000c",[["a","\u0001"]]]])", true},
        {"[[\"\xC3\xA9\x7F\",\"external\",\"u\",\"p\",[]]]", true},
        {" []", false},
        {"[]\n", false},
        {"[" + resourceOk + ", " + resourceOk + "]", false},
        {R"([["e","internal","u","p",[ ]]])", false},
        {R"([["\/","internal","u","p",[]]])", false},
        {R"([["\b","internal","u","p",[]]])", false},
        {R"([["\f","internal","u","p",[]]])", false},
        {R"([["\u000a","internal","u","p",[]]])", false},
        {R"([["\u001F","internal","u","p",[]]])", false},
        {R"([["\u00e9","internal","u","p",[]]])", false},
        {R"([["\u0022","internal","u","p",[]]])", false},
        {R"([["e","intern\u0061l","u","p",[]]])", false},
        {R"([["\ud83d\ude00","internal","u","p",[]]])", false},
    };
    for (const auto& [text, written] : cases) {
        const SiteMapScan scan = scanSiteMapText(text, [](const SiteMapResourceView&) {});
        EXPECT_TRUE(scan.decoded) << text;
        EXPECT_EQ(scan.written, written) << text;
        expectSameAsByValue(text);
    }
}

TEST(JsonSiteMap, WrittenTextIsTheValueWritersText) {
    const std::vector<SiteMapResource> resources = {
        {"e", SourceType::InternalSource, "/u", "/p", {}},
        {"q\"b\\s/\x7F", SourceType::ExternalSource, "https://x.example/?a=1&b", "/\xC3\xA9\xF0\x9F\x98\x80",
         {{"content-TYPE", "a\tb\nc\rd\x01\x1F"}, {"X", ""}}},
        {"", SourceType::InternalSource, "", "", {{"", ""}}},
    };
    std::string expected = "[";
    for (const SiteMapResource& r : resources) {
        EXPECT_EQ(encodeSiteMapResourceText(r), writeJson(toJSON(r)));
        if (expected.size() > 1) expected += ',';
        expected += writeJson(toJSON(r));
    }
    EXPECT_EQ(encodeSiteMapText(resources), expected + "]");
}

TEST(JsonSiteMap, IllFormedBytesFailAsTheValueEncoderFails) {
    const SiteMapResource good{"e", SourceType::InternalSource, "/u", "/p", {{"n", "v"}}};
    auto with = [&](auto change) {
        SiteMapResource r = good;
        change(r);
        return r;
    };
    const SiteMapResource cases[] = {
        with([](SiteMapResource& r) { r.resourceEtag = "\xFF"; }),
        with([](SiteMapResource& r) { r.resourceUrl = "a\xC3\x28"; }),
        with([](SiteMapResource& r) { r.resourcePath = "\xE2\x82"; }),
        with([](SiteMapResource& r) { r.resourceHeaders[0].first = "\xC0\x80"; }),
        with([](SiteMapResource& r) { r.resourceHeaders[0].second = "\xED\xA0\x80"; }),
        // Two ill-formed strings: the message names the one that the value encoder checks first.
        with([](SiteMapResource& r) {
            r.resourceEtag = "\xFF";
            r.resourceHeaders[0].second = "\xF4\x90\x80\x80";
        }),
    };
    for (const SiteMapResource& r : cases) {
        std::string expected;
        try {
            toJSON(r);
            ADD_FAILURE() << "the value encoder accepted " << show(r);
        } catch (const EncodeError& e) {
            expected = e.what();
        }
        for (const auto& encode : {std::function<std::string()>([&] { return encodeSiteMapResourceText(r); }),
                                   std::function<std::string()>([&] { return encodeSiteMapText({good, r, good}); })}) {
            try {
                encode();
                ADD_FAILURE() << "encoded " << show(r);
            } catch (const EncodeError& e) {
                EXPECT_EQ(e.what(), expected);
            }
        }
    }
}

// Speed is measured by the benchmarks; this checks a large sitemap decodes whole.
TEST(JsonSiteMap, LargeSiteMapDecodes) {
    std::string text = "[";
    for (int i = 0; i < 100'000; ++i) {
        if (i > 0) text += ',';
        text += R"(["etag-)" + std::to_string(i) +
                R"(","internal","/static/file.css","/static/file.css",[["Content-Type","text/css"],["Cache-Control","max-age=3600"]]])";
    }
    text += "]";
    const auto resources = decodeSiteMapText(text);
    ASSERT_TRUE(resources);
    ASSERT_EQ(resources->size(), 100'000u);
    EXPECT_EQ(resources->back().resourceEtag, "etag-99999");
}

}  // namespace

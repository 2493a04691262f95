#include "Backup/Form.hpp"

#include <gtest/gtest.h>

using namespace Backup;

namespace {

// A body reader that gives `body` in pieces of `step` bytes and counts its calls.
struct ChunkedBody {
    std::string body;
    std::size_t step = 3;
    std::size_t pos = 0;
    int calls = 0;
    BodyReader reader() {
        return [this]() -> Bytes {
            ++calls;
            const auto piece = body.substr(pos, step);
            pos += piece.size();
            return piece;
        };
    }
};

Form read(const std::string& contentType, const std::string& body, int* calls = nullptr) {
    ChunkedBody b{body};
    Headers headers;
    if (!contentType.empty()) headers.emplace_back("content-type", contentType);
    Form f = readForm(headers, b.reader());
    if (calls) *calls = b.calls;
    return f;
}

const std::string kUrlEncoded = "application/x-www-form-urlencoded";

}  // namespace

TEST(Form, UrlEncodedLookups) {
    const Form f = read(kUrlEncoded, "a=1&b=2&a=3");
    EXPECT_EQ(lookupField(f, "a"), "1");
    EXPECT_EQ(lookupFields(f, "a"), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(lookupField(f, "c"), std::nullopt);
    EXPECT_TRUE(lookupFields(f, "c").empty());
}

TEST(Form, UrlEncodedPieces) {
    struct Case {
        std::string body;
        Form fields;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"?a=1", {{"a", "1"}}},
        {"a=1;b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&", {{"a", "1"}}},
        {"a=1&&b", {{"a", "1"}, {"", ""}, {"b", ""}}},
        {"flag", {{"flag", ""}}},
        {"v=x%2By+z", {{"v", "x+y z"}}},
        {"v=100%", {{"v", "100%"}}},
        {"v=%4a%4A%zz", {{"v", "JJ%zz"}}},
        {"v=a=b", {{"v", "a=b"}}},
        {"full%2Dtoken=shop", {{"full-token", "shop"}}},
        {"Full-Token=shop", {{"Full-Token", "shop"}}},
        {"history-size=+12", {{"history-size", " 12"}}},
        {"history-size=%2B12", {{"history-size", "+12"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(read(kUrlEncoded, c.body), c.fields) << c.body;
}

TEST(Form, ContentTypeChoosesTheEncoding) {
    int calls = 0;
    EXPECT_EQ(read(kUrlEncoded + "; charset=UTF-8", "a=1", &calls), (Form{{"a", "1"}}));
    for (const std::string type : {"Application/x-www-form-urlencoded", "text/plain", "", "multipart/form-data",
                                   "multipart/form-data; charset=x", " application/x-www-form-urlencoded"}) {
        EXPECT_TRUE(read(type, "a=1", &calls).empty()) << type;
        EXPECT_EQ(calls, 0) << type << ": the body stays unread";
    }
    // The body is read to its end.
    ChunkedBody b{"a=1&b=22222"};
    readForm({{"Content-Type", kUrlEncoded}}, b.reader());
    EXPECT_EQ(b.pos, b.body.size());
}

TEST(Form, BodyBeyondTheBoundIsRefusedWhileItIsRead) {
    const std::size_t limit = 4 * 1024 * 1024;
    ChunkedBody atLimit{"a=" + std::string(limit - 2, 'x'), 64 * 1024};
    EXPECT_EQ(readForm({{"Content-Type", kUrlEncoded}}, atLimit.reader()).at(0).second.size(), limit - 2);
    // An endless body: refused once the bound is passed, not read on.
    int calls = 0;
    const BodyReader endless = [&calls]() -> Bytes {
        ++calls;
        return Bytes(64 * 1024, 'x');
    };
    EXPECT_THROW(readForm({{"Content-Type", kUrlEncoded}}, endless), std::runtime_error);
    EXPECT_EQ(calls, 65);
}

TEST(Form, ValuesAreStrictUtf8WhenLookedUp) {
    EXPECT_EQ(lookupField(read(kUrlEncoded, "v=%C3%A9"), "v"), "\xC3\xA9");
    EXPECT_EQ(lookupField(read(kUrlEncoded, "v=%EF%BB%BFx%00"), "v"), std::string("\xEF\xBB\xBFx\0", 5));
    EXPECT_EQ(lookupField(read(kUrlEncoded, "v=%F4%8F%BF%BF"), "v"), "\xF4\x8F\xBF\xBF");
    for (const std::string bad : {"%E9", "%C0%AF", "%ED%A0%80", "%F4%90%80%80", "ok%FF", "%C3"}) {
        const Form f = read(kUrlEncoded, "v=" + bad);
        EXPECT_THROW(lookupField(f, "v"), FormDecodeError) << bad;
        EXPECT_THROW(lookupFields(f, "v"), FormDecodeError) << bad;
    }
    try {
        lookupField(read(kUrlEncoded, "v=ab%FF"), "v");
        FAIL();
    } catch (const FormDecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("0xFF"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos);
    }
    // Values that no lookup returns are never decoded.
    const Form f = read(kUrlEncoded, "full-token=shop/t&full-token=%FF&other=%FF");
    EXPECT_EQ(lookupField(f, "full-token"), "shop/t");
    EXPECT_THROW(lookupFields(f, "full-token"), FormDecodeError);
}

TEST(Form, MultipartFieldsAndUploadedFiles) {
    const std::string body =
        "preamble\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"full-token\"\r\n"
        "\r\n"
        "shop/a+b%41\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"full-token\"; filename=\"x.txt\"\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "file content\r\n"
        "--XyZ  \r\n"
        "content-disposition: form-data; name=backup-day\r\n"
        "\r\n"
        "Monday\r\n\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"semi;colon\"\r\n"
        "\r\n"
        "\xFF\r\n"
        "--XyZ--\r\n"
        "epilogue";
    const Form f = read("multipart/form-data; boundary=XyZ", body);
    EXPECT_EQ(f, (Form{{"full-token", "shop/a+b%41"}, {"backup-day", "Monday\r\n"}, {"semi;colon", "\xFF"}}));
    EXPECT_EQ(read("multipart/form-data; charset=x; Boundary=\"XyZ\"", body).size(), 3u);
    EXPECT_EQ(lookupField(f, "full-token"), "shop/a+b%41");
    EXPECT_THROW(lookupField(f, "semi;colon"), FormDecodeError);
}

TEST(Form, MalformedMultipartKeepsTheCompleteParts) {
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2";  // no closing delimiter
    EXPECT_EQ(read("multipart/form-data; boundary=b", body), (Form{{"a", "1"}}));
    EXPECT_TRUE(read("multipart/form-data; boundary=b", "no delimiter at all").empty());
}

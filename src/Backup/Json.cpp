#include "Backup/Json.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>

#include "Backup/Read.hpp"
#include "Backup/Utf8.hpp"

namespace Backup {

// ---------------------------------------------------------------------------------------------
// The value

JsonValue JsonValue::null() { return {}; }

JsonValue JsonValue::fromBool(bool value) {
    JsonValue v;
    v.kind = Kind::Boolean;
    v.boolean = value;
    return v;
}

JsonValue JsonValue::fromInt(std::int64_t value) { return number(std::to_string(value)); }

JsonValue JsonValue::number(std::string lexeme) {
    JsonValue v;
    v.kind = Kind::Number;
    v.text = std::move(lexeme);
    return v;
}

JsonValue JsonValue::string(std::string utf8) {
    JsonValue v;
    v.kind = Kind::String;
    v.text = std::move(utf8);
    return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> elements) {
    JsonValue v;
    v.kind = Kind::Array;
    v.elements = std::move(elements);
    return v;
}

JsonValue JsonValue::object(std::vector<JsonMember> members) {
    JsonValue v;
    v.kind = Kind::Object;
    v.members = std::move(members);
    return v;
}

const JsonValue* JsonValue::find(std::string_view name) const {
    if (kind != Kind::Object) return nullptr;
    for (const JsonMember& m : members)
        if (m.name == name) return &m.value;
    return nullptr;
}

std::string_view jsonTypeName(const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::Object: return "Object";
        case JsonValue::Kind::Array: return "Array";
        case JsonValue::Kind::String: return "String";
        case JsonValue::Kind::Number: return "Number";
        case JsonValue::Kind::Boolean: return "Boolean";
        case JsonValue::Kind::Null: return "Null";
    }
    return "Null";
}

// ---------------------------------------------------------------------------------------------
// The reader

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : in_(text) {}

    std::optional<JsonValue> document() {
        skipSpace();
        JsonValue value;
        if (!readValue(value, 0)) return std::nullopt;
        skipSpace();
        if (pos_ != in_.size()) return std::nullopt;
        return value;
    }

private:
    std::string_view in_;
    std::size_t pos_ = 0;

    bool take(char c) {
        if (atEnd() || peek() != c) return false;
        ++pos_;
        return true;
    }

    bool atEnd() const { return pos_ >= in_.size(); }
    char peek() const { return in_[pos_]; }

    void skipSpace() {
        while (!atEnd()) {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    bool word(std::string_view w) {
        if (in_.substr(pos_).starts_with(w)) {
            pos_ += w.size();
            return true;
        }
        return false;
    }

    bool readValue(JsonValue& out, std::size_t depth) {
        if (atEnd()) return false;
        switch (peek()) {
            case '{': return readObject(out, depth + 1);
            case '[': return readArray(out, depth + 1);
            case '"':
                out.kind = JsonValue::Kind::String;
                return readString(out.text);
            case 't':
                out = JsonValue::fromBool(true);
                return word("true");
            case 'f':
                out = JsonValue::fromBool(false);
                return word("false");
            case 'n':
                out = JsonValue::null();
                return word("null");
            default: return readNumber(out);
        }
    }

    bool readObject(JsonValue& out, std::size_t depth) {
        if (depth > maxJsonDepth) return false;
        out.kind = JsonValue::Kind::Object;
        ++pos_;  // {
        skipSpace();
        if (!atEnd() && peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (atEnd() || peek() != '"') return false;
            JsonMember& member = out.members.emplace_back();
            if (!readString(member.name)) return false;
            skipSpace();
            if (atEnd() || peek() != ':') return false;
            ++pos_;
            skipSpace();
            if (!readValue(member.value, depth)) return false;
            skipSpace();
            if (atEnd()) return false;
            const char c = in_[pos_++];
            if (c == '}') return true;
            if (c != ',') return false;
        }
    }

    bool readArray(JsonValue& out, std::size_t depth) {
        if (depth > maxJsonDepth) return false;
        out.kind = JsonValue::Kind::Array;
        ++pos_;  // [
        skipSpace();
        if (!atEnd() && peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (!readValue(out.elements.emplace_back(), depth)) return false;
            skipSpace();
            if (atEnd()) return false;
            const char c = in_[pos_++];
            if (c == ']') return true;
            if (c != ',') return false;
        }
    }

    std::optional<char32_t> hex4() {
        if (in_.size() - pos_ < 4) return std::nullopt;
        char32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = in_[pos_++];
            code <<= 4;
            if (c >= '0' && c <= '9') code |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') code |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') code |= static_cast<char32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return code;
    }

    bool readString(std::string& out) {
        ++pos_;  // opening quotation mark
        for (;;) {
            // The plain run up to the next quotation mark, escape, control or non-ASCII byte.
            std::size_t run = pos_;
            while (run < in_.size()) {
                const auto b = static_cast<unsigned char>(in_[run]);
                if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
                ++run;
            }
            out.append(in_.data() + pos_, run - pos_);
            pos_ = run;
            if (atEnd()) return false;
            const auto b = static_cast<unsigned char>(peek());
            if (b == '"') {
                ++pos_;
                return true;
            }
            if (b < 0x20) return false;
            if (b >= 0x80) {
                const Utf8Char c = decodeUtf8At(in_, pos_);
                if (!c.wellFormed) return false;
                out.append(in_.data() + pos_, c.length);
                pos_ += c.length;
                continue;
            }
            // An escape.
            ++pos_;
            if (atEnd()) return false;
            const char e = in_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto code = hex4();
                    if (!code) return false;
                    if (*code >= 0xDC00 && *code <= 0xDFFF) return false;  // a low surrogate alone
                    if (*code >= 0xD800 && *code <= 0xDBFF) {
                        if (!word("\\u")) return false;
                        const auto low = hex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                        code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    appendUtf8(out, *code);
                    break;
                }
                default: return false;
            }
        }
    }

    bool digitAt(std::size_t p) const { return p < in_.size() && in_[p] >= '0' && in_[p] <= '9'; }

    bool readNumber(JsonValue& out) {
        const std::size_t start = pos_;
        std::size_t p = pos_;
        if (p < in_.size() && in_[p] == '-') ++p;
        if (!digitAt(p)) return false;
        if (in_[p] == '0') {
            ++p;
        } else {
            while (digitAt(p)) ++p;
        }
        if (p < in_.size() && in_[p] == '.') {
            ++p;
            if (!digitAt(p)) return false;
            while (digitAt(p)) ++p;
        }
        if (p < in_.size() && (in_[p] == 'e' || in_[p] == 'E')) {
            ++p;
            if (p < in_.size() && (in_[p] == '+' || in_[p] == '-')) ++p;
            if (!digitAt(p)) return false;
            while (digitAt(p)) ++p;
        }
        pos_ = p;
        out = JsonValue::number(std::string(in_.substr(start, p - start)));
        return true;
    }
};

}  // namespace

std::optional<JsonValue> parseJsonText(std::string_view text) { return Reader(text).document(); }

// ---------------------------------------------------------------------------------------------
// The writer

namespace {

// The escape of a quotation mark, a reverse solidus or a control character inside a JSON string.
void appendEscape(std::string& out, unsigned char b) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hexDigits[b >> 4];
            out += hexDigits[b & 0xF];
            break;
    }
}

void writeString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b != '"' && b != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        appendEscape(out, b);
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void writeValue(std::string& out, const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::Null: out += "null"; break;
        case JsonValue::Kind::Boolean: out += value.boolean ? "true" : "false"; break;
        case JsonValue::Kind::Number: out += value.text; break;
        case JsonValue::Kind::String: writeString(out, value.text); break;
        case JsonValue::Kind::Array: {
            out += '[';
            bool first = true;
            for (const JsonValue& e : value.elements) {
                if (!first) out += ',';
                first = false;
                writeValue(out, e);
            }
            out += ']';
            break;
        }
        case JsonValue::Kind::Object: {
            out += '{';
            bool first = true;
            for (const JsonMember& m : value.members) {
                if (!first) out += ',';
                first = false;
                writeString(out, m.name);
                out += ':';
                writeValue(out, m.value);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string writeJson(const JsonValue& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The whole-number rule

std::optional<std::int64_t> wholeNumber(std::string_view lexeme) {
    // Exponents are kept far below the limits of 64 bits; anything beyond is out of range anyway.
    constexpr std::int64_t exponentCap = 1'000'000'000'000'000;
    std::size_t p = 0;
    const bool negative = p < lexeme.size() && lexeme[p] == '-';
    if (negative) ++p;
    const auto isDigit = [&](std::size_t i) { return i < lexeme.size() && lexeme[i] >= '0' && lexeme[i] <= '9'; };

    // The coefficient's digits, integer part then fraction part.
    std::string digits;
    const std::size_t intStart = p;
    while (isDigit(p)) digits += lexeme[p++];
    if (p == intStart) return std::nullopt;
    std::int64_t fractionDigits = 0;
    if (p < lexeme.size() && lexeme[p] == '.') {
        ++p;
        while (isDigit(p)) {
            digits += lexeme[p++];
            if (fractionDigits < exponentCap) ++fractionDigits;
        }
    }
    std::int64_t exponent = 0;
    if (p < lexeme.size() && (lexeme[p] == 'e' || lexeme[p] == 'E')) {
        ++p;
        bool negativeExponent = false;
        if (p < lexeme.size() && (lexeme[p] == '+' || lexeme[p] == '-')) negativeExponent = lexeme[p++] == '-';
        if (!isDigit(p)) return std::nullopt;
        while (isDigit(p)) {
            if (exponent < exponentCap) exponent = exponent * 10 + (lexeme[p] - '0');
            ++p;
        }
        if (negativeExponent) exponent = -exponent;
    }
    if (p != lexeme.size()) return std::nullopt;

    const std::size_t firstNonZero = digits.find_first_not_of('0');
    if (firstNonZero == std::string::npos) return 0;  // zero, whatever the exponent
    std::string_view significant = std::string_view(digits).substr(firstNonZero);
    std::int64_t e = exponent - fractionDigits;
    const std::size_t lastNonZero = significant.find_last_not_of('0');
    e += static_cast<std::int64_t>(significant.size() - 1 - lastNonZero);
    significant = significant.substr(0, lastNonZero + 1);
    if (e < 0) return std::nullopt;  // not a whole number
    // 2^63 has 19 digits: more digits than that is out of range.
    if (e > 19 || static_cast<std::int64_t>(significant.size()) + e > 19) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (const char c : significant) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    for (std::int64_t i = 0; i < e; ++i) magnitude *= 10;
    constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > maxPositive) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive + 1) return std::nullopt;
    return static_cast<std::int64_t>(~magnitude + 1u);
}

// ---------------------------------------------------------------------------------------------
// Decoders

namespace {

DecodeFailure fail(std::string message) { return DecodeFailure{std::move(message), {}}; }

DecodeFailure mzero() { return fail("mzero"); }

std::string typeMismatch(std::string_view expected, const JsonValue& found) {
    std::string m = "expected ";
    m += expected;
    m += ", but encountered ";
    m += jsonTypeName(found);
    return m;
}

std::string context(std::string_view name, std::string_view inner) {
    std::string m = "parsing ";
    m += name;
    m += " failed, ";
    m += inner;
    return m;
}

DecodeFailure keyNotFound(std::string_view name) {
    std::string m = "key \"";
    m += name;
    m += "\" not found";
    return fail(std::move(m));
}

DecodeFailure inMember(std::string_view name, DecodeFailure failure) {
    failure.place = "." + std::string(name) + failure.place;
    return failure;
}

DecodeFailure atIndex(std::size_t index, DecodeFailure failure) {
    failure.place = "[" + std::to_string(index) + "]" + failure.place;
    return failure;
}

// Decodes the member `name` of an object with `decode`, or fails for its absence.
template <class T, class Decode>
Decoded<T> member(const JsonValue& object, std::string_view name, Decode&& decode) {
    const JsonValue* value = object.find(name);
    if (value == nullptr) return keyNotFound(name);
    Decoded<T> decoded = decode(*value);
    if (!decoded) return inMember(name, decoded.failure());
    return decoded;
}

Decoded<SourceType> sourceTypeOf(const std::string& text) {
    if (text == "internal") return SourceType::InternalSource;
    if (text == "external") return SourceType::ExternalSource;
    return fail("unknown source-type " + text);
}

}  // namespace

template <>
Decoded<Bytes> parseJSON<Bytes>(const JsonValue& value) {
    if (value.kind != JsonValue::Kind::String) return mzero();
    return value.text;
}

template <>
Decoded<DayOfWeek> parseJSON<DayOfWeek>(const JsonValue& value) {
    if (value.kind != JsonValue::Kind::String) return mzero();
    const auto day = maybeRead<DayOfWeek>(value.text);
    if (!day) return mzero();
    return *day;
}

template <>
Decoded<std::int64_t> parseJSON<std::int64_t>(const JsonValue& value) {
    if (value.kind != JsonValue::Kind::Number) return fail(context("Int", typeMismatch("Number", value)));
    const auto number = wholeNumber(value.text);
    if (!number)
        return fail(context("Int", "value is either floating or will cause over or underflow " + value.text));
    return *number;
}

template <class T>
Decoded<std::vector<T>> parseJSONList(const std::vector<JsonValue>& elements) {
    std::vector<T> list;
    list.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        Decoded<T> element = parseJSON<T>(elements[i]);
        if (!element) return atIndex(i, element.failure());
        list.push_back(std::move(element).value());
    }
    return list;
}

template <class T>
Decoded<std::vector<T>> parseJSONList(const JsonValue& value) {
    if (value.kind != JsonValue::Kind::Array) return fail(context("[]", typeMismatch("Array", value)));
    return parseJSONList<T>(value.elements);
}

template <>
Decoded<BackupHost> parseJSON<BackupHost>(const JsonValue& value) {
    if (value.kind != JsonValue::Kind::Object) return mzero();
    auto domain = member<Bytes>(value, "domain", parseJSON<Bytes>);
    if (!domain) return domain.failure();
    auto port = member<std::int64_t>(value, "port", parseJSON<std::int64_t>);
    if (!port) return port.failure();
    auto prefix = member<Bytes>(value, "prefix", parseJSON<Bytes>);
    if (!prefix) return prefix.failure();
    auto secure = member<bool>(value, "secure", [](const JsonValue& v) -> Decoded<bool> {
        if (v.kind != JsonValue::Kind::Boolean) return fail(typeMismatch("Bool", v));
        return v.boolean;
    });
    if (!secure) return secure.failure();
    return BackupHost{std::move(domain).value(), port.value(), std::move(prefix).value(), secure.value()};
}

Decoded<InstanceConf> parseJSON(const JsonValue& value, const TokenUnprotector& unprotectToken) {
    if (value.kind != JsonValue::Kind::Object) return mzero();
    auto host = member<BackupHost>(value, "backup-host", parseJSON<BackupHost>);
    if (!host) return host.failure();
    auto proxy = member<std::optional<Proxy>>(value, "proxy", [](const JsonValue& v) -> Decoded<std::optional<Proxy>> {
        if (v.kind == JsonValue::Kind::Null) return std::optional<Proxy>{};
        if (v.kind != JsonValue::Kind::Array) return fail(context("(a, b)", typeMismatch("Array", v)));
        if (v.elements.size() != 2)
            return fail("cannot unpack array of length " + std::to_string(v.elements.size()) +
                        " into a tuple of length 2");
        auto proxyHost = parseJSON<Bytes>(v.elements[0]);
        if (!proxyHost) return atIndex(0, proxyHost.failure());
        auto proxyPort = parseJSON<std::int64_t>(v.elements[1]);
        if (!proxyPort) return atIndex(1, proxyPort.failure());
        return std::optional<Proxy>{Proxy{std::move(proxyHost).value(), proxyPort.value()}};
    });
    if (!proxy) return proxy.failure();
    auto token = member<Bytes>(value, "auth-token", [&](const JsonValue& v) -> Decoded<Bytes> {
        if (v.kind != JsonValue::Kind::String) return mzero();
        if (!unprotectToken) return v.text;
        auto clear = unprotectToken(v.text);
        if (!clear) return mzero();
        return std::move(*clear);
    });
    if (!token) return token.failure();
    auto days = member<std::vector<DayOfWeek>>(
        value, "backup-days", [](const JsonValue& v) { return parseJSONList<DayOfWeek>(v); });
    if (!days) return days.failure();
    auto historySize = member<std::int64_t>(value, "history-size", parseJSON<std::int64_t>);
    if (!historySize) return historySize.failure();
    return InstanceConf{std::move(host).value(), std::move(proxy).value(), std::move(token).value(),
                        std::move(days).value(), historySize.value()};
}

template <>
Decoded<SiteMapResource> parseJSON<SiteMapResource>(const JsonValue& value) {
    using Kind = JsonValue::Kind;
    if (value.kind != Kind::Array || value.elements.size() != 5) return mzero();
    const std::vector<JsonValue>& e = value.elements;
    for (std::size_t i = 0; i < 4; ++i)
        if (e[i].kind != Kind::String) return atIndex(i, mzero());
    if (e[4].kind != Kind::Array) return atIndex(4, mzero());
    auto sourceType = sourceTypeOf(e[1].text);
    if (!sourceType) return atIndex(1, sourceType.failure());
    std::vector<HeaderPair> headers;
    headers.reserve(e[4].elements.size());
    for (std::size_t i = 0; i < e[4].elements.size(); ++i) {
        const JsonValue& pair = e[4].elements[i];
        if (pair.kind != Kind::Array || pair.elements.size() != 2 || pair.elements[0].kind != Kind::String ||
            pair.elements[1].kind != Kind::String)
            return atIndex(4, atIndex(i, fail("bad header pair")));
        headers.emplace_back(pair.elements[0].text, pair.elements[1].text);
    }
    return SiteMapResource{e[0].text, sourceType.value(), e[2].text, e[3].text, std::move(headers)};
}

template Decoded<std::vector<Bytes>> parseJSONList<Bytes>(const JsonValue&);
template Decoded<std::vector<DayOfWeek>> parseJSONList<DayOfWeek>(const JsonValue&);
template Decoded<std::vector<std::int64_t>> parseJSONList<std::int64_t>(const JsonValue&);
template Decoded<std::vector<BackupHost>> parseJSONList<BackupHost>(const JsonValue&);
template Decoded<std::vector<SiteMapResource>> parseJSONList<SiteMapResource>(const JsonValue&);
template Decoded<std::vector<Bytes>> parseJSONList<Bytes>(const std::vector<JsonValue>&);
template Decoded<std::vector<DayOfWeek>> parseJSONList<DayOfWeek>(const std::vector<JsonValue>&);
template Decoded<std::vector<std::int64_t>> parseJSONList<std::int64_t>(const std::vector<JsonValue>&);
template Decoded<std::vector<BackupHost>> parseJSONList<BackupHost>(const std::vector<JsonValue>&);
template Decoded<std::vector<SiteMapResource>> parseJSONList<SiteMapResource>(const std::vector<JsonValue>&);

// ---------------------------------------------------------------------------------------------
// Encoders

namespace {

std::string illFormedMessage(unsigned char byte) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string m = "Cannot decode byte '\\x";
    m += hexDigits[byte >> 4];
    m += hexDigits[byte & 0xF];
    m += "': invalid UTF-8 stream";
    return m;
}

void requireUtf8(std::string_view bytes) {
    if (const auto bad = firstIllFormedUtf8(bytes)) throw EncodeError(illFormedMessage(static_cast<unsigned char>(bytes[*bad])));
}

}  // namespace

JsonValue toJSON(const Bytes& bytes) {
    requireUtf8(bytes);
    return JsonValue::string(bytes);
}

JsonValue toJSON(std::int64_t number) { return JsonValue::fromInt(number); }

JsonValue toJSON(DayOfWeek day) { return JsonValue::string(show(day)); }

JsonValue toJSON(const BackupHost& host) {
    std::vector<JsonMember> members;
    members.reserve(4);
    members.push_back({"domain", toJSON(host.backupHostDomain)});
    members.push_back({"port", toJSON(host.backupHostPort)});
    members.push_back({"prefix", toJSON(host.backupHostPrefix)});
    members.push_back({"secure", JsonValue::fromBool(host.backupHostSecure)});
    return JsonValue::object(std::move(members));
}

JsonValue toJSON(const SiteMapResource& resource) {
    std::vector<JsonValue> headers;
    headers.reserve(resource.resourceHeaders.size());
    for (const HeaderPair& h : resource.resourceHeaders)
        headers.push_back(JsonValue::array({toJSON(h.first), toJSON(h.second)}));
    std::vector<JsonValue> elements;
    elements.reserve(5);
    elements.push_back(toJSON(resource.resourceEtag));
    elements.push_back(
        JsonValue::string(resource.resourceSourceType == SourceType::InternalSource ? "internal" : "external"));
    elements.push_back(toJSON(resource.resourceUrl));
    elements.push_back(toJSON(resource.resourcePath));
    elements.push_back(JsonValue::array(std::move(headers)));
    return JsonValue::array(std::move(elements));
}

JsonValue toJSON(const InstanceConf& conf, const TokenProtector& protectToken) {
    if (!protectToken) throw std::logic_error("a configuration is encoded without its token protector");
    // The token's own bytes never appear in a message.
    if (!isWellFormedUtf8(conf.confAuthToken))
        throw EncodeError("Cannot decode byte in the authentication token: invalid UTF-8 stream");
    std::string storedToken = protectToken(conf.confAuthToken);
    if (!isWellFormedUtf8(storedToken))
        throw EncodeError("Cannot decode byte in the protected authentication token: invalid UTF-8 stream");

    std::vector<JsonMember> members;
    members.reserve(5);
    members.push_back({"backup-host", toJSON(conf.confBackupHost)});
    members.push_back({"proxy", conf.confProxy ? JsonValue::array({toJSON(conf.confProxy->first),
                                                                   toJSON(conf.confProxy->second)})
                                               : JsonValue::null()});
    members.push_back({"auth-token", JsonValue::string(std::move(storedToken))});
    members.push_back({"backup-days", toJSONList(conf.confBackupDays)});
    members.push_back({"history-size", toJSON(conf.confHistorySize)});
    return JsonValue::object(std::move(members));
}

// ---------------------------------------------------------------------------------------------
// Whole texts

std::optional<InstanceConf> decodeConfText(std::string_view fileText, const TokenUnprotector& unprotectToken) {
    const auto value = parseJsonText(fileText);
    if (!value) return std::nullopt;
    return parseJSON(*value, unprotectToken).toOptional();
}

std::string encodeConfText(const InstanceConf& conf, const TokenProtector& protectToken) {
    return writeJson(toJSON(conf, protectToken));
}

namespace {

// The bytes that end the plain run of a JSON string: the quotation mark, the reverse solidus, a
// control byte and the first byte of a multi-byte character.
bool endsRun(unsigned char b) { return b == '"' || b == '\\' || b < 0x20 || b >= 0x80; }

// The first byte from p on that ends a plain run, or end. Eight bytes at a time where the words
// are little-endian: each term below flags its bytes exactly up to its first true one, so the
// lowest flagged byte of all is a true one.
const char* findRunEnd(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        constexpr std::uint64_t highs = 0x8080808080808080ull;
        while (end - p >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            const std::uint64_t quote = v ^ (ones * '"');
            const std::uint64_t backslash = v ^ (ones * '\\');
            const std::uint64_t found =
                (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((v - ones * 0x20) & ~v) | v) & highs;
            if (found != 0) return p + (std::countr_zero(found) >> 3);
            p += 8;
        }
    }
    while (p != end && !endsRun(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// The sitemap reader. The text rules are those of parseJsonText (the same white space, strings
// and framing) and the shape is that of parseJSONList<SiteMapResource>, checked as the text is
// read: a text is refused here exactly when parseJsonText refuses it or the list decoder refuses
// its value. It also notes whether the text is in the writer's own form.
class SiteMapScanner {
public:
    explicit SiteMapScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    template <class OnResource>
    SiteMapScan run(OnResource&& onResource) {
        SiteMapScan scan;
        scan.decoded = document(onResource);
        scan.written = scan.decoded && written_;
        return scan;
    }

private:
    const char* p_;
    const char* end_;
    bool written_ = true;  // nothing read so far differs from the writer's form
    SiteMapResourceView view_;
    // The decoded texts of the strings written with escapes.
    std::string etag_, type_, url_, path_;
    std::deque<std::string> headerTexts_;  // grows at its end only: the texts never move

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    bool atEnd() const { return p_ == end_; }

    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    // The writer puts no white space: the test for none is all that most places cost.
    void space() {
        if (p_ != end_ && isSpace(*p_)) skipSpace();
    }

    void skipSpace() {
        written_ = false;
        while (p_ != end_ && isSpace(*p_)) ++p_;
    }

    bool endOfDocument() {
        space();
        return atEnd();
    }

    template <class OnResource>
    bool document(OnResource& onResource) {
        space();
        if (!take('[')) return false;
        space();
        if (take(']')) return endOfDocument();
        for (;;) {
            space();
            if (!resource()) return false;
            onResource(std::as_const(view_));
            space();
            if (take(']')) return endOfDocument();
            if (!take(',')) return false;
        }
    }

    // White space, then a string: any other value in its place refuses the resource as a whole,
    // whether or not it would read as JSON.
    bool stringElement(std::string_view& out, std::string& scratch) {
        space();
        return p_ != end_ && *p_ == '"' && readString(out, scratch);
    }

    // White space, a comma, white space: the separator of two elements of an array.
    bool nextElement() {
        space();
        if (!take(',')) return false;
        space();
        return true;
    }

    // ["etag", "internal"|"external", "url", "path", [["name","value"], ...]]
    bool resource() {
        if (!take('[')) return false;
        std::string_view type;
        if (!stringElement(view_.resourceEtag, etag_) || !nextElement()) return false;
        if (!stringElement(type, type_)) return false;
        if (!nextElement() || !stringElement(view_.resourceUrl, url_)) return false;
        if (!nextElement() || !stringElement(view_.resourcePath, path_)) return false;
        if (!nextElement() || !take('[')) return false;
        view_.resourceHeaders.clear();
        space();
        if (!take(']')) {
            for (std::size_t i = 0;; i += 2) {
                space();
                if (headerTexts_.size() < i + 2) headerTexts_.resize(i + 2);
                auto& pair = view_.resourceHeaders.emplace_back();
                if (!take('[') || !stringElement(pair.first, headerTexts_[i]) || !nextElement() ||
                    !stringElement(pair.second, headerTexts_[i + 1]))
                    return false;
                space();
                if (!take(']')) return false;
                space();
                if (take(']')) break;
                if (!take(',')) return false;
            }
        }
        space();
        if (!take(']')) return false;  // a sixth element, or no array's end
        // Checked once the shape is whole, as the list decoder does; any other text refuses.
        if (type == "internal")
            view_.resourceSourceType = SourceType::InternalSource;
        else if (type == "external")
            view_.resourceSourceType = SourceType::ExternalSource;
        else
            return false;
        return true;
    }

    // A string (p_ at its quotation mark): a view of the text when it holds no escape, else its
    // decoded text in `scratch`.
    bool readString(std::string_view& out, std::string& scratch) {
        const char* start = ++p_;
        const char* q = start;
        for (;;) {
            q = findRunEnd(q, end_);
            if (q == end_) return false;
            const auto b = static_cast<unsigned char>(*q);
            if (b == '"') {
                out = std::string_view(start, static_cast<std::size_t>(q - start));
                p_ = q + 1;
                return true;
            }
            if (b == '\\') {
                scratch.assign(start, q);
                p_ = q;
                if (!readEscaped(scratch)) return false;
                out = scratch;
                return true;
            }
            if (b < 0x20) return false;
            const Utf8Char c = decodeUtf8At(std::string_view(q, static_cast<std::size_t>(end_ - q)), 0);
            if (!c.wellFormed) return false;
            q += c.length;
        }
    }

    std::optional<char32_t> hex4() {
        if (end_ - p_ < 4) return std::nullopt;
        char32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            code <<= 4;
            if (c >= '0' && c <= '9') code |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') code |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') code |= static_cast<char32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return code;
    }

    // The rest of a string from p_ on, decoded onto `out`, up to and past its closing mark.
    bool readEscaped(std::string& out) {
        for (;;) {
            const char* q = findRunEnd(p_, end_);
            out.append(p_, q);
            p_ = q;
            if (atEnd()) return false;
            const auto b = static_cast<unsigned char>(*p_);
            if (b == '"') {
                ++p_;
                return true;
            }
            if (b < 0x20) return false;
            if (b >= 0x80) {
                const Utf8Char c = decodeUtf8At(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
                if (!c.wellFormed) return false;
                out.append(p_, c.length);
                p_ += c.length;
                continue;
            }
            ++p_;  // the reverse solidus
            if (atEnd()) return false;
            const char e = *p_++;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case '/': out += '/'; written_ = false; break;
                case 'b': out += '\b'; written_ = false; break;
                case 'f': out += '\f'; written_ = false; break;
                case 'u': {
                    const char* digits = p_;
                    auto code = hex4();
                    if (!code) return false;
                    if (*code >= 0xDC00 && *code <= 0xDFFF) return false;  // a low surrogate alone
                    if (*code >= 0xD800 && *code <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        const auto low = hex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                        code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    // The writer escapes this way only the controls without a short escape,
                    // in lowercase.
                    const bool lowercase = std::none_of(digits, digits + 4, [](char c) { return c >= 'A' && c <= 'F'; });
                    if (*code >= 0x20 || *code == '\n' || *code == '\r' || *code == '\t' || !lowercase)
                        written_ = false;
                    appendUtf8(out, *code);
                    break;
                }
                default: return false;
            }
        }
    }
};

}  // namespace

std::optional<std::vector<SiteMapResource>> decodeSiteMapText(std::string_view text) {
    std::vector<SiteMapResource> resources;
    const SiteMapScan scan = SiteMapScanner(text).run([&](const SiteMapResourceView& r) {
        std::vector<HeaderPair> headers;
        headers.reserve(r.resourceHeaders.size());
        for (const auto& [name, value] : r.resourceHeaders) headers.emplace_back(name, value);
        resources.push_back(SiteMapResource{Bytes(r.resourceEtag), r.resourceSourceType, Bytes(r.resourceUrl),
                                            Bytes(r.resourcePath), std::move(headers)});
    });
    if (!scan.decoded) return std::nullopt;
    return resources;
}

std::optional<std::vector<Bytes>> decodeSiteMapEtags(std::string_view text) {
    std::vector<Bytes> etags;
    const SiteMapScan scan =
        SiteMapScanner(text).run([&](const SiteMapResourceView& r) { etags.emplace_back(r.resourceEtag); });
    if (!scan.decoded) return std::nullopt;
    return etags;
}

SiteMapScan scanSiteMapText(std::string_view text, const std::function<void(const SiteMapResourceView&)>& onResource) {
    return SiteMapScanner(text).run(onResource);
}

namespace {

// Writes a byte string as a JSON string as writeString does, checking its UTF-8 on the way;
// false at the first ill-formed sequence (what is written then is of no use).
bool writeCheckedString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            const Utf8Char c = decodeUtf8At(text, i);
            if (!c.wellFormed) return false;
            i += c.length;
            continue;
        }
        if (b >= 0x20 && b != '"' && b != '\\') {
            ++i;
            continue;
        }
        out.append(text.data() + run, i - run);
        run = ++i;
        appendEscape(out, b);
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
    return true;
}

// The text of toJSON(resource) written straight into `out`, from a record or a view; false when a
// byte string is not well-formed UTF-8.
template <class Resource>
bool writeSiteMapResource(std::string& out, const Resource& r) {
    out += '[';
    if (!writeCheckedString(out, r.resourceEtag)) return false;
    out += r.resourceSourceType == SourceType::InternalSource ? ",\"internal\"," : ",\"external\",";
    if (!writeCheckedString(out, r.resourceUrl)) return false;
    out += ',';
    if (!writeCheckedString(out, r.resourcePath)) return false;
    out += ",[";
    bool first = true;
    for (const auto& h : r.resourceHeaders) {
        if (!first) out += ',';
        first = false;
        out += '[';
        if (!writeCheckedString(out, h.first)) return false;
        out += ',';
        if (!writeCheckedString(out, h.second)) return false;
        out += ']';
    }
    out += "]]";
    return true;
}

std::size_t siteMapResourceSize(const SiteMapResource& r) {
    std::size_t size = r.resourceEtag.size() + r.resourceUrl.size() + r.resourcePath.size() + 28;
    for (const HeaderPair& h : r.resourceHeaders) size += h.first.size() + h.second.size() + 8;
    return size;
}

void appendSiteMapResource(std::string& out, const SiteMapResource& r) {
    if (writeSiteMapResource(out, r)) return;
    // An ill-formed byte string: the encoder of values raises the error for it, naming the same
    // byte string first as it always does.
    toJSON(r);
    throw std::logic_error("a sitemap resource failed to encode without an encoding error");
}

}  // namespace

std::string encodeSiteMapResourceText(const SiteMapResource& resource) {
    std::string out;
    out.reserve(siteMapResourceSize(resource));
    appendSiteMapResource(out, resource);
    return out;
}

std::string encodeSiteMapText(const std::vector<SiteMapResource>& resources) {
    std::size_t size = 2;
    for (const SiteMapResource& r : resources) size += siteMapResourceSize(r) + 1;
    std::string out;
    out.reserve(size);
    out += '[';
    bool first = true;
    for (const SiteMapResource& r : resources) {
        if (!first) out += ',';
        first = false;
        appendSiteMapResource(out, r);
    }
    out += ']';
    return out;
}

std::optional<std::string> rewriteSiteMapText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    out += '[';
    bool first = true;
    const SiteMapScan scan = SiteMapScanner(text).run([&](const SiteMapResourceView& r) {
        if (!first) out += ',';
        first = false;
        // The reader gives well-formed UTF-8 only.
        if (!writeSiteMapResource(out, r)) throw std::logic_error("a decoded sitemap resource failed to encode");
    });
    if (!scan.decoded) return std::nullopt;
    out += ']';
    return out;
}

}  // namespace Backup

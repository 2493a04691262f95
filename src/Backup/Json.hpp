// JSON of the backup domain: a small JSON value, a strict reader, the compact writer, and the
// encoders and decoders of byte strings, days, backup hosts, configurations and sitemaps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Backup/Types.hpp"

namespace Backup {

struct JsonMember;

// A JSON value. Object members keep their order (a lookup finds the first member of a name);
// a number keeps its exact lexeme; a string holds the UTF-8 bytes of its text.
struct JsonValue {
    enum class Kind { Null, Boolean, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;                 // String: the UTF-8 bytes; Number: the lexeme
    std::vector<JsonValue> elements;  // Array
    std::vector<JsonMember> members;  // Object

    static JsonValue null();
    static JsonValue fromBool(bool value);
    static JsonValue fromInt(std::int64_t value);
    static JsonValue number(std::string lexeme);  // the lexeme must be a JSON number
    static JsonValue string(std::string utf8);    // the bytes must be well-formed UTF-8
    static JsonValue array(std::vector<JsonValue> elements);
    static JsonValue object(std::vector<JsonMember> members);

    // The value of the first member of that name, or nullptr (also when this is no object).
    const JsonValue* find(std::string_view name) const;
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

// The name of a JSON type in failure messages: "Object", "Array", "String", "Number",
// "Boolean", "Null".
std::string_view jsonTypeName(const JsonValue& value);

// Reads a whole JSON text: exactly one value, with only 0x20, 0x09, 0x0A and 0x0D around it (no
// byte-order mark). Refuses invalid UTF-8, unescaped control characters and unpaired surrogate
// escapes. Nesting deeper than maxJsonDepth is refused.
inline constexpr std::size_t maxJsonDepth = 512;
std::optional<JsonValue> parseJsonText(std::string_view text);

// Writes a value as compact JSON: no white space, no line end; strings escape only the quotation
// mark, the reverse solidus and U+0000..U+001F (\n \r \t, the rest as \u00xx in lowercase hex).
std::string writeJson(const JsonValue& value);

// A decoding failure: its message and the place of the failing value below the decoded one, as
// steps ".key" and "[n]" (empty: the decoded value itself).
struct DecodeFailure {
    std::string message;
    std::string place;
};

// The result of a decoder: the value or a failure. Decoders never throw.
template <class T>
class Decoded {
public:
    Decoded(T value) : result_(std::move(value)) {}
    Decoded(DecodeFailure failure) : result_(std::move(failure)) {}

    bool ok() const { return result_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(result_); }
    T value() && { return std::get<0>(std::move(result_)); }
    const DecodeFailure& failure() const { return std::get<1>(result_); }
    std::optional<T> toOptional() && {
        if (!ok()) return std::nullopt;
        return std::get<0>(std::move(result_));
    }

private:
    std::variant<T, DecodeFailure> result_;
};

// Raised by an encoder when a byte string is not well-formed UTF-8, before any text exists.
// Message: "Cannot decode byte '\xNN': " and a fixed description.
struct EncodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The protected form of the authentication token is the store's: the encoder of a configuration
// asks the protector for the text of the "auth-token" string, the decoder asks the unprotector
// for the token of a stored text (nothing: the value is refused).
using TokenProtector = std::function<std::string(const Bytes& clearToken)>;
using TokenUnprotector = std::function<std::optional<Bytes>(const Bytes& storedText)>;

// Decoders. The element types of parseJSON<T>: Bytes, DayOfWeek, std::int64_t (the whole-number
// rule), BackupHost, SiteMapResource.
template <class T>
Decoded<T> parseJSON(const JsonValue& value);
template <>
Decoded<Bytes> parseJSON<Bytes>(const JsonValue& value);
template <>
Decoded<DayOfWeek> parseJSON<DayOfWeek>(const JsonValue& value);
template <>
Decoded<std::int64_t> parseJSON<std::int64_t>(const JsonValue& value);
template <>
Decoded<BackupHost> parseJSON<BackupHost>(const JsonValue& value);
template <>
Decoded<SiteMapResource> parseJSON<SiteMapResource>(const JsonValue& value);
// A configuration; the unprotector reads the value of "auth-token" (an empty one takes the
// clear form, the string's text, as the token).
Decoded<InstanceConf> parseJSON(const JsonValue& value, const TokenUnprotector& unprotectToken);

// The whole-number rule on a number lexeme: the exact value when it is a whole number in the
// signed 64-bit range, else nothing. Never expands a large power of ten.
std::optional<std::int64_t> wholeNumber(std::string_view lexeme);

// A list: a JSON array whose elements decode with parseJSON<T>; the first failing element fails
// the whole list. The second form starts from the elements of an array already found.
template <class T>
Decoded<std::vector<T>> parseJSONList(const JsonValue& value);
template <class T>
Decoded<std::vector<T>> parseJSONList(const std::vector<JsonValue>& elements);

extern template Decoded<std::vector<Bytes>> parseJSONList<Bytes>(const JsonValue&);
extern template Decoded<std::vector<DayOfWeek>> parseJSONList<DayOfWeek>(const JsonValue&);
extern template Decoded<std::vector<std::int64_t>> parseJSONList<std::int64_t>(const JsonValue&);
extern template Decoded<std::vector<BackupHost>> parseJSONList<BackupHost>(const JsonValue&);
extern template Decoded<std::vector<SiteMapResource>> parseJSONList<SiteMapResource>(const JsonValue&);
extern template Decoded<std::vector<Bytes>> parseJSONList<Bytes>(const std::vector<JsonValue>&);
extern template Decoded<std::vector<DayOfWeek>> parseJSONList<DayOfWeek>(const std::vector<JsonValue>&);
extern template Decoded<std::vector<std::int64_t>> parseJSONList<std::int64_t>(const std::vector<JsonValue>&);
extern template Decoded<std::vector<BackupHost>> parseJSONList<BackupHost>(const std::vector<JsonValue>&);
extern template Decoded<std::vector<SiteMapResource>> parseJSONList<SiteMapResource>(const std::vector<JsonValue>&);

// Encoders; those that hold byte strings throw EncodeError for ill-formed UTF-8.
JsonValue toJSON(const Bytes& bytes);
JsonValue toJSON(std::int64_t number);
JsonValue toJSON(DayOfWeek day);
JsonValue toJSON(const BackupHost& host);
JsonValue toJSON(const SiteMapResource& resource);
// A configuration; the protector gives the text stored under "auth-token" (it must be given).
JsonValue toJSON(const InstanceConf& conf, const TokenProtector& protectToken);

template <class T>
JsonValue toJSONList(const std::vector<T>& values) {
    std::vector<JsonValue> elements;
    elements.reserve(values.size());
    for (const T& v : values) elements.push_back(toJSON(v));
    return JsonValue::array(std::move(elements));
}

// Whole texts, as the store and the engine read and write them. Decoding gives nothing for any
// text that is not one JSON value of the right form.
std::optional<InstanceConf> decodeConfText(std::string_view fileText, const TokenUnprotector& unprotectToken);
std::string encodeConfText(const InstanceConf& conf, const TokenProtector& protectToken);  // throws EncodeError
std::optional<std::vector<SiteMapResource>> decodeSiteMapText(std::string_view text);
// The etags of the resources of a sitemap text, in order; nothing exactly when decodeSiteMapText
// gives nothing.
std::optional<std::vector<Bytes>> decodeSiteMapEtags(std::string_view text);
std::string encodeSiteMapResourceText(const SiteMapResource& resource);  // throws EncodeError
// "[", the resources' texts separated by ",", "]".
std::string encodeSiteMapText(const std::vector<SiteMapResource>& resources);  // throws EncodeError

// One resource of a sitemap text as the scanner reads it, with the fields of SiteMapResource.
// The views point into the text (or, for a string written with escapes, into the scanner's own
// buffers) and hold only during the call that hands the resource over.
struct SiteMapResourceView {
    std::string_view resourceEtag;
    SourceType resourceSourceType = SourceType::InternalSource;
    std::string_view resourceUrl;
    std::string_view resourcePath;
    std::vector<std::pair<std::string_view, std::string_view>> resourceHeaders;
};

struct SiteMapScan {
    // The text is a sitemap: decodeSiteMapText gives its resources. When it is not, the
    // resources handed over before the scan stopped count for nothing.
    bool decoded = false;
    // Decoded, and the text is byte for byte what encodeSiteMapText writes for its resources (no
    // white space, strings escaped as the writer escapes them), so it can be stored as it is.
    bool written = false;
};

// Reads a sitemap text as decodeSiteMapText does (the same rules, the same refusals), handing
// each resource to `onResource` in order instead of keeping it: no record is made, and a string
// without escapes is not copied.
SiteMapScan scanSiteMapText(std::string_view text, const std::function<void(const SiteMapResourceView&)>& onResource);

// The text that encodeSiteMapText writes for the resources of a sitemap text, without making
// their records; nothing when the text is not a sitemap.
std::optional<std::string> rewriteSiteMapText(std::string_view text);

}  // namespace Backup

#include "Backup/Read.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "Backup/Utf8.hpp"

namespace Backup {

namespace {

// One character of a UTF-8 text; an ill-formed byte is a character of its own that is neither
// white space nor a letter.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool atEnd() const { return pos >= text.size(); }
    Utf8Char peek() const { return decodeUtf8At(text, pos); }
    std::string_view rest() const { return text.substr(pos); }

    void skipSpace() {
        while (!atEnd()) {
            const Utf8Char c = peek();
            if (!c.wellFormed || !isUnicodeSpace(c.code)) return;
            pos += c.length;
        }
    }
    bool take(char ascii) {
        if (!atEnd() && text[pos] == ascii) {
            ++pos;
            return true;
        }
        return false;
    }
    // Whether the character at the cursor would continue a word.
    bool atWordChar() const {
        if (atEnd()) return false;
        const Utf8Char c = peek();
        return c.wellFormed && isWordChar(c.code);
    }
};

// Reads one of `names` as a whole word, inside any number of balanced parentheses with white space
// around them. Gives the index of the name; the cursor stands after the last closing parenthesis.
template <std::size_t N>
std::optional<std::size_t> readName(Cursor& cursor, const std::array<std::string_view, N>& names) {
    std::size_t open = 0;
    cursor.skipSpace();
    while (cursor.take('(')) {
        ++open;
        cursor.skipSpace();
    }
    std::optional<std::size_t> found;
    const std::string_view rest = cursor.rest();
    for (std::size_t i = 0; i < N; ++i) {
        if (rest.starts_with(names[i])) {
            Cursor after{cursor.text, cursor.pos + names[i].size()};
            if (!after.atWordChar()) {
                found = i;
                cursor = after;
                break;
            }
        }
    }
    if (!found) return std::nullopt;
    for (; open > 0; --open) {
        cursor.skipSpace();
        if (!cursor.take(')')) return std::nullopt;
    }
    return found;
}

// The letters and numbers beyond ASCII (Unicode categories L and N), as sorted ranges.
struct CodeRange {
    char32_t first, last;
};
constexpr CodeRange wordCharRanges[] = {
#include "Backup/WordChars.inc"
};

bool isLetterOrNumber(char32_t code) {
    const auto* end = std::end(wordCharRanges);
    const auto* range = std::upper_bound(std::begin(wordCharRanges), end, code,
                                         [](char32_t c, const CodeRange& r) { return c < r.first; });
    if (range == std::begin(wordCharRanges)) return false;
    --range;
    return code <= range->last;
}

constexpr std::array<std::string_view, 7> dayNames{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                   "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 3> levelNames{"INFO", "NOTICE", "ERROR"};

// The value of a digit in bases up to 16; the largest unsigned number for any other character.
unsigned digitValue(char c) { return static_cast<unsigned>(hexDigitValue(c)); }

bool isDecimalDigit(std::string_view text, std::size_t pos) {
    return pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
}

// Reads the digits of a number in `base` from `pos`, keeping the low 64 bits.
std::size_t readDigits(std::string_view text, std::size_t pos, unsigned base, std::uint64_t& value) {
    value = 0;
    while (pos < text.size() && digitValue(text[pos]) < base) {
        value = value * base + digitValue(text[pos]);
        ++pos;
    }
    return pos;
}

// The unsigned number at the cursor (no sign), or nothing.
std::optional<std::uint64_t> readNatural(Cursor& cursor) {
    const std::string_view text = cursor.text;
    std::size_t pos = cursor.pos;
    if (!isDecimalDigit(text, pos)) return std::nullopt;
    std::uint64_t value = 0;
    if (text[pos] == '0' && pos + 1 < text.size()) {
        const char marker = text[pos + 1];
        const unsigned base = (marker == 'x' || marker == 'X') ? 16u : (marker == 'o' || marker == 'O') ? 8u : 0u;
        if (base != 0 && pos + 2 < text.size() && digitValue(text[pos + 2]) < base) {
            cursor.pos = readDigits(text, pos + 2, base, value);
            return value;
        }
    }
    const std::size_t end = readDigits(text, pos, 10, value);
    // A fraction or an exponent makes a number that is not an integer.
    if (end < text.size() && text[end] == '.' && isDecimalDigit(text, end + 1)) return std::nullopt;
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        std::size_t e = end + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
        if (isDecimalDigit(text, e)) return std::nullopt;
    }
    cursor.pos = end;
    return value;
}

}  // namespace

bool isUnicodeSpace(char32_t code) {
    if (code >= 9 && code <= 13) return true;
    switch (code) {
        case 0x20:
        case 0xA0:
        case 0x1680:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return code >= 0x2000 && code <= 0x200A;
    }
}

bool isWordChar(char32_t code) {
    if (code < 0x80) {
        const char c = static_cast<char>(code);
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '\'';
    }
    return isLetterOrNumber(code);
}

std::string_view skipUnicodeSpace(std::string_view text) {
    Cursor cursor{text};
    cursor.skipSpace();
    return cursor.rest();
}

std::optional<LogLevel> readLogLevel(std::string_view text) {
    Cursor cursor{text};
    const auto index = readName(cursor, levelNames);
    if (!index) return std::nullopt;
    cursor.skipSpace();
    if (!cursor.atEnd()) return std::nullopt;
    return static_cast<LogLevel>(*index);
}

std::optional<DayRead> readDayPrefix(std::string_view text) {
    Cursor cursor{text};
    const auto index = readName(cursor, dayNames);
    if (!index) return std::nullopt;
    return DayRead{allDays[*index], cursor.rest()};
}

std::optional<IntegerRead> readIntegerPrefix(std::string_view text) {
    Cursor cursor{text};
    std::size_t open = 0;
    cursor.skipSpace();
    while (cursor.take('(')) {
        ++open;
        cursor.skipSpace();
    }
    bool negative = false;
    if (cursor.take('-')) {
        negative = true;
        cursor.skipSpace();
    }
    const auto natural = readNatural(cursor);
    if (!natural) return std::nullopt;
    for (; open > 0; --open) {
        cursor.skipSpace();
        if (!cursor.take(')')) return std::nullopt;
    }
    const std::uint64_t bits = negative ? (~*natural + 1u) : *natural;
    return IntegerRead{static_cast<std::int64_t>(bits), cursor.rest()};
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Bytes percentDecode(std::string_view text) {
    Bytes out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void appendPercentEscape(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

template <>
std::optional<DayOfWeek> maybeRead<DayOfWeek>(std::string_view text) {
    const auto read = readDayPrefix(text);
    if (!read) return std::nullopt;
    return read->value;
}

template <>
std::optional<std::int64_t> maybeRead<std::int64_t>(std::string_view text) {
    const auto read = readIntegerPrefix(text);
    if (!read) return std::nullopt;
    return read->value;
}

}  // namespace Backup

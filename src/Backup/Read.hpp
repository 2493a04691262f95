// Readers of values from text, shared by the command line, the store and the web console.
// All are pure and never throw. Texts are UTF-8; a byte that does not start a well-formed
// UTF-8 sequence counts as one character that is neither white space nor part of a word, so
// such a text never crashes a reader and never reads as something else than its valid part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Backup/Types.hpp"

namespace Backup {

// White space of the readers: 9 to 13, the space, and the Unicode space separators (category Zs:
// U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t code);
// A character that continues a word: a Unicode letter or number, "_" or "'".
bool isWordChar(char32_t code);
// The text after the leading white space.
std::string_view skipUnicodeSpace(std::string_view text);

// A log level from a whole text: optional white space, balanced parentheses with white space
// around them, exactly "INFO", "NOTICE" or "ERROR" as a word of its own, and nothing else.
std::optional<LogLevel> readLogLevel(std::string_view text);

// A day at the start of a text (white space, balanced parentheses, the English name as a whole
// word), with the rest of the text after the name or its last closing parenthesis.
struct DayRead {
    DayOfWeek value;
    std::string_view rest;
};
std::optional<DayRead> readDayPrefix(std::string_view text);

// The integer text form at the start of a text: white space, balanced parentheses, one optional
// minus sign directly before the digits (white space allowed between), decimal digits, or
// 0x/0X and hexadecimal digits, or 0o/0O and octal digits. A decimal number that goes on with a
// fraction or an exponent reads nothing. The value keeps the low 64 bits of the number.
// `rest` is what follows the number and its closing parentheses.
struct IntegerRead {
    std::int64_t value;
    std::string_view rest;
};
std::optional<IntegerRead> readIntegerPrefix(std::string_view text);

// The first value that the type's reader finds at the start of the text, whatever follows it.
// Defined for DayOfWeek and std::int64_t.
// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
int hexDigitValue(char c);
// Percent-decoding: "%" and two hexadecimal digits give their byte; every other byte, "+" and a
// "%" without two hexadecimal digits among them, stays as it is.
Bytes percentDecode(std::string_view text);
// Appends a byte's percent escape: "%" and its two upper-case hexadecimal digits.
void appendPercentEscape(std::string& out, unsigned char byte);

template <class T>
std::optional<T> maybeRead(std::string_view text);

template <>
std::optional<DayOfWeek> maybeRead<DayOfWeek>(std::string_view text);
template <>
std::optional<std::int64_t> maybeRead<std::int64_t>(std::string_view text);

}  // namespace Backup

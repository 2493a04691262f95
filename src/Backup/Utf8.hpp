// Strict UTF-8: decoding one character at a time, validation, lenient reading, encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Backup {

struct Utf8Char {
    char32_t code;       // the code point; for an ill-formed sequence the value of its first byte
    std::size_t length;  // bytes taken: the whole sequence, or 1 for an ill-formed one
    bool wellFormed;
};

// The length of the well-formed UTF-8 sequence that starts at `pos` (pos < text.size()), or,
// when there is none, the negated length of its longest prefix that could begin one (at least 1
// byte: the "maximal subpart" that one U+FFFD replaces).
std::ptrdiff_t utf8SequenceLength(std::string_view text, std::size_t pos);

// Decodes the character that starts at `pos` (pos < text.size()). Shortest forms only, no
// surrogates, nothing above U+10FFFF; an ill-formed sequence gives its first byte alone.
Utf8Char decodeUtf8At(std::string_view text, std::size_t pos);

// The position of the first ill-formed sequence, or nothing when the whole text is well-formed.
std::optional<std::size_t> firstIllFormedUtf8(std::string_view text);
bool isWellFormedUtf8(std::string_view text);

// The bytes as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string lenientUtf8(std::string_view bytes);

// Appends the UTF-8 encoding of a code point (a scalar value: not a surrogate, at most U+10FFFF).
void appendUtf8(std::string& out, char32_t code);

}  // namespace Backup

#include "Backup/Utf8.hpp"

namespace Backup {

std::ptrdiff_t utf8SequenceLength(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return 1;
    // Continuation bytes beyond the lead; the second byte's range excludes overlong forms,
    // surrogates and code points above U+10FFFF.
    int more;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) more = 1;
    else if (lead == 0xE0) more = 2, lo = 0xA0;
    else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) more = 2;
    else if (lead == 0xED) more = 2, hi = 0x9F;
    else if (lead == 0xF0) more = 3, lo = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) more = 3;
    else if (lead == 0xF4) more = 3, hi = 0x8F;
    else return -1;  // a continuation byte, C0/C1 (always overlong) or F5..FF
    std::ptrdiff_t n = 1;
    for (int k = 0; k < more; ++k, ++n) {
        const std::size_t j = pos + static_cast<std::size_t>(n);
        if (j >= text.size()) return -n;
        const auto b = static_cast<unsigned char>(text[j]);
        if (b < lo || b > hi) return -n;
        lo = 0x80, hi = 0xBF;
    }
    return n;
}

Utf8Char decodeUtf8At(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::ptrdiff_t n = utf8SequenceLength(text, pos);
    if (n < 0) return {lead, 1, false};
    const auto length = static_cast<std::size_t>(n);
    if (length == 1) return {lead, 1, true};
    char32_t code = lead & (length == 2 ? 0x1Fu : length == 3 ? 0x0Fu : 0x07u);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3Fu);
    return {code, length, true};
}

std::optional<std::size_t> firstIllFormedUtf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Fast path over ASCII.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Utf8Char c = decodeUtf8At(text, pos);
        if (!c.wellFormed) return pos;
        pos += c.length;
    }
    return std::nullopt;
}

bool isWellFormedUtf8(std::string_view text) { return !firstIllFormedUtf8(text).has_value(); }

std::string lenientUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::ptrdiff_t n = utf8SequenceLength(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

void appendUtf8(std::string& out, char32_t code) {
    const auto put = [&](char32_t b) { out.push_back(static_cast<char>(static_cast<unsigned char>(b))); };
    if (code < 0x80) {
        put(code);
    } else if (code < 0x800) {
        put(0xC0 | (code >> 6));
        put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        put(0xE0 | (code >> 12));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    } else {
        put(0xF0 | (code >> 18));
        put(0x80 | ((code >> 12) & 0x3F));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    }
}

}  // namespace Backup

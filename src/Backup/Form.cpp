#include "Backup/Form.hpp"

#include "Backup/Read.hpp"
#include "Backup/Utf8.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace Backup {

namespace {

// Splits "a; b=c; d=\"e;f\"" at the semicolons that stand outside double quotes.
std::vector<std::string_view> splitParameters(std::string_view s) {
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (quoted && s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            quoted = !quoted;
        } else if (s[i] == ';' && !quoted) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(s.substr(start));
    return out;
}

// The value of the parameter `name` (letter case ignored) among `params`, unquoted.
std::optional<Bytes> parameter(const std::vector<std::string_view>& params, std::string_view name) {
    for (auto p : params) {
        const auto eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        if (!equalsIgnoreCase(trimBlanks(p.substr(0, eq)), name)) continue;
        std::string_view v = trimBlanks(p.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
            Bytes out;
            for (std::size_t i = 1; i + 1 < v.size(); ++i) {
                if (v[i] == '\\' && i + 2 < v.size()) ++i;
                out.push_back(v[i]);
            }
            return out;
        }
        return Bytes(v);
    }
    return std::nullopt;
}

Bytes formDecode(std::string_view s) {
    Bytes plus(s);
    for (auto& c : plus)
        if (c == '+') c = ' ';
    return percentDecode(plus);
}

std::string asText(const Bytes& value) {
    if (const auto bad = firstIllFormedUtf8(value)) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "invalid byte 0x%02X at offset %zu: the form value is not valid UTF-8",
                      static_cast<unsigned>(static_cast<unsigned char>(value[*bad])), *bad);
        throw FormDecodeError(msg);
    }
    return value;
}

// The console's own forms carry a few short fields; a body beyond this bound is refused rather
// than held in memory.
constexpr std::size_t kFormBodyLimit = 4 * 1024 * 1024;

Bytes readAll(const BodyReader& body) {
    Bytes all;
    for (Bytes chunk; !(chunk = body()).empty();) {
        if (chunk.size() > kFormBodyLimit - all.size())
            throw std::runtime_error("the form body is longer than " + std::to_string(kFormBodyLimit) + " bytes");
        all += chunk;
    }
    return all;
}

}  // namespace

Form parseUrlEncodedForm(std::string_view body) {
    Form form;
    if (!body.empty() && body.front() == '?') body.remove_prefix(1);
    std::size_t start = 0;
    while (start < body.size()) {
        const auto sep = body.find_first_of("&;", start);
        const auto piece = body.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            form.emplace_back(formDecode(piece), Bytes());
        else
            form.emplace_back(formDecode(piece.substr(0, eq)), formDecode(piece.substr(eq + 1)));
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    return form;
}

Form parseMultipartForm(std::string_view body, std::string_view boundary) {
    Form form;
    const std::string delimiter = "--" + std::string(boundary);
    const std::string nextDelimiter = "\r\n" + delimiter;
    std::size_t pos;
    if (body.substr(0, delimiter.size()) == delimiter) {
        pos = 0;
    } else {
        pos = body.find(nextDelimiter);
        if (pos == std::string_view::npos) return form;
        pos += 2;
    }
    for (;;) {
        pos += delimiter.size();
        if (body.substr(pos, 2) == "--") break;  // the closing delimiter
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") break;
        pos += 2;
        const auto end = body.find(nextDelimiter, pos);
        if (end == std::string_view::npos) break;  // a part without its closing delimiter is dropped
        const std::string_view part = body.substr(pos, end - pos);
        pos = end + 2;

        std::string_view headerBlock, content;
        if (part.substr(0, 2) == "\r\n") {
            content = part.substr(2);
        } else {
            const auto blank = part.find("\r\n\r\n");
            if (blank == std::string_view::npos) continue;  // no content: nothing to take
            headerBlock = part.substr(0, blank + 2);
            content = part.substr(blank + 4);
        }
        std::optional<Bytes> name;
        bool isFile = false;
        std::size_t lineStart = 0;
        while (lineStart < headerBlock.size()) {
            const auto eol = headerBlock.find("\r\n", lineStart);
            const auto line = headerBlock.substr(lineStart, eol - lineStart);
            lineStart = eol + 2;
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            if (!equalsIgnoreCase(trimBlanks(line.substr(0, colon)), "Content-Disposition")) continue;
            const auto params = splitParameters(line.substr(colon + 1));
            if (!equalsIgnoreCase(trimBlanks(params.front()), "form-data")) continue;
            name = parameter(params, "name");
            isFile = parameter(params, "filename").has_value() || parameter(params, "filename*").has_value();
        }
        if (name && !isFile) form.emplace_back(*name, Bytes(content));
    }
    return form;
}

Form readForm(const Headers& headers, const BodyReader& body) {
    const auto contentType = findHeader(headers, "Content-Type");
    if (!contentType) return {};
    const auto params = splitParameters(*contentType);
    const std::string_view type = std::string_view(*contentType).substr(0, contentType->find(';'));
    if (type == "application/x-www-form-urlencoded") return parseUrlEncodedForm(readAll(body));
    if (type == "multipart/form-data") {
        const auto boundary = parameter({params.begin() + 1, params.end()}, "boundary");
        if (!boundary || boundary->empty()) return {};
        return parseMultipartForm(readAll(body), *boundary);
    }
    return {};
}

std::optional<std::string> lookupField(const Form& form, std::string_view name) {
    for (const auto& [n, v] : form)
        if (n == name) return asText(v);
    return std::nullopt;
}

std::vector<std::string> lookupFields(const Form& form, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : form)
        if (n == name) out.push_back(asText(v));
    return out;
}

}  // namespace Backup

// Form bodies as the console reads them. The first byte picks the Content-Type (URL-encoded,
// multipart with the boundary that the next line gives, or another type) and how the body is
// cut into chunks; the rest is the body. Every field that a route could ask for is looked up:
// a value either is refused as not UTF-8 or comes back as the field's exact bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Backup/Form.hpp"
#include "Backup/HttpServer.hpp"
#include "Backup/Utf8.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = FuzzSupport::asText(data, size);
    if (text.empty()) return 0;
    const auto control = static_cast<unsigned char>(text.front());
    text.remove_prefix(1);

    std::string contentType;
    switch (control % 4) {
    case 0:
        contentType = "application/x-www-form-urlencoded";
        break;
    case 1:
        contentType = "application/x-www-form-urlencoded; charset=UTF-8";
        break;
    case 2: {
        const auto eol = text.find('\n');
        const std::string_view boundary = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        contentType = "multipart/form-data; boundary=" + std::string(boundary);
        break;
    }
    default: {
        // The header line itself comes from the input.
        const auto eol = text.find('\n');
        contentType = std::string(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        break;
    }
    }
    const std::size_t chunk = 1 + (control / 4) % 17;
    const Backup::Headers headers{{"Content-Type", contentType}};
    std::size_t at = 0;
    const std::string body(text);
    const Backup::BodyReader reader = [&]() -> Backup::Bytes {
        if (at >= body.size()) return {};
        const std::size_t n = std::min(chunk, body.size() - at);
        Backup::Bytes piece = body.substr(at, n);
        at += n;
        return piece;
    };

    const Backup::Form form = Backup::readForm(headers, reader);
    for (const auto& [name, value] : form) {
        try {
            const auto first = Backup::lookupField(form, name);
            FuzzSupport::check(first.has_value(), "a field of the form is found by its name");
            FuzzSupport::check(Backup::isWellFormedUtf8(*first), "a looked-up value is UTF-8");
        } catch (const Backup::FormDecodeError&) {
        }
        try {
            const auto all = Backup::lookupFields(form, name);
            FuzzSupport::check(!all.empty(), "every field of a name is found");
            bool seen = false;
            for (const auto& v : all) seen = seen || v == value;
            FuzzSupport::check(seen, "a field's value comes back byte for byte");
        } catch (const Backup::FormDecodeError&) {
        }
    }
    for (const char* name : {"full-token", "backup-day", "history-size", "proxy-host", "proxy-port"}) {
        try {
            (void)Backup::lookupField(form, name);
            (void)Backup::lookupFields(form, name);
        } catch (const Backup::FormDecodeError&) {
        }
    }
    return 0;
}

// Request paths: the segment decoder always gives UTF-8 segments, and its UTF-8 check agrees
// with the domain's strict decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Backup/HttpServer.hpp"
#include "Backup/Utf8.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = FuzzSupport::asText(data, size);

    for (const std::string& segment : Backup::pathSegments(text))
        FuzzSupport::check(Backup::isWellFormedUtf8(segment), "a path segment is UTF-8", segment);

    const Backup::Bytes decoded = Backup::decodePercentEscapes(text);
    FuzzSupport::check(decoded.size() <= text.size(), "percent-decoding never lengthens");

    const std::string lenient = Backup::lenientUtf8(text);
    FuzzSupport::check(Backup::isWellFormedUtf8(lenient), "the lenient reading is UTF-8");
    const auto strict = Backup::firstIllFormedUtf8(text);
    const std::size_t invalid = Backup::firstInvalidUtf8(text);
    FuzzSupport::check(invalid == strict.value_or(std::string_view::npos),
                       "the server's and the domain's UTF-8 checks agree");
    if (!strict) FuzzSupport::check(lenient == text, "well-formed UTF-8 is read unchanged");
    return 0;
}

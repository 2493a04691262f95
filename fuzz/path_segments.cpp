// Request paths: the segment decoder always gives UTF-8 segments, and the lenient UTF-8 reading
// agrees with the strict check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Backup/HttpServer.hpp"
#include "Backup/Read.hpp"
#include "Backup/Utf8.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = FuzzSupport::asText(data, size);

    for (const std::string& segment : Backup::pathSegments(text))
        FuzzSupport::check(Backup::isWellFormedUtf8(segment), "a path segment is UTF-8", segment);

    const Backup::Bytes decoded = Backup::percentDecode(text);
    FuzzSupport::check(decoded.size() <= text.size(), "percent-decoding never lengthens");

    const std::string lenient = Backup::lenientUtf8(text);
    FuzzSupport::check(Backup::isWellFormedUtf8(lenient), "the lenient reading is UTF-8");
    const auto strict = Backup::firstIllFormedUtf8(text);
    if (!strict) {
        FuzzSupport::check(lenient == text, "well-formed UTF-8 is read unchanged");
    } else {
        const std::string head = std::string(text.substr(0, *strict)) + "\xEF\xBF\xBD";
        FuzzSupport::check(lenient.compare(0, head.size(), head) == 0,
                           "the lenient reading replaces the first ill-formed byte the strict check finds");
    }
    return 0;
}

// Range header values: any value reads or not without failing; a range read lies within the
// file, and blanks around the value, the letter case of the unit and ranges after the first
// change nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Backup/HttpServer.hpp"
#include "FuzzSupport.hpp"

namespace {

// The file size comes from the input's first byte: mostly small sizes, where the edges are,
// and now and then one near the top of the 64-bit range.
std::uint64_t sizeFrom(std::uint8_t b) {
    if (b < 200) return b;
    if (b < 250) return std::uint64_t{1} << (b - 200);
    return UINT64_MAX - (255 - b);
}

void checkSame(const std::optional<Backup::ByteRange>& a, const std::optional<Backup::ByteRange>& b,
               const char* what, std::string_view value) {
    FuzzSupport::check(a.has_value() == b.has_value() && (!a || *a == *b), what, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint64_t fileSize = sizeFrom(data[0]);
    const std::string value(FuzzSupport::asText(data + 1, size - 1));

    const auto range = Backup::firstRange(value, fileSize);
    if (range) {
        FuzzSupport::check(range->first <= range->last, "a range does not end before it begins", value);
        FuzzSupport::check(range->last < fileSize, "a range ends within the file", value);
    }
    if (fileSize == 0) FuzzSupport::check(!range, "an empty file has no range", value);

    checkSame(range, Backup::firstRange(" \t" + value + "\t ", fileSize), "blanks around the value change nothing",
              value);

    // The unit's letter case: "BYTES=" reads as "bytes=".
    if (value.rfind("bytes", 0) == 0)
        checkSame(range, Backup::firstRange("BYTES" + value.substr(5), fileSize),
                  "the unit's letter case changes nothing", value);

    // A further well-formed range leaves the first one as it was.
    if (range) checkSame(range, Backup::firstRange(value + ",0-0", fileSize), "later ranges change nothing", value);
    return 0;
}

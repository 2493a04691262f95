// JSON reader: any bytes either give nothing or a value whose compact text reads back to itself.
#include <cstddef>
#include <cstdint>

#include "Backup/Json.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = FuzzSupport::asText(data, size);
    const auto value = Backup::parseJsonText(text);
    if (!value) return 0;
    const std::string written = Backup::writeJson(*value);
    const auto again = Backup::parseJsonText(written);
    FuzzSupport::check(again.has_value(), "the written JSON text reads back", written);
    FuzzSupport::check(Backup::writeJson(*again) == written, "writing what was read back gives the same text", written);
    return 0;
}

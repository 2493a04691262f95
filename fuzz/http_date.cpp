// HTTP dates of conditional requests: any header value reads or not; a date read is written as
// an IMF-fixdate that reads back to the same second.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "Backup/HttpServer.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = FuzzSupport::asText(data, size);
    const auto time = Backup::parseHttpDate(text);
    if (!time) return 0;
    const std::string written = Backup::formatHttpDate(*time);
    const auto again = Backup::parseHttpDate(written);
    FuzzSupport::check(again.has_value(), "a written HTTP date reads back", written);
    FuzzSupport::check(*again == *time, "an HTTP date reads back to the same second", written);
    return 0;
}

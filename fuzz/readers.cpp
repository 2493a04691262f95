// Text readers of the command line, the store and the console: log level, day, integer. Any
// text reads or not; what a prefix reader leaves over is the tail of the text it was given.
#include <cstddef>
#include <cstdint>

#include "Backup/Read.hpp"
#include "Backup/Types.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = FuzzSupport::asText(data, size);

    (void)Backup::readLogLevel(text);

    if (const auto day = Backup::readDayPrefix(text)) {
        FuzzSupport::check(FuzzSupport::isTailOf(day->rest, text), "the rest after a day is the text's tail");
        FuzzSupport::check(day->rest.size() < text.size(), "a day takes at least one byte");
    }
    const auto maybeDay = Backup::maybeRead<Backup::DayOfWeek>(text);
    FuzzSupport::check(maybeDay.has_value() == Backup::readDayPrefix(text).has_value(),
                       "maybeRead of a day agrees with the day reader");

    if (const auto number = Backup::readIntegerPrefix(text)) {
        FuzzSupport::check(FuzzSupport::isTailOf(number->rest, text), "the rest after a number is the text's tail");
        FuzzSupport::check(number->rest.size() < text.size(), "a number takes at least one byte");
        const auto maybeNumber = Backup::maybeRead<std::int64_t>(text);
        FuzzSupport::check(maybeNumber.has_value() && *maybeNumber == number->value,
                           "maybeRead of an integer agrees with the integer reader");
    } else {
        (void)Backup::maybeRead<std::int64_t>(text);
    }
    return 0;
}

// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace FuzzSupport {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A property of the code under test that does not hold: report it and stop, so that libFuzzer
// keeps the input as a crash.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "property violated: %s\n", what);
    if (!detail.empty()) std::fprintf(stderr, "detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds) fail(what, detail);
}

// Whether `part` lies within `whole` and reaches its end, as the rest of a prefix reader must.
inline bool isTailOf(std::string_view part, std::string_view whole) {
    const char* begin = whole.data();
    const char* end = whole.data() + whole.size();
    return part.data() >= begin && part.data() <= end && part.data() + part.size() == end;
}

}  // namespace FuzzSupport

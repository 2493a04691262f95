// SHA-256, in plain portable code, for names that must be derived from others without
// collisions (a snapshot's own host name).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Backup {

using Sha256 = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes.
Sha256 sha256(std::string_view bytes);

// The digest's first `count` bytes (at most 32) as lower-case hexadecimal digits.
std::string hexPrefix(const Sha256& digest, std::size_t count);

}  // namespace Backup

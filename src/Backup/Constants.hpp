// Constants of the backup domain.
#pragma once

#include <cstdint>

namespace Backup {

// Period of the maintenance cycle's timer, in seconds (4 hours).
inline constexpr std::int64_t backupInterval = 14400;

}  // namespace Backup

#include "Backup/Constants.hpp"

namespace Backup {

static_assert(backupInterval == 4 * 60 * 60);

}  // namespace Backup

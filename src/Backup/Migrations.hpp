// Brings the backup store to the current format before anything else uses it.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

#include "Backup/Types.hpp"

namespace Backup {

inline constexpr std::int64_t currentDbVersion = 1;

// A store that this program cannot use. what() is the message, a line break, and the place in
// the program that raised it.
class MigrationError : public std::runtime_error {
public:
    explicit MigrationError(const std::string& message,
                            std::source_location where = std::source_location::current());
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Migrates the store under `dbRoot` to format 1: a store without a `dbversion` file (also one that
// does not exist yet) gets its `instances` folder (with every missing folder above it) and then
// `dbversion` = "1". Throws MigrationError for an unreadable or later format, IOError for a
// failure of the file system.
void migrate(const std::string& dbRoot, const Logger& logger);

}  // namespace Backup

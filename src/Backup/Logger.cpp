#include "Backup/Logger.hpp"

#include "Backup/Console.hpp"

namespace Backup {

void writeLogLine(LogLevel minimum, LogLevel level, const std::string& message) {
    if (static_cast<int>(level) < static_cast<int>(minimum)) return;
    writeOutLine(message);
}

Logger createLogger(LogLevel minimum) {
    return [minimum](LogLevel level, const std::string& message) { writeLogLine(minimum, level, message); };
}

}  // namespace Backup

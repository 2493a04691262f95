// The program's logger: levelled messages, one line each on standard output.
#pragma once

#include <string>

#include "Backup/Types.hpp"

namespace Backup {

// Writes `message` as one line on standard output when `level` is at least `minimum`
// (INFO < NOTICE < ERROR); otherwise does nothing. The text is written unchanged: no time stamp,
// no level tag. The stream keeps the platform's settings: here UTF-8 text and LF line ends, block
// buffered to a file or pipe and flushed at the end of the program (on Windows: the console's code
// page and CR LF). Shares the one lock of every writer of standard output (Console.hpp), so lines
// of different threads never mix. A failure of standard output is raised as an IOError.
void writeLogLine(LogLevel minimum, LogLevel level, const std::string& message);

// The logger bound to a minimum level: cheap to copy, callable from any thread.
Logger createLogger(LogLevel minimum);

}  // namespace Backup

// The command line: two options, --port and --log-level, each with a required value.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Backup/Types.hpp"

namespace Backup {

inline constexpr InitOptions defaultOptions{5500, LogLevel::NOTICE};

// A refused command line. what() is the whole report: "user error (", the collected error texts,
// the usage text, ")".
class UserError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An option value that does not read (one line).
class OptionValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The usage text: the header line and one line per option, each ended by a line break.
std::string usageText();

// Reads the program's arguments (its own name not included). Throws UserError for a refused
// command line and OptionValueError for a value that does not read.
InitOptions parseOpts(const std::vector<std::string>& args);

// The program's name as it was invoked: the last component of argv[0], after the last path
// separator of the system ("/"; on Windows "\\" too).
std::string programName(std::string_view argv0);

}  // namespace Backup

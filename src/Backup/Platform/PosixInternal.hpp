// What the POSIX files of the platform layer share among themselves.
#pragma once

#include <optional>
#include <string>

namespace Backup {

// A base folder of the user: the variable when it holds an absolute path, else $HOME joined with
// `homeRelative`; nothing without either.
std::optional<std::string> posixBaseFolder(const char* variable, const char* homeRelative);

}  // namespace Backup

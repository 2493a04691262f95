// Standard output and standard error of the program. Every writer goes through these
// functions, so that lines from different threads never mix: each call writes one whole line
// (the line end is added here) under one lock.
#pragma once

#include <string_view>

namespace Backup {

// Writes the bytes of `line` and a line end on standard output; a failed write throws IOError.
void writeOutLine(std::string_view line);
// Writes the bytes of `line` and a line end on standard error (unbuffered).
void writeErrLine(std::string_view line);
// Flushes standard output.
void flushOut();

}  // namespace Backup

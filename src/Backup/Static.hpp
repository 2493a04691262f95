// The console's static assets (style sheet, script, logo): bytes embedded in the program when it
// is built, each with the header list that goes with it.
#pragma once

#include <string_view>
#include <vector>

#include "Backup/Types.hpp"

namespace Backup {

struct Asset {
    std::string_view body;            // the embedded bytes; valid for the whole run
    std::vector<HeaderPair> headers;  // one pair: "Content-Type" and the media type
};

// Each returns the same constant at every call; none reads a file or fails.
const Asset& stylesheet();
const Asset& javascript();
const Asset& corvanelLogo();

}  // namespace Backup

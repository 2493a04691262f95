// A slow disk for a program under test, loaded into it with LD_PRELOAD: each folder opened for a
// listing whose path holds SLOW_LISTING_UNDER takes SLOW_LISTING_MS milliseconds (the folder
// already open meanwhile), as on a network drive or under a virus scan. Without the two variables
// nothing changes. POSIX only.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using OpenDir = DIR* (*)(const char*);

long delayMs() {
    const char* text = std::getenv("SLOW_LISTING_MS");
    return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

}  // namespace

extern "C" DIR* opendir(const char* path) {
    static const auto next = reinterpret_cast<OpenDir>(::dlsym(RTLD_NEXT, "opendir"));
    static const long delay = delayMs();
    static const char* under = std::getenv("SLOW_LISTING_UNDER");
    DIR* folder = next(path);
    if (folder != nullptr && delay > 0 && under != nullptr && std::strstr(path, under) != nullptr) {
        timespec wait{delay / 1000, (delay % 1000) * 1'000'000};
        while (::nanosleep(&wait, &wait) != 0) {
        }
    }
    return folder;
}

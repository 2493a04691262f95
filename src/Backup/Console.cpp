#include "Backup/Console.hpp"

#include "Backup/Platform.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace Backup {
namespace {
std::mutex& consoleMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void writeOutLine(std::string_view line) {
    std::lock_guard lock(consoleMutex());
    // A closed or broken standard output reaches the writer as an I/O error.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fputc('\n', stdout) == EOF) {
        int err = errno != 0 ? errno : EIO;
        std::clearerr(stdout);
        throw IOError(err, "hPutStr", "<stdout>");
    }
}

void writeErrLine(std::string_view line) {
    std::lock_guard lock(consoleMutex());
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void flushOut() {
    std::lock_guard lock(consoleMutex());
    std::fflush(stdout);
}

}  // namespace Backup

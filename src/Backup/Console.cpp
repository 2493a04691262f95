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
    const std::string bytes = consoleLineBytes(line);
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || (flushEachLine() && std::fflush(stdout) != 0)) {
        int err = errno != 0 ? errno : EIO;
        std::clearerr(stdout);
        throw IOError(err, "hPutStr", "<stdout>");
    }
}

void writeErrLine(std::string_view line) {
    std::lock_guard lock(consoleMutex());
    std::fflush(stdout);
    const std::string bytes = consoleLineBytes(line);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

void flushOut() {
    std::lock_guard lock(consoleMutex());
    std::fflush(stdout);
}

}  // namespace Backup

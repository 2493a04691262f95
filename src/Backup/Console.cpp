#include "Backup/Console.hpp"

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
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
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

#include "support/StoreTestSupport.hpp"

#include "Backup/Platform.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace fs = std::filesystem;

namespace StoreTest {

namespace {

// Path text as a std::filesystem path: the bytes themselves where paths are bytes (POSIX), UTF-8
// where they are wide characters (Windows).
fs::path pathOf(const std::string& path) {
    if constexpr (std::is_same_v<fs::path::value_type, char>)
        return fs::path(path);
    else
        return fs::path(std::u8string(path.begin(), path.end()));
}

}  // namespace

std::string text(const fs::path& path) {
    if constexpr (std::is_same_v<fs::path::value_type, char>) {
        return path.string();
    } else {
        const std::u8string u = path.u8string();
        return std::string(u.begin(), u.end());
    }
}

TempDir::TempDir() {
    static std::mt19937_64 random{std::random_device{}()};
    static std::mutex mutex;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        {
            std::lock_guard lock(mutex);
            name << "corvanel-test-" << std::hex << random();
        }
        if (fs::create_directory(base / name.str())) {
            path_ = base / name.str();
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made in " + text(base));
}

TempDir::~TempDir() { TestSystem::removeFolderTree(str()); }

void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream f(pathOf(path), std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream f(pathOf(path), std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(pathOf(path), ec));
}

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(pathOf(path), ec));
}

void makeDirs(const std::string& path) { fs::create_directories(pathOf(path)); }

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(pathOf(folder))) names.push_back(text(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::pair<std::string, std::string>> allFiles(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::recursive_directory_iterator(pathOf(folder)))
        if (e.is_regular_file()) files.emplace_back(text(e.path()), readFile(text(e.path())));
    std::sort(files.begin(), files.end());
    return files;
}

std::string consoleLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += Backup::consoleLineBytes(line);
    return out;
}

std::string consoleText(const std::string& text) {
    const std::string lineEnd = Backup::consoleLineBytes("");
    const std::string line = Backup::consoleLineBytes(text);
    return line.substr(0, line.size() - lineEnd.size());
}

ProcessResult runProgram(const std::vector<std::string>& argv, const TestSystem::EnvironmentChanges& env,
                         int timeoutSeconds) {
    TempDir streams;
    ProcessResult result;
    {
        TestSystem::RunningProgram program(argv, env, streams / "out", streams / "err");
        auto status = program.wait(std::chrono::seconds(timeoutSeconds));
        if (!status) {
            program.kill();
            status = program.wait(std::chrono::seconds(10));
        }
        result.status = status.value_or(-1);
    }
    result.out = readFile(streams / "out");
    result.err = readFile(streams / "err");
    return result;
}

}  // namespace StoreTest

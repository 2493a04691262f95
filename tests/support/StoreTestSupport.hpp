// Helpers for tests that work on real folders and run the built program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace StoreTest {

// A new empty folder under the system's temporary folder, removed with its content at the end
// (folders a test made read-only included).
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_.string() + "/" + std::string(name); }

private:
    std::filesystem::path path_;
};

void writeFile(const std::string& path, std::string_view bytes);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
bool isDirectory(const std::string& path);
void makeDirs(const std::string& path);
// The names in a folder, "." and ".." left out, sorted.
std::vector<std::string> entries(const std::string& folder);
// Every file below a folder, recursively, with its content.
std::vector<std::pair<std::string, std::string>> allFiles(const std::string& folder);

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program with the given arguments (argv[0] included) and environment changes (a value
// of nothing unsets the variable), standard input closed; killed after `timeoutSeconds`.
ProcessResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                         int timeoutSeconds = 30);

// Captures what this process writes on standard output between construction and take().
class StdoutCapture {
public:
    StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture();
    std::string take();

private:
    int saved_ = -1;
    std::string file_;
    bool done_ = false;
};

}  // namespace StoreTest

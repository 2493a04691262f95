// Helpers for tests that work on real folders and run the built program.
//
// Paths are path text as the program's platform layer takes it: the bytes of the path on POSIX,
// UTF-8 on Windows (where a byte-string name becomes path text through Backup::bytesAsText).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/TestSystem.hpp"

namespace StoreTest {

// The path text of a std::filesystem path.
std::string text(const std::filesystem::path& path);

// A new empty folder under the system's temporary folder, removed with its content at the end
// (folders a test made read-only included).
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    // The folder's path text.
    std::string str() const { return text(path_); }
    std::string operator/(std::string_view name) const { return str() + "/" + std::string(name); }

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

// What the program writes on standard output or error for these lines, each one written as one
// line (Backup::consoleLineBytes: LF on POSIX; on Windows CR LF, in the code page that a program
// whose output is a file or a pipe uses).
std::string consoleLines(const std::vector<std::string>& lines);
// The same for a text within a line (no line end).
std::string consoleText(const std::string& text);

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program with the given arguments (argv[0] included) and environment changes (a value
// of nothing unsets the variable), standard input closed; killed after `timeoutSeconds`.
ProcessResult runProgram(const std::vector<std::string>& argv, const TestSystem::EnvironmentChanges& env,
                         int timeoutSeconds = 30);

// Captures what this process writes on standard output between construction and take(), bytes
// as they are written (binary).
class StdoutCapture {
public:
    StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture();
    std::string take();

private:
    int saved_ = -1;
    int savedMode_ = 0;
    std::string file_;
    bool done_ = false;
};

// The user folders of the program when a test starts it, with its store in them: empty at the
// start of the test, removed at its end.
// POSIX: a data and a configuration folder of the test's own, given to the program through
// XDG_DATA_HOME and XDG_CONFIG_HOME. Windows: the store is in the user's roaming application data
// folder, which cannot be given to one program. Under wine, in the wine prefix of the test build
// (cmake/WineTests.cmake runs the tests that start the program one at a time), the store of the
// prefix's user serves; anywhere else `usable()` is false and the test skips, so that a user's
// own store is never touched.
class ProgramHome {
public:
    ProgramHome();
    ~ProgramHome();
    ProgramHome(const ProgramHome&) = delete;
    ProgramHome& operator=(const ProgramHome&) = delete;

    bool usable() const { return usable_; }
    // The store root, as the program names it in its log.
    const std::string& root() const { return root_; }
    // The folder named after the maker that holds the store.
    const std::string& makerFolder() const { return makerFolder_; }
    // The environment that gives the program these folders.
    TestSystem::EnvironmentChanges environment() const;
    // A folder of the test's own for other files.
    const TempDir& scratch() const { return scratch_; }

private:
    TempDir scratch_;
    bool usable_ = false;
    std::string root_;
    std::string makerFolder_;
};

}  // namespace StoreTest

// The program entry: reads the command line, finds the backup store and brings it to the
// current format.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Backup/CLI.hpp"
#include "Backup/Console.hpp"
#include "Backup/Logger.hpp"
#include "Backup/Migrations.hpp"
#include "Backup/Platform.hpp"

namespace {

constexpr const char* version = "Corvanel Backup version 1.0";

int run(const std::vector<std::string>& args) {
    using namespace Backup;
    startSocketLayer();
    InitOptions options = parseOpts(args);
    bool info = options.optionLogLevel == LogLevel::INFO;
    if (info) writeOutLine(version);
    std::string dbRoot = getSystemDbRootDir();
    if (info) writeOutLine("Dossier de base de données : " + dbRoot);
    Logger logger = createLogger(options.optionLogLevel);
    migrate(dbRoot, logger);
    // What is still buffered goes out now; a standard output that cannot take it is a failure.
    if (std::fflush(stdout) != 0) throwErrno("hFlush", "<stdout>");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = Backup::programName(argc > 0 ? argv[0] : "corvanel-backup");
    try {
        return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    } catch (const std::exception& e) {
        // An uncaught failure: standard output first, then the report, status 1.
        Backup::flushOut();
        Backup::writeErrLine(program + ": " + e.what());
        return 1;
    }
}

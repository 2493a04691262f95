// The program entry: reads the command line, finds the backup store and brings it to the
// current format, starts the maintenance cycle and the web console on threads of their own,
// and ends the program when the console is asked to stop.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Backup/CLI.hpp"
#include "Backup/Console.hpp"
#include "Backup/Constants.hpp"
#include "Backup/DB.hpp"
#include "Backup/Logger.hpp"
#include "Backup/Maintenance.hpp"
#include "Backup/Migrations.hpp"
#include "Backup/Platform.hpp"
#include "Backup/Server.hpp"
#include "Backup/Signal.hpp"

namespace {

constexpr const char* version = "Corvanel Backup version 1.0";

std::string program = "corvanel-backup";

// The report of a failure that no code caught: standard output first, then the report.
void reportFailure(const std::exception& e) {
    Backup::flushOut();
    Backup::writeErrLine(program + ": " + e.what());
}

int run(const std::vector<std::string>& args) {
    using namespace Backup;
    startSocketLayer();
    InitOptions options = parseOpts(args);
    bool info = options.optionLogLevel == LogLevel::INFO;
    if (info) writeOutLine(version);
    std::string dbRoot = getSystemDbRootDir();
    if (info) writeOutLine("Dossier de base de données : " + dbRoot);
    Logger logger = createLogger(options.optionLogLevel);
    // One program per store, before anything touches it: a second one ends here, having changed
    // nothing. The lock is held until the program ends.
    StoreLock storeLock = lockStore(Context{logger, dbRoot});
    // A store that cannot be written keeps everything as it is: nothing can be written there.
    // A `dbversion` whose replacement a killed run cut takes its name back before it is read.
    if (storeLock.writable()) recoverStoreVersion(Context{logger, dbRoot});
    migrate(dbRoot, logger);
    // Before any thread uses the store: what a killed run left unfinished goes.
    if (storeLock.writable()) removeLeftovers(Context{logger, dbRoot});

    // Both signals live as long as the program: the threads that use them are never joined.
    auto& triggerBackup = *new OneSlotSignal;
    auto& exitSignal = *new OneSlotSignal;

    std::thread([dbRoot, logger, &triggerBackup] {
        try {
            runBackupProcessor(dbRoot, logger, triggerBackup, backupInterval);
        } catch (const std::exception& e) {
            // This thread ends; the program goes on with its console.
            reportFailure(e);
        }
    }).detach();

    const std::int64_t port = options.optionListenPort;
    std::thread([port, logger, dbRoot, &triggerBackup, &exitSignal] {
        try {
            Server::runServer(port, logger, dbRoot, triggerBackup, exitSignal);
        } catch (const std::exception& e) {
            // Nothing can ask the program to stop any more: it ends here.
            reportFailure(e);
            std::_Exit(1);
        }
    }).detach();

    writeOutLine("Serveur en écoute sur http://localhost:" + std::to_string(port));
    writeOutLine("Consultez vos sauvegardes en ouvrant cette adresse dans votre navigateur.");

    exitSignal.take();
    // The other threads end with the process, wherever they are.
    if (std::fflush(stdout) != 0) throwLastError("hFlush", "<stdout>");
    storeLock.release();  // at once: Windows frees the locks of an ended process only after a delay
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    Backup::holdStandardDescriptors();
    // Neither a core file nor another program of the account may read the token or the key.
    const std::optional<std::string> unprotected = Backup::makeProcessNonDumpable();
    Backup::limitAllocatorPools();
    // As many connections and files as the system lets this account have.
    Backup::raiseOpenFileLimit();
    const std::vector<std::string> arguments = Backup::commandLineArguments(argc, argv);
    if (!arguments.empty()) program = Backup::programName(arguments.front());
    // The program goes on without the protection that failed; it says so, once.
    if (unprotected) Backup::writeErrLine(program + ": Protection du processus incomplète : " + *unprotected);
    try {
        return run(std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()));
    } catch (const std::exception& e) {
        reportFailure(e);
        std::fflush(stdout);
        std::_Exit(1);
    }
}

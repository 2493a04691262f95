// The maintenance cycle: a ticker asks for a cycle at once and then once per interval; each
// request taken from the backup trigger runs one cycle, which loads every instance, and updates
// (snapshot, pruning, clean-up) each one that is due, one after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "Backup/Constants.hpp"
#include "Backup/DB.hpp"
#include "Backup/Signal.hpp"
#include "Backup/Time.hpp"
#include "Backup/Types.hpp"

namespace Backup {

namespace Maintenance {
// The cycle's context: the logger and the store root, fixed for the program's life, and how long
// one instance's snapshot may run (runBackupProcessor: the cycle's own period).
struct Context {
    Logger contextLogger;
    std::string contextDbRootDir;
    std::chrono::seconds contextSnapshotTimeLimit{backupInterval};
};
}  // namespace Maintenance

// Starts backupTicker on a thread of its own, then runs one cycle for every request taken from
// the trigger. Never returns; no failure ends it. One instance's snapshot runs for one interval
// at most, so that no instance holds the cycle longer than its own period.
[[noreturn]] void runBackupProcessor(const std::string& dbRootDir, const Logger& logger, OneSlotSignal& trigger,
                                     std::int64_t intervalSeconds);

// Fills the trigger (waiting while it is full), waits the interval, and again, for ever.
[[noreturn]] void backupTicker(OneSlotSignal& trigger, std::int64_t intervalSeconds);

// One cycle. Failures of one instance's update are written on standard output as
// "Impossible de sauvegarder <quoted name> : <failure>" and the cycle goes on; any other
// failure (loading the instances, standard output) leaves it.
void runBackupCycle(const Maintenance::Context& ctx);

// True when today is one of the instance's backup days and its newest snapshot, if any, is from
// an earlier calendar date than today.
bool isBackupDue(const LocalTime& today, DayOfWeek todayDayOfWeek, const LoadedInstance& instance);

// Takes a snapshot of the instance, deletes the oldest sitemaps beyond its history size, then
// the resource files that no remaining sitemap names. Every failure leaves it at once, a snapshot
// that reached its time limit (SnapshotTimeLimit) among them: then neither the pruning nor the
// clean-up runs, which would remove the resources that the snapshot stored for the next one.
void updateBackup(const Bytes& instance, const InstanceConf& conf, const Maintenance::Context& ctx);

}  // namespace Backup

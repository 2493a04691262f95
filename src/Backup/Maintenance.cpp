#include "Backup/Maintenance.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <tuple>

#include "Backup/Console.hpp"
#include "Backup/Platform.hpp"
#include "Backup/Retrieve.hpp"

namespace Backup {

namespace {

Context storeContext(const Maintenance::Context& ctx) { return Context{ctx.contextLogger, ctx.contextDbRootDir}; }

std::string describeCurrentFailure() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

void backupTicker(OneSlotSignal& trigger, std::int64_t intervalSeconds) {
    for (;;) {
        trigger.fill();
        std::this_thread::sleep_for(std::chrono::seconds(std::max<std::int64_t>(intervalSeconds, 0)));
    }
}

bool isBackupDue(const LocalTime& today, DayOfWeek todayDayOfWeek, const LoadedInstance& instance) {
    const auto& days = instance.loadedConf.confBackupDays;
    if (std::find(days.begin(), days.end(), todayDayOfWeek) == days.end()) return false;
    if (!instance.loadedLastSnapshot) return true;
    const LocalTime& last = *instance.loadedLastSnapshot;
    return std::tie(last.year, last.month, last.day) < std::tie(today.year, today.month, today.day);
}

void updateBackup(const Bytes& instance, const InstanceConf& conf, const Maintenance::Context& ctx) {
    const Context store = storeContext(ctx);
    const std::string name = bytesAsText(instance);
    ctx.contextLogger(LogLevel::NOTICE, name + " : lancement de la mise à jour de la sauvegarde ...");
    snapshotInstance(instance, conf,
                     Retrieve::Context{ctx.contextLogger, ctx.contextDbRootDir, {}, ctx.contextSnapshotTimeLimit});
    std::vector<Bytes> names = listSiteMaps(instance, store);
    ctx.contextLogger(LogLevel::INFO, name + " : suppression des sitemaps obsolètes");
    // Newest first: snapshot names sort by time as bytes (std::string compares bytes unsigned).
    std::sort(names.begin(), names.end(), std::greater<>());
    std::size_t keep = conf.confHistorySize > 0 ? static_cast<std::size_t>(conf.confHistorySize) : 0;
    for (std::size_t i = keep; i < names.size(); ++i) deleteSitemap(instance, names[i], store);
    cleanUpInstance(instance, store);
    ctx.contextLogger(LogLevel::NOTICE, name + " : ... fin de la mise à jour de la sauvegarde");
}

void runBackupCycle(const Maintenance::Context& ctx) {
    ctx.contextLogger(LogLevel::INFO, "Cycle d'analyse des instances, pour sauvegarde éventuelle");
    const LocalTime today = getLocalTime();
    const DayOfWeek todayDayOfWeek = dayOfWeekOf(getLocalTime());
    std::vector<LoadedInstance> instances = loadInstances(storeContext(ctx));
    std::string names;
    for (const auto& instance : instances) {
        if (!names.empty()) names += ", ";
        names += bytesAsText(instance.loadedName);
    }
    ctx.contextLogger(LogLevel::INFO, "Instances chargées : " + names);
    for (const auto& instance : instances) {
        if (!isBackupDue(today, todayDayOfWeek, instance)) continue;
        try {
            updateBackup(instance.loadedName, instance.loadedConf, ctx);
        } catch (...) {
            writeOutLine("Impossible de sauvegarder " + quotedName(instance.loadedName) + " : " + describeCurrentFailure());
        }
    }
}

void runBackupProcessor(const std::string& dbRootDir, const Logger& logger, OneSlotSignal& trigger,
                        std::int64_t intervalSeconds) {
    const Maintenance::Context ctx{logger, dbRootDir, std::chrono::seconds(std::max<std::int64_t>(intervalSeconds, 0))};
    std::thread([&trigger, intervalSeconds] { backupTicker(trigger, intervalSeconds); }).detach();
    for (;;) {
        trigger.take();
        try {
            runBackupCycle(ctx);
        } catch (...) {
            // The cycle ends here; the next request of the trigger starts a new one.
            try {
                writeOutLine("Cycle de sauvegarde interrompu : " + describeCurrentFailure());
            } catch (...) {
            }
        }
    }
}

}  // namespace Backup

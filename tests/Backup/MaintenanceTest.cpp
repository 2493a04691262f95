#include "Backup/Maintenance.hpp"

#include "Backup/DB.hpp"
#include "Backup/Json.hpp"
#include "Backup/Migrations.hpp"
#include "Backup/Platform.hpp"
#include "support/DiskFaults.hpp"
#include "support/LocalBackupHost.hpp"
#include "support/StoreFixture.hpp"
#include "support/TestSystem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

using namespace Backup;
using Backup::Test::HostRoute;
using Backup::Test::LocalBackupHost;

namespace {

constexpr const char* token = "tok-never-shown-42";
using Line = std::pair<LogLevel, std::string>;

LocalTime at(std::int64_t y, int m, int d, int h = 12) { return LocalTime{y, m, d, h, 0, 0, 0}; }

InstanceConf confFor(std::int64_t port, std::vector<DayOfWeek> days, std::int64_t history = 5) {
    return InstanceConf{BackupHost{"127.0.0.1", port, "", false}, std::nullopt, token, std::move(days), history};
}

std::vector<DayOfWeek> everyDay() { return {allDays.begin(), allDays.end()}; }

// A store in a temporary folder, with a logger that records its lines.
class StoreTest : public Backup::Test::StoreFixture {
protected:
    Maintenance::Context ctx{logger, root};
    LocalBackupHost host;

    void SetUp() override { createDirectoryWithParents(instancesRootDir(store)); }

    void addSnapshot(const Bytes& instance, const std::string& name, const std::vector<std::string>& etags) {
        std::vector<SiteMapResource> resources;
        for (const auto& e : etags) {
            resources.push_back({e, SourceType::InternalSource, "/" + e, "/" + e, {}});
            std::ofstream(resourceFile(instance, e, store)) << e;
        }
        dumpSiteMap(resources, siteMapFile(instance, name, store));
    }
    std::vector<Bytes> sortedSnapshots(const Bytes& instance) {
        auto names = listSiteMaps(instance, store);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<Bytes> sortedResources(const Bytes& instance) {
        auto names = listResourceFiles(instance, store);
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

TEST(DueTest, Table) {
    LocalTime today = at(2024, 3, 12, 0);  // a Tuesday, just after midnight
    struct Case {
        std::vector<DayOfWeek> days;
        std::optional<LocalTime> newest;
        bool due;
    };
    std::vector<Case> cases = {
        {{DayOfWeek::Monday}, std::nullopt, false},
        {{DayOfWeek::Monday}, at(2024, 3, 1), false},
        {{}, std::nullopt, false},
        {{DayOfWeek::Tuesday}, std::nullopt, true},
        {{DayOfWeek::Monday, DayOfWeek::Tuesday}, at(2024, 3, 11, 23), true},
        {{DayOfWeek::Tuesday}, at(2023, 12, 31), true},
        {{DayOfWeek::Tuesday}, at(2024, 3, 12, 23), false},
        {{DayOfWeek::Tuesday}, at(2024, 3, 12, 0), false},
        {{DayOfWeek::Tuesday}, at(2024, 3, 13, 1), false},
        {{DayOfWeek::Tuesday}, at(2025, 1, 1), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        LoadedInstance instance{"abc", confFor(1, cases[i].days), cases[i].newest};
        EXPECT_EQ(isBackupDue(today, DayOfWeek::Tuesday, instance), cases[i].due) << "case " << i;
    }
}

TEST_F(StoreTest, PruningKeepsTheNewestHistorySizeSnapshots) {
    host.setRoute("/abc/sitemap.json", {.body = "[[\"new\",\"internal\",\"/new\",\"/new\",[]]]"});
    host.setRoute("/abc/new", {.body = "new"});
    std::vector<std::string> old = {"2020-01-01---00-00-00", "2020-01-02---00-00-00", "2020-01-03---00-00-00",
                                    "2020-01-04---00-00-00", "2020-01-05---00-00-00", "2020-01-06---00-00-00"};
    struct Case {
        std::int64_t history;
        std::size_t kept;  // snapshots left, the newest ones
    };
    for (const auto& c : std::vector<Case>{{5, 5}, {10, 7}, {1, 1}, {0, 0}, {-1, 0}}) {
        InstanceConf conf = confFor(host.port(), everyDay(), c.history);
        std::filesystem::remove_all(instanceDir("abc", store));
        createInstance("abc", conf, store);
        for (std::size_t i = 0; i < old.size(); ++i) addSnapshot("abc", old[i], {"r" + std::to_string(i), "shared"});
        std::ofstream(resourceFile("abc", "orphan", store)) << "x";
        std::ofstream(pathJoin(siteMapsDir("abc", store), ".hidden")) << "x";

        updateBackup("abc", conf, ctx);

        auto names = sortedSnapshots("abc");
        ASSERT_EQ(names.size(), c.kept) << c.history;
        std::vector<Bytes> all = old;
        if (c.kept > 0) {
            all.push_back(names.back());  // the new snapshot is the newest
            EXPECT_TRUE(parseLocalTime(names.back()).has_value());
            EXPECT_EQ(std::vector<Bytes>(all.end() - static_cast<std::ptrdiff_t>(c.kept), all.end()), names) << c.history;
        }
        // Resource files follow the remaining sitemaps.
        std::vector<Bytes> expected;
        for (std::size_t i = old.size() + 1 - std::min(c.kept, old.size() + 1); i < old.size(); ++i)
            expected.push_back("r" + std::to_string(i));
        if (c.kept > 0) expected.push_back("new");
        if (c.kept > 1) expected.push_back("shared");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sortedResources("abc"), expected) << c.history;
        EXPECT_TRUE(std::filesystem::exists(pathJoin(siteMapsDir("abc", store), ".hidden")));
    }
}

TEST_F(StoreTest, PruningDeletesNewestFirstAndStopsAtTheFirstFailure) {
    host.setRoute("/abc/sitemap.json", {.body = "[]"});
    InstanceConf conf = confFor(host.port(), everyDay(), 1);
    createInstance("abc", conf, store);
    addSnapshot("abc", "2020-01-01---00-00-00", {"a"});
    addSnapshot("abc", "2020-01-03---00-00-00", {"c"});
    // A snapshot entry that cannot be removed, between the two.
    std::filesystem::create_directories(pathJoin(pathJoin(siteMapsDir("abc", store), "2020-01-02---00-00-00"), "x"));
    lines.clear();
    EXPECT_THROW(updateBackup("abc", conf, ctx), IOError);
    auto names = sortedSnapshots("abc");
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "2020-01-01---00-00-00");  // after the failing one: not reached
    EXPECT_EQ(names[1], "2020-01-02---00-00-00");
    EXPECT_EQ(sortedResources("abc"), (std::vector<Bytes>{"a", "c"}));  // no clean-up ran
    EXPECT_EQ(lines.back(), Line(LogLevel::INFO, "abc : suppression des sitemaps obsolètes"));
}

TEST_F(StoreTest, UpdateLogLines) {
    host.setRoute("/abc/sitemap.json", {.status = 500, .reason = "Oops"});
    InstanceConf conf = confFor(host.port(), everyDay());
    createInstance("abc", conf, store);
    addSnapshot("abc", "2020-01-01---00-00-00", {"a"});
    lines.clear();
    updateBackup("abc", conf, ctx);
    std::vector<Line> expected = {
        {LogLevel::NOTICE, "abc : lancement de la mise à jour de la sauvegarde ..."},
        {LogLevel::INFO, "abc : nouveau snapshot"},
        {LogLevel::INFO, "abc : connexion au serveur ..."},
        {LogLevel::INFO, "abc : récupération du sitemap"},
        {LogLevel::ERROR, "Erreur de récupération du sitemap, statut : Status {statusCode = 500, statusMessage = \"Oops\"}"},
        {LogLevel::INFO, "abc : suppression des sitemaps obsolètes"},
        {LogLevel::INFO, "abc : suppression des resources obsolètes"},
        {LogLevel::NOTICE, "abc : ... fin de la mise à jour de la sauvegarde"},
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(sortedSnapshots("abc").size(), 1u);  // the older snapshot stays
}

TEST_F(StoreTest, NamesInTheLinesOfAnUpdateShowEachByteAsOneCharacter) {
    // UTF-8 bytes and a byte sequence that is no UTF-8: on Windows "caf\xc3\xa9" shows as the
    // characters U+00C3 U+00A9 and "caf\xe9" as U+00E9; on POSIX the bytes stay as they are.
    for (const Bytes& name : {Bytes("caf\xc3\xa9"), Bytes("caf\xe9")}) {
        host.setRoute("/" + name + "/sitemap.json", {.body = "[]"});
        InstanceConf conf = confFor(host.port(), everyDay());
        createInstance(name, conf, store);
        lines.clear();
        updateBackup(name, conf, ctx);
        const std::string shown = bytesAsText(name);
        std::vector<Line> expected = {
            {LogLevel::NOTICE, shown + " : lancement de la mise à jour de la sauvegarde ..."},
            {LogLevel::INFO, shown + " : nouveau snapshot"},
            {LogLevel::INFO, shown + " : connexion au serveur ..."},
            {LogLevel::INFO, shown + " : récupération du sitemap"},
            {LogLevel::INFO, shown + " : décodage du JSON"},
            {LogLevel::INFO, shown + " : suppression des sitemaps obsolètes"},
            {LogLevel::INFO, shown + " : suppression des resources obsolètes"},
            {LogLevel::NOTICE, shown + " : ... fin de la mise à jour de la sauvegarde"},
        };
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(sortedSnapshots(name).size(), 1u);
    }
}

TEST_F(StoreTest, CycleGoesOnAfterAFailingInstanceAndNeverShowsTheToken) {
    int closed = Backup::Test::freeLoopbackPort();
    createInstance("q\xc3\xa9x", confFor(closed, everyDay()), store);  // its name needs escapes when quoted
    createInstance("beta", confFor(host.port(), everyDay()), store);
    createInstance("never", confFor(host.port(), {}), store);
    host.setRoute("/beta/sitemap.json", {.body = "[]"});
    std::vector<Bytes> order;
    for (const auto& i : loadInstances(store)) order.push_back(i.loadedName);
    lines.clear();

    testing::internal::CaptureStdout();
    runBackupCycle(ctx);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.rfind("Impossible de sauvegarder \"q\\195\\169x\" : ", 0), 0u) << out;
    EXPECT_NE(out.find("<REDACTED>"), std::string::npos) << out;
    EXPECT_EQ(out.find(token), std::string::npos) << out;
    for (const auto& [level, text] : lines) EXPECT_EQ(text.find(token), std::string::npos) << text;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], Line(LogLevel::INFO, "Cycle d'analyse des instances, pour sauvegarde éventuelle"));
    // Each byte of a name one character.
    EXPECT_EQ(lines[1], Line(LogLevel::INFO, "Instances chargées : " + bytesAsText(order[0]) + ", " + bytesAsText(order[1]) +
                                                 ", " + bytesAsText(order[2])));
    EXPECT_EQ(sortedSnapshots("beta").size(), 1u);
    EXPECT_TRUE(sortedSnapshots("never").empty());
    for (const auto& [level, text] : lines) EXPECT_EQ(text.rfind("never", 0), std::string::npos) << text;
}

TEST_F(StoreTest, CycleWithoutInstancesWritesTwoLines) {
    runBackupCycle(ctx);
    EXPECT_EQ(lines, (std::vector<Line>{{LogLevel::INFO, "Cycle d'analyse des instances, pour sauvegarde éventuelle"},
                                        {LogLevel::INFO, "Instances chargées : "}}));
}

TEST_F(StoreTest, CyclesTakeOneSnapshotPerDayAndOnlyNewEtags) {
    createInstance("abc", confFor(host.port(), everyDay()), store);
    host.setRoute("/abc/1", {.body = "one"});
    host.setRoute("/abc/2", {.body = "two", .gzip = true});
    host.setRoute("/abc/sitemap.json", {.body = "[[\"e1\",\"internal\",\"/1\",\"/\",[]]]"});
    runBackupCycle(ctx);
    runBackupCycle(ctx);  // the same day: not due again
    EXPECT_EQ(host.requests().size(), 2u);
    auto names = sortedSnapshots("abc");
    ASSERT_EQ(names.size(), 1u);

    // As if that snapshot had been taken yesterday.
    std::filesystem::rename(siteMapFile("abc", names[0], store), siteMapFile("abc", "2000-01-01---10-00-00", store));
    host.clearRequests();
    host.setRoute("/abc/sitemap.json", {.body = "[[\"e1\",\"internal\",\"/1\",\"/\",[]],[\"e2\",\"internal\",\"/2\",\"/2\",[]]]"});
    runBackupCycle(ctx);
    std::vector<std::string> targets;
    for (const auto& r : host.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/abc/sitemap.json", "/abc/2"}));
    EXPECT_EQ(sortedSnapshots("abc").size(), 2u);
    EXPECT_EQ(sortedResources("abc"), (std::vector<Bytes>{"e1", "e2"}));
}

// An instance whose host crawls holds the cycle for the snapshot's time limit at most: the cycle
// reports it in one line and goes on with the next instance; the unfinished snapshot counts for
// nothing, so the instance stays due, and neither pruning nor clean-up runs, so what it stored
// stays for the next cycle, which goes on from there.
TEST_F(StoreTest, ASnapshotPastItsTimeLimitLeavesItsInstanceDueAndTheCycleGoesOn) {
    createInstance("slow", confFor(host.port(), everyDay(), 1), store);
    createInstance("next", confFor(host.port(), everyDay()), store);
    addSnapshot("slow", "2000-01-01---10-00-00", {"old"});
    host.setRoute("/slow/sitemap.json", {.body = "[[\"e1\",\"internal\",\"/1\",\"/\",[]],[\"e2\",\"internal\",\"/2\",\"/2\",[]]]"});
    host.setRoute("/slow/1", {.body = "one"});
    host.setRoute("/slow/2", {.body = std::string(1000, 'c'), .dripSeconds = 0.1});
    host.setRoute("/next/sitemap.json", {.body = "[]"});
    const Maintenance::Context limited{logger, root, std::chrono::seconds(2)};

    testing::internal::CaptureStdout();
    runBackupCycle(limited);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, ::StoreTest::consoleLines(
                       {"Impossible de sauvegarder \"slow\" : snapshot inachevé au bout de 2 s : 1 ressource non récupérée"}));
    EXPECT_EQ(sortedSnapshots("next").size(), 1u);
    EXPECT_EQ(sortedSnapshots("slow"), std::vector<Bytes>{"2000-01-01---10-00-00"});
    EXPECT_EQ(sortedResources("slow"), (std::vector<Bytes>{"e1", "old"}));
    const LocalTime today = getLocalTime();
    for (const auto& instance : loadInstances(store))
        EXPECT_EQ(isBackupDue(today, dayOfWeekOf(today), instance), instance.loadedName == "slow") << instance.loadedName;

    host.clearRequests();
    host.setRoute("/slow/2", {.body = "two"});
    runBackupCycle(limited);
    EXPECT_EQ(host.requestTargets(), (std::vector<std::string>{"/slow/sitemap.json", "/slow/2"}));
    EXPECT_EQ(sortedSnapshots("slow").size(), 1u);
    EXPECT_NE(sortedSnapshots("slow")[0], "2000-01-01---10-00-00");
    EXPECT_EQ(sortedResources("slow"), (std::vector<Bytes>{"e1", "e2"}));
}

// A name server that never answers holds a snapshot no longer than any other stall: the lookup
// of the backup host, or of an external resource's host, is given up at the time limit, and the
// cycle reports it in its one line and goes on.
TEST_F(StoreTest, StalledNameLookupsEndTheSnapshotAtItsTimeLimit) {
    const std::optional<std::string> stalling = Backup::Test::stallingHostName();
    if (!stalling) GTEST_SKIP() << Backup::Test::noStallingNameServer;
    host.setRoute("/far/sitemap.json", {.body = "[[\"e1\",\"internal\",\"/1\",\"/\",[]],[\"far\",\"external\",\"http://" +
                                                 *stalling + "/far\",\"/far\",[]],[\"e3\",\"internal\",\"/1\",\"/3\",[]]]"});
    host.setRoute("/far/1", {.body = "one"});
    InstanceConf lookup = confFor(host.port(), everyDay());
    lookup.confBackupHost.backupHostDomain = *stalling;
    struct Case {
        Bytes instance;
        InstanceConf conf;
        std::string line;
        std::vector<Bytes> resources;
    };
    const std::vector<Case> cases = {
        {"lookup", lookup, "Impossible de sauvegarder \"lookup\" : snapshot inachevé au bout de 5 s : sitemap non récupéré", {}},
        {"far", confFor(host.port(), everyDay()),
         "Impossible de sauvegarder \"far\" : snapshot inachevé au bout de 5 s : 2 ressources non récupérées", {"e1"}},
    };
    const Maintenance::Context limited{logger, root, std::chrono::seconds(5)};
    for (const auto& c : cases) {
        createInstance(c.instance, c.conf, store);
        testing::internal::CaptureStdout();
        const auto start = std::chrono::steady_clock::now();
        runBackupCycle(limited);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), ::StoreTest::consoleLines({c.line})) << c.instance;
        EXPECT_GE(took, std::chrono::seconds(5)) << c.instance;
        EXPECT_LT(took, std::chrono::seconds(7))
            << c.instance << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(sortedSnapshots(c.instance).empty()) << c.instance;
        EXPECT_EQ(sortedResources(c.instance), c.resources) << c.instance;
        deleteInstance(c.instance, store);
    }
}

// An add that fails for want of disk space (or a refused write) leaves no instance behind, and
// the cycles go on backing up the others.
TEST_F(StoreTest, AnAddInterruptedByAFullDiskLeavesNothingAndTheCycleGoesOn) {
    if (!::StoreTest::diskFaultsAvailable()) GTEST_SKIP() << "a full disk cannot be played on this system";
    host.setRoute("/other/sitemap.json", {.body = "[]"});
    host.setRoute("/new/sitemap.json", {.body = "[]"});
    for (const bool tmpfs : {true, false}) {
        ::StoreTest::FullDisk disk(root, tmpfs);
        const std::string how = disk.isTmpfs() ? "a full tmpfs" : "a file size limit";
        std::filesystem::remove_all(instancesRootDir(store));
        createDirectoryWithParents(instancesRootDir(store));
        createInstance("other", confFor(host.port(), everyDay()), store);

        disk.fill();
        try {
            createInstance("new", confFor(host.port(), everyDay()), store);
            ADD_FAILURE() << "the add did not fail";
        } catch (const IOError& e) {
            EXPECT_EQ(e.code(), disk.refusal()) << e.what();
        }
        disk.free();
        EXPECT_EQ(::StoreTest::entries(instancesRootDir(store)), std::vector<std::string>{"other"}) << how;

        lines.clear();
        EXPECT_NO_THROW(runBackupCycle(ctx)) << how;
        EXPECT_EQ(sortedSnapshots("other").size(), 1u) << how;
        // Added again with room on the disk, it is whole.
        createInstance("new", confFor(host.port(), everyDay()), store);
        runBackupCycle(ctx);
        EXPECT_EQ(sortedSnapshots("new").size(), 1u) << how;
    }
}

// A program killed (kill -9) at any point of an add leaves no instance without its configuration:
// the cycles go on backing up the others, and the next start removes what the add had made.
TEST_F(StoreTest, AnAddKilledAtAnyPointLeavesNoInstanceWithoutConfiguration) {
    if (!::StoreTest::diskFaultsAvailable()) GTEST_SKIP() << "a program cannot be killed at a flush on this system";
    host.setRoute("/other/sitemap.json", {.body = "[]"});
    host.setRoute("/new/sitemap.json", {.body = "[]"});
    protectToken("warm-up");  // the token key exists before the children start
    bool completed = false;
    for (int killedAt = 1; !completed && killedAt <= 20; ++killedAt) {
        std::filesystem::remove_all(instancesRootDir(store));
        createDirectoryWithParents(instancesRootDir(store));
        createInstance("other", confFor(host.port(), everyDay()), store);

        const ::StoreTest::ChildEnd child = ::StoreTest::runKilledAtSync(
            killedAt, [&] { createInstance("new", confFor(host.port(), everyDay()), store); });
        completed = child.completed;
        ASSERT_TRUE(completed || child.killed) << killedAt;

        // Every instance that shows has its configuration, so the cycle loads them all.
        std::vector<Bytes> names;
        EXPECT_NO_THROW(for (const auto& i : loadInstances(store)) names.push_back(i.loadedName)) << killedAt;
        std::sort(names.begin(), names.end());
        EXPECT_TRUE(names == std::vector<Bytes>{"other"} || names == (std::vector<Bytes>{"new", "other"})) << killedAt;
        EXPECT_NO_THROW(runBackupCycle(ctx)) << killedAt;
        EXPECT_EQ(sortedSnapshots("other").size(), 1u) << killedAt;
        if (names.size() == 2) {
            EXPECT_EQ(sortedSnapshots("new").size(), 1u) << killedAt;
        }

        removeLeftovers(store);  // the next start
        std::vector<std::string> expected(names.begin(), names.end());
        EXPECT_EQ(::StoreTest::entries(instancesRootDir(store)), expected) << killedAt;
    }
    EXPECT_TRUE(completed);
}

// Everything that the program makes in a new store is for the user alone, whatever the umask.
TEST_F(StoreTest, ANewStoreIsPrivate) {
    // Windows has no permission bits: a store is as private as the user's profile folders.
    if (!TestSystem::permissionBits(home.str())) GTEST_SKIP() << "no permission bits on this system";
    const std::string newRoot = home / "data/Corvanel/backup";
    auto mask = std::make_unique<TestSystem::CreationMask>(022);
    migrate(newRoot, logger);
    const Context newStore{logger, newRoot};
    createInstance("abc", confFor(host.port(), everyDay()), newStore);
    host.setRoute("/abc/sitemap.json", {.body = "[[\"e1\",\"internal\",\"/1\",\"/\",[]]]"});
    host.setRoute("/abc/1", {.body = "one"});
    runBackupCycle(Maintenance::Context{logger, newRoot});
    mask.reset();

    std::size_t folders = 0, files = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(home / "data"); it != std::filesystem::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        const auto mode = TestSystem::permissionBits(::StoreTest::text(it->path()));
        if (std::filesystem::is_directory(status)) {
            ++folders;
            EXPECT_EQ(mode, 0700u) << it->path();
        } else {
            ++files;
            EXPECT_TRUE(std::filesystem::is_regular_file(status)) << it->path();
            EXPECT_EQ(mode, 0600u) << it->path();
        }
    }
    // Corvanel, backup, instances, abc, sitemaps, resources, .partial; dbversion, config, the
    // sitemap file and the resource file.
    EXPECT_EQ(folders, 7u);
    EXPECT_EQ(files, 4u);
}

namespace {

// State shared with a maintenance thread that outlives the test body: never destroyed.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines;
    OneSlotSignal trigger;

    std::size_t count(const std::string& text) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.second == text; }));
    }
    bool waitFor(const std::string& text, std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return count(text) >= n; });
    }
};

}  // namespace

TEST_F(StoreTest, ProcessorRunsAtOnceThenPerIntervalAndSurvivesFailedCycles) {
    auto* shared = new Shared;  // lives until the process ends
    Logger sharedLogger = [shared](LogLevel, const std::string& message) {
        std::lock_guard lock(shared->mutex);
        shared->lines.emplace_back(std::chrono::steady_clock::now(), message);
        shared->changed.notify_all();
    };
    // An instance folder without configuration makes every load fail.
    std::filesystem::create_directories(instanceDir("broken", store));
    const std::string cycle = "Cycle d'analyse des instances, pour sauvegarde éventuelle";
    auto start = std::chrono::steady_clock::now();
    std::thread([root = root, sharedLogger, shared] { runBackupProcessor(root, sharedLogger, shared->trigger, 2); }).detach();

    ASSERT_TRUE(shared->waitFor(cycle, 1, std::chrono::seconds(10)));
    ASSERT_TRUE(shared->waitFor(cycle, 2, std::chrono::seconds(10)));
    {
        std::lock_guard lock(shared->mutex);
        EXPECT_LT(shared->lines[0].first - start, std::chrono::milliseconds(1500));
        EXPECT_GE(shared->lines.back().first - shared->lines[0].first, std::chrono::milliseconds(1900));
        EXPECT_EQ(shared->count("Instances chargées : "), 0u);
    }
    // Repaired: the next request, here an extra fill, leads to a whole cycle.
    std::filesystem::remove_all(instanceDir("broken", store));
    shared->trigger.fill();
    EXPECT_TRUE(shared->waitFor("Instances chargées : ", 1, std::chrono::seconds(10)));
}

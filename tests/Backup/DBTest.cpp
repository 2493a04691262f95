#include "Backup/DB.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include "Backup/Json.hpp"
#include "Backup/Migrations.hpp"
#include "support/DiskFaults.hpp"
#include "support/StoreTestSupport.hpp"
#include "support/TestSystem.hpp"

using namespace Backup;
using StoreTest::TempDir;

namespace {

struct Logged {
    LogLevel level;
    std::string message;
};

// A store under a temporary folder, with the token key kept in another temporary folder.
class Store : public ::testing::Test {
protected:
    void SetUp() override {
        TestSystem::setEnvironmentVariable("XDG_CONFIG_HOME", keys.str());
        root = dir / "backup";
        StoreTest::makeDirs(root + "/instances");
        ctx = Context{[this](LogLevel l, const std::string& m) { logged.push_back({l, m}); }, root};
    }

    std::string instances() const { return root + "/instances"; }

    // An instance folder made by hand: config text, sitemap files and resource files.
    void makeInstance(const std::string& name, const std::string& configText, const std::vector<std::pair<std::string, std::string>>& sitemaps = {},
                      const std::vector<std::string>& resources = {}) {
        std::string d = instances() + "/" + bytesAsText(name);
        StoreTest::makeDirs(d + "/sitemaps");
        StoreTest::makeDirs(d + "/resources");
        StoreTest::writeFile(d + "/config", configText);
        for (const auto& [snap, text] : sitemaps) StoreTest::writeFile(d + "/sitemaps/" + snap, text);
        for (const auto& r : resources) StoreTest::writeFile(d + "/resources/" + r, "body of " + r);
    }

    TempDir dir, keys;
    std::string root;
    Context ctx;
    std::vector<Logged> logged;
};

InstanceConf sampleConf(const std::string& token = "tok-123456") {
    return InstanceConf{BackupHost{"backup.example", 443, "/p", true}, Proxy{"proxy.local", 3128}, token,
                        {DayOfWeek::Monday, DayOfWeek::Friday}, 5};
}

void expectSameConf(const InstanceConf& a, const InstanceConf& b) {
    EXPECT_EQ(a.confBackupHost.backupHostDomain, b.confBackupHost.backupHostDomain);
    EXPECT_EQ(a.confBackupHost.backupHostPort, b.confBackupHost.backupHostPort);
    EXPECT_EQ(a.confBackupHost.backupHostPrefix, b.confBackupHost.backupHostPrefix);
    EXPECT_EQ(a.confBackupHost.backupHostSecure, b.confBackupHost.backupHostSecure);
    EXPECT_EQ(a.confProxy, b.confProxy);
    EXPECT_EQ(a.confAuthToken, b.confAuthToken);
    EXPECT_EQ(a.confBackupDays, b.confBackupDays);
    EXPECT_EQ(a.confHistorySize, b.confHistorySize);
}

// The configuration text with the token in clear, as an older store holds it.
std::string clearConfText(const InstanceConf& conf) {
    return encodeConfText(conf, [](const Bytes& t) { return t; });
}

std::string resourceText(const std::string& etag) { return "[\"" + etag + "\",\"internal\",\"/" + etag + "\",\"" + etag + "\",[]]"; }

std::string siteMapText(const std::vector<std::string>& etags) {
    std::string s = "[";
    for (std::size_t i = 0; i < etags.size(); ++i) s += (i ? "," : "") + resourceText(etags[i]);
    return s + "]";
}

SiteMapResource resource(const std::string& etag) {
    return SiteMapResource{etag, SourceType::InternalSource, "/" + etag, etag, {{"Content-Type", "text/html"}}};
}

// Relative path text as the store joins it (the failures name the paths they met).
std::string joined(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out = out.empty() ? p : pathJoin(out, p);
    return out;
}

template <class F>
void expectIOError(F&& f, std::errc kind, const std::string& what = "") {
    try {
        f();
        ADD_FAILURE() << "no failure";
    } catch (const IOError& e) {
        EXPECT_EQ(e.code(), kind) << e.what();
        if (!what.empty()) {
            EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << e.what();
        }
    }
}

}  // namespace

// ---- Paths --------------------------------------------------------------------------------------

TEST_F(Store, PathsOfTheTree) {
    // The platform's separator: "/" on POSIX, "\\" on Windows.
    const std::string s = isPathSeparator('\\') ? "\\" : "/";
    const std::string r = "/r/Corvanel/backup";
    Context c{ctx.contextLogger, r};
    EXPECT_EQ(dbRootDir(c), r);
    EXPECT_EQ(instancesRootDir(c), r + s + "instances");
    EXPECT_EQ(instanceDir("abc", c), r + s + "instances" + s + "abc");
    EXPECT_EQ(confFile("abc", c), r + s + "instances" + s + "abc" + s + "config");
    EXPECT_EQ(siteMapsDir("abc", c), r + s + "instances" + s + "abc" + s + "sitemaps");
    EXPECT_EQ(resourcesDir("abc", c), r + s + "instances" + s + "abc" + s + "resources");
    EXPECT_EQ(siteMapFile("abc", "2020-09-18---10-00-00", c),
              r + s + "instances" + s + "abc" + s + "sitemaps" + s + "2020-09-18---10-00-00");
    EXPECT_EQ(resourceFile("abc", "W-1", c), r + s + "instances" + s + "abc" + s + "resources" + s + "W-1");
    EXPECT_EQ(instanceDir(".abc", c), r + s + "instances" + s + ".abc");
    // The name's bytes as they are (POSIX), or one character per byte (Windows).
    EXPECT_EQ(instanceDir("\xc3\xa9", c), r + s + "instances" + s + bytesAsText("\xc3\xa9"));
    EXPECT_EQ(joinRelative([](const Context& x) { return instanceDir("abc", x); }, "config")(c),
              r + s + "instances" + s + "abc" + s + "config");
}

TEST_F(Store, NamesThatAreNotOnePlainComponentAreRefused) {
    const std::vector<std::string> refused = {"", ".", "..", "..\\x", "a/b", "C:x", std::string("a\0b", 3), "/", "\\"};
    for (const auto& name : refused) {
        expectIOError([&] { checkPathComponent(name); }, std::errc::invalid_argument);
        expectIOError([&] { instanceDir(name, ctx); }, std::errc::invalid_argument);
        expectIOError([&] { confFile(name, ctx); }, std::errc::invalid_argument);
        expectIOError([&] { siteMapFile("abc", name, ctx); }, std::errc::invalid_argument);
        expectIOError([&] { resourceFile("abc", name, ctx); }, std::errc::invalid_argument);
        expectIOError([&] { createInstance(name, sampleConf(), ctx); }, std::errc::invalid_argument);
        expectIOError([&] { deleteInstance(name, ctx); }, std::errc::invalid_argument);
    }
    for (const auto& name : {".abc", "...", "a.b", "\xff\x80", "a b"}) EXPECT_NO_THROW(checkPathComponent(name)) << name;
    // Nothing was created or removed by the refused operations.
    EXPECT_EQ(StoreTest::entries(instances()), std::vector<std::string>{});
    EXPECT_EQ(StoreTest::entries(root), std::vector<std::string>{"instances"});
}

TEST_F(Store, LogHandsLevelAndMessageOn) {
    log(LogLevel::ERROR, "a message", ctx);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, LogLevel::ERROR);
    EXPECT_EQ(logged[0].message, "a message");
}

TEST(QuotedName, EscapesOfTheQuotedForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "\"abc\""},
        {"caf\xc3\xa9", "\"caf\\195\\169\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\x7f", "\"\\DEL\""},
        {"\xc8" "1", "\"\\200\\&1\""},
        {"\x0eH", "\"\\SO\\&H\""},
        {std::string("\x00\x01\x1f\t\n", 5), "\"\\NUL\\SOH\\US\\t\\n\""},
        {"", "\"\""},
    };
    for (const auto& [name, quoted] : cases) EXPECT_EQ(quotedName(name), quoted);
}

// ---- Listings and instance folders ---------------------------------------------------------------

TEST_F(Store, ListingsLeaveOutDotNamesAndGiveBytes) {
    for (const auto& n : {".git", "...", ".abc", "a.b", "plain", "caf\xc3\xa9"}) StoreTest::makeDirs(instances() + "/" + bytesAsText(n));
    StoreTest::writeFile(instances() + "/a-file", "");
    auto names = listInstances(ctx);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<Bytes>{"a-file", "a.b", "caf\xc3\xa9", "plain"}));
    auto texts = getDirectoryContentNoDot(instances());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, names);
}

TEST_F(Store, EmptyAndMissingFolders) {
    EXPECT_EQ(listInstances(ctx), std::vector<Bytes>{});
    expectIOError([&] { listSiteMaps("nothing", ctx); }, std::errc::no_such_file_or_directory, joined({"nothing", "sitemaps"}));
    expectIOError([&] { listResourceFiles("nothing", ctx); }, std::errc::no_such_file_or_directory);
    expectIOError([&] { listResourceFileSet("nothing", ctx); }, std::errc::no_such_file_or_directory, joined({"nothing", "resources"}));
    Context missing{ctx.contextLogger, dir / "no-store"};
    expectIOError([&] { listInstances(missing); }, std::errc::no_such_file_or_directory);
}

TEST_F(Store, CreateInstanceMakesFoldersAndConfiguration) {
    createInstance("abc", sampleConf(), ctx);
    EXPECT_EQ(StoreTest::entries(instances()), std::vector<std::string>{"abc"});  // nothing else is left
    EXPECT_EQ(StoreTest::entries(instances() + "/abc"), (std::vector<std::string>{"config", "resources", "sitemaps"}));
    EXPECT_EQ(listSiteMaps("abc", ctx), std::vector<Bytes>{});
    EXPECT_EQ(listResourceFiles("abc", ctx), std::vector<Bytes>{});
    auto conf = loadConf(confFile("abc", ctx));
    ASSERT_TRUE(conf);
    expectSameConf(*conf, sampleConf());

    // Again for the same name: snapshots and resources stay, the configuration is replaced.
    StoreTest::writeFile(instances() + "/abc/sitemaps/2024-01-01---10-00-00", "[]");
    StoreTest::writeFile(instances() + "/abc/resources/e1", "x");
    InstanceConf changed = sampleConf("other-token");
    changed.confHistorySize = 9;
    createInstance("abc", changed, ctx);
    EXPECT_EQ(listSiteMaps("abc", ctx), std::vector<Bytes>{"2024-01-01---10-00-00"});
    EXPECT_EQ(listResourceFiles("abc", ctx), std::vector<Bytes>{"e1"});
    StoreTest::writeFile(instances() + "/abc/resources/.download-x", "");
    const NameSet set = listResourceFileSet("abc", ctx);
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.contains("e1"));
    expectSameConf(*loadConf(confFile("abc", ctx)), changed);

    // A name beginning with "." gets its folders but is never listed.
    createInstance(".hidden", sampleConf(), ctx);
    EXPECT_TRUE(StoreTest::exists(instances() + "/.hidden/config"));
    EXPECT_EQ(listInstances(ctx), std::vector<Bytes>{"abc"});
}

TEST_F(Store, NewFolderEntriesAreFlushedToDisk) {
    if (!StoreTest::diskFaultsAvailable()) GTEST_SKIP() << "the flushes of a program cannot be watched on this system";
    namespace fs = std::filesystem;
    createInstance("warm-up", sampleConf(), ctx);  // the token key exists from here on
    StoreTest::SyncWatch watch;
    createDirectoryWithParents(dir / "x/y");
    createInstance("abc", sampleConf(), ctx);
    const auto synced = watch.paths();
    const auto flushed = [&](const std::string& folder) {
        return std::find(synced.begin(), synced.end(), fs::canonical(folder).string()) != synced.end();
    };
    EXPECT_TRUE(flushed(dir.str()));  // holds the new x
    EXPECT_TRUE(flushed(dir / "x"));   // holds the new y
    // The new instance's folder with its entries, under its hidden name, then the instances
    // folder once it took its name.
    const std::string building = fs::canonical(instances()).string() + "/.new-instance.tmp-";
    EXPECT_TRUE(std::any_of(synced.begin(), synced.end(), [&](const std::string& p) { return p.rfind(building, 0) == 0; }));
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.back(), fs::canonical(instances()).string());
}

TEST_F(Store, CreateInstanceOverAFileFailsAndCreatesNothing) {
    StoreTest::writeFile(instances() + "/taken", "x");
    EXPECT_THROW(createInstance("taken", sampleConf(), ctx), IOError);
    EXPECT_EQ(StoreTest::readFile(instances() + "/taken"), "x");
    EXPECT_EQ(StoreTest::entries(instances()), std::vector<std::string>{"taken"});
}

TEST_F(Store, DeleteInstanceRemovesTheTreeButFollowsNoLink) {
    createInstance("abc", sampleConf(), ctx);
    std::string outside = dir / "outside";
    StoreTest::makeDirs(outside + "/inner");
    StoreTest::writeFile(outside + "/inner/keep", "k");
    StoreTest::makeDirs(instances() + "/abc/resources/.deep/er");
    StoreTest::writeFile(instances() + "/abc/resources/.deep/er/f", "f");
    if (!TestSystem::makeFolderLink(outside, instances() + "/abc/resources/link")) GTEST_SKIP() << "no folder link can be made here";
    deleteInstance("abc", ctx);
    EXPECT_FALSE(StoreTest::exists(instances() + "/abc"));
    EXPECT_EQ(StoreTest::readFile(outside + "/inner/keep"), "k");

    // The instance folder itself must be a real folder.
    ASSERT_TRUE(TestSystem::makeFolderLink(outside, instances() + "/linked"));
    expectIOError([&] { deleteInstance("linked", ctx); }, std::errc::not_a_directory);
    StoreTest::writeFile(instances() + "/file", "x");
    expectIOError([&] { deleteInstance("file", ctx); }, std::errc::not_a_directory);
    EXPECT_TRUE(StoreTest::exists(instances() + "/linked"));
    EXPECT_TRUE(StoreTest::exists(outside + "/inner/keep"));
    expectIOError([&] { deleteInstance("missing", ctx); }, std::errc::no_such_file_or_directory);
}

TEST_F(Store, DeleteOneFile) {
    createInstance("abc", sampleConf(), ctx);
    StoreTest::writeFile(instances() + "/abc/sitemaps/s1", "[]");
    StoreTest::writeFile(instances() + "/abc/resources/e1", "x");
    deleteSitemap("abc", "s1", ctx);
    deleteResourceFile("abc", "e1", ctx);
    EXPECT_EQ(listSiteMaps("abc", ctx), std::vector<Bytes>{});
    EXPECT_EQ(listResourceFiles("abc", ctx), std::vector<Bytes>{});
    expectIOError([&] { deleteSitemap("abc", "s1", ctx); }, std::errc::no_such_file_or_directory, joined({"abc", "sitemaps", "s1"}));
}

// ---- Configuration and sitemap files -----------------------------------------------------------

TEST_F(Store, ConfigurationTextsThatDoNotDecode) {
    const std::string good = clearConfText(sampleConf());
    std::string lacking = good;
    lacking.replace(lacking.find("\"history-size\""), 14, "\"history-sizx\"");
    const std::vector<std::string> undecodable = {"", " \n\t", "\xef\xbb\xbf" + good, good + "x", good + "\f",
                                                   good + std::string(1, '\0'), good + good, lacking, "[]", "null"};
    std::string path = dir / "config";
    for (const auto& text : undecodable) {
        StoreTest::writeFile(path, text);
        EXPECT_EQ(loadConf(path), std::nullopt) << text;
    }
    StoreTest::writeFile(path, " \t" + good + "\r\n");
    EXPECT_TRUE(loadConf(path));
    expectIOError([&] { loadConf(dir / "missing"); }, std::errc::no_such_file_or_directory);
    expectIOError([&] { loadConf(dir.str()); }, std::errc::is_a_directory);
}

TEST_F(Store, TokenIsNeverOnDiskInClear) {
    const std::string token = "VerySecretToken-42";
    std::string path = dir / "config";
    // An older configuration with the token in clear still reads ...
    StoreTest::writeFile(path, clearConfText(sampleConf(token)));
    auto conf = loadConf(path);
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->confAuthToken, token);
    // ... and is protected at the next write.
    dumpConf(*conf, path);
    std::string text = StoreTest::readFile(path);
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_NE(text.find("\"" + std::string(protectedTokenPrefix)), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(loadConf(path)->confAuthToken, token);

    createInstance("abc", sampleConf(token), ctx);
    for (const auto& [file, content] : StoreTest::allFiles(dir.str())) EXPECT_EQ(content.find(token), std::string::npos) << file;
    for (const auto& [file, content] : StoreTest::allFiles(keys.str())) EXPECT_EQ(content.find(token), std::string::npos) << file;
    for (const auto& l : logged) EXPECT_EQ(l.message.find(token), std::string::npos);
}

TEST_F(Store, ATokenThatCannotBeTurnedBackMakesTheConfigurationAbsent) {
    // Windows: the system keeps each user's key, and wine has one key for all (docs/windows.md).
    if (tokenKeyFile().empty()) GTEST_SKIP() << "another user's key cannot be played on this system";
    std::string path = dir / "config";
    dumpConf(sampleConf(), path);
    TempDir otherUser;
    TestSystem::setEnvironmentVariable("XDG_CONFIG_HOME", otherUser.str());
    EXPECT_EQ(loadConf(path), std::nullopt);
    TestSystem::setEnvironmentVariable("XDG_CONFIG_HOME", keys.str());
    EXPECT_TRUE(loadConf(path));
}

TEST_F(Store, WritesReplaceTheWholeFileAndLeaveNoTemporary) {
    std::string path = dir / "config";
    StoreTest::writeFile(path, std::string(5000, 'x'));
    dumpConf(sampleConf(), path);
    std::string text = StoreTest::readFile(path);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    if (const auto mode = TestSystem::permissionBits(path)) {
        EXPECT_EQ(*mode, 0600u);  // it holds the (protected) token
    }

    std::string map = dir / "2024-01-01---10-00-00";
    dumpSiteMap({}, map);
    EXPECT_EQ(StoreTest::readFile(map), "[]");
    dumpSiteMap({resource("e1"), resource("e2")}, map);
    EXPECT_EQ(StoreTest::readFile(map),
              "[" + encodeSiteMapResourceText(resource("e1")) + "," + encodeSiteMapResourceText(resource("e2")) + "]");
    auto back = loadSiteMap(map);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[1].resourceEtag, "e2");
    EXPECT_EQ(StoreTest::entries(dir.str()), (std::vector<std::string>{"2024-01-01---10-00-00", "backup", "config"}));
}

TEST_F(Store, SitemapTexts) {
    std::string path = dir / "s";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"[]", true}, {" [ ] \r\n", true}, {"{}", false}, {"null", false}, {"[1]", false},
        {"[" + resourceText("a") + ",[\"b\"]]", false}, {"", false}, {siteMapText({"a", "b"}), true},
    };
    for (const auto& [text, decodes] : cases) {
        StoreTest::writeFile(path, text);
        EXPECT_EQ(loadSiteMap(path).has_value(), decodes) << text;
    }
    StoreTest::writeFile(path, "[]");
    EXPECT_EQ(loadSiteMap(path)->size(), 0u);
    expectIOError([&] { loadSiteMap(dir / "none"); }, std::errc::no_such_file_or_directory);
}

TEST_F(Store, AnEncodingFailureLeavesTheOldFileAlone) {
    std::string path = dir / "config";
    StoreTest::writeFile(path, "old bytes");
    InstanceConf bad = sampleConf();
    bad.confBackupHost.backupHostDomain = "bad\xff";
    EXPECT_THROW(dumpConf(bad, path), EncodeError);
    EXPECT_EQ(StoreTest::readFile(path), "old bytes");
    EXPECT_THROW(dumpConf(bad, dir / "new-config"), EncodeError);
    EXPECT_THROW(dumpSiteMap({resource("ok"), resource("bad\xc3")}, dir / "map"), EncodeError);
    EXPECT_EQ(StoreTest::entries(dir.str()), (std::vector<std::string>{"backup", "config"}));
}

TEST_F(Store, AFailedWriteNeverShowsTheToken) {
    const std::string secret = "SecretTokenValue";
    const std::string path = dir / "config";
    StoreTest::writeFile(path, "old bytes");
    struct Case {
        std::string token;
        std::string path;
    };
    const std::vector<Case> cases = {
        {secret + "\xff", path},                   // not UTF-8: the text cannot be produced
        {secret, dir / "no-folder/config"},        // the file cannot be created
        {secret, dir.str()},                      // a folder stands at the path
    };
    for (const auto& c : cases) {
        try {
            dumpConf(sampleConf(c.token), c.path);
            ADD_FAILURE() << c.path;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
        }
    }
    createInstance("abc", sampleConf(), ctx);
    {
        FileClaim reading = FileClaim::forReading(confFile("abc", ctx));  // a conflicting open
        try {
            updateInstance("abc", sampleConf(secret), ctx);
            ADD_FAILURE();
        } catch (const IOError& e) {
            EXPECT_EQ(e.code(), std::errc::device_or_resource_busy);
            EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(StoreTest::readFile(path), "old bytes");
    EXPECT_EQ(loadConf(confFile("abc", ctx))->confAuthToken, sampleConf().confAuthToken);
}

TEST_F(Store, AFailureBetweenWriteAndRenameLeavesTheOldFileWhole) {
    std::string path = dir / "config";
    dumpConf(sampleConf("first-token"), path);
    std::string before = StoreTest::readFile(path);
    std::string seenTemporary;
    auto crash = [&](const std::string& temporary) {
        seenTemporary = temporary;
        // The new text is whole and on disk beside the file, under a name that listings skip.
        EXPECT_EQ(temporary.rfind(pathJoin(dir.str(), ".config"), 0), 0u) << temporary;
        EXPECT_FALSE(StoreTest::readFile(temporary).empty());
        throw std::runtime_error("power cut");
    };
    EXPECT_THROW(replaceFileWhole(path, "new text", 0600, crash), std::runtime_error);
    EXPECT_FALSE(seenTemporary.empty());
    EXPECT_EQ(StoreTest::readFile(path), before);
    EXPECT_EQ(StoreTest::entries(dir.str()), (std::vector<std::string>{"backup", "config"}));
    EXPECT_EQ(loadConf(path)->confAuthToken, "first-token");

    // A write into a missing folder fails before anything exists.
    expectIOError([&] { dumpSiteMap({}, dir / "no-folder/map"); }, std::errc::no_such_file_or_directory);
    // A folder in the file's place.
    StoreTest::makeDirs(dir / "folder");
    expectIOError([&] { dumpSiteMap({}, dir / "folder"); }, std::errc::is_a_directory);
    EXPECT_EQ(StoreTest::entries(dir.str()), (std::vector<std::string>{"backup", "config", "folder"}));
}

TEST_F(Store, PerFileExclusion) {
    std::string path = dir / "config";
    dumpConf(sampleConf(), path);
    std::string before = StoreTest::readFile(path);
    {
        FileClaim reading = FileClaim::forReading(path);
        FileClaim alsoReading = FileClaim::forReading(path);  // reads may overlap
        EXPECT_TRUE(loadConf(path));
        expectIOError([&] { dumpConf(sampleConf("x"), path); }, std::errc::device_or_resource_busy, path);
        EXPECT_EQ(StoreTest::readFile(path), before);
    }
    {
        FileClaim writing = FileClaim::forWriting(path);
        expectIOError([&] { loadConf(path); }, std::errc::device_or_resource_busy);
        expectIOError([&] { dumpConf(sampleConf("x"), path); }, std::errc::device_or_resource_busy);
        // The same file under another spelling of its path.
        expectIOError([&] { loadConf(dir.str() + "//./config"); }, std::errc::device_or_resource_busy);
    }
    // A read that meets a write in progress fails at once, and the write completes.
    replaceFileWhole(path, "{}", 0600, [&](const std::string&) {
        expectIOError([&] { loadConf(path); }, std::errc::device_or_resource_busy);
    });
    EXPECT_EQ(StoreTest::readFile(path), "{}");
    EXPECT_EQ(loadConf(path), std::nullopt);  // claims are released
    dumpConf(sampleConf(), path);
    EXPECT_TRUE(loadConf(path));
}

// ---- Loading all instances ---------------------------------------------------------------------

TEST_F(Store, LoadInstancesOfAnEmptyStore) {
    StoreTest::makeDirs(instances() + "/.hidden");
    EXPECT_TRUE(loadInstances(ctx).empty());
    EXPECT_TRUE(logged.empty());
}

TEST_F(Store, UndecodableConfigurationsAreNamedInOneErrorLine) {
    const std::string good = clearConfText(sampleConf());
    makeInstance("a", "not json");
    makeInstance("b\x7fq\xc3\xa9", "{}");  // a name that needs the escapes of the quoted form
    makeInstance("c", good, {{"2024-01-01---10-00-00", "[]"}, {"2024-01-02---09-00-00", "[]"}});
    auto loaded = loadInstances(ctx);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].loadedName, "c");
    EXPECT_EQ(loaded[0].loadedConf.confAuthToken, sampleConf().confAuthToken);
    ASSERT_TRUE(loaded[0].loadedLastSnapshot);
    EXPECT_EQ(loaded[0].loadedLastSnapshot->day, 2);
    EXPECT_EQ(loaded[0].loadedLastSnapshot->hour, 9);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, LogLevel::ERROR);
    // The names in listing order, which is the folder's own order.
    std::string expected = "Erreur chargement des applications suivantes : ";
    bool first = true;
    for (const auto& name : listInstances(ctx)) {
        if (name == "c") continue;
        expected += (first ? "" : ", ") + quotedName(name);
        first = false;
    }
    EXPECT_EQ(logged[0].message, expected);
    EXPECT_NE(expected.find("\"b\\DELq\\195\\169\""), std::string::npos);
}

TEST_F(Store, NewestSnapshotTime) {
    const std::string good = clearConfText(sampleConf());
    struct Case {
        std::vector<std::string> snapshots;
        bool present;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{"2024-01-01---10-00-00", "2024-01-02---09-00-00"}, true},
        {{"2024-01-02---09-00-00", "zzz"}, false},        // the greatest name is no time
        {{"2024-01-02---09-00-00", ".later"}, true},      // dot names are not listed
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::pair<std::string, std::string>> maps;
        for (const auto& s : cases[i].snapshots) maps.emplace_back(s, "[]");
        makeInstance("i" + std::to_string(i), good, maps);
    }
    auto loaded = loadInstances(ctx);
    ASSERT_EQ(loaded.size(), cases.size());
    for (const auto& l : loaded) {
        std::size_t i = std::stoul(l.loadedName.substr(1));
        EXPECT_EQ(l.loadedLastSnapshot.has_value(), cases[i].present) << l.loadedName;
        if (l.loadedLastSnapshot) {
            EXPECT_EQ(l.loadedLastSnapshot->day, 2);
        }
    }
    EXPECT_TRUE(logged.empty());
}

TEST_F(Store, LoadInstancesFailsWholeOnABrokenInstance) {
    const std::string good = clearConfText(sampleConf());
    makeInstance("sound", good);
    makeInstance("undecodable", "x");
    StoreTest::makeDirs(instances() + "/no-config/sitemaps");
    expectIOError([&] { loadInstances(ctx); }, std::errc::no_such_file_or_directory, joined({"no-config", "config"}));
    std::filesystem::remove_all(instances() + "/no-config");
    StoreTest::writeFile(instances() + "/stray-file", "");
    EXPECT_THROW(loadInstances(ctx), IOError);
    std::filesystem::remove(instances() + "/stray-file");
    StoreTest::makeDirs(instances() + "/no-sitemaps");
    StoreTest::writeFile(instances() + "/no-sitemaps/config", good);
    EXPECT_THROW(loadInstances(ctx), IOError);
    EXPECT_TRUE(logged.empty());
}

// ---- Clean-up ------------------------------------------------------------------------------------

TEST_F(Store, CleanUpKeepsOnlyNamedResources) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> sitemaps;
        std::vector<std::string> resources;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {{}, {"a", "b", ".tmp"}, {".tmp"}},
        {{{"s1", siteMapText({"a"})}, {"s2", siteMapText({"a", "b"})}}, {"a", "b", "c"}, {"a", "b"}},
        {{{"s1", siteMapText({"z", "m", "z"})}}, {"m", "n", "o", "z"}, {"m", "z"}},
        {{{"s1", "[]"}, {"s2", "not a sitemap"}, {"s3", siteMapText({"b"})}}, {"a", "b"}, {"b"}},
        {{{"s1", "{\"a\":1}"}}, {"a"}, {}},
        // JSON whose second resource is refused, or with text after the array: it protects nothing.
        {{{"s1", R"([["a","internal","/a","/a",[]],["b","Internal","/b","/b",[]]])"},
          {"s2", R"([["c","internal","/c","/c",[]]] [])"}},
         {"a", "b", "c"},
         {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string name = "inst" + std::to_string(i);
        makeInstance(name, "{}", cases[i].sitemaps, cases[i].resources);
        cleanUpInstance(name, ctx);
        EXPECT_EQ(StoreTest::entries(instances() + "/" + name + "/resources"), cases[i].kept) << name;
    }
}

TEST_F(Store, CleanUpTakesTheFilesThatSteppedAsideInResourcesUnlessASitemapNamesThem) {
    // Where files step aside, a program killed while it removed a resource may leave it under a
    // ".removed-P-N" name; an entity tag may have that form too, and a sitemap then names it.
    makeInstance("x", "{}", {{"s1", siteMapText({"a", ".removed-12-4"})}},
                 {"a", ".removed-12-3", ".removed-12-4", ".removed-12-5x"});
    cleanUpInstance("x", ctx);
    const std::vector<std::string> kept =
        filesStepAside() ? std::vector<std::string>{".removed-12-4", ".removed-12-5x", "a"}
                         : std::vector<std::string>{".removed-12-3", ".removed-12-4", ".removed-12-5x", "a"};
    EXPECT_EQ(StoreTest::entries(instances() + "/x/resources"), kept);
}

// A file that stepped aside and cannot be removed yet (Windows: still held by its reader; here a
// folder of that name) stays for a later clean-up, and the clean-up goes on with the rest.
TEST_F(Store, CleanUpGoesOnPastAFileThatSteppedAsideAndCannotBeRemovedYet) {
    makeInstance("x", "{}", {{"s1", siteMapText({"c"})}}, {"a", "b", "c"});
    StoreTest::makeDirs(instances() + "/x/resources/.removed-12-3/inner");
    EXPECT_NO_THROW(cleanUpInstance("x", ctx));
    EXPECT_EQ(StoreTest::entries(instances() + "/x/resources"), (std::vector<std::string>{".removed-12-3", "c"}));
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(Store, CleanUpLogsAtInfoAndDeletesInByteOrderStoppingAtTheFirstFailure) {
    makeInstance("caf\xc3\xa9", "{}", {}, {"b", "a"});
    const std::string folder = instances() + "/" + bytesAsText("caf\xc3\xa9");
    StoreTest::makeDirs(folder + "/resources/ab/inner");  // cannot be removed as a file
    expectIOError([&] { cleanUpInstance("caf\xc3\xa9", ctx); }, std::errc::is_a_directory, joined({"resources", "ab"}));
    EXPECT_EQ(StoreTest::entries(folder + "/resources"), (std::vector<std::string>{"ab", "b"}));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, LogLevel::INFO);
    // Each byte of the name one character (on Windows U+00C3 U+00A9, not "é").
    EXPECT_EQ(logged[0].message, bytesAsText("caf\xc3\xa9") + " : suppression des resources obsolètes");
}

TEST_F(Store, CleanUpDeletesNothingWhenASitemapCannotBeRead) {
    makeInstance("x", "{}", {{"s1", "[]"}}, {"a", "b"});
    StoreTest::makeDirs(instances() + "/x/sitemaps/s2");
    EXPECT_THROW(cleanUpInstance("x", ctx), IOError);
    EXPECT_EQ(StoreTest::entries(instances() + "/x/resources"), (std::vector<std::string>{"a", "b"}));
    std::filesystem::remove_all(instances() + "/x/sitemaps");
    EXPECT_THROW(cleanUpInstance("x", ctx), IOError);
    EXPECT_EQ(StoreTest::entries(instances() + "/x/resources"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Store, CleanUpOfLargeSitemapsIsFast) {
    const int perMap = 100000, maps = 5, files = 5000;
    std::string d = instances() + "/big";
    StoreTest::makeDirs(d + "/sitemaps");
    StoreTest::makeDirs(d + "/resources");
    StoreTest::writeFile(d + "/config", "{}");
    for (int m = 0; m < maps; ++m) {
        std::vector<std::string> etags;
        etags.reserve(perMap);
        for (int i = 0; i < perMap; ++i) etags.push_back("e" + std::to_string(m * perMap / 2 + i));
        StoreTest::writeFile(d + "/sitemaps/s" + std::to_string(m), siteMapText(etags));
    }
    // Files e0 ... named; files o0 ... obsolete.
    for (int i = 0; i < files; ++i) {
        StoreTest::writeFile(d + "/resources/e" + std::to_string(i * 7), "");
        StoreTest::writeFile(d + "/resources/o" + std::to_string(i), "");
    }
    // Speed is measured by the benchmarks; a quadratic clean-up would hit the test's time-out.
    cleanUpInstance("big", ctx);
    EXPECT_EQ(listResourceFiles("big", ctx).size(), static_cast<std::size_t>(files));
}

// ---- Leftovers of interrupted work -------------------------------------------------------------------

TEST_F(Store, RemoveLeftoversTakesOnlyTheProgramsOwnNames) {
    struct Case {
        std::string path;  // below the store root; a name ending in "/" is a folder
        bool removed;
    };
    const std::vector<Case> cases = {
        {".dbversion.tmp-12-0", true},
        {".dbversion.tmp-12-0x", false},
        {".dbversion.tmp-12", false},
        {".dbversion.tmp--1", false},
        {"dbversion.tmp-12-0", false},
        {".config.tmp-12-0", false},                        // not beside its file
        {"instances/.new-instance.tmp-7-1/", true},
        {"instances/.new-instance.tmp-7-2/config", true},  // with what it holds
        {"instances/.new-instance.tmp-7/", false},
        {"instances/.new-instance.tmp-7-3", false},         // a file of that name is none of ours
        {"instances/.hidden/", false},
        {"instances/abc/.config.tmp-123-45", true},
        {"instances/abc/.config.tmp-123-45.bak", false},
        {"instances/abc/.configs.tmp-1-2", false},
        {"instances/abc/.config.tmp-1-2/", false},          // a folder is no temporary file
        {"instances/abc/sitemaps/.2024-01-02---09-00-00.tmp-9-9", true},
        {"instances/abc/sitemaps/.2024-13-02---09-00-00.tmp-9-9", false},
        {"instances/abc/sitemaps/.2024-1-2---9-0-0.tmp-9-9", false},
        {"instances/abc/sitemaps/.config.tmp-9-9", false},
        {"instances/abc/resources/.config.tmp-1-2", false},  // resources are never touched here
        {"instances/.abc/.config.tmp-1-2", true},            // a hidden instance is an instance
        {"instances/abc/.partial/download-4242-7", true},   // a download a killed program began
        {"instances/.abc/.partial/download-0-1", true},
        {"instances/abc/.partial/download-4242", false},
        {"instances/abc/.partial/download-notes", false},
        {"instances/abc/.partial/.download-1-2", false},
        {"instances/abc/.partial/download-1-2/", false},
        {"instances/abc/resources/download-1-2", false},     // a resource of that name
        {"instances/abc/download-1-2", false},
        // A file that stepped aside, where files step aside (Windows) and nowhere else.
        {".removed-12-0", filesStepAside()},
        {"instances/abc/.removed-12-1", filesStepAside()},
        {"instances/abc/sitemaps/.removed-12-2", filesStepAside()},
        // Nor in resources, whose many files start-up does not list: such a name may be an entity tag.
        {"instances/abc/resources/.removed-12-3", false},
        {"instances/abc/.partial/.removed-12-4", filesStepAside()},
        {"instances/abc/resources/.removed-12-3x", false},
        {"instances/abc/resources/.removed-12/", false},
    };
    // The files that the temporaries and stepped-aside copies are of, whole: their copies may go.
    const std::string conf = clearConfText(sampleConf());
    makeInstance("abc", conf);
    makeInstance(".abc", conf);
    StoreTest::writeFile(root + "/dbversion", "1");
    for (const auto& c : cases) {
        const std::string path = root + "/" + c.path;
        if (path.back() == '/') {
            StoreTest::makeDirs(path);
        } else {
            StoreTest::makeDirs(StoreTest::text(std::filesystem::path(path).parent_path()));
            StoreTest::writeFile(path, "x");
        }
    }
    removeLeftovers(ctx);
    for (const auto& c : cases) EXPECT_EQ(StoreTest::exists(root + "/" + c.path), !c.removed) << c.path;
    EXPECT_EQ(StoreTest::readFile(instances() + "/abc/config"), conf);
    EXPECT_EQ(StoreTest::readFile(root + "/dbversion"), "1");
    EXPECT_TRUE(logged.empty());

    // A store that is not there yet, or a file where a folder should be: nothing to do.
    removeLeftovers(Context{ctx.contextLogger, dir / "none"});
    StoreTest::writeFile(instances() + "/plain-file", "x");
    EXPECT_NO_THROW(removeLeftovers(ctx));
}

// Where files step aside, a replacement over a file held open elsewhere takes two renames: the
// old file steps aside, then the new one, whole under its temporary name, takes the name. Cut
// between the two, the name is missing and both copies are there: the next start gives the name
// back to the new one (the temporary of the process whose file stepped aside, its latest), then
// removes the leftovers. A name that is there, or a temporary of another process, keeps the
// clean-up as it was. Where files never step aside, no such names are the program's own.
TEST_F(Store, AReplacementCutBetweenItsTwoRenamesIsFinishedAtTheNextStart) {
    protectToken("warm-up");  // the token key exists from here on
    struct Layout {
        std::string folder;
        std::vector<std::pair<std::string, std::string>> files;  // name, text
    };
    const std::string abc = instances() + "/abc", def = instances() + "/def", ghi = instances() + "/ghi";
    for (const char* name : {"abc", "def", "ghi"}) makeInstance(name, "");
    for (const std::string& folder : {abc, ghi}) std::filesystem::remove(folder + "/config");
    const auto confText = [](const std::string& token) {
        return encodeConfText(sampleConf(token), [](const Bytes& t) { return protectToken(t); });
    };
    const std::vector<Layout> layouts = {
        {root, {{".removed-77-0", "0"}, {".dbversion.tmp-77-1", "1"}}},
        {abc,
         {{".removed-77-3", confText("old-token")},
          {".config.tmp-77-4", confText("older-try")},
          {".config.tmp-77-12", confText("new-token")},
          {".config.tmp-78-20", "{half"}}},
        {def, {{"config", confText("kept-token")}, {".removed-77-5", confText("old-token")}, {".config.tmp-77-6", "x"}}},
        {ghi, {{".removed-81-1", confText("old-token")}, {".config.tmp-80-2", confText("new-token")}}},
    };
    for (const Layout& layout : layouts)
        for (const auto& [name, text] : layout.files) StoreTest::writeFile(layout.folder + "/" + name, text);

    removeLeftovers(ctx);

    // The name is back from the newest whole temporary, whatever process wrote it; where files
    // step aside, the copies that stepped aside go with the rest once it is.
    EXPECT_EQ(StoreTest::readFile(root + "/dbversion"), "1");
    EXPECT_EQ(loadConf(confFile("abc", ctx))->confAuthToken, "new-token");
    EXPECT_EQ(loadConf(confFile("ghi", ctx))->confAuthToken, "new-token");
    if (filesStepAside()) {
        EXPECT_EQ(StoreTest::entries(root), (std::vector<std::string>{"dbversion", "instances"}));
        EXPECT_EQ(StoreTest::entries(abc), (std::vector<std::string>{"config", "resources", "sitemaps"}));
        EXPECT_EQ(StoreTest::entries(ghi), (std::vector<std::string>{"config", "resources", "sitemaps"}));
    } else {
        EXPECT_EQ(StoreTest::entries(root), (std::vector<std::string>{".removed-77-0", "dbversion", "instances"}));
        EXPECT_EQ(StoreTest::entries(abc), (std::vector<std::string>{".removed-77-3", "config", "resources", "sitemaps"}));
        EXPECT_EQ(StoreTest::entries(ghi), (std::vector<std::string>{".removed-81-1", "config", "resources", "sitemaps"}));
    }
    EXPECT_EQ(loadConf(confFile("def", ctx))->confAuthToken, "kept-token");
    EXPECT_FALSE(StoreTest::exists(def + "/.config.tmp-77-6"));
}

// The copies that a cut replacement leaves beside `config` or `dbversion` may hold the only whole
// copy of the file. A temporary takes the name only when it is whole (the newest such one,
// whatever process wrote it); else the newest copy that stepped aside and is whole does. The
// leftovers go only once the name holds a whole file: while it is missing, or there and not whole,
// every copy stays. A whole `dbversion` is digits alone, as the program writes it.
// Where files never step aside, ".removed-" names are none of the program's and stay.
TEST_F(Store, AMissingFileTakesItsNameBackFromItsNewestWholeCopyBeforeTheLeftoversGo) {
    protectToken("warm-up");  // the token key exists from here on
    const auto confText = [](const std::string& token) {
        return encodeConfText(sampleConf(token), [](const Bytes& t) { return protectToken(t); });
    };
    const std::string old = confText("old-token");
    const std::string half = old.substr(0, old.size() / 2);
    struct Written {
        std::string name;
        std::string text;
        std::time_t modified = 0;  // 0: as written
    };
    struct Outcome {
        std::optional<std::string> named;  // the token of `config`, the text of `dbversion`; nothing: no file
        std::vector<std::string> entries;
    };
    struct Case {
        std::string what;
        bool store;  // the store root's `dbversion`; else an instance's `config`
        std::vector<Written> files;
        Outcome steppingAside, otherwise;
    };
    const std::vector<std::string> folders = {"resources", "sitemaps"};
    const auto with = [&](std::vector<std::string> names) {
        names.insert(names.end(), folders.begin(), folders.end());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<Case> cases = {
        {"stepped aside, the temporary half written",
         false,
         {{".removed-4242-7", old}, {".config.tmp-4242-6", half}},
         {"old-token", with({"config"})},
         {std::nullopt, with({".config.tmp-4242-6", ".removed-4242-7"})}},
        {"stepped aside, no temporary", false, {{".removed-4242-7", old}}, {"old-token", with({"config"})},
         {std::nullopt, with({".removed-4242-7"})}},
        {"whole temporaries of several processes: the newest",
         false,
         {{".removed-81-1", old, 1000},
          {".config.tmp-80-2", confText("new-token"), 3000},
          {".config.tmp-99-9", confText("older-try"), 2000},
          {".config.tmp-82-0", half, 4000}},
         {"new-token", with({"config"})},
         {"new-token", with({".removed-81-1", "config"})}},
        {"several stepped aside: the newest that is whole",
         false,
         {{".removed-5-1", confText("first"), 1000}, {".removed-5-2", confText("second"), 2000}, {".removed-6-0", "{broken", 3000}},
         {"second", with({"config"})},
         {std::nullopt, with({".removed-5-1", ".removed-5-2", ".removed-6-0"})}},
        {"the name whole: the leftovers go",
         false,
         {{"config", confText("kept")}, {".removed-5-1", old}, {".config.tmp-5-2", confText("new-token")}},
         {"kept", with({"config"})},
         {"kept", with({".removed-5-1", "config"})}},
        {"the name there but not whole: a whole copy keeps everything",
         false,
         {{"config", "{broken"}, {".removed-5-1", old}, {".config.tmp-5-2", confText("new-token")}},
         {std::nullopt, with({".config.tmp-5-2", ".removed-5-1", "config"})},
         {std::nullopt, with({".config.tmp-5-2", ".removed-5-1", "config"})}},
        {"nothing whole and the name missing: every copy stays",
         false,
         {{".removed-5-1", "x"}, {".config.tmp-5-2", half}},
         {std::nullopt, with({".config.tmp-5-2", ".removed-5-1"})},
         {std::nullopt, with({".config.tmp-5-2", ".removed-5-1"})}},
        {"the name there, not whole, and nothing whole: every copy stays",
         false,
         {{"config", "{broken"}, {".removed-5-1", "x"}, {".config.tmp-5-2", half}},
         {std::nullopt, with({".config.tmp-5-2", ".removed-5-1", "config"})},
         {std::nullopt, with({".config.tmp-5-2", ".removed-5-1", "config"})}},
        {"dbversion stepped aside, the temporary empty",
         true,
         {{".removed-4242-7", "1"}, {".dbversion.tmp-4242-6", ""}},
         {"1", {"dbversion"}},
         {std::nullopt, {".dbversion.tmp-4242-6", ".removed-4242-7"}}},
        {"dbversion whole in a temporary", true, {{".dbversion.tmp-3-1", "1"}}, {"1", {"dbversion"}}, {"1", {"dbversion"}}},
        {"dbversion copies that are not digits alone are not whole",
         true,
         {{".dbversion.tmp-3-1", "-5 garbage", 3000}, {".dbversion.tmp-3-2", "(1)x", 2000},
          {".dbversion.tmp-3-3", std::string("  1\n\0\0", 6), 1000}},
         {std::nullopt, {".dbversion.tmp-3-1", ".dbversion.tmp-3-2", ".dbversion.tmp-3-3"}},
         {std::nullopt, {".dbversion.tmp-3-1", ".dbversion.tmp-3-2", ".dbversion.tmp-3-3"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Context store{ctx.contextLogger, dir / ("store" + std::to_string(i))};
        StoreTest::makeDirs(store.contextDbRootDir);
        const std::string folder = c.store ? store.contextDbRootDir : instanceDir("abc", store);
        if (!c.store) {
            StoreTest::makeDirs(folder + "/sitemaps");
            StoreTest::makeDirs(folder + "/resources");
        }
        for (const Written& f : c.files) {
            StoreTest::writeFile(folder + "/" + f.name, f.text);
            if (f.modified != 0) TestSystem::setModificationTime(folder + "/" + f.name, f.modified);
        }

        if (c.store) recoverStoreVersion(store);
        removeLeftovers(store);

        const Outcome& expected = filesStepAside() ? c.steppingAside : c.otherwise;
        std::vector<std::string> entries = StoreTest::entries(folder);
        if (!c.store) {
            EXPECT_EQ(entries, expected.entries) << c.what;
            if (StoreTest::exists(folder + "/config") && expected.named) {
                const auto conf = loadConf(folder + "/config");
                EXPECT_EQ(conf ? conf->confAuthToken : "(undecodable)", *expected.named) << c.what;
            }
        } else {
            std::erase(entries, "instances");
            EXPECT_EQ(entries, expected.entries) << c.what;
            if (expected.named) {
                EXPECT_EQ(StoreTest::readFile(folder + "/dbversion"), *expected.named) << c.what;
            }
        }
        if (!expected.named && !c.store && StoreTest::exists(folder + "/config")) {
            EXPECT_FALSE(loadConf(folder + "/config").has_value()) << c.what;
        }
    }
    EXPECT_TRUE(logged.empty());
}

// A start at which the token cannot be turned back (the key file out of reach, a home not mounted
// yet; on Windows the data protection service failing) says nothing of the copies: the only whole
// copy of a missing `config` still takes its name, byte for byte, and reads back once the key is.
TEST_F(Store, AStartWithoutTheKeyStillGivesAMissingConfigurationItsOnlyCopy) {
    protectToken("warm-up");  // the token key exists from here on
    const std::string sealed = encodeConfText(sampleConf("new-token"), [](const Bytes& t) { return protectToken(t); });
    // A value that no key turns back, on every system.
    const std::string damaged = encodeConfText(sampleConf(), [](const Bytes&) { return std::string(protectedTokenPrefix) + "QUJD"; });
    for (const auto& [name, text] : {std::pair{"abc", sealed}, std::pair{"def", damaged}}) {
        StoreTest::makeDirs(instances() + "/" + name + "/sitemaps");
        StoreTest::makeDirs(instances() + "/" + name + "/resources");
        StoreTest::writeFile(instances() + "/" + name + "/.config.tmp-4242-6", text);
    }
    TempDir elsewhere;
    TestSystem::setEnvironmentVariable("XDG_CONFIG_HOME", elsewhere.str());
    removeLeftovers(ctx);
    TestSystem::setEnvironmentVariable("XDG_CONFIG_HOME", keys.str());

    for (const char* name : {"abc", "def"})
        EXPECT_EQ(StoreTest::entries(instances() + "/" + name), (std::vector<std::string>{"config", "resources", "sitemaps"}));
    EXPECT_EQ(StoreTest::readFile(confFile("abc", ctx)), sealed);
    EXPECT_EQ(loadConf(confFile("abc", ctx))->confAuthToken, "new-token");
    EXPECT_EQ(StoreTest::readFile(confFile("def", ctx)), damaged);
}

// A copy left by a run killed before its flush is flushed before it takes the name, as every
// write is, and the rename made durable after it.
TEST_F(Store, ACopyIsFlushedToDiskBeforeItTakesTheName) {
    if (!StoreTest::diskFaultsAvailable()) GTEST_SKIP() << "flushes cannot be watched on this system";
    makeInstance("abc", "");
    std::filesystem::remove(instances() + "/abc/config");
    StoreTest::writeFile(instances() + "/abc/.config.tmp-4242-6", clearConfText(sampleConf()));
    StoreTest::writeFile(root + "/.dbversion.tmp-4242-6", "1");
    const std::string abc = StoreTest::text(std::filesystem::canonical(instances() + "/abc"));
    const std::string store = StoreTest::text(std::filesystem::canonical(root));

    const StoreTest::SyncWatch watch;
    removeLeftovers(ctx);
    EXPECT_EQ(watch.paths(), (std::vector<std::string>{store + "/.dbversion.tmp-4242-6", store,
                                                       abc + "/.config.tmp-4242-6", abc}));
    EXPECT_EQ(StoreTest::readFile(root + "/dbversion"), "1");
    EXPECT_TRUE(loadConf(confFile("abc", ctx)).has_value());
}

// The lock that keeps a second program off the store: the first taker makes the store root for
// it; a second one is refused, naming the store, until the first lets go.
TEST_F(Store, OneProgramAtATimeHoldsTheStore) {
    const Context fresh{ctx.contextLogger, dir / "data/Corvanel/backup"};
    {
        const StoreLock held = lockStore(fresh);
        EXPECT_EQ(StoreTest::entries(fresh.contextDbRootDir), std::vector<std::string>{"lock"});
        try {
            lockStore(fresh);
            ADD_FAILURE() << "a second holder";
        } catch (const StoreInUse& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Dossier de base de données déjà utilisé par un autre programme Corvanel Backup en cours d'exécution : " +
                          fresh.contextDbRootDir);
        }
        EXPECT_EQ(StoreTest::entries(fresh.contextDbRootDir), std::vector<std::string>{"lock"});
    }
    EXPECT_NO_THROW(lockStore(fresh));
    EXPECT_EQ(lockFile(fresh), pathJoin(fresh.contextDbRootDir, "lock"));
}

TEST_F(Store, LeftoversOfAKilledWriteGoAtTheNextStart) {
    if (!StoreTest::diskFaultsAvailable()) GTEST_SKIP() << "a program cannot be killed at a flush on this system";
    protectToken("warm-up");  // the token key exists before the child starts
    makeInstance("abc", clearConfText(sampleConf()), {{"2024-01-01---10-00-00", "[]"}});
    std::filesystem::remove(root + "/dbversion");
    struct Case {
        std::string folder;
        std::string file;
        std::function<void()> write;
        bool missing = false;  // the file was missing: its whole temporary takes the name
    };
    const std::vector<Case> cases = {
        {instances() + "/abc", "config", [&] { updateInstance("abc", sampleConf("new-token"), ctx); }},
        {instances() + "/abc/sitemaps", "2024-01-02---09-00-00",
         [&] { dumpSiteMap({resource("e1")}, siteMapFile("abc", "2024-01-02---09-00-00", ctx)); }},
        {root, "dbversion", [&] { migrate(root, [](LogLevel, const std::string&) {}); }, true},
    };
    for (const auto& c : cases) {
        const auto before = StoreTest::entries(c.folder);
        // Killed once the temporary's text is written.
        const StoreTest::ChildEnd child = StoreTest::runKilledAtSync(1, c.write);
        ASSERT_TRUE(child.killed) << c.file;
        auto after = StoreTest::entries(c.folder);
        ASSERT_EQ(after.size(), before.size() + 1) << c.file;
        EXPECT_EQ(after.front().rfind("." + c.file + ".tmp-" + std::to_string(child.processId) + "-", 0), 0u) << after.front();

        removeLeftovers(ctx);  // the next start
        auto expected = before;
        if (c.missing) {
            expected.push_back(c.file);
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(StoreTest::entries(c.folder), expected) << c.file;
    }
    EXPECT_EQ(loadConf(confFile("abc", ctx))->confAuthToken, sampleConf().confAuthToken);  // the old file is whole
}

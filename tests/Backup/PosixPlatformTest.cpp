// The POSIX rules of the platform layer: the store root from the XDG data folder, and the token
// protected with a per-user key file.
#include "Backup/Platform.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/DiskFaults.hpp"
#include "support/StoreTestSupport.hpp"

using namespace Backup;

namespace {

// Sets (or unsets) an environment variable for the rest of a scope.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(Platform, StoreRootFollowsTheUserDataFolder) {
    {
        EnvVar data("XDG_DATA_HOME", "/data/u");
        EnvVar home("HOME", "/home/u");
        EXPECT_EQ(getSystemDbRootDir(), "/data/u/Corvanel/backup");
    }
    {
        EnvVar data("XDG_DATA_HOME", "/data/u/");  // the maker folder is appended whatever the text ends with
        EXPECT_EQ(getSystemDbRootDir(), "/data/u//Corvanel/backup");
    }
    {
        EnvVar data("XDG_DATA_HOME", std::nullopt);
        EnvVar home("HOME", "/home/u");
        EXPECT_EQ(getSystemDbRootDir(), "/home/u/.local/share/Corvanel/backup");
    }
    for (const char* ignored : {"", "relative/data", "./data", "~/data"}) {
        EnvVar data("XDG_DATA_HOME", ignored);  // only an absolute path counts
        EnvVar home("HOME", "/home/u");
        EXPECT_EQ(getSystemDbRootDir(), "/home/u/.local/share/Corvanel/backup") << ignored;
    }
}

TEST(Platform, NoUserDataFolderIsAnUnsupportedOperation) {
    EnvVar data("XDG_DATA_HOME", std::nullopt);
    EnvVar home("HOME", std::nullopt);
    try {
        getSystemDbRootDir();
        FAIL() << "no failure";
    } catch (const IOError& e) {
        EXPECT_EQ(e.code(), std::errc::operation_not_supported);
        EXPECT_NE(std::string(e.what()).find("unsupported operation"), std::string::npos) << e.what();
    }
}

TEST(TokenProtection, RoundTripWithAPerUserKeyCreatedOnce) {
    StoreTest::TempDir dir;
    EnvVar config("XDG_CONFIG_HOME", dir.path());
    const std::string token = "s3cr3t-T0ken/with=odd&bytes\xc3\xa9";
    std::string stored = protectToken(token);
    EXPECT_EQ(stored.rfind(protectedTokenPrefix, 0), 0u);
    EXPECT_EQ(stored.find("s3cr3t"), std::string::npos);
    EXPECT_NE(protectToken(token), stored);  // a fresh nonce each time
    EXPECT_EQ(unprotectToken(stored), token);
    EXPECT_EQ(unprotectToken(protectToken("")), "");

    std::string keyFile = dir / "Corvanel/token.key";
    EXPECT_EQ(tokenKeyFile(), keyFile);
    struct stat st {};
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    std::string key = StoreTest::readFile(keyFile);
    protectToken("again");
    EXPECT_EQ(StoreTest::readFile(keyFile), key);  // never replaced
    // Nothing else (no temporary) is left beside the key.
    EXPECT_EQ(StoreTest::entries(dir / "Corvanel"), std::vector<std::string>{"token.key"});
}

TEST(TokenProtection, TheKeyFolderIsCreatedWithItsParents) {
    StoreTest::TempDir dir;
    EnvVar config("XDG_CONFIG_HOME", dir / "a/b");
    EXPECT_EQ(unprotectToken(protectToken("t")), "t");
    EXPECT_TRUE(StoreTest::exists(dir / "a/b/Corvanel/token.key"));
}

// Configurations protected with the key are flushed to disk: so is the key, with the entries of
// its folder and of every folder created for it.
TEST(TokenProtection, ANewKeyIsFlushedToDiskWithItsFolders) {
    StoreTest::TempDir dir;
    EnvVar config("XDG_CONFIG_HOME", dir / "a/b");
    StoreTest::SyncWatch watch;
    protectToken("t");
    const auto synced = watch.paths();
    const std::string base = std::filesystem::canonical(dir.path()).string();
    for (const std::string& folder : {base, base + "/a", base + "/a/b", base + "/a/b/Corvanel"})
        EXPECT_NE(std::find(synced.begin(), synced.end(), folder), synced.end()) << folder;
    // The key folder last, once the key has its name.
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.back(), base + "/a/b/Corvanel");
}

TEST(TokenProtection, ARelativeConfigurationFolderVariableIsIgnored) {
    EnvVar config("XDG_CONFIG_HOME", "relative/config");
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(tokenKeyFile(), "/home/u/.config/Corvanel/token.key");
}

TEST(TokenProtection, ValuesThatCannotBeTurnedBackGiveNothing) {
    StoreTest::TempDir mine, other;
    std::string stored;
    {
        EnvVar config("XDG_CONFIG_HOME", mine.path());
        stored = protectToken("token");
        std::string body = stored.substr(protectedTokenPrefix.size());
        std::string flipped = stored;
        flipped[protectedTokenPrefix.size() + 20] = flipped[protectedTokenPrefix.size() + 20] == 'A' ? 'B' : 'A';
        EXPECT_EQ(unprotectToken(flipped), std::nullopt);                             // damaged
        EXPECT_EQ(unprotectToken(std::string(protectedTokenPrefix) + "!!"), std::nullopt);   // not base64
        EXPECT_EQ(unprotectToken(std::string(protectedTokenPrefix) + "QUJD"), std::nullopt); // too short
        EXPECT_EQ(unprotectToken(std::string(protectedTokenPrefix)), std::nullopt);
    }
    {
        EnvVar config("XDG_CONFIG_HOME", other.path());  // another user's key
        EXPECT_EQ(unprotectToken(stored), std::nullopt);
        EXPECT_FALSE(StoreTest::exists(other / "Corvanel/token.key"));  // reading creates no key
        protectToken("x");
        EXPECT_EQ(unprotectToken(stored), std::nullopt);
    }
}

#include "Backup/Migrations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Backup/Platform.hpp"
#include "support/StoreTestSupport.hpp"

using namespace Backup;
using StoreTest::TempDir;

namespace {

struct Recorder {
    std::vector<std::string> lines;
    Logger logger() {
        return [this](LogLevel level, const std::string& m) {
            lines.push_back((level == LogLevel::INFO ? "INFO " : "OTHER ") + m);
        };
    }
};

const std::vector<std::string> newStoreLines = {"INFO Migration de la base de données au format 1",
                                                "INFO Création du dossier 'instances'"};

}  // namespace

TEST(Migration, NewStoreIsCreatedWithItsParents) {
    TempDir dir;
    std::string root = dir / "a/b/Corvanel/backup";
    Recorder r;
    migrate(root, r.logger());
    EXPECT_EQ(r.lines, newStoreLines);
    EXPECT_TRUE(StoreTest::isDirectory(root + "/instances"));
    EXPECT_EQ(StoreTest::readFile(root + "/dbversion"), "1");
    EXPECT_EQ(StoreTest::entries(root), (std::vector<std::string>{"dbversion", "instances"}));

    Recorder again;
    migrate(root, again.logger());
    EXPECT_EQ(again.lines, std::vector<std::string>{"INFO Format de base de données à jour"});
}

TEST(Migration, VersionTextsOfTheCurrentFormatChangeNothing) {
    for (std::string text : {"1", " 1", "1\n", "(1)", "1abc", "1.", "0x1", "( 1 )\r\n"}) {
        TempDir dir;
        StoreTest::writeFile(dir / "dbversion", text);
        Recorder r;
        migrate(dir.str(), r.logger());
        EXPECT_EQ(r.lines, std::vector<std::string>{"INFO Format de base de données à jour"}) << text;
        EXPECT_EQ(StoreTest::entries(dir.str()), std::vector<std::string>{"dbversion"}) << text;
        EXPECT_EQ(StoreTest::readFile(dir / "dbversion"), text);
    }
}

TEST(Migration, FormatZeroRunsStepOne) {
    for (std::string text : {"0", "0\n", "-0"}) {
        TempDir dir;
        StoreTest::writeFile(dir / "dbversion", text);
        StoreTest::makeDirs(dir / "instances/kept");
        Recorder r;
        migrate(dir.str(), r.logger());
        EXPECT_EQ(r.lines, newStoreLines) << text;
        EXPECT_EQ(StoreTest::readFile(dir / "dbversion"), "1");
        EXPECT_TRUE(StoreTest::isDirectory(dir / "instances/kept"));  // existing content stays
        EXPECT_EQ(StoreTest::entries(dir.str()), (std::vector<std::string>{"dbversion", "instances"}));
    }
}

TEST(Migration, StoresThatCannotBeUsed) {
    struct Case {
        std::string text;
        std::string message;
        std::vector<std::string> lines;
    };
    const std::string later = "Cette version du logiciel de backup ne peut pas lire la base de donnée";
    const std::string unreadable = "impossible de lire la base de données";
    const std::vector<Case> cases = {
        {"2", later, {}},
        {"10", later, {}},
        {"", unreadable, {}},
        {"x", unreadable, {}},
        {"+1", unreadable, {}},
        {"1.5", unreadable, {}},
        {"1e3", unreadable, {}},
        {"-1", "migration de base de donnée impossible : 0", {"INFO Migration de la base de données au format 0"}},
        {"-3", "migration de base de donnée impossible : -2", {"INFO Migration de la base de données au format -2"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        StoreTest::writeFile(dir / "dbversion", c.text);
        Recorder r;
        try {
            migrate(dir.str(), r.logger());
            ADD_FAILURE() << "no failure for " << c.text;
        } catch (const MigrationError& e) {
            EXPECT_EQ(e.message(), c.message) << c.text;
            EXPECT_EQ(std::string(e.what()).rfind(c.message + "\n  at src/Backup/Migrations.cpp:", 0), 0u) << e.what();
        }
        EXPECT_EQ(r.lines, c.lines) << c.text;
        EXPECT_EQ(StoreTest::entries(dir.str()), std::vector<std::string>{"dbversion"}) << c.text;
        EXPECT_EQ(StoreTest::readFile(dir / "dbversion"), c.text);
    }
}

TEST(Migration, AFolderNamedDbversionIsNoVersionFile) {
    TempDir dir;
    StoreTest::makeDirs(dir / "dbversion");
    Recorder r;
    EXPECT_THROW(migrate(dir.str(), r.logger()), IOError);
    EXPECT_EQ(r.lines, newStoreLines);
    EXPECT_TRUE(StoreTest::isDirectory(dir / "instances"));  // made before the failed write
    EXPECT_TRUE(StoreTest::isDirectory(dir / "dbversion"));
    EXPECT_EQ(StoreTest::entries(dir.str()), (std::vector<std::string>{"dbversion", "instances"}));
}

TEST(Migration, AFileNamedInstancesStopsStepOne) {
    TempDir dir;
    StoreTest::writeFile(dir / "instances", "");
    Recorder r;
    EXPECT_THROW(migrate(dir.str(), r.logger()), IOError);
    EXPECT_FALSE(StoreTest::exists(dir / "dbversion"));
}

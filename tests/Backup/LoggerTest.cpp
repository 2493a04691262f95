#include "Backup/Logger.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/StoreTestSupport.hpp"

using namespace Backup;

TEST(Logger, WritesMessagesAtOrAboveTheMinimum) {
    struct Case {
        LogLevel minimum;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {LogLevel::INFO, "i\nn\ne\n"},
        {LogLevel::NOTICE, "n\ne\n"},
        {LogLevel::ERROR, "e\n"},
    };
    for (const auto& c : cases) {
        StoreTest::StdoutCapture capture;
        Logger logger = createLogger(c.minimum);
        logger(LogLevel::INFO, "i");
        logger(LogLevel::NOTICE, "n");
        logger(LogLevel::ERROR, "e");
        EXPECT_EQ(capture.take(), c.expected);
    }
}

TEST(Logger, WritesTheTextUnchanged) {
    StoreTest::StdoutCapture capture;
    Logger logger = createLogger(LogLevel::NOTICE);
    logger(LogLevel::NOTICE, "");
    logger(LogLevel::NOTICE, "ends with a break\n");
    logger(LogLevel::ERROR, "  Dossier de base de données : caf\xc3\xa9  ");
    EXPECT_EQ(capture.take(), "\nends with a break\n\n  Dossier de base de données : caf\xc3\xa9  \n");
}

TEST(Logger, LinesOfThreadsNeverMix) {
    StoreTest::StdoutCapture capture;
    Logger logger = createLogger(LogLevel::INFO);
    const int threads = 8, lines = 500;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::string line(64, static_cast<char>('a' + t));
            for (int i = 0; i < lines; ++i) logger(LogLevel::NOTICE, line);
        });
    for (auto& th : pool) th.join();
    std::istringstream out(capture.take());
    std::string line;
    int count = 0;
    while (std::getline(out, line)) {
        ++count;
        ASSERT_EQ(line.size(), 64u);
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << line;
    }
    EXPECT_EQ(count, threads * lines);
}

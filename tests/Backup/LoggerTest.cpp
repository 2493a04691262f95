#include "Backup/Logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
    // Each message one line of standard output (LF on POSIX; on Windows CR LF, in the code page).
    const std::vector<Case> cases = {
        {LogLevel::INFO, StoreTest::consoleLines({"i", "n", "e"})},
        {LogLevel::NOTICE, StoreTest::consoleLines({"n", "e"})},
        {LogLevel::ERROR, StoreTest::consoleLines({"e"})},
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
    EXPECT_EQ(capture.take(), StoreTest::consoleLines({"", "ends with a break\n", "  Dossier de base de données : caf\xc3\xa9  "}));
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
    // The output is made of whole lines of one thread each.
    std::vector<std::string> whole;
    for (int t = 0; t < threads; ++t) whole.push_back(StoreTest::consoleLines({std::string(64, static_cast<char>('a' + t))}));
    const std::string out = capture.take();
    const std::size_t size = whole[0].size();
    ASSERT_EQ(out.size(), size * threads * lines);
    for (std::size_t at = 0; at < out.size(); at += size)
        ASSERT_NE(std::find(whole.begin(), whole.end(), out.substr(at, size)), whole.end()) << out.substr(at, size);
}

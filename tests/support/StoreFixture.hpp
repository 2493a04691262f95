// A test fixture around a store in a temporary folder: the data and configuration folders point
// into it, no proxy of the environment takes part, and the logger records every line.
#pragma once

#include "Backup/DB.hpp"
#include "support/LocalBackupHost.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Backup::Test {

class StoreFixture : public ::testing::Test {
protected:
    NoProxyEnvironment noProxy;
    TempDir home;
    ScopedEnv data{"XDG_DATA_HOME", (home.path() / "data").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    std::string root = (home.path() / "store").string();
    std::mutex mutex;
    // The logged lines, in order; `onLine`, when set, sees each one as it is logged.
    std::vector<std::pair<LogLevel, std::string>> lines;
    std::function<void(const std::pair<LogLevel, std::string>&)> onLine;
    Logger logger = [this](LogLevel level, const std::string& message) {
        std::lock_guard lock(mutex);
        lines.emplace_back(level, message);
        if (onLine) onLine(lines.back());
    };
    Context store{logger, root};
};

}  // namespace Backup::Test

// The records of the backup domain. Plain values, copied freely; no defaults at the type level.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Backup {

// A byte string: raw octets (instance names, tokens, host names, URL paths, etags, header values).
using Bytes = std::string;

struct BackupHost {
    Bytes backupHostDomain;
    std::int64_t backupHostPort;
    Bytes backupHostPrefix;
    bool backupHostSecure;
};

enum class DayOfWeek { Monday, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday };

using Proxy = std::pair<Bytes, std::int64_t>;

struct InstanceConf {
    BackupHost confBackupHost;
    std::optional<Proxy> confProxy;
    Bytes confAuthToken;  // secret: never logged, shown or stored in clear
    std::vector<DayOfWeek> confBackupDays;
    std::int64_t confHistorySize;
};

enum class SourceType { InternalSource, ExternalSource };

// (header name, header value); the name compares without regard to case and keeps its case.
using HeaderPair = std::pair<Bytes, Bytes>;

struct SiteMapResource {
    Bytes resourceEtag;
    SourceType resourceSourceType;
    Bytes resourceUrl;
    Bytes resourcePath;
    std::vector<HeaderPair> resourceHeaders;
};

enum class LogLevel { INFO, NOTICE, ERROR };

// The program's logger: writes the message when its level is at least the chosen level.
using Logger = std::function<void(LogLevel, const std::string&)>;

struct InitOptions {
    std::int64_t optionListenPort;
    LogLevel optionLogLevel;
};

}  // namespace Backup

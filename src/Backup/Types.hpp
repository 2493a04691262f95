// The records of the backup domain. Plain values, copied freely; no defaults at the type level.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The seven days, Monday first and Sunday last: the only order the system gives to days.
inline constexpr std::array<DayOfWeek, 7> allDays{DayOfWeek::Monday,   DayOfWeek::Tuesday, DayOfWeek::Wednesday,
                                                  DayOfWeek::Thursday, DayOfWeek::Friday,  DayOfWeek::Saturday,
                                                  DayOfWeek::Sunday};

// The day of an ISO 8601 week-day number (1 Monday ... 7 Sunday); throws std::logic_error
// "bad dow number" for any other number.
DayOfWeek dowFromNumber(std::int64_t isoWeekDay);
// The ISO 8601 week-day number of a day (Monday 1 ... Sunday 7).
int isoWeekDayNumber(DayOfWeek day);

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

// The folded form of a header name: bytes A-Z, 0xC0-0xD6 and 0xD8-0xDE raised by 0x20.
Bytes foldHeaderName(std::string_view name);
// Two header names are the same header when their folded forms are equal.
bool sameHeaderName(std::string_view a, std::string_view b);
// Two texts are equal when ASCII letters compare without regard to case (other bytes exactly).
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// The text without the spaces and tabs at its two ends.
std::string_view trimBlanks(std::string_view text);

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

// Text forms for diagnostics: one line of printable ASCII in record syntax. `showsPrec` puts a
// record in parentheses at precedence 11 or more and appends `following`; `show` is precedence 0
// with nothing appended; `showList` writes "[" the elements "," ... "]" and appends `following`.
// The form of an InstanceConf holds the authentication token in clear: never write it where it
// could be read (log, output, page, file).
std::string show(LogLevel level);

std::string show(DayOfWeek day);
std::string showsPrec(int precedence, DayOfWeek day, std::string_view following);
std::string showList(const std::vector<DayOfWeek>& days, std::string_view following);

std::string show(SourceType type);
std::string showsPrec(int precedence, SourceType type, std::string_view following);
std::string showList(const std::vector<SourceType>& types, std::string_view following);

// A byte string between double quotes, each byte escaped by the byte rules of the text forms.
std::string showBytes(std::string_view bytes);

std::string show(const Proxy& proxy);
std::string showsPrec(int precedence, const Proxy& proxy, std::string_view following);
std::string showList(const std::vector<Proxy>& proxies, std::string_view following);

std::string show(const BackupHost& host);
std::string showsPrec(int precedence, const BackupHost& host, std::string_view following);
std::string showList(const std::vector<BackupHost>& hosts, std::string_view following);

std::string show(const InstanceConf& conf);
std::string showsPrec(int precedence, const InstanceConf& conf, std::string_view following);
std::string showList(const std::vector<InstanceConf>& confs, std::string_view following);

std::string show(const SiteMapResource& resource);
std::string showsPrec(int precedence, const SiteMapResource& resource, std::string_view following);
std::string showList(const std::vector<SiteMapResource>& resources, std::string_view following);

}  // namespace Backup

#include "Backup/Types.hpp"

#include <stdexcept>

namespace Backup {

namespace {

constexpr std::array<std::string_view, 7> dayNames{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                   "Friday", "Saturday", "Sunday"};

// ASCII control names of the bytes 0 to 31 in the text forms; 7 to 13 have letters instead.
constexpr std::array<std::string_view, 32> controlNames{
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",   "n",   "v",   "f",   "r",   "SO",  "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

std::string withParens(int precedence, std::string body, std::string_view following) {
    std::string out;
    if (precedence >= 11) {
        out.reserve(body.size() + following.size() + 2);
        out += '(';
        out += body;
        out += ')';
    } else {
        out = std::move(body);
    }
    out += following;
    return out;
}

template <class T>
std::string listOf(const std::vector<T>& values, std::string_view following) {
    std::string out = "[";
    bool first = true;
    for (const T& v : values) {
        if (!first) out += ',';
        first = false;
        out += showsPrec(0, v, "");
    }
    out += ']';
    out += following;
    return out;
}

std::string showInt(std::int64_t value) { return std::to_string(value); }
std::string showBool(bool value) { return value ? "True" : "False"; }

std::string hostFields(const BackupHost& host) {
    std::string out = "BackupHost {backupHostDomain = ";
    out += showBytes(host.backupHostDomain);
    out += ", backupHostPort = ";
    out += showInt(host.backupHostPort);
    out += ", backupHostPrefix = ";
    out += showBytes(host.backupHostPrefix);
    out += ", backupHostSecure = ";
    out += showBool(host.backupHostSecure);
    out += '}';
    return out;
}

std::string proxyOption(const std::optional<Proxy>& proxy) {
    if (!proxy) return "Nothing";
    return "Just " + showsPrec(11, *proxy, "");
}

std::string headerPair(const HeaderPair& header) {
    return "(" + showBytes(header.first) + "," + showBytes(header.second) + ")";
}

}  // namespace

DayOfWeek dowFromNumber(std::int64_t isoWeekDay) {
    if (isoWeekDay < 1 || isoWeekDay > 7) throw std::logic_error("bad dow number");
    return allDays[static_cast<std::size_t>(isoWeekDay - 1)];
}

int isoWeekDayNumber(DayOfWeek day) { return static_cast<int>(day) + 1; }

Bytes foldHeaderName(std::string_view name) {
    Bytes folded(name);
    for (char& c : folded) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 0x41 && b <= 0x5A) || (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xDE))
            c = static_cast<char>(b + 0x20);
    }
    return folded;
}

bool sameHeaderName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && foldHeaderName(a) == foldHeaderName(b);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string show(LogLevel level) {
    switch (level) {
        case LogLevel::INFO: return "INFO";
        case LogLevel::NOTICE: return "NOTICE";
        case LogLevel::ERROR: return "ERROR";
    }
    return "";
}

std::string show(DayOfWeek day) { return std::string(dayNames[static_cast<std::size_t>(day)]); }
std::string showsPrec(int, DayOfWeek day, std::string_view following) { return show(day) + std::string(following); }
std::string showList(const std::vector<DayOfWeek>& days, std::string_view following) { return listOf(days, following); }

std::string show(SourceType type) {
    return type == SourceType::InternalSource ? "InternalSource" : "ExternalSource";
}
std::string showsPrec(int, SourceType type, std::string_view following) { return show(type) + std::string(following); }
std::string showList(const std::vector<SourceType>& types, std::string_view following) {
    return listOf(types, following);
}

std::string showBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const bool hasNext = i + 1 < bytes.size();
        const char next = hasNext ? bytes[i + 1] : '\0';
        if (b == '"') {
            out += "\\\"";
        } else if (b == '\\') {
            out += "\\\\";
        } else if (b >= 32 && b <= 126) {
            out += static_cast<char>(b);
        } else if (b == 127) {
            out += "\\DEL";
        } else if (b >= 128) {
            out += '\\';
            out += std::to_string(b);
            if (hasNext && next >= '0' && next <= '9') out += "\\&";
        } else {
            out += '\\';
            out += controlNames[b];
            if (b == 14 && hasNext && next == 'H') out += "\\&";
        }
    }
    out += '"';
    return out;
}

std::string show(const Proxy& proxy) { return showsPrec(0, proxy, ""); }
std::string showsPrec(int, const Proxy& proxy, std::string_view following) {
    return "(" + showBytes(proxy.first) + "," + showInt(proxy.second) + ")" + std::string(following);
}
std::string showList(const std::vector<Proxy>& proxies, std::string_view following) {
    return listOf(proxies, following);
}

std::string show(const BackupHost& host) { return showsPrec(0, host, ""); }
std::string showsPrec(int precedence, const BackupHost& host, std::string_view following) {
    return withParens(precedence, hostFields(host), following);
}
std::string showList(const std::vector<BackupHost>& hosts, std::string_view following) {
    return listOf(hosts, following);
}

std::string show(const InstanceConf& conf) { return showsPrec(0, conf, ""); }
std::string showsPrec(int precedence, const InstanceConf& conf, std::string_view following) {
    std::string out = "InstanceConf {confBackupHost = ";
    out += hostFields(conf.confBackupHost);
    out += ", confProxy = ";
    out += proxyOption(conf.confProxy);
    out += ", confAuthToken = ";
    out += showBytes(conf.confAuthToken);
    out += ", confBackupDays = ";
    out += showList(conf.confBackupDays, "");
    out += ", confHistorySize = ";
    out += showInt(conf.confHistorySize);
    out += '}';
    return withParens(precedence, std::move(out), following);
}
std::string showList(const std::vector<InstanceConf>& confs, std::string_view following) {
    return listOf(confs, following);
}

std::string show(const SiteMapResource& resource) { return showsPrec(0, resource, ""); }
std::string showsPrec(int precedence, const SiteMapResource& resource, std::string_view following) {
    std::string out = "SiteMapResource {resourceEtag = ";
    out += showBytes(resource.resourceEtag);
    out += ", resourceSourceType = ";
    out += show(resource.resourceSourceType);
    out += ", resourceUrl = ";
    out += showBytes(resource.resourceUrl);
    out += ", resourcePath = ";
    out += showBytes(resource.resourcePath);
    out += ", resourceHeaders = [";
    bool first = true;
    for (const HeaderPair& header : resource.resourceHeaders) {
        if (!first) out += ',';
        first = false;
        out += headerPair(header);
    }
    out += "]}";
    return withParens(precedence, std::move(out), following);
}
std::string showList(const std::vector<SiteMapResource>& resources, std::string_view following) {
    return listOf(resources, following);
}

}  // namespace Backup

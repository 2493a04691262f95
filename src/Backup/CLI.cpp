#include "Backup/CLI.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <optional>

#include "Backup/Platform.hpp"
#include "Backup/Read.hpp"
#include "Backup/Utf8.hpp"

namespace Backup {

namespace {

struct OptionEntry {
    std::string_view letter;  // one character
    std::string_view longName;
    std::string_view argName;
    std::string_view description;
};

constexpr std::size_t portOption = 0;
constexpr std::size_t logLevelOption = 1;

constexpr std::array<OptionEntry, 2> options{{
    {"p", "port", "PORT_NUMBER", "port d’écoute du serveur HTTP"},
    {"l", "log-level", "LEVEL", "niveau de log : INFO | NOTICE | ERROR "},
}};

constexpr std::string_view usageHeader = "Usage: corvanel-backup [OPTIONS...]";

std::string shortForm(const OptionEntry& o) { return "-" + std::string(o.letter) + " " + std::string(o.argName); }
std::string longForm(const OptionEntry& o) { return "--" + std::string(o.longName) + "=" + std::string(o.argName); }

// One line per option, columns padded to the widest form among these options alone.
std::string usageLines(const std::vector<std::size_t>& which) {
    std::size_t shortWidth = 0, longWidth = 0;
    for (std::size_t i : which) {
        shortWidth = std::max(shortWidth, shortForm(options[i]).size());
        longWidth = std::max(longWidth, longForm(options[i]).size());
    }
    std::string out;
    for (std::size_t i : which) {
        std::string s = shortForm(options[i]), l = longForm(options[i]);
        out += "  " + s + std::string(shortWidth - s.size(), ' ') + "  " + l + std::string(longWidth - l.size(), ' ') +
               "  " + std::string(options[i].description) + "\n";
    }
    return out;
}

// True when `s` is UTF-8 text of white space only.
bool allWhiteSpace(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        Utf8Char c = decodeUtf8At(s, i);
        if (!c.wellFormed || !isUnicodeSpace(c.code)) return false;
        i += c.length;
    }
    return true;
}

std::int64_t readPort(const std::string& value) {
    auto r = readIntegerPrefix(value);
    if (!r || !allWhiteSpace(r->rest))
        throw OptionValueError("option --port : valeur illisible " + showBytes(value) +
                               " (un nombre entier est attendu)");
    return r->value;
}

LogLevel readLevel(const std::string& value) {
    auto r = readLogLevel(value);
    if (!r)
        throw OptionValueError("option --log-level : valeur illisible " + showBytes(value) +
                               " (INFO, NOTICE ou ERROR est attendu)");
    return *r;
}

}  // namespace

std::string usageText() { return std::string(usageHeader) + "\n" + usageLines({portOption, logLevelOption}); }

InitOptions parseOpts(const std::vector<std::string>& args) {
    std::deque<std::string> queue(args.begin(), args.end());
    std::string errors, unrecognized;
    // The value of each option's first occurrence, in the order of the command line.
    std::vector<std::pair<std::size_t, std::string>> firsts;
    auto found = [&](std::size_t option, std::string value) {
        for (auto& f : firsts)
            if (f.first == option) return;
        firsts.emplace_back(option, std::move(value));
    };

    while (!queue.empty()) {
        std::string arg = std::move(queue.front());
        queue.pop_front();
        if (arg == "--") break;  // every argument after it is an other argument
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            std::string body = arg.substr(2);
            std::size_t eq = body.find('=');
            std::string name = body.substr(0, eq);
            std::vector<std::size_t> matches;
            for (std::size_t i = 0; i < options.size(); ++i)
                if (options[i].longName == name) matches = {i};
            if (matches.empty())
                for (std::size_t i = 0; i < options.size(); ++i)
                    if (options[i].longName.substr(0, name.size()) == name) matches.push_back(i);
            if (matches.size() == 1) {
                const OptionEntry& o = options[matches[0]];
                if (eq != std::string::npos) {
                    found(matches[0], body.substr(eq + 1));
                } else if (!queue.empty()) {
                    found(matches[0], std::move(queue.front()));
                    queue.pop_front();
                } else {
                    errors += "option `--" + name + "' requires an argument " + std::string(o.argName) + "\n";
                }
            } else if (matches.size() > 1) {
                errors += "option `--" + name + "' is ambiguous; could be one of:\n" + usageLines(matches);
            } else {
                unrecognized += "unrecognized option `--" + body + "'\n";
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::string_view after = std::string_view(arg).substr(1);
            std::size_t n = decodeUtf8At(after, 0).length;
            std::string letter(after.substr(0, n));
            std::string rest(after.substr(n));
            std::optional<std::size_t> option;
            for (std::size_t i = 0; i < options.size(); ++i)
                if (options[i].letter == letter) option = i;
            if (option) {
                if (!rest.empty()) {
                    found(*option, rest);
                } else if (!queue.empty()) {
                    found(*option, std::move(queue.front()));
                    queue.pop_front();
                } else {
                    errors += "option `-" + letter + "' requires an argument " +
                              std::string(options[*option].argName) + "\n";
                }
            } else {
                unrecognized += "unrecognized option `-" + letter + "'\n";
                if (!rest.empty()) queue.push_front("-" + rest);
            }
        }
        // Anything else is an other argument, ignored.
    }

    errors += unrecognized;
    if (!errors.empty()) throw UserError("user error (" + errors + usageText() + ")");

    InitOptions result = defaultOptions;
    for (const auto& [option, value] : firsts) {
        if (option == portOption) result.optionListenPort = readPort(value);
        if (option == logLevelOption) result.optionLogLevel = readLevel(value);
    }
    return result;
}

std::string programName(std::string_view argv0) {
    std::size_t start = argv0.size();
    while (start > 0 && !isPathSeparator(argv0[start - 1])) --start;
    return std::string(argv0.substr(start));
}

}  // namespace Backup

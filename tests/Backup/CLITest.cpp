#include "Backup/CLI.hpp"
#include "Backup/Platform.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace Backup;

namespace {

const std::string usage =
    "Usage: corvanel-backup [OPTIONS...]\n"
    "  -p PORT_NUMBER  --port=PORT_NUMBER  port d’écoute du serveur HTTP\n"
    "  -l LEVEL        --log-level=LEVEL   niveau de log : INFO | NOTICE | ERROR \n";

std::string refusal(const std::vector<std::string>& args) {
    try {
        parseOpts(args);
    } catch (const UserError& e) {
        return e.what();
    }
    return "(accepted)";
}

}  // namespace

TEST(CommandLine, UsageTextIsLaidOutToTheByte) { EXPECT_EQ(usageText(), usage); }

struct AcceptedLine {
    std::vector<std::string> args;
    std::int64_t port;
    LogLevel level;
};

TEST(CommandLine, AcceptedCommandLines) {
    const std::vector<AcceptedLine> cases = {
        {{}, 5500, LogLevel::NOTICE},
        {{"-p", "8080", "-p", "9090"}, 8080, LogLevel::NOTICE},
        {{"-p8080", "--port", "9090"}, 8080, LogLevel::NOTICE},
        {{"-p", "8080", "--port=9090"}, 8080, LogLevel::NOTICE},
        {{"--po=8080"}, 8080, LogLevel::NOTICE},
        {{"--p", "8080"}, 8080, LogLevel::NOTICE},
        {{"--log", "INFO"}, 5500, LogLevel::INFO},
        {{"--l=ERROR"}, 5500, LogLevel::ERROR},
        {{"--log-level", "INFO"}, 5500, LogLevel::INFO},
        {{"-lINFO"}, 5500, LogLevel::INFO},
        {{"-p", "8080", "extra", "words"}, 8080, LogLevel::NOTICE},
        {{"extra", "-", "", "-p", "81"}, 81, LogLevel::NOTICE},
        {{"--", "-p", "80"}, 5500, LogLevel::NOTICE},
        {{"--", "--bogus"}, 5500, LogLevel::NOTICE},
        {{"-p", " 8080 "}, 8080, LogLevel::NOTICE},
        {{"-p", "(8080)"}, 8080, LogLevel::NOTICE},
        {{"-p", "( 8080 )"}, 8080, LogLevel::NOTICE},
        {{"-p", "0o17620"}, 8080, LogLevel::NOTICE},
        {{"-p", "0x1F90"}, 8080, LogLevel::NOTICE},
        {{"-p", "-1"}, -1, LogLevel::NOTICE},
        {{"-p", "70000"}, 70000, LogLevel::NOTICE},
        {{"--port=-5"}, -5, LogLevel::NOTICE},
        {{"-p", "8080\u00a0"}, 8080, LogLevel::NOTICE},  // a Unicode space after the number
        {{"-l", " ERROR "}, 5500, LogLevel::ERROR},
        {{"-l", "(ERROR)"}, 5500, LogLevel::ERROR},
        {{"-l", "(NOTICE)"}, 5500, LogLevel::NOTICE},
        {{"-l", "INFO", "-l", "BOGUS"}, 5500, LogLevel::INFO},  // later values are never read
        {{"-p", "1", "-p", "not a number"}, 1, LogLevel::NOTICE},
        {{"-l", "ERROR", "-p", "8080"}, 8080, LogLevel::ERROR},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        InitOptions o{};
        ASSERT_NO_THROW(o = parseOpts(c.args)) << shown;
        EXPECT_EQ(o.optionListenPort, c.port) << shown;
        EXPECT_EQ(o.optionLogLevel, c.level) << shown;
    }
}

TEST(CommandLine, ValuesThatDoNotRead) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port="},       {"-p", "abc"},  {"-p", "+80"},  {"-p", "80.0"}, {"-p", "1e3"},
        {"-p", "80 x"},    {"-p", "-l", "INFO"},           {"-l", "info"}, {"-l", "BOGUS", "-l", "INFO"},
        {"-p", "--port"},  {"-l", ""},     {"-p", "(80"},  {"-p", "\xff"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += "[" + a + "]";
        EXPECT_THROW(parseOpts(args), OptionValueError) << shown;
    }
}

TEST(CommandLine, ReadErrorIsOneLine) {
    try {
        parseOpts({"-p", "a\nb"});
        FAIL() << "accepted";
    } catch (const OptionValueError& e) {
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
}

TEST(CommandLine, RefusedCommandLinesReportTheirErrorsInOrder) {
    struct Case {
        std::vector<std::string> args;
        std::string errors;
    };
    const std::string both =
        "  -p PORT_NUMBER  --port=PORT_NUMBER  port d’écoute du serveur HTTP\n"
        "  -l LEVEL        --log-level=LEVEL   niveau de log : INFO | NOTICE | ERROR \n";
    const std::vector<Case> cases = {
        {{"-p"}, "option `-p' requires an argument PORT_NUMBER\n"},
        {{"-l"}, "option `-l' requires an argument LEVEL\n"},
        {{"--po"}, "option `--po' requires an argument PORT_NUMBER\n"},
        {{"--log-level"}, "option `--log-level' requires an argument LEVEL\n"},
        {{"--verbose"}, "unrecognized option `--verbose'\n"},
        {{"--foo=bar"}, "unrecognized option `--foo=bar'\n"},
        {{"-P", "8080"}, "unrecognized option `-P'\n"},
        {{"--PORT=8080"}, "unrecognized option `--PORT=8080'\n"},
        {{"--=5"}, "option `--' is ambiguous; could be one of:\n" + both},
        {{"--=5", "9"}, "option `--' is ambiguous; could be one of:\n" + both},
        {{"-xp80"}, "unrecognized option `-x'\n"},
        {{"-xyp"}, "option `-p' requires an argument PORT_NUMBER\nunrecognized option `-x'\nunrecognized option `-y'\n"},
        {{"-x-bogus"}, "unrecognized option `-x'\nunrecognized option `--bogus'\n"},  // the rest is read as "--bogus"
        {{"-x", "--port"}, "option `--port' requires an argument PORT_NUMBER\nunrecognized option `-x'\n"},
        {{"-xp"}, "option `-p' requires an argument PORT_NUMBER\nunrecognized option `-x'\n"},
        {{"--bad", "-p", "abc"}, "unrecognized option `--bad'\n"},  // values are not read then
        {{"-é"}, "unrecognized option `-é'\n"},
        {{"-a", "--=1", "-b", "-l"},
         "option `--' is ambiguous; could be one of:\n" + both +
             "option `-l' requires an argument LEVEL\nunrecognized option `-a'\nunrecognized option `-b'\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(refusal(c.args), "user error (" + c.errors + usage + ")") << shown;
    }
}

TEST(CommandLine, ProgramNameIsTheLastPathComponent) {
    EXPECT_EQ(programName("/usr/local/bin/corvanel-backup"), "corvanel-backup");
    EXPECT_EQ(programName("./build/x"), "x");
    EXPECT_EQ(programName("plain"), "plain");
    // Started from a Windows folder: the name after the last separator of the system.
    const std::string windowsPath = "C:\\Program Files\\Corvanel/bin\\corvanel-backup.exe";
    EXPECT_EQ(programName(windowsPath), isPathSeparator('\\') ? "corvanel-backup.exe" : "bin\\corvanel-backup.exe");
}

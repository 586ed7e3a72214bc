#include "moncli/cli.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "moncli/codes.h"
#include "moncli/options.h"

namespace {

class CommandLine : public testing::Test {
protected:
    void SetUp() override {
        user_ = dir_ + "/user.conf";
        system_ = dir_ + "/system.conf";
        defaults_.db = "/default.db";
        defaults_.modulesDir = "/default/modules";
    }

    moncli::CliOutcome parse(std::vector<const char *> args) {
        args.insert(args.begin(), "moncli");
        moncli::Env env = [this](const std::string &name) -> std::optional<std::string> {
            auto it = env_.find(name);
            if (it == env_.end()) return std::nullopt;
            return it->second;
        };
        return moncli::parseCommandLine(static_cast<int>(args.size()), args.data(), env,
                                        {user_, system_}, defaults_);
    }

    test_support::TempDir tmp_;
    std::string dir_ = tmp_.path(), user_, system_;
    std::map<std::string, std::string> env_;
    moncli::Options defaults_;
};

TEST_F(CommandLine, TheCommandAndItsArgumentsPassUntouched) {
    auto out = parse({"--format", "csv", "vieweventdest", "-i", "3", "--", "--db", "x", "--help"});
    ASSERT_TRUE(out.options.has_value()) << out.error;
    EXPECT_EQ(out.options->format, "csv");
    EXPECT_EQ(out.options->db, "/default.db");
    EXPECT_FALSE(out.options->help);
    EXPECT_EQ(out.options->command,
              (std::vector<std::string>{"vieweventdest", "-i", "3", "--db", "x", "--help"}));
}

TEST_F(CommandLine, TheCommandIsTheFirstWordThatNoOptionTakes) {
    struct Case {
        std::vector<const char *> args;
        const char *db;
        std::vector<std::string> command;
    };
    const Case cases[] = {
        {{"--db", "vieweventdest", "vieweventdest", "-i", "3"}, "vieweventdest",
         {"vieweventdest", "-i", "3"}},
        {{"--db=/a.db", "vieweventdest", "--", "--db", "/b.db"}, "/a.db",
         {"vieweventdest", "--db", "/b.db"}},
        {{"--version", "--db", "/c.db", "v", "x"}, "/c.db", {"v", "x"}},
        {{"--timeout", "2", "--format", "json", "v"}, "/default.db", {"v"}},
        // "--" ends the tool's options; the next word is the command.
        {{"--db", "/d.db", "--", "v", "-i", "3"}, "/d.db", {"v", "-i", "3"}},
        {{"--", "--db", "x"}, "/default.db", {"--db", "x"}},
        {{"--"}, "/default.db", {}},
    };
    for (const Case &c : cases) {
        auto out = parse(c.args);
        ASSERT_TRUE(out.options.has_value()) << c.args.front() << ": " << out.error;
        EXPECT_EQ(out.options->db, c.db);
        EXPECT_EQ(out.options->command, c.command);
    }
}

// moncli's long options may follow the command's name, up to a "--"; the
// command's own options and values stay where they are.
TEST_F(CommandLine, MoncliOptionsMayFollowTheCommand) {
    struct Case {
        std::vector<const char *> args;
        const char *format;
        const char *db;
        bool commandHelp;
        std::vector<std::string> command;
    };
    const Case cases[] = {
        {{"vieweventdest", "-i", "3", "--format", "json"}, "json", "/default.db", false,
         {"vieweventdest", "-i", "3"}},
        {{"listeventdest", "--format=csv"}, "csv", "/default.db", false, {"listeventdest"}},
        {{"vieweventdest", "--ID", "3", "--db", "/x.db", "4"}, "table", "/x.db", false,
         {"vieweventdest", "--ID", "3", "4"}},
        {{"deleteeventdest", "-i", "3", "--force", "--db=/y.db"}, "table", "/y.db", false,
         {"deleteeventdest", "-i", "3", "--force"}},
        // A value that looks like an option is the command's.
        {{"createeventdest", "-p", "DESC=--db", "--format", "json"}, "json", "/default.db", false,
         {"createeventdest", "-p", "DESC=--db"}},
        {{"vieweventdest", "--help"}, "table", "/default.db", true, {"vieweventdest"}},
        {{"listeventdest", "-h", "--format", "csv"}, "csv", "/default.db", true, {"listeventdest"}},
        // After "--" everything is the command's; the "--" itself is dropped.
        {{"vieweventdest", "-i", "3", "--", "--format", "json", "-h"}, "table", "/default.db", false,
         {"vieweventdest", "-i", "3", "--format", "json", "-h"}},
        {{"--", "vieweventdest", "--format", "json"}, "table", "/default.db", false,
         {"vieweventdest", "--format", "json"}},
        // An option of moncli's written in another case is not moncli's.
        {{"vieweventdest", "--DB", "/z.db"}, "table", "/default.db", false,
         {"vieweventdest", "--DB", "/z.db"}},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const char *a : c.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        auto out = parse(c.args);
        ASSERT_TRUE(out.options.has_value()) << out.error;
        EXPECT_EQ(out.options->format, c.format);
        EXPECT_EQ(out.options->db, c.db);
        EXPECT_EQ(out.options->commandHelp, c.commandHelp);
        EXPECT_FALSE(out.options->help);
        EXPECT_EQ(out.options->command, c.command);
    }
    auto version = parse({"vieweventdest", "--version"});
    ASSERT_TRUE(version.options.has_value()) << version.error;
    EXPECT_TRUE(version.options->version);
    EXPECT_EQ(version.options->command, (std::vector<std::string>{"vieweventdest"}));
    // Given before and after the command is given twice.
    auto twice = parse({"--db", "/a.db", "vieweventdest", "--db", "/b.db"});
    EXPECT_FALSE(twice.options.has_value());
    EXPECT_EQ(twice.exitCode, moncli::kExitUsage);
    EXPECT_NE(twice.error.find("--db"), std::string::npos) << twice.error;
    auto bad = parse({"vieweventdest", "-i", "3", "--format", "xml"});
    EXPECT_EQ(bad.exitCode, moncli::kExitUsage);
    EXPECT_NE(bad.error.find("--format"), std::string::npos) << bad.error;
}

// What the command line names must be used: a database while the commands go
// to a server, or a token file while they do not, is a contradiction. From
// the environment or a file the same values are defaults that may go unused.
TEST_F(CommandLine, ContradictoryOptionsAreRefused) {
    struct Case {
        std::vector<const char *> args;
        std::map<std::string, std::string> env;
        const char *userFile;  // nullptr: none
        const char *mention;   // nullptr: accepted
    };
    const Case cases[] = {
        {{"--db", "/x.db", "--server", "http://127.0.0.1:9/", "v"}, {}, nullptr, "--db"},
        {{"v", "--server", "http://127.0.0.1:9/", "--db", "/x.db"}, {}, nullptr, "--db"},
        {{"--db", "/x.db", "v"}, {{"MONCLI_SERVER", "http://127.0.0.1:9/"}}, nullptr, "MONCLI_SERVER"},
        {{"--db", "/x.db", "v"}, {}, "server = \"http://127.0.0.1:9/\"\n", "configuration file"},
        {{"--token-file", "/t", "v"}, {}, nullptr, "--token-file"},
        {{"--token-file", "/t", "v"}, {{"MONCLI_DB", "/x.db"}}, nullptr, "--token-file"},
        {{"--server", "http://127.0.0.1:9/", "--token-file", "/t", "v"}, {}, nullptr, nullptr},
        {{"--token-file", "/t", "v"}, {{"MONCLI_SERVER", "http://127.0.0.1:9/"}}, nullptr, nullptr},
        {{"--server", "http://127.0.0.1:9/", "v"}, {{"MONCLI_DB", "/x.db"}}, nullptr, nullptr},
        {{"--db", "/x.db", "v"}, {{"MONCLI_TOKEN_FILE", "/t"}}, "token-file = \"/t\"\n", nullptr},
        {{"v"}, {{"MONCLI_DB", "/x.db"}}, "server = \"http://127.0.0.1:9/\"\n", nullptr},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const char *a : c.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        std::filesystem::remove(user_);
        if (c.userFile != nullptr) std::ofstream(user_) << c.userFile;
        env_ = c.env;
        auto out = parse(c.args);
        if (c.mention == nullptr) {
            EXPECT_TRUE(out.options.has_value()) << out.error;
            continue;
        }
        EXPECT_FALSE(out.options.has_value());
        EXPECT_EQ(out.exitCode, moncli::kExitUsage);
        EXPECT_NE(out.error.find(c.mention), std::string::npos) << out.error;
    }
}

// In a configuration file "~/" starts a path in the home folder; the shell
// does the same for the command line, and other values stay as written.
TEST_F(CommandLine, AHomeFolderInTheConfigurationFile) {
    std::ofstream(user_) << "db = \"~/data/events.db\"\ntrace-file = \"~/trace.log\"\n"
                            "modules = \"~other/modules\"\nmessages = \"/srv/~/messages\"\n";
    env_["HOME"] = "/home/me";
    env_["MONCLI_SERVER"] = "http://127.0.0.1:9/";
    env_["MONCLI_TOKEN_FILE"] = "~/token";
    auto out = parse({"v"});
    ASSERT_TRUE(out.options.has_value()) << out.error;
    EXPECT_EQ(out.options->db, "/home/me/data/events.db");
    EXPECT_EQ(out.options->traceFile, "/home/me/trace.log");
    EXPECT_EQ(out.options->modulesDir, "~other/modules");
    EXPECT_EQ(out.options->messagesDir, "/srv/~/messages");
    EXPECT_EQ(out.options->tokenFile, "~/token");  // the environment's is the shell's business
    std::ofstream(user_) << "token-file = \"~/.config/moncli/token\"\n";
    env_.erase("MONCLI_TOKEN_FILE");
    out = parse({"v"});
    ASSERT_TRUE(out.options.has_value()) << out.error;
    EXPECT_EQ(out.options->tokenFile, "/home/me/.config/moncli/token");
}

TEST_F(CommandLine, FlagBeatsEnvironmentBeatsFilesBeatDefaults) {
    std::ofstream(user_) << "db = \"/user.db\"\ntimeout = 3\n";
    std::ofstream(system_) << "db = \"/system.db\"\nformat = \"json\"\ntimeout = 7\n"
                              "modules = \"/system/modules\"\n";
    env_["MONCLI_TIMEOUT"] = "5";
    env_["MONCLI_TRACE"] = "error";

    auto out = parse({"vieweventdest"});
    ASSERT_TRUE(out.options.has_value()) << out.error;
    EXPECT_EQ(out.options->db, "/user.db");             // user file over system file
    EXPECT_EQ(out.options->format, "json");             // system file over default
    EXPECT_EQ(out.options->timeout, 5);                 // environment over both files
    EXPECT_EQ(out.options->trace, "error");             // environment over default
    EXPECT_EQ(out.options->modulesDir, "/system/modules");
    EXPECT_EQ(out.options->messagesDir, "");            // nobody set it

    out = parse({"--db", "/flag.db", "--timeout", "1.5", "vieweventdest"});
    ASSERT_TRUE(out.options.has_value()) << out.error;
    EXPECT_EQ(out.options->db, "/flag.db");
    EXPECT_EQ(out.options->timeout, 1.5);
}

TEST_F(CommandLine, AnExplicitConfigReplacesTheDefaultFiles) {
    std::ofstream(user_) << "db = \"/user.db\"\n";
    std::string mine = dir_ + "/mine.conf";
    std::ofstream(mine) << "# comment\nserver = \"http://127.0.0.1:9/\"\n"
                           "token-file = \"/home/me/.moncli-token\"\n";
    auto out = parse({"--config", mine.c_str(), "vieweventdest"});
    ASSERT_TRUE(out.options.has_value()) << out.error;
    EXPECT_EQ(out.options->db, "/default.db");
    EXPECT_EQ(out.options->server, "http://127.0.0.1:9/");
    EXPECT_EQ(out.options->tokenFile, "/home/me/.moncli-token");

    out = parse({"--config", (dir_ + "/absent.conf").c_str(), "vieweventdest"});
    EXPECT_FALSE(out.options.has_value());
    EXPECT_EQ(out.exitCode, moncli::kExitConfig);
}

TEST_F(CommandLine, BadValuesAreUsageOrConfigurationErrors) {
    struct Case {
        std::vector<const char *> args;
        const char *userFile;  // nullptr: none
        std::map<std::string, std::string> env;
        int exitCode;
        const char *mention;
    };
    const Case cases[] = {
        {{"--format", "xml", "v"}, nullptr, {}, moncli::kExitUsage, "--format"},
        {{"--timeout", "0", "v"}, nullptr, {}, moncli::kExitUsage, "--timeout"},
        {{"--db"}, nullptr, {}, moncli::kExitUsage, "--db"},
        {{"--bogus", "v"}, nullptr, {}, moncli::kExitUsage, "--bogus"},
        {{"v"}, nullptr, {{"MONCLI_FORMAT", "xml"}}, moncli::kExitUsage, "MONCLI_FORMAT"},
        {{"v"}, "format = \"xml\"\n", {}, moncli::kExitConfig, "format"},
        {{"v"}, "colour = \"red\"\n", {}, moncli::kExitConfig, "unknown setting 'colour'"},
        {{"v"}, "[moncli]\ndb = \"/x\"\n", {}, moncli::kExitConfig, "moncli.db"},
        {{"v"}, "token = \"abc\"\n", {}, moncli::kExitConfig, "token-file"},
        {{"v"}, "db = [\"/a\", \"/b\"]\n", {}, moncli::kExitConfig, "one value"},
        // No number of seconds that is not finite and in range, from any source.
        {{"--timeout", "nan", "v"}, nullptr, {}, moncli::kExitUsage, "--timeout"},
        {{"--timeout", "inf", "v"}, nullptr, {}, moncli::kExitUsage, "--timeout"},
        {{"--timeout", "3601", "v"}, nullptr, {}, moncli::kExitUsage, "--timeout"},
        {{"--timeout", "2s", "v"}, nullptr, {}, moncli::kExitUsage, "--timeout"},
        {{"v"}, nullptr, {{"MONCLI_TIMEOUT", "NaN"}}, moncli::kExitUsage, "MONCLI_TIMEOUT"},
        {{"v"}, nullptr, {{"MONCLI_TIMEOUT", "-inf"}}, moncli::kExitUsage, "MONCLI_TIMEOUT"},
        {{"v"}, "timeout = nan\n", {}, moncli::kExitConfig, "timeout"},
        {{"v"}, "timeout = 1e400\n", {}, moncli::kExitConfig, "timeout"},
        {{"--max-answer", "100", "v"}, nullptr, {}, moncli::kExitUsage, "--max-answer"},
        {{"--max-answer", "1GiB", "v"}, nullptr, {}, moncli::kExitUsage, "--max-answer"},
        {{"v"}, nullptr, {{"MONCLI_MAX_ANSWER", "lots"}}, moncli::kExitUsage, "MONCLI_MAX_ANSWER"},
        {{"v"}, "max-answer = \"-1\"\n", {}, moncli::kExitConfig, "max-answer"},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(user_);
        if (c.userFile != nullptr) std::ofstream(user_) << c.userFile;
        env_ = c.env;
        auto out = parse(c.args);
        EXPECT_FALSE(out.options.has_value()) << c.mention;
        EXPECT_EQ(out.exitCode, c.exitCode) << c.mention << ": " << out.error;
        EXPECT_NE(out.error.find(c.mention), std::string::npos) << out.error;
    }
}

TEST_F(CommandLine, TheAnswerBoundTakesUnitsAndDefaultsTo64MiB) {
    auto out = parse({"v"});
    ASSERT_TRUE(out.options.has_value()) << out.error;
    EXPECT_EQ(out.options->maxAnswer, 64u << 20);
    struct Case { const char *text; std::size_t bytes; };
    for (const Case &c : {Case{"2048", 2048}, Case{"2KiB", 2048}, Case{"3m", 3u << 20},
                          Case{"64MiB", 64u << 20}}) {
        out = parse({"--max-answer", c.text, "v"});
        ASSERT_TRUE(out.options.has_value()) << c.text << ": " << out.error;
        EXPECT_EQ(out.options->maxAnswer, c.bytes) << c.text;
    }
    env_["MONCLI_MAX_ANSWER"] = "1MiB";
    out = parse({"v"});
    ASSERT_TRUE(out.options.has_value()) << out.error;
    EXPECT_EQ(out.options->maxAnswer, 1u << 20);
}

// Both ends of the range are taken; one byte past either is refused with
// the bounds, from the command line and from the environment alike.
TEST_F(CommandLine, TheAnswerBoundIsKeptFrom1KiBTo64MiB) {
    struct Case {
        const char *text;
        std::size_t bytes;  // 0: refused
    };
    const Case cases[] = {{"1KiB", 1024}, {"1023", 0}, {"67108864", 64u << 20}, {"67108865", 0}, {"0x400", 1024}};
    for (const Case &c : cases) {
        for (const bool fromEnv : {false, true}) {
            env_.clear();
            if (fromEnv) env_["MONCLI_MAX_ANSWER"] = c.text;
            auto out = fromEnv ? parse({"v"}) : parse({"--max-answer", c.text, "v"});
            if (c.bytes != 0) {
                ASSERT_TRUE(out.options.has_value()) << c.text << ": " << out.error;
                EXPECT_EQ(out.options->maxAnswer, c.bytes) << c.text;
                continue;
            }
            EXPECT_FALSE(out.options.has_value()) << c.text;
            EXPECT_EQ(out.exitCode, moncli::kExitUsage) << c.text;
            const std::string refusal = std::string("--max-answer: Value ") + c.text + " not in range 1024 to 67108864";
            EXPECT_EQ(out.error, (fromEnv ? "environment variable MONCLI_MAX_ANSWER: " : "") + refusal);
        }
    }
}

// The help shows each default as it is, with nothing after the value's type.
TEST_F(CommandLine, TheHelpShowsTheDefaults) {
    struct Case {
        double timeout;
        const char *shown;
    };
    for (const Case &c : {Case{10, "10"}, Case{2.5, "2.5"}, Case{0.001, "0.001"}, Case{0.1 + 0.2, "0.3"},
                          Case{3600, "3600"}, Case{1234567, "1.23457e+06"}}) {
        defaults_.timeout = c.timeout;
        const std::string help = parse({"--help"}).options->helpText;
        EXPECT_NE(help.find(std::string("\n  --timeout SECONDS=") + c.shown + " "), std::string::npos) << help;
        EXPECT_NE(help.find("\n  --max-answer BYTES=64MiB "), std::string::npos) << help;
        EXPECT_NE(help.find("\n  --db FILE=/default.db "), std::string::npos) << help;
    }
}

// What is not a file of settings is refused before anything is read from
// it: a folder, or a FIFO that would hold the read until someone writes.
TEST_F(CommandLine, AConfigurationFileMustBeAFile) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case { std::string path; const char *why; };
    for (const Case &c : {Case{dir_, "is a folder"}, Case{fifo, "is a FIFO"}}) {
        auto out = parse({"--config", c.path.c_str(), "v"});
        EXPECT_FALSE(out.options.has_value()) << c.path;
        EXPECT_EQ(out.exitCode, moncli::kExitConfig) << out.error;
        EXPECT_NE(out.error.find(c.path + " " + c.why), std::string::npos) << out.error;
    }
    // The same for a default file, where a missing one is no error.
    std::filesystem::create_directory(user_);
    auto out = parse({"v"});
    EXPECT_EQ(out.exitCode, moncli::kExitConfig) << out.error;
    // /dev/null stands for "no defaults".
    std::filesystem::remove(user_);
    out = parse({"--config", "/dev/null", "v"});
    EXPECT_TRUE(out.options.has_value()) << out.error;
}

TEST_F(CommandLine, HelpAndVersionNeedNoCommand) {
    auto out = parse({"--help"});
    ASSERT_TRUE(out.options.has_value());
    EXPECT_TRUE(out.options->help);
    EXPECT_NE(out.options->helpText.find("--token-file"), std::string::npos);
    out = parse({"--version"});
    ASSERT_TRUE(out.options.has_value());
    EXPECT_TRUE(out.options->version);
    EXPECT_TRUE(out.options->command.empty());
}

// Every option of moncli's table is read the same wherever it is given:
// before the command, after it (as "--NAME VALUE" and "--NAME=VALUE"), from
// its environment variable and from its configuration key, where it has
// them; a configured path that starts with "~/" is in the home folder; the
// help names it with its variable and the type of its value.
TEST_F(CommandLine, EveryOptionOfTheTableIsReadAlikeWhereverItIsGiven) {
    using moncli::ValueKind;
    std::ofstream(dir_ + "/given.conf") << "";
    env_["HOME"] = "/home/h";
    const std::string help = parse({"--help"}).options->helpText;
    for (const moncli::OptionRow &row : moncli::kOptionTable) {
        const std::string name(row.name), flag = "--" + name;
        SCOPED_TRACE(flag);
        // A value of the option's kind, and how the options hold it.
        std::string value;
        switch (row.kind) {
        case ValueKind::Flag: break;
        case ValueKind::Text: value = "text-" + name; break;
        case ValueKind::Choice: value = "csv"; break;
        case ValueKind::File: value = name == "config" ? dir_ + "/given.conf" : dir_ + "/" + name; break;
        case ValueKind::Folder: value = dir_ + "/" + name + "-dir"; break;
        case ValueKind::Seconds: value = "2.5"; break;
        case ValueKind::Bytes: value = "2KiB"; break;
        }
        const std::string held = row.kind == ValueKind::Seconds ? std::to_string(2.5)
                                 : row.kind == ValueKind::Bytes ? "2048"
                                 : row.kind == ValueKind::Flag  ? "1"
                                                                 : value;
        auto read = [&](const moncli::Options &o) {
            return std::visit(
                [&](auto field) {
                    using T = std::remove_cvref_t<decltype(o.*field)>;
                    if constexpr (std::is_same_v<T, std::string>) return o.*field;
                    else return std::to_string(o.*field);
                },
                row.field);
        };
        // A token file is taken only with a server.
        std::vector<const char *> around;
        if (name == "token-file") around = {"--server", "http://127.0.0.1:9/"};

        std::vector<std::vector<const char *>> lines;
        auto line = [&](std::vector<const char *> words) {
            words.insert(words.begin(), around.begin(), around.end());
            lines.push_back(std::move(words));
        };
        const std::string joined = flag + "=" + value;
        if (row.takesValue()) {
            line({flag.c_str(), value.c_str(), "v", "-i", "3"});
            line({"v", flag.c_str(), value.c_str(), "-i", "3"});
            line({"v", "-i", "3", joined.c_str()});
        } else {
            line({flag.c_str(), "v", "-i", "3"});
            line({"v", "-i", "3", flag.c_str()});
        }
        for (const auto &words : lines) {
            auto out = parse(words);
            ASSERT_TRUE(out.options.has_value()) << out.error;
            EXPECT_EQ(read(*out.options), held);
            EXPECT_EQ(out.options->command, (std::vector<std::string>{"v", "-i", "3"}));
        }

        std::ofstream(user_) << name << " = \"" << (row.isPath() ? "~/" + name : value) << "\"\n";
        if (row.configurable()) {
            env_[row.env] = value;
            auto fromEnv = parse(around.empty() ? std::vector<const char *>{"v"}
                                                : std::vector<const char *>{around[0], around[1], "v"});
            env_.erase(row.env);
            ASSERT_TRUE(fromEnv.options.has_value()) << fromEnv.error;
            EXPECT_EQ(read(*fromEnv.options), held);

            auto fromFile = parse(around.empty() ? std::vector<const char *>{"v"}
                                                 : std::vector<const char *>{around[0], around[1], "v"});
            ASSERT_TRUE(fromFile.options.has_value()) << fromFile.error;
            EXPECT_EQ(read(*fromFile.options), row.isPath() ? "/home/h/" + name : held);
            EXPECT_NE(help.find(std::string("(env ") + row.env + ")"), std::string::npos);
        } else {
            auto fromFile = parse({"v"});
            EXPECT_EQ(fromFile.exitCode, moncli::kExitConfig) << name;
            EXPECT_NE(fromFile.error.find("unknown setting '" + name + "'"), std::string::npos) << fromFile.error;
        }
        std::filesystem::remove(user_);
        const std::string shown =
            "  " + flag + (row.kind == ValueKind::File ? " FILE" : row.kind == ValueKind::Folder ? " DIR" : "");
        EXPECT_NE(help.find(shown), std::string::npos) << help;
    }
}

}  // namespace

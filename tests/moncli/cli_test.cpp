#include "moncli/cli.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "moncli/codes.h"

namespace {

class CommandLine : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/moncli-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        user_ = dir_ + "/user.conf";
        system_ = dir_ + "/system.conf";
        defaults_.db = "/default.db";
        defaults_.modulesDir = "/default/modules";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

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

    std::string dir_, user_, system_;
    std::map<std::string, std::string> env_;
    moncli::Options defaults_;
};

TEST_F(CommandLine, TheCommandAndItsArgumentsPassUntouched) {
    auto out = parse({"--format", "csv", "vieweventdest", "-i", "3", "--db", "x", "--help"});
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
        {{"--db=/a.db", "vieweventdest", "--db", "/b.db"}, "/a.db",
         {"vieweventdest", "--db", "/b.db"}},
        {{"--version", "--db", "/c.db", "v", "x"}, "/c.db", {"v", "x"}},
        {{"--timeout", "2", "--format", "json", "v"}, "/default.db", {"v"}},
    };
    for (const Case &c : cases) {
        auto out = parse(c.args);
        ASSERT_TRUE(out.options.has_value()) << c.args.front() << ": " << out.error;
        EXPECT_EQ(out.options->db, c.db);
        EXPECT_EQ(out.options->command, c.command);
    }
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

}  // namespace

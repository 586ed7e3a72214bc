// moncli's own behaviour around a command: modules, messages, options,
// configuration and the installed layout.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/fakeserver.h"
#include "tests/e2e/tools.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class Host : public testing::Test {
protected:
    void SetUp() override {
        makeDatabase(db_, {{3, "ALPHA", "T", "first", "h", "1", "Y"}});
    }
    TempDir dir_;
    std::string db_ = dir_.file("events.db");
};

TEST_F(Host, UnknownOrMissingCommandsListTheKnownOnes) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--db", "/nonexistent.db", "viewthings"},
          std::vector<std::string>{"--db", "/nonexistent.db"}}) {
        Outcome o = moncli(args);
        EXPECT_EQ(o.exitCode, 64);
        EXPECT_NE(o.err.find("vieweventdest"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("nonexistent"), std::string::npos)
            << "the database was opened for nothing: " << o.err;
    }
    Outcome unknownOption = moncli({"--colour", "vieweventdest"});
    EXPECT_EQ(unknownOption.exitCode, 64);
    EXPECT_NE(unknownOption.err.find("--colour"), std::string::npos);
}

// A slip of the keyboard names the command meant, and nothing else.
TEST_F(Host, AMisspeltCommandNamesTheNearestOne) {
    struct Case { const char *typed, *meant; };
    for (const Case &c : {Case{"vieweventdst", "vieweventdest"}, Case{"veiweventdest", "vieweventdest"},
                          Case{"listeventdests", "listeventdest"}, Case{"hlep", "help"}}) {
        Outcome o = moncli({"--db", "/nonexistent.db", c.typed});
        EXPECT_EQ(o.exitCode, 64) << c.typed;
        EXPECT_EQ(o.err, "moncli: unknown command '" + std::string(c.typed) + "'; did you mean '" + c.meant +
                             "'?\n");
        Outcome help = moncli({"help", c.typed});
        EXPECT_EQ(help.exitCode, 64) << c.typed;
        EXPECT_NE(help.err.find("did you mean '" + std::string(c.meant) + "'"), std::string::npos) << help.err;
    }
}

// COMMAND --help (or -h) is moncli help COMMAND, and help has a usage of its own.
TEST_F(Host, EveryCommandShowsItsUsageOnAsking) {
    Outcome asked = moncli({"help", "vieweventdest"});
    ASSERT_EQ(asked.exitCode, 0) << asked.err;
    ASSERT_EQ(asked.out.rfind("vieweventdest -i ID", 0), 0u) << asked.out;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"vieweventdest", "--help"}, {"vieweventdest", "-h"},
          {"vieweventdest", "-i", "3", "--help"}, {"--db", "/nonexistent.db", "vieweventdest", "-h"}}) {
        Outcome o = moncli(args);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.out, asked.out);
        EXPECT_EQ(o.err, "");
    }
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"help", "help"}, {"help", "--help"}, {"help", "-h"}}) {
        Outcome o = moncli(args);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.out.rfind("help [COMMAND]\n", 0), 0u) << o.out;
    }
    EXPECT_NE(moncli({"help"}).out.find("\n  help [COMMAND]\n"), std::string::npos);
    Outcome full = run({"/bin/sh", "-c", "exec \"$0\" vieweventdest --help >/dev/full", kMoncli});
    EXPECT_EQ(full.exitCode, 74) << full.err;
    // After "--" a --help is the command's own argument.
    Outcome passed = moncli({"--db", db_, "vieweventdest", "-i", "3", "--", "--help"});
    EXPECT_NE(passed.out.find("ALPHA"), std::string::npos) << passed.out << passed.err;
}

// moncli's options after the command's name, as other tools take them.
TEST_F(Host, ToolOptionsMayFollowTheCommand) {
    Outcome o = moncli({"vieweventdest", "-i", "3", "--format", "csv", "--db", db_});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out.rfind("Server ID,Server name", 0), 0u) << o.out;
}

// A refusal says what to do about it, and names the place once.
TEST_F(Host, FailuresToReachTheServerSayWhereAndHow) {
    const std::string missing = dir_.file("missing.db");
    Outcome absent = moncli({"--db", missing, "vieweventdest", "-i", "3"});
    EXPECT_EQ(absent.exitCode, 69);
    EXPECT_NE(absent.err.find("monserver init --db " + missing), std::string::npos) << absent.err;
    EXPECT_EQ(absent.err.find("monserver init", absent.err.find("monserver init") + 1), std::string::npos)
        << "the way to create it is told once: " << absent.err;

    std::string url;  // of a port that was just closed
    {
        FakeServer gone([](Ask) { return Action::http(200, "<x/>"); });
        url = gone.url();
    }
    Outcome refused = moncli({"--server", url, "--timeout", "5", "vieweventdest", "-i", "3"});
    EXPECT_EQ(refused.exitCode, 69) << refused.err;
    EXPECT_EQ(refused.err, "moncli: cannot reach server " + url + "/: cannot connect: Connection refused\n");

    Outcome both = moncli({"--db", db_, "--server", url, "vieweventdest", "-i", "3"});
    EXPECT_EQ(both.exitCode, 64);
    EXPECT_NE(both.err.find("give either --db or --server"), std::string::npos) << both.err;
    Outcome tokenAlone = moncli({"--db", db_, "--token-file", db_, "vieweventdest", "-i", "3"});
    EXPECT_EQ(tokenAlone.exitCode, 64);
    EXPECT_NE(tokenAlone.err.find("--token-file is used only with --server"), std::string::npos)
        << tokenAlone.err;
}

TEST_F(Host, ABrokenModuleIsReportedAndSkipped) {
    fs::create_directory(dir_.file("modules"));
    fs::copy_file(VED_MODULE_FILE, dir_.file("modules/vieweventdest.so"));
    std::ofstream(dir_.file("modules/broken.so")) << "garbage";
    Outcome o = moncli({"--modules", dir_.file("modules"), "--db", db_, "vieweventdest", "-i", "3"});
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_NE(o.err.find("cannot load module " + dir_.file("modules/broken.so")),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.out.find("ALPHA"), std::string::npos);

    Outcome none = moncli({"--modules", dir_.file("absent"), "--db", db_, "vieweventdest"});
    EXPECT_EQ(none.exitCode, 64);
    EXPECT_NE(none.err.find("cannot read the modules folder"), std::string::npos) << none.err;
}

TEST_F(Host, VersionShowsTheModulesBuildRecord) {
    Outcome o = moncli({"--version"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out.rfind("moncli 1.", 0), 0u) << o.out;
    for (const char *part : {"module vieweventdest ", "built ", "source ", "platform "})
        EXPECT_NE(o.out.find(part), std::string::npos) << part << " in " << o.out;
    Outcome help = moncli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--trace"), std::string::npos);
    EXPECT_NE(help.out.find("Commands:\n  "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("\n  vieweventdest  ("), std::string::npos) << help.out;
}

TEST_F(Host, DoubleDashEndsTheToolsOptions) {
    Outcome o = moncli({"--db", db_, "--", "vieweventdest", "-i", "3"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.out.find("ALPHA"), std::string::npos) << o.out;
    Outcome none = moncli({"--db", db_, "--"});
    EXPECT_EQ(none.exitCode, 64);
    EXPECT_NE(none.err.find("no command given"), std::string::npos) << none.err;
}

// Text that never reached standard output is a failure, not a success.
TEST_F(Host, HelpAndVersionFailWhenTheyCannotBeWritten) {
    for (const char *option : {"--help", "--version"}) {
        Outcome o = run({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", kMoncli, option});
        EXPECT_EQ(o.exitCode, 74) << option << ": " << o.err;
        EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
    }
}

// A folder or a FIFO named as the configuration is refused at once.
TEST_F(Host, AConfigurationThatIsNoFileIsRefusedWithoutWaiting) {
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, dir_.path()}) {
        Outcome o = run({kMoncli, "--config", path, "--db", db_, "vieweventdest", "-i", "3"},
                        RunOptions{{}, "", false, std::chrono::milliseconds(10000)});
        EXPECT_EQ(o.exitCode, 78) << path << ": " << o.err;
        EXPECT_NE(o.err.find("not a regular file"), std::string::npos) << o.err;
    }
}

// The in-process server's answer has the same bound as a remote one's.
TEST_F(Host, AnAnswerOverTheBoundIsRefusedInProcess) {
    const std::string db = dir_.file("many.db");
    std::vector<Destination> many;
    for (int id = 0; id < 20; ++id)
        many.push_back({id, "EVENTS_EAST_" + std::to_string(id), "T", std::string(100, 'd'),
                        "ev1.example.net", "7001", "N"});
    makeDatabase(db, many);
    Outcome o = moncli({"--db", db, "--max-answer", "1KiB", "vieweventdest", "-i", "0", "1", "2",
                        "3", "4", "5", "6", "7", "8", "9"});
    EXPECT_EQ(o.exitCode, 8) << o.err;
    EXPECT_NE(o.err.find("ResponseTooLarge"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    Outcome whole = moncli({"--db", db, "--max-answer", "64KiB", "vieweventdest", "-i", "0", "1"});
    EXPECT_EQ(whole.exitCode, 0) << whole.err;
}

TEST_F(Host, WithoutMessageFilesTheKeysStandIn) {
    Outcome o = moncli({"--messages", dir_.file("none"), "--db", db_, "vieweventdest", "-i", "3",
                        "9"});
    EXPECT_EQ(o.exitCode, 11);
    EXPECT_EQ(o.out.rfind("001U", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("002U"), std::string::npos);
    EXPECT_NE(o.err.find("message file unusable"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("004I: (no text for this message) 9\n"), std::string::npos) << o.err;
}

TEST_F(Host, DefaultsComeFromTheEnvironmentAndConfigurationFiles) {
    fs::create_directories(dir_.file("config/moncli"));
    std::ofstream(dir_.file("config/moncli/config")) << "format = \"csv\"\ndb = \"" << db_ << "\"\n";
    RunOptions options;
    options.env["XDG_CONFIG_HOME"] = dir_.file("config");
    for (const char *name : {"MONCLI_DB", "MONCLI_FORMAT"}) options.env[name] = std::nullopt;
    Outcome fromFile = run({kMoncli, "vieweventdest", "-i", "3"}, options);
    EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err;
    EXPECT_EQ(fromFile.out.rfind("Server ID,", 0), 0u) << fromFile.out;

    options.env["MONCLI_FORMAT"] = "json";
    Outcome fromEnv = run({kMoncli, "vieweventdest", "-i", "3"}, options);
    EXPECT_EQ(fromEnv.out.rfind("[\n", 0), 0u) << fromEnv.out;

    Outcome fromFlag = run({kMoncli, "--format", "table", "vieweventdest", "-i", "3"}, options);
    EXPECT_EQ(fromFlag.out.rfind("Server ID  ", 0), 0u) << fromFlag.out;

    std::ofstream(dir_.file("config/moncli/config")) << "token = \"abc\"\n";
    Outcome tokenInFile = run({kMoncli, "vieweventdest", "-i", "3"}, options);
    EXPECT_EQ(tokenInFile.exitCode, 78);
    EXPECT_NE(tokenInFile.err.find("token-file"), std::string::npos) << tokenInFile.err;
}

TEST_F(Host, TheInstalledToolFindsItsModulesAndMessages) {
    const std::string prefix = dir_.file("prefix");
    Outcome install = run({"/usr/bin/env", "cmake", "--install", VED_BUILD_DIR, "--prefix", prefix},
                          RunOptions{{}, "", false, std::chrono::milliseconds(120000)});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    Outcome o = run({prefix + "/bin/moncli", "--config", "/dev/null", "--db", db_, "vieweventdest",
                     "-i", "3"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.rfind("Server ID  Server name", 0), 0u) << o.out;
    Outcome version = run({prefix + "/bin/moncli", "--version"});
    EXPECT_NE(version.out.find(prefix), std::string::npos) << version.out;

    // The HTTP transport comes from the installed library folder too.
    FakeServer refusing([](Ask) { return Action::http(401, "<x/>"); });
    Outcome remote = run({prefix + "/bin/moncli", "--config", "/dev/null", "--server",
                          refusing.url(), "vieweventdest", "-i", "3"});
    EXPECT_EQ(remote.exitCode, 2) << remote.err;
    EXPECT_NE(remote.err.find("refused access: HTTP 401"), std::string::npos) << remote.err;
}

}  // namespace
}  // namespace e2e

/*
 * Checks the trace facility from the setting text to the written line. parseRules turns text into
 * rules, configure puts them into force, RAS1_Sync caches the resulting flags in a descriptor, and
 * RAS1_Event and RAS1_Printf write lines to the current output. Rules, output and known
 * descriptors are state that outlives a test, so the TraceFacility fixture resets them around its
 * tests. The last tests cover trace files: which are refused, and the mode a new one gets.
 */
#include "moncli/trace.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using moncli::trace::Rule;

// The line without its "YYYY-MM-DD HH:MM:SS.uuuuuu [PID] " start; nothing
// when the start is not of that form.
std::optional<std::string> afterStamp(const std::string &line) {
    // A 0 stands for any digit and other characters for themselves. The shape is 28 characters
    // long, so the process number starts at index 28.
    const std::string shape = "0000-00-00 00:00:00.000000 [";
    if (line.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return std::nullopt;
    }
    // The search starts where the digits should, so a match right there means an empty process
    // number, which is refused too.
    std::size_t close = line.find("] ", shape.size());
    if (close == std::string::npos || close == shape.size()) return std::nullopt;
    for (std::size_t i = shape.size(); i < close; ++i)
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
    return line.substr(close + 2);
}

// One setting and the flags it must yield for two functions, which differ in both function name
// and file name so that a rule can pick out either.
struct RuleCase {
    const char *setting;
    unsigned flagsForDisplayInfo;  // function displayInfo in displayinfo.cpp
    unsigned flagsForOther;        // function vieweventdest in qarvieweventdest.cpp
};

class TraceRules : public testing::TestWithParam<RuleCase> {};

// Flags of all matching rules are ORed. With "error;flow:displayInfo", displayInfo gets 0x80 |
// 0x40 = 0xC0, while vieweventdest matches just the first rule and gets 0x80.
TEST_P(TraceRules, GiveEachFunctionTheUnionOfItsRules) {
    const RuleCase &c = GetParam();
    std::vector<Rule> rules;
    ASSERT_EQ(moncli::trace::parseRules(c.setting, rules), std::nullopt) << c.setting;
    EXPECT_EQ(moncli::trace::flagsFor(rules, "displayInfo", "displayinfo.cpp"),
              c.flagsForDisplayInfo);
    EXPECT_EQ(moncli::trace::flagsFor(rules, "vieweventdest", "qarvieweventdest.cpp"),
              c.flagsForOther);
}

// A semicolon separates rules, and a comma or plus joins flags. After a colon comes a
// comma-separated list of names, where * is a wildcard and a name may match the function or its
// file: "detail:qar*.cpp" reaches vieweventdest through qarvieweventdest.cpp. Numbers may be
// hexadecimal or decimal, so 129 gives 0x81, and blanks around the parts are ignored.
INSTANTIATE_TEST_SUITE_P(
    Settings, TraceRules,
    testing::Values(RuleCase{"", 0, 0}, RuleCase{"none", 0, 0},
                    RuleCase{"error", 0x80, 0x80}, RuleCase{"ERROR", 0x80, 0x80},
                    RuleCase{"error,flow", 0xC0, 0xC0}, RuleCase{"detail+flow", 0x41, 0x41},
                    RuleCase{"0x41", 0x41, 0x41}, RuleCase{"129", 0x81, 0x81},
                    RuleCase{"all", ~0u, ~0u},
                    RuleCase{"all:displayInfo", ~0u, 0},
                    RuleCase{"error;flow:displayInfo", 0xC0, 0x80},
                    RuleCase{"detail:qar*.cpp", 0, 0x01},
                    RuleCase{"flow:display*,vieweventdest", 0x40, 0x40},
                    RuleCase{" error ; detail : displayInfo ", 0x81, 0x80}));

TEST(TraceRules, RejectWhatIsNotASetting) {
    for (const char *setting : {"loud", "error,lots", "flow:", "0xZZ", "99999999999", "-1"}) {
        // Starts with one rule so that a setting with a good beginning, such as "error,lots", is
        // caught if it adds or clears rules before failing.
        std::vector<Rule> rules = {Rule{0x80, {}}};
        std::optional<std::string> error = moncli::trace::parseRules(setting, rules);
        EXPECT_TRUE(error.has_value()) << setting;
        EXPECT_EQ(rules.size(), 1u) << "rules changed by a bad setting: " << setting;
    }
}

// A unit and descriptors as a module defines them.
RAS1_Unit unit = {"sample.cpp", 10, "Jan  1 2025", 11, "12:00:00", 8, "1", 1, "*", 1, nullptr};

// The descriptor keeps the counter's address, not its value, so the counter must outlive the
// facility's use of the descriptor. Passing one address twice makes two descriptors share a
// counter.
RAS1_Descriptor descriptor(const char *name, int *counter) {
    return RAS1_Descriptor{&unit, name, static_cast<int>(std::strlen(name)), 7, counter, 0x800, 0, 0};
}

// Captures trace lines in a temporary stream and leaves the facility without rules, writing to
// stderr, for whatever test comes next.
class TraceFacility : public testing::Test {
protected:
    void SetUp() override {
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        configure("");
        moncli::trace::redirect(out_);
    }
    void TearDown() override {
        // The descriptors of a test live on its stack.
        moncli::trace::forgetWhere([](const RAS1_Descriptor *) { return true; });
        // Must follow forgetWhere: a new setting raises the counters of known descriptors, and
        // those counters were locals of a test body that has already returned. The stream is
        // closed last, once the facility no longer writes to it.
        configure("");
        moncli::trace::redirect(stderr);
        std::fclose(out_);
    }
    // Applies a setting and points the output back at out_, so it also ends tracing to a file. A
    // failed ASSERT here leaves this helper but not the calling test.
    void configure(const char *setting) {
        moncli::trace::Settings settings;
        ASSERT_EQ(moncli::trace::parseRules(setting, settings.rules), std::nullopt);
        std::string error;
        ASSERT_TRUE(moncli::trace::configure(std::move(settings), error)) << error;
        moncli::trace::redirect(out_);
    }
    // Returns everything written since SetUp, not just what is new, because it rewinds first.
    // Reading to the end leaves the position there, so later lines are appended.
    std::string written() {
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out_)) text.append(buffer, n);
        return text;
    }
    std::FILE *out_ = nullptr;
};

TEST_F(TraceFacility, SyncStampsTheDescriptorAndANewSettingMakesItReadAgain) {
    int counter = 1;
    RAS1_Descriptor d = descriptor("sampleFunction", &counter);
    configure("detail:sampleFunction");
    EXPECT_EQ(RAS1_Sync(&d), 0x01u);
    EXPECT_EQ(d.flags, 0x01u);
    EXPECT_EQ(d.stamp, counter);

    // The new setting raises the counter, so the stamp no longer matches. The flags remain 0x01
    // until the next RAS1_Sync replaces them with 0x40.
    configure("flow");
    EXPECT_NE(d.stamp, counter) << "the cached flags still look current";
    EXPECT_EQ(d.flags, 0x01u) << "only RAS1_Sync writes the cache";
    EXPECT_EQ(RAS1_Sync(&d), 0x40u);
    EXPECT_EQ(d.stamp, counter);
}

TEST_F(TraceFacility, ACounterSharedByDescriptorsIsRaisedOnce) {
    int shared = 1;
    RAS1_Descriptor a = descriptor("first", &shared);
    RAS1_Descriptor b = descriptor("second", &shared);
    // Both descriptors are synced first so that the facility knows them when the setting changes.
    // Raising the counter once per descriptor would give before + 2.
    RAS1_Sync(&a);
    RAS1_Sync(&b);
    int before = shared;
    configure("error");
    EXPECT_EQ(shared, before + 1);
    EXPECT_NE(a.stamp, shared);
    EXPECT_NE(b.stamp, shared);
}

TEST_F(TraceFacility, LinesCarryTimeProcessFileLineFunctionAndText) {
    int counter = 1;
    RAS1_Descriptor d = descriptor("sampleFunction", &counter);
    // SetUp left no rules in force, yet these lines are expected: the output calls do not consult
    // the flags, so that check belongs to the caller.
    RAS1_Event(&d, 7, RAS1_EV_ENTRY);
    RAS1_Printf(&d, 42, "value = [%d] text = [%s]", 5, "x");
    RAS1_Event(&d, 50, RAS1_EV_EXIT_VALUE, -3L);
    RAS1_Event(&d, 51, RAS1_EV_EXIT);
    std::istringstream lines(written());
    const char *expected[] = {
        "sample.cpp:7 sampleFunction: Entry",
        "sample.cpp:42 sampleFunction: value = [5] text = [x]",
        "sample.cpp:50 sampleFunction: Exit, result = -3",
        "sample.cpp:51 sampleFunction: Exit",
    };
    for (const char *tail : expected) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "missing: " << tail;
        EXPECT_EQ(afterStamp(line), std::optional<std::string>(tail)) << line;
    }
    // Guards the helper itself: this line has no microseconds and is 25 characters long, shorter
    // than the shape.
    EXPECT_FALSE(afterStamp("2025-01-01 12:00:00 [1] x").has_value());
}

TEST_F(TraceFacility, LongLinesAreWrittenWhole) {
    int counter = 1;
    RAS1_Descriptor d = descriptor("sampleFunction", &counter);
    // Longer than the 4096-byte buffer in written, which loops and joins the pieces, so a cut or
    // split line can come only from the facility.
    std::string big(5000, 'q');
    RAS1_Printf(&d, 1, "[%s]", big.c_str());
    EXPECT_NE(written().find("[" + big + "]\n"), std::string::npos);
}

TEST_F(TraceFacility, WritesToAFileAndKeepsTheOldSettingWhenTheFileCannotBeOpened) {
    test_support::TempDir tmp;
    const std::string path = tmp.file("trace.log");
    std::ofstream(path).close();
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);  // the trace refuses a file others may read
    moncli::trace::Settings toFile;
    toFile.file = path;
    moncli::trace::parseRules("all", toFile.rules);
    std::string error;
    // Calls the facility directly, since the fixture's configure would redirect the output away
    // from the file.
    ASSERT_TRUE(moncli::trace::configure(std::move(toFile), error)) << error;
    int counter = 1;
    RAS1_Descriptor d = descriptor("fileFunction", &counter);
    RAS1_Printf(&d, 3, "to the file");

    moncli::trace::Settings bad;
    bad.file = "/nonexistent-folder/trace.log";
    moncli::trace::parseRules("none", bad.rules);
    EXPECT_FALSE(moncli::trace::configure(std::move(bad), error));
    EXPECT_NE(error.find("/nonexistent-folder/trace.log"), std::string::npos);
    // The refused setting was "none", which would give 0; all bits set shows that "all" is still
    // in force.
    EXPECT_EQ(RAS1_Sync(&d), ~0u) << "a failed configure changed the rules";

    // Takes the trace off the file before its contents are read.
    configure("");
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("fileFunction: to the file\n"), std::string::npos) << text;
}

// The lines hold database contents: a new trace file is the user's alone,
// whatever the umask lets through.
TEST_F(TraceFacility, ANewTraceFileIsPrivate) {
    test_support::TempDir tmp;
    const std::string path = tmp.file("trace.log");
    // With a umask of 0, the mode found below is exactly the one the facility asked for.
    const mode_t old = umask(0);
    moncli::trace::Settings toFile;
    toFile.file = path;
    moncli::trace::parseRules("all", toFile.rules);
    std::string error;
    const bool opened = moncli::trace::configure(std::move(toFile), error);
    // Restored before the ASSERT, which returns on failure and would leave later tests in this
    // process with a umask of 0.
    umask(old);
    ASSERT_TRUE(opened) << error;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Lets go of the file before tmp is destroyed, which happens ahead of TearDown.
    configure("");
}

// A trace file that is not the caller's own private regular file is refused
// before a line is written, and nothing is written through it.
TEST_F(TraceFacility, RefusesATraceFileThatIsNotAPrivateFileOfTheCaller) {
    test_support::TempDir tmp;
    const std::string base = tmp.path();
    // Gives every file the same known text, so the final loop can tell whether a refused configure
    // appended to it or truncated it.
    auto file = [&](const std::string &name, mode_t mode) {
        const std::string path = base + "/" + name;
        std::ofstream(path) << "kept\n";
        chmod(path.c_str(), mode);
        return path;
    };
    // A symbolic link to the caller's own file: the trace would be appended
    // to whatever it points at, at that file's mode.
    const std::string target = file("target", 0600);
    ASSERT_EQ(symlink(target.c_str(), (base + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((base + "/fifo").c_str(), 0600), 0);
    const std::string others = file("others", 0600);
    // Giving a file away usually needs privilege. Where it fails, just this case is dropped and
    // the others still run.
    const bool chowned = chown(others.c_str(), 65534, static_cast<gid_t>(-1)) == 0;

    struct Case { std::string path, why; };
    std::vector<Case> cases = {
        {base + "/link", "symbolic link"},
        {base + "/fifo", "trace file " + base + "/fifo"},  // no reader: ENXIO at once
        {base, "trace file " + base},                      // a folder
        {file("shared", 0644), "group or others may read it; run: chmod 600"},
        {file("group", 0640), "group or others may read it"},
    };
    if (chowned) cases.push_back({others, "owned by another user (uid 65534)"});
    for (const Case &c : cases) {
        moncli::trace::Settings settings;
        settings.file = c.path;
        moncli::trace::parseRules("all", settings.rules);
        std::string error;
        EXPECT_FALSE(moncli::trace::configure(std::move(settings), error)) << c.path;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.path << ": " << error;
    }
    // Reading target also shows that nothing went through the symbolic link.
    for (const std::string &path : {target, base + "/shared", base + "/group"}) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "kept\n") << path;
    }
}

}  // namespace

// Loading real module files: the fixture modules built beside this test.
#include "moncli/loader.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>

namespace {

std::string fixture(const std::string &name) {
    return std::string(MONCLI_FIXTURE_DIR) + "/" + name + ".so";
}

struct LoadCase {
    const char *fixture;
    const char *why;  // empty: loads
};

class LoadOne : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadOne, LoadsGoodModulesAndSaysWhyOthersAreSkipped) {
    const LoadCase &c = GetParam();
    moncli::Registry registry;
    moncli::Loader loader(registry);
    std::string error;
    bool loaded = loader.load(fixture(c.fixture), error);
    if (*c.why == '\0') {
        EXPECT_TRUE(loaded) << error;
        EXPECT_EQ(loader.modules().size(), 1u);
        return;
    }
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(registry.empty()) << "a skipped module left commands behind";
    EXPECT_TRUE(loader.modules().empty());
    EXPECT_NE(error.find(fixture(c.fixture)), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, LoadOne,
    testing::Values(LoadCase{"good", ""}, LoadCase{"no_entry", "exports no cnt1entd"},
                    LoadCase{"silent", "registered nothing"},
                    LoadCase{"twice", "more than once"},
                    LoadCase{"unterminated", "unterminated name"},
                    LoadCase{"null_function", "has no function"},
                    LoadCase{"unresolved", "hostServiceThatDoesNotExist"},
                    LoadCase{"absent", "cannot load module"}),
    [](const testing::TestParamInfo<LoadCase> &info) { return info.param.fixture; });

TEST(Loader, RegisteredCommandsRunWithTheirArguments) {
    moncli::Registry registry;
    moncli::Loader loader(registry);
    std::string error;
    ASSERT_TRUE(loader.load(fixture("good"), error)) << error;
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"echo", "fail_good"}));
    const moncli::Command *echo = registry.find("echo");
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->module, "fixture_good");
    EXPECT_EQ(echo->path, fixture("good"));

    char tool[] = "moncli", cmd[] = "echo", a[] = "a", b[] = "b";
    char *argv[] = {tool, cmd, a, b, nullptr};
    char buffer[CNT1_MESSAGE_BUFFER_SIZE] = {};
    char *messageBuffer = buffer;
    char yes = 0, no = 0;
    EXPECT_EQ(echo->function(4, argv, &messageBuffer, nullptr, 0, nullptr, &yes, &no, nullptr), 0);
    EXPECT_STREQ(buffer, "100I@S@1@a b");
    EXPECT_EQ(registry.find("fail_good")->function(2, argv, &messageBuffer, nullptr, 0, nullptr,
                                                   &yes, &no, nullptr),
              6);
    EXPECT_EQ(registry.find("nothing"), nullptr);
}

TEST(Loader, AFolderLoadsInNameOrderAndSkipsTheBadOnes) {
    test_support::TempDir tmp;
    const std::string dir = tmp.path();
    namespace fs = std::filesystem;
    // "duplicate" registers "echo" too: the first in name order keeps it.
    fs::copy_file(fixture("good"), dir + "/b_good.so");
    fs::copy_file(fixture("duplicate"), dir + "/c_duplicate.so");
    fs::copy_file(fixture("silent"), dir + "/a_silent.so");
    std::ofstream(dir + "/d_garbage.so") << "not an ELF file";
    std::ofstream(dir + "/readme.txt") << "ignored";
    fs::copy_file(fixture("good"), dir + "/.hidden.so");

    moncli::Registry registry;
    moncli::Loader loader(registry);
    std::vector<std::string> warnings;
    EXPECT_TRUE(loader.loadFolder(dir, [&](const std::string &w) { warnings.push_back(w); }));
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"echo", "fail_good"}));
    EXPECT_EQ(registry.find("echo")->path, dir + "/b_good.so");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("a_silent.so"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("c_duplicate.so"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[1].find("already registered"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[2].find("d_garbage.so"), std::string::npos) << warnings[2];
    fs::remove_all(dir);

    std::vector<std::string> missing;
    EXPECT_FALSE(loader.loadFolder(dir, [&](const std::string &w) { missing.push_back(w); }));
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_NE(missing[0].find(dir), std::string::npos);
}

// One command loads the module named for it and no other; where no file is
// named for it, or the one that is does not register it, the folder is
// loaded as for the lists.
TEST(Loader, ACommandLoadsTheModuleNamedForIt) {
    test_support::TempDir tmp;
    const std::string dir = tmp.path();
    namespace fs = std::filesystem;
    fs::copy_file(fixture("good"), dir + "/echo.so");        // registers echo and fail_good
    fs::copy_file(fixture("duplicate"), dir + "/nothing.so");  // registers echo, not nothing
    fs::copy_file(fixture("silent"), dir + "/a_silent.so");
    std::ofstream(dir + "/d_garbage.so") << "not an ELF file";
    auto warned = [](const std::vector<std::string> &warnings, const std::string &part) {
        for (const std::string &w : warnings)
            if (w.find(part) != std::string::npos) return true;
        return false;
    };
    struct Case {
        const char *command;
        const char *from;      // the file the command comes from; empty: none
        std::size_t warnings;  // the garbage file is always one of them
        const char *warning;   // and one names this
    };
    const Case cases[] = {
        {"echo", "/echo.so", 1, "d_garbage.so"},
        // No fail_good.so: the whole folder, echo.so among it.
        {"fail_good", "/echo.so", 3, "already registered"},
        {"nothing", "", 3, "does not register it"},
        {"../echo", "", 3, "a_silent.so"},
    };
    for (const Case &c : cases) {
        moncli::Registry registry;
        moncli::Loader loader(registry);
        std::vector<std::string> warnings;
        EXPECT_TRUE(loader.loadFor(dir, c.command, [&](const std::string &w) { warnings.push_back(w); }))
            << c.command;
        EXPECT_EQ(loader.modules().size(), 1u) << c.command;
        const moncli::Command *found = registry.find(c.command);
        if (*c.from != '\0') {
            ASSERT_NE(found, nullptr) << c.command;
            EXPECT_EQ(found->path, dir + c.from);
        } else {
            EXPECT_EQ(found, nullptr) << c.command;
        }
        EXPECT_EQ(warnings.size(), c.warnings) << c.command;
        EXPECT_TRUE(warned(warnings, "cannot load module " + dir + "/d_garbage.so")) << c.command;
        EXPECT_TRUE(warned(warnings, c.warning)) << c.command;
    }
    fs::remove_all(dir);
    moncli::Registry registry;
    moncli::Loader loader(registry);
    std::vector<std::string> missing;
    EXPECT_FALSE(loader.loadFor(dir, "echo", [&](const std::string &w) { missing.push_back(w); }));
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_NE(missing[0].find("cannot read the modules folder"), std::string::npos) << missing[0];
}

TEST(Registry, ChecksTheContentsRecord) {
    static int (*const noop)(int, char **, char **, char *, int, void *, char *, char *, void *) =
        [](int, char **, char **, char *, int, void *, char *, char *, void *) { return 0; };
    CNT1_Entry entries[2] = {{"one", noop}, {"one", noop}};
    struct Case { CNT1_ModuleContents contents; const char *why; };
    Case cases[] = {
        {{"", entries, 1}, "module name"},
        {{"m", entries, 0}, "registered 0 commands"},
        {{"m", entries, -1}, "registered -1 commands"},
        {{"m", nullptr, 1}, "no entry list"},
        {{"m", entries, 2}, "command one twice"},
    };
    for (Case &c : cases) {
        moncli::Registry registry;
        auto why = registry.add(&c.contents, "/x.so");
        ASSERT_TRUE(why.has_value()) << c.why;
        EXPECT_NE(why->find(c.why), std::string::npos) << *why;
        EXPECT_TRUE(registry.empty());
    }
    moncli::Registry registry;
    EXPECT_TRUE(registry.add(nullptr, "/x.so").has_value());
    CNT1_ModuleContents unterminated{};
    std::memset(unterminated.name, 'x', sizeof unterminated.name);
    unterminated.entries = entries;
    unterminated.entryCount = 1;
    EXPECT_TRUE(registry.add(&unterminated, "/x.so").has_value());
}

TEST(Loader, PymcnmntOutsideALoadIsRefused) {
    CNT1_ModuleContents contents{};
    EXPECT_NE(pymcnmnt(&contents, nullptr), 0);
    EXPECT_EQ(pymcnt1h(), 0);
}

}  // namespace

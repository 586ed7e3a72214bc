// Finding moncli's folders: paths put together and normalised, and the
// files of a folder picked by their ending.
#include "moncli/paths.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// The folders are named as std::filesystem names them, character for character.
TEST(Paths, NormalisesAsTheStandardLibraryDoes) {
    const char *const paths[] = {
        "", ".", "..", "...", "/", "//", "///", "//a", "//.", "/.", "a/..//", "/..", "/../a", "/a/../../b", "./", "../.", "..//a", "a",
        "a/", "a/.", "a/..", "a/../", "a/../..", "a/b/..", "a/b/../", "a/b/../../..", "a/./b", "a//b/",
        "a/..b/c", "a/b./c", "../x", "../../x/./y/", "x/y/.././z/", "/work/build/bin/../modules",
        "/usr/bin/../lib/moncli/modules", "/usr/bin/", "bin/../../share//moncli/./messages",
    };
    for (const char *path : paths)
        EXPECT_EQ(moncli::lexicallyNormal(path), std::filesystem::path(path).lexically_normal().string())
            << '"' << path << '"';
}

TEST(Paths, JoinsANameToAFolderWithOneSlash) {
    struct Case {
        const char *dir, *name, *joined;
    };
    const Case cases[] = {
        {"mods", "a.so", "mods/a.so"}, {"mods/", "a.so", "mods/a.so"}, {"/", "a.so", "/a.so"},
        {"", "a.so", "a.so"},          {"mods//", "a.so", "mods//a.so"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(moncli::inFolder(c.dir, c.name), c.joined) << c.dir;
        EXPECT_EQ(moncli::inFolder(c.dir, c.name), (std::filesystem::path(c.dir) / c.name).string()) << c.dir;
    }
}

// Hidden files count ("x" in ".x.so" comes first); the ending alone does
// not, nor one in another case or followed by more.
TEST(Paths, ListsTheNamesOfAFolderThatEndSo) {
    test_support::TempDir tmp;
    const std::string dir = tmp.path();
    for (const char *name : {"b.so", "a.so", ".so", ".x.so", "c.so.1", "d.SO", "e.xml", "so"})
        std::ofstream(dir + "/" + name) << "x";
    std::filesystem::create_directory(dir + "/f.so");
    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(moncli::namesEndingIn(dir, ".so", ec), (std::vector<std::string>{".x.so", "a.so", "b.so", "f.so"}));
    EXPECT_FALSE(ec);
    EXPECT_EQ(moncli::namesEndingIn(dir, ".xml", ec), (std::vector<std::string>{"e.xml"}));

    EXPECT_TRUE(moncli::namesEndingIn(dir + "/missing", ".so", ec).empty());
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_EQ(ec.message(), std::strerror(ENOENT));
    EXPECT_TRUE(moncli::namesEndingIn(dir + "/b.so", ".so", ec).empty());
    EXPECT_EQ(ec.value(), ENOTDIR);
}

TEST(Paths, TakesTheFirstCandidateFolderThatExists) {
    test_support::TempDir tmp;
    const std::string base = tmp.path() + "/bin";
    std::filesystem::create_directories(base);
    std::filesystem::create_directories(tmp.path() + "/lib/mods");
    std::ofstream(tmp.path() + "/file") << "x";
    struct Case {
        std::vector<std::string> relatives;
        std::string found;
    };
    const Case cases[] = {
        {{"../lib/mods", "../missing"}, tmp.path() + "/lib/mods"},
        {{"../missing", "./../lib//mods/"}, tmp.path() + "/lib/mods/"},
        // A file is no folder; with none there, the first names the place.
        {{"../file", "../missing"}, tmp.path() + "/file"},
        {{tmp.path() + "/missing", tmp.path() + "/lib/../lib/mods"}, tmp.path() + "/lib/mods"},
    };
    for (const Case &c : cases) EXPECT_EQ(moncli::firstExistingDir(base, c.relatives), c.found) << c.relatives[0];
    EXPECT_EQ(moncli::firstExistingDir("", {"../mods"}), "../mods");
}

TEST(Paths, TheExecutableFolderIsTheTestsOwn) {
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(moncli::executableDir(), std::filesystem::path(exe).parent_path().string());
}

}  // namespace

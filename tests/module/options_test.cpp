// Collecting option values from the command line, and releasing string
// arrays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fakehost/fakehost.h"
#include "tests/fakehost/module.h"
#include "tests/module/view_run.h"

namespace {

using Lines = std::vector<std::string>;

// The module compares whole arguments with these names, ignoring case: --ID matches, while -id and
// --ids do not.
const char *kOptions[] = {"-i", "--id", "--serverId"};

// A null array and an empty one are different results, so they are kept apart: without a matching
// option the array is null, while "-i", "--id", "9" gives an array that exists but holds no
// values.
struct Collected {
    bool arrayNull = true;
    std::vector<std::string> values;
};

// Collects with the view command's option names from `args` (position 0 on)
// and releases the result again.
Collected collect(const std::vector<std::string> &args) {
    std::vector<std::string> texts = args;
    std::vector<char *> argv;
    // Pointers are taken only once texts is complete; adding a string later could reallocate the
    // vector and leave them dangling.
    for (std::string &t : texts) argv.push_back(t.data());
    char **values = reinterpret_cast<char **>(0x1);  // must be overwritten
    // A count left at -1 fails the check below, since a null array must come with a count of 0.
    int count = -1;
    fakehost::module().getCmdLineArgsArray(static_cast<int>(argv.size()), argv.data(), kOptions,
                                           3, &values, &count);
    Collected out;
    out.arrayNull = values == nullptr;
    if (out.arrayNull) {
        EXPECT_EQ(count, 0);
    }
    for (int i = 0; !out.arrayNull && i < count; ++i) {
        // A value that pointed at an argument would make the release below free memory that texts
        // owns.
        for (char *arg : argv) EXPECT_NE(values[i], arg) << "a copy, not the argument itself";
        out.values.emplace_back(values[i]);
    }
    // Runs for a null array too, with a count of 0. The values are copied into out first because
    // the entries are gone afterwards.
    fakehost::module().freeCmdLineArgsArray(&values, count);
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(texts[i], args[i]);
    return out;
}

struct CollectCase {
    const char *name;
    std::vector<std::string> args;  // from position 2 on
    bool arrayNull;
    std::vector<std::string> values;
};

// Values run from the first option to the next argument starting with a dash, or to the end. In
// FirstOptionWins, -i at position 2 opens the run and --id at 3 closes it at once, so 9 is not
// taken. In OptionLastAfterValues, -i stands at 4, the last position, and counts as absent, so the
// array is null.
const CollectCase kCollectCases[] = {
    {"TwoValues", {"-i", "5", "7"}, false, {"5", "7"}},
    {"CaseIgnoredAndNextOptionEnds", {"--ID", "3", "-x", "4"}, false, {"3"}},
    {"ServerIdAfterAValue", {"5", "--serverId", "12"}, false, {"12"}},
    {"MixedCaseServerId", {"--SeRvErId", "1", "2"}, false, {"1", "2"}},
    {"OptionLastIsNotExamined", {"-i"}, true, {}},
    {"OptionLastAfterValues", {"5", "6", "-i"}, true, {}},
    {"FirstOptionWins", {"-i", "--id", "9"}, false, {}},
    {"SecondOccurrenceIgnored", {"-i", "1", "-i", "2"}, false, {"1"}},
    {"EmptyValueCounts", {"-i", "", "4"}, false, {"", "4"}},
    {"NegativeNumberEnds", {"-i", "3", "-5", "6"}, false, {"3"}},
    {"ValuesKeptAsTyped", {"--id", " 7 ", "0x1f", "a,b"}, false, {" 7 ", "0x1f", "a,b"}},
    {"PrefixIsNoMatch", {"-id", "5", "6"}, true, {}},
    {"LongerNameIsNoMatch", {"--ids", "5", "6"}, true, {}},
    {"NoOption", {"5", "6", "7"}, true, {}},
    {"Nothing", {}, true, {}},
};

// googletest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const CollectCase &c, std::ostream *os) { *os << c.name; }

class CollectValues : public ::testing::TestWithParam<CollectCase> {};

TEST_P(CollectValues, AfterTheFirstOption) {
    const CollectCase &c = GetParam();
    std::vector<std::string> args = {"moncli", "vieweventdest"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Collected got = collect(args);
    EXPECT_EQ(got.arrayNull, c.arrayNull);
    EXPECT_EQ(got.values, c.values);
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Arguments, CollectValues, ::testing::ValuesIn(kCollectCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CollectValues, PositionsZeroAndOneAreNeverExamined) {
    EXPECT_TRUE(collect({"-i", "-i", "5"}).arrayNull);  // -i at 1, 5 last
    // Were position 0 examined, the run would start there and yield x; starting at position 2
    // gives 5 and 6.
    EXPECT_EQ(collect({"-i", "x", "-i", "5", "6"}).values, (Lines{"5", "6"}));
}

TEST(CollectValues, OtherOptionLists) {
    std::vector<std::string> texts = {"tool", "cmd", "/P", "a", "b"};
    std::vector<char *> argv;
    for (std::string &t : texts) argv.push_back(t.data());
    const char *names[] = {"/p"};
    char **values = nullptr;
    int count = 0;
    fakehost::module().getCmdLineArgsArray(5, argv.data(), names, 1, &values, &count);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(values[0], "a");
    EXPECT_STREQ(values[1], "b");
    fakehost::module().freeCmdLineArgsArray(&values, count);

    // Without option names nothing can match. count still holds 2 from the first call, so a 0
    // afterwards was written by the module.
    fakehost::module().getCmdLineArgsArray(5, argv.data(), names, 0, &values, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(values, nullptr);
}

TEST(FreeValues, NullAddressAndNullArray) {
    fakehost::module().freeCmdLineArgsArray(nullptr, 3);
    char **values = nullptr;
    fakehost::module().freeCmdLineArgsArray(&values, 3);
    // Null entries among the first count are skipped.
    values = static_cast<char **>(std::calloc(3, sizeof(char *)));
    // Entries 0 and 2 stay null from calloc, so a walk that stopped at the first null would miss
    // this string.
    values[1] = strdup("x");
    fakehost::module().freeCmdLineArgsArray(&values, 3);
}

class DeleteValues : public ::testing::Test {
protected:
    void SetUp() override {
        fakehost::reset();
        // The detail flag brings the lines and the flow flag the entry and exit events that the
        // tests compare.
        fakehost::setTraceFlags(RAS1_DETAIL | RAS1_FLOW);
    }
    static fakehost::Host &host() { return fakehost::host(); }
};

TEST_F(DeleteValues, ReleasesEntriesAndArray) {
    // The module takes over the array and its strings and releases them with free, so they come
    // from malloc and strdup and are not touched after the call.
    auto **values = static_cast<char **>(std::malloc(3 * sizeof(char *)));
    values[0] = strdup("a");
    values[1] = nullptr;
    values[2] = strdup("c");
    EXPECT_EQ(fakehost::module().deleteValuesArray(values, 3), 0);
    // The size is reported, not the number of strings.
    EXPECT_EQ(host().lines("deleteValuesArray"),
              (Lines{"arraySize [3] elements", "freed [3] elements", "array ptr freed"}));
    EXPECT_EQ(host().events("deleteValuesArray"), (Lines{"entry", "exit=0"}));
}

TEST_F(DeleteValues, NullArrayOnlyReportsItsSize) {
    EXPECT_EQ(fakehost::module().deleteValuesArray(nullptr, 4), 0);
    EXPECT_EQ(host().lines("deleteValuesArray"), (Lines{"arraySize [4] elements"}));
    EXPECT_EQ(host().events("deleteValuesArray"), (Lines{"entry", "exit=0"}));
}

TEST_F(DeleteValues, LooksOnlyAtTheFirstCountEntries) {
    auto **values = static_cast<char **>(std::malloc(3 * sizeof(char *)));
    values[0] = strdup("a");
    values[1] = strdup("b");
    // The array itself is released by the call, so the third string needs a pointer of its own to
    // be freed later.
    char *beyond = values[2] = strdup("c");
    EXPECT_EQ(fakehost::module().deleteValuesArray(values, 2), 0);
    std::free(beyond);  // still the caller's: a double free if it had been released
}

TEST_F(DeleteValues, AllNullEntries) {
    auto **values = static_cast<char **>(std::calloc(5, sizeof(char *)));
    EXPECT_EQ(fakehost::module().deleteValuesArray(values, 5), 0);
    EXPECT_EQ(host().lines("deleteValuesArray"),
              (Lines{"arraySize [5] elements", "freed [5] elements", "array ptr freed"}));
}

TEST_F(DeleteValues, NoTraceWithoutFlags) {
    // Overrides the flags from SetUp; the return value stays 0 without tracing.
    fakehost::setTraceFlags(0);
    EXPECT_EQ(fakehost::module().deleteValuesArray(nullptr, 1), 0);
    EXPECT_TRUE(host().lines("deleteValuesArray").empty());
    EXPECT_TRUE(host().events("deleteValuesArray").empty());
}

}  // namespace

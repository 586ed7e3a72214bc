// How the module makes itself known to the host, and what it exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "tests/fakehost/fakehost.h"
#include "tests/fakehost/module.h"

namespace {

// A fixed-size name field holds `name` and NUL bytes after it.
void expectNameField(const char *field, std::size_t size, const std::string &name) {
    // This comparison stops at the first NUL. The loop then starts at name.size(), so it covers
    // the terminator and the padding: for the 13 characters of "vieweventdest", byte 13 up to the
    // last one.
    EXPECT_EQ(std::string(field), name);
    for (std::size_t i = name.size(); i < size; ++i) EXPECT_EQ(field[i], '\0') << "byte " << i;
}

TEST(Registration, HandsTheContentsToTheHost) {
    fakehost::reset();
    const fakehost::Module &m = fakehost::module();
    m.cnt1entd();
    EXPECT_EQ(fakehost::host().calls, (std::vector<std::string>{"pymcnmnt"}));
    EXPECT_EQ(fakehost::host().registeredReserved, nullptr);
    const CNT1_ModuleContents *contents = fakehost::host().registered;
    // The checks below dereference the record, so a null one has to end the test here.
    ASSERT_NE(contents, nullptr);
    expectNameField(contents->name, sizeof contents->name, "vieweventdest");
    // Addresses are compared: the record must point at the exported entry list itself, not at a
    // copy of it.
    EXPECT_EQ(contents->entries, m.entryList);
    EXPECT_EQ(contents->entryCount, 1);
    expectNameField(m.entryList[0].name, sizeof m.entryList[0].name, "vieweventdest");
    EXPECT_EQ(m.entryList[0].function, m.vieweventdest);

    m.cnt1entd();  // the same static records each time
    EXPECT_EQ(fakehost::host().registered, contents);
}

// The sets must be equal, so a symbol exported by accident fails the test just as a missing one
// does. Adding or removing an export means changing this list.
TEST(Exports, ExactlyTheInterface) {
    const std::set<std::string> expected = {
        "cnt1entd",          "CNT1_entryList",
        "vieweventdest",     "displayInfo",
        "getCmdLineArgsArray", "freeCmdLineArgsArray",
        "deleteValuesArray", "parsePropertiesIntoParallelArrays",
        "getPropertyIndex",  "validateHostArgument",
        "parseHostAndPort",  "getDelimitedStringFromArray",
        "displayOneParamMessage", "displayTwoParamMessage",
        "displayThreeParamMessage", "confirmCommandExection",
        "getBuildInfo",
    };
    // -D reads the dynamic symbol table, and --defined-only leaves out the symbols that the module
    // imports.
    std::string command = std::string(VED_NM) + " -D --defined-only " + fakehost::modulePath();
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) listing.append(chunk, n);
    // A failing command may have printed only part of the list, so its exit status is checked
    // before the names are compared.
    ASSERT_EQ(pclose(pipe), 0) << command;

    std::set<std::string> defined;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        // A line with fewer than three fields leaves name empty and is skipped.
        if (!name.empty()) defined.insert(name);
    }
    EXPECT_EQ(defined, expected) << listing;
}

}  // namespace

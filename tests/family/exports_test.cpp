// What the family's modules export and what they take from vieweventdest.so:
// their own cnt1entd, command and build record, and every shared routine
// they call left undefined, so that the one in vieweventdest.so runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// The dynamic symbols of a module, defined or undefined ones.
std::set<std::string> symbols(const std::string &module, const char *which) {
    const std::string command = std::string(VED_NM) + " -D " + which + " " + VED_MODULES_DIR "/" + module + ".so";
    FILE *pipe = popen(command.c_str(), "r");
    std::set<std::string> names;
    if (pipe == nullptr) {
        ADD_FAILURE() << command;
        return names;
    }
    std::string listing;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) listing.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string word, last;
        while (fields >> word) last = word;
        names.insert(last.substr(0, last.find('@')));
    }
    return names;
}

TEST(FamilyExports, EachModuleExportsItsEntryAndCallsTheSharedRoutines) {
    struct Case {
        const char *module;
        std::set<std::string> shared;  // routines of vieweventdest.so it calls
    } cases[] = {
        {"listeventdest", {"deleteValuesArray"}},
        {"createeventdest",
         {"getCmdLineArgsArray", "freeCmdLineArgsArray", "deleteValuesArray", "parsePropertiesIntoParallelArrays",
          "getPropertyIndex", "validateHostArgument", "parseHostAndPort", "getDelimitedStringFromArray",
          "displayOneParamMessage", "displayTwoParamMessage"}},
        {"editeventdest",
         {"getCmdLineArgsArray", "freeCmdLineArgsArray", "deleteValuesArray", "parsePropertiesIntoParallelArrays",
          "getPropertyIndex", "validateHostArgument", "parseHostAndPort", "getDelimitedStringFromArray",
          "displayOneParamMessage", "displayTwoParamMessage"}},
        {"deleteeventdest",
         {"getCmdLineArgsArray", "freeCmdLineArgsArray", "displayOneParamMessage", "confirmCommandExection"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module);
        EXPECT_EQ(symbols(c.module, "--defined-only"), (std::set<std::string>{"cnt1entd", c.module, "getBuildInfo"}));
        const std::set<std::string> undefined = symbols(c.module, "--undefined-only");
        for (const std::string &routine : c.shared) EXPECT_TRUE(undefined.count(routine)) << routine;
    }
}

}  // namespace

// The view command when memory runs out at any one of its allocations: it
// must neither crash nor let an exception into the host, must release what
// it holds, and must not print a partial table (the fake host aborts on a
// null cell). The fake host's own services run as host code, so every
// failure injected is one the module has to deal with.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/vieweventdest.h"
#include "tests/fakehost/failalloc.h"
#include "tests/fakehost/fakehost.h"
#include "tests/fakehost/module.h"

namespace {

struct Outcome {
    int result;
    std::string_view message;
};

struct Scenario {
    const char *name;
    std::vector<std::string> args;
    Outcome normal;                 // when nothing fails
    std::vector<Outcome> degraded;  // what a failed allocation may turn it into
};

std::vector<Scenario> scenarios() {
    return {
        {"AllFound", {"-i", "5", "7"}, {0, ""}, {{8, "099E@S"}, {6, "005E@S"}, {1, ""}}},
        {"SomeMissing", {"-i", "5", "8", "7"}, {11, "004I@S@1@8"}, {{8, "099E@S"}, {6, "005E@S"}}},
    };
}

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

// Two destinations, with every trace path of the module running.
void prepareHost() {
    fakehost::reset();
    fakehost::setTraceFlags(RAS1_DETAIL | RAS1_FLOW | RAS1_ERROR);
    fakehost::Host &host = fakehost::host();
    host.existingIds = {"5", "7"};
    host.soapResponse = "<answer/>";
    host.parseRows = {{"5", "srv5", "T", "text", "hostA,hostB", "80,81", "Y"},
                      {"7", "srv7", "W", "text", "hostC", "90", "N"}};
}

class AllocationFailure : public ::testing::TestWithParam<Scenario> {};

TEST_P(AllocationFailure, AtEachAllocationOfARun) {
    const Scenario &s = GetParam();
    auto vieweventdest = fakehost::module().vieweventdest;

    std::vector<std::string> texts = {"moncli", "vieweventdest"};
    texts.insert(texts.end(), s.args.begin(), s.args.end());
    std::vector<char *> argv;
    for (std::string &t : texts) argv.push_back(t.data());

    long failAt = 0;
    for (;; ++failAt) {
        prepareHost();
        static char buffer[CNT1_MESSAGE_BUFFER_SIZE];
        std::snprintf(buffer, sizeof buffer, "stale");
        char *messageBuffer = buffer;
        char yes = '?', no = '?';

        failalloc::failOnly(failAt);
        int result = vieweventdest(static_cast<int>(argv.size()), argv.data(), &messageBuffer,
                                   nullptr, 0, nullptr, &yes, &no, nullptr);
        bool failed = failalloc::disarm();

        SCOPED_TRACE("allocation " + std::to_string(failAt));
        EXPECT_EQ(failalloc::outstanding(), 0) << "not released";
        EXPECT_EQ(yes, 'Y');
        EXPECT_EQ(no, 'N');
        Outcome got{result, buffer};
        if (!failed) {
            EXPECT_EQ(got.result, s.normal.result);
            EXPECT_EQ(got.message, s.normal.message);
            EXPECT_EQ(fakehost::host().outputCalls.size(), 1u);
            break;
        }
        bool known = got.result == s.normal.result && got.message == s.normal.message;
        for (const Outcome &o : s.degraded)
            known |= got.result == o.result && got.message == o.message;
        EXPECT_TRUE(known) << "result " << got.result << ", message \"" << got.message << "\"";
        if (got.result == 1) {
            EXPECT_TRUE(fakehost::host().outputCalls.empty());
        }
    }
    EXPECT_GT(failAt, 0) << "no allocation was ever failed";
}

INSTANTIATE_TEST_SUITE_P(Runs, AllocationFailure, ::testing::ValuesIn(scenarios()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

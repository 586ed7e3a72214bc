// What the view command writes to the trace facility, and how it reads its
// trace flags.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/fakehost/fakehost.h"
#include "tests/fakehost/module.h"
#include "tests/module/view_run.h"

namespace {

using Lines = std::vector<std::string>;
using viewtest::runView;

// The three trace bits that the flag cases below test one by one.
constexpr unsigned kAll = RAS1_DETAIL | RAS1_FLOW | RAS1_ERROR;

// IDs 5 and 9 exist, so a run can have found IDs on both sides of a missing 8. The helpers filter
// by function name, which keeps trace from other functions of the module out of the comparisons.
class ViewTrace : public ::testing::Test {
protected:
    void SetUp() override {
        fakehost::reset();
        host().parseRows = {{"5", "srv", "T", "text", "hostA", "80", "Y"}};
        host().existingIds = {"5", "9"};
    }
    static fakehost::Host &host() { return fakehost::host(); }
    static Lines lines() { return host().lines("vieweventdest"); }
    static Lines events() { return host().events("vieweventdest"); }
    // Counts the flag reads made for the command itself; each matching record adds a true, that is
    // 1, to the sum.
    static int syncs() {
        int n = 0;
        for (const auto &r : host().trace)
            n += r.kind == fakehost::TraceRecord::Sync && r.function == "vieweventdest";
        return n;
    }
};

TEST_F(ViewTrace, RunWithAMissingId) {
    fakehost::setTraceFlags(kAll);
    runView({"-i", "5", "8", "9"});
    // The missing 8 gets no "Checked" line and shows up through its absence from the query and
    // through the exit value 11.
    EXPECT_EQ(lines(), (Lines{"cmd line parms:", "   arg = [-i]", "   arg = [5]", "   arg = [8]",
                              "   arg = [9]", "Checked ElementValue:[5]",
                              "Checked ElementValue:[9]",
                              "pSelectRequest=[" + viewtest::query("5 OR ID = 9") + "]",
                              "SOAP RESPONSE=[<response/>]"}));
    EXPECT_EQ(events(), (Lines{"entry", "exit=11"}));
}

TEST_F(ViewTrace, FailedRequestTracesAnswerAndStatus) {
    fakehost::setTraceFlags(kAll);
    host().soapStatus = -7;
    host().soapResponse = "<fault/>";
    runView({"-i", "5"});
    Lines all = lines();
    // Guards the iterator arithmetic below, which needs at least two lines.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(Lines(all.end() - 2, all.end()),
              (Lines{"SOAP RESPONSE=[<fault/>]", "STATUS CODE RETURNED = -7"}));
    EXPECT_EQ(events(), (Lines{"entry", "exit=8"}));
}

TEST_F(ViewTrace, NoAnswerNoAnswerLine) {
    fakehost::setTraceFlags(kAll);
    host().soapStatus = 5;
    host().soapResponse.reset();  // the host leaves the slot alone: the stale value must not show
    runView({"-i", "5"});
    for (const std::string &line : lines()) EXPECT_EQ(line.find("SOAP RESPONSE"), std::string::npos);
    EXPECT_EQ(lines().back(), "STATUS CODE RETURNED = 5");
}

struct RangeLine {
    const char *last;
    const char *line;
};

void PrintTo(const RangeLine &c, std::ostream *os) { *os << '"' << c.last << '"'; }

class ViewRangeTrace : public ViewTrace, public ::testing::WithParamInterface<RangeLine> {};

// The error line is the last one written, and it shows the number as it was read, not the text as
// typed.
TEST_P(ViewRangeTrace, ErrorLineCarriesTheValue) {
    fakehost::setTraceFlags(kAll);
    runView({"-i", GetParam().last});
    EXPECT_EQ(lines().back(), GetParam().line);
    EXPECT_EQ(events(), (Lines{"entry", "exit=6"}));
}

// " -1x" is traced as -1. Values beyond 32 bits appear as the nearest limit, so 4294967301 becomes
// 2147483647 instead of wrapping to 5.
INSTANTIATE_TEST_SUITE_P(
    Values, ViewRangeTrace,
    ::testing::Values(
        RangeLine{"1000", "ERROR, SERVER ID [1000] OUT OF RANGE, MUST BE BETWEEN 0 AND 999"},
        RangeLine{" -1x", "ERROR, SERVER ID [-1] OUT OF RANGE, MUST BE BETWEEN 0 AND 999"},
        RangeLine{"4294967301",
                  "ERROR, SERVER ID [2147483647] OUT OF RANGE, MUST BE BETWEEN 0 AND 999"},
        RangeLine{"-4294967296",
                  "ERROR, SERVER ID [-2147483648] OUT OF RANGE, MUST BE BETWEEN 0 AND 999"}));

TEST_F(ViewTrace, NotAuthorizedTracesArgumentsOnly) {
    fakehost::setTraceFlags(kAll);
    host().authorized = false;
    runView({"-i", "5000"});
    // The arguments are traced before authorization is checked. 5000 is out of range but leaves no
    // error line, because the run ends before the range test.
    EXPECT_EQ(lines(), (Lines{"cmd line parms:", "   arg = [-i]", "   arg = [5000]"}));
    EXPECT_EQ(events(), (Lines{"entry", "exit=2"}));
}

// Each flag bit turns on its own kind of output and nothing else.
struct FlagCase {
    const char *name;
    unsigned flags;
    bool details, errors, flow;
};

void PrintTo(const FlagCase &c, std::ostream *os) { *os << c.name; }

class ViewFlags : public ViewTrace, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(ViewFlags, SelectOutput) {
    const FlagCase &c = GetParam();
    fakehost::setTraceFlags(c.flags);
    host().soapStatus = 2;  // one error line
    runView({"-i", "5"});
    bool sawDetail = false, sawError = false;
    // The conditional picks which of the two variables is set: the status line counts as an error
    // line, any other line as detail.
    for (const std::string &line : lines())
        (line.rfind("STATUS CODE", 0) == 0 ? sawError : sawDetail) = true;
    EXPECT_EQ(sawDetail, c.details);
    EXPECT_EQ(sawError, c.errors);
    // The exit value is 8 because the request status set above makes the run fail.
    EXPECT_EQ(events(), (c.flow ? Lines{"entry", "exit=8"} : Lines{}));
}

// "OtherBits" sets many bits at once, none of which may turn on any output; it catches a test for
// non-zero flags in place of a test for one bit.
INSTANTIATE_TEST_SUITE_P(Bits, ViewFlags,
                         ::testing::Values(FlagCase{"None", 0, false, false, false},
                                           FlagCase{"Detail", RAS1_DETAIL, true, false, false},
                                           FlagCase{"Error", RAS1_ERROR, false, true, false},
                                           FlagCase{"Flow", RAS1_FLOW, false, false, true},
                                           FlagCase{"OtherBits", 0x3e | 0xff00, false, false,
                                                    false},
                                           FlagCase{"All", kAll, true, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ViewTrace, FlagsAreCachedUntilTheCounterMoves) {
    // Moves the counters as well as setting the flags, so the next run has to sync whatever an
    // earlier test left cached.
    fakehost::setTraceFlags(RAS1_FLOW);
    runView({"-i", "5"});
    EXPECT_EQ(syncs(), 1);

    // The facility's word changes, but the cached one still holds: no sync,
    // and the run keeps tracing with the flags it read before.
    host().traceFlags = 0;
    // Drops the records of the first run, so that the counts below cover the second run alone.
    host().trace.clear();
    runView({"-i", "5"});
    EXPECT_EQ(syncs(), 0);
    EXPECT_EQ(events(), (Lines{"entry", "exit=0"}));

    fakehost::setTraceFlags(0);  // moves the counters
    host().trace.clear();
    runView({"-i", "5"});
    EXPECT_EQ(syncs(), 1);
    // With the new flags read as 0, even the entry and exit events are gone.
    EXPECT_EQ(events(), Lines{});
}

TEST_F(ViewTrace, FlagsAreReadOncePerCall) {
    fakehost::setTraceFlags(kAll);
    runView({"-i", "5", "8"});
    // The run writes many trace lines, but they all have to use the flags fetched once on entry.
    EXPECT_EQ(syncs(), 1);
}

// Descriptor and unit records of the functions the command runs.
TEST_F(ViewTrace, DescriptorsDescribeTheirFunctions) {
    fakehost::setTraceFlags(kAll);
    // A successful run, so that it gets as far as the table output and the cleanup and their
    // descriptors reach the host.
    runView({"-i", "5"});
    struct Expected {
        std::string name, file;
    };
    // The functions come from three source files, so each descriptor must point to the unit record
    // of its own file.
    const Expected expected[] = {{"vieweventdest", "qarvieweventdest.cpp"},
                                 {"displayInfo", "displayinfo.cpp"},
                                 {"deleteValuesArray", "qareventdestutil.cpp"}};
    for (const Expected &e : expected) {
        const RAS1_Descriptor *found = nullptr;
        for (const RAS1_Descriptor *d : host().descriptors)
            if (std::string(d->name, d->nameLen) == e.name) found = d;
        // Stops here if the function was not seen, since the checks below dereference the
        // descriptor.
        ASSERT_NE(found, nullptr) << e.name;
        EXPECT_EQ(found->attributes, 0x800u) << e.name;
        EXPECT_GT(found->line, 0) << e.name;
        ASSERT_NE(found->unit, nullptr);
        const RAS1_Unit &unit = *found->unit;
        EXPECT_EQ(std::string(unit.file, unit.fileLen), e.file);
        EXPECT_EQ(std::string(unit.component, unit.componentLen), "*");
        // The stored length must equal the length of the text up to its null, so a changed date
        // format needs both updated.
        EXPECT_EQ(static_cast<int>(std::string(unit.date).size()), unit.dateLen);
        EXPECT_EQ(static_cast<int>(std::string(unit.time).size()), unit.timeLen);
        // Each unit must carry the same function that the module exports for its build record.
        EXPECT_EQ(unit.buildInfo, fakehost::module().getBuildInfo);
    }
}

}  // namespace

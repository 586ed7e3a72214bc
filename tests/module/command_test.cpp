// The view command as a host sees it: result codes, message references, the
// query sent, and the host calls made, for each way a run can go.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fakehost/fakehost.h"
#include "tests/fakehost/module.h"
#include "tests/module/view_run.h"

namespace {

using viewtest::query;
using viewtest::runView;

// One answer row in the form parseRows takes: seven cells, the first being the ID that a later
// test looks for in cells[0].
const std::vector<std::string> kRow = {"5", "srv", "T", "text", "hostA", "80", "Y"};

// The fake host is one global object, so it is reset before each test; otherwise recorded calls
// and settings would carry over. SetUp supplies a parsable row but no existing IDs, so a test that
// wants a request sent must set existingIds itself.
class ViewCommand : public ::testing::Test {
protected:
    void SetUp() override {
        fakehost::reset();
        fakehost::host().parseRows = {kRow};
    }
    fakehost::Host &host() { return fakehost::host(); }
};

// One run of the command: what the caller and the host put in, then the result code, message and
// query expected back.
struct Outcome {
    const char *name;
    std::vector<std::string> args;          // from position 2 on
    std::vector<std::string> existing;
    int soapStatus;
    int result;
    std::string message;
    std::optional<std::string> idClause;    // nullopt: no request is sent
};

// A message is a key, "@S", and for a parameter "@1@" plus text. For "-i 3 40 12" with 3 and 12
// existing, the found IDs form the clause "3 OR ID = 12" and the missing one gives "004I@S@1@40"
// with result 11. That result outranks a failed request (8). If no ID is found the result is 6 and
// nothing is sent. An empty ID that exists adds empty text, which is why one clause starts with
// the separator.
const Outcome kOutcomes[] = {
    {"OneExistingId", {"-i", "5"}, {"1", "5"}, 0, 0, "", "5"},
    {"AllExistInRequestOrder", {"-i", "12", "3", "7"}, {"3", "7", "12"}, 0, 0, "",
     "12 OR ID = 3 OR ID = 7"},
    {"OneOfTwoMissing", {"-i", "5", "8"}, {"5"}, 0, 11, "004I@S@1@8", "5"},
    {"MissingListedWithoutTrailingComma", {"-i", "5", "8", "9"}, {"5"}, 0, 11, "004I@S@1@8,9",
     "5"},
    {"MissingBetweenFound", {"-i", "3", "40", "12"}, {"3", "12"}, 0, 11, "004I@S@1@40",
     "3 OR ID = 12"},
    {"DuplicateStandsTwice", {"-i", "5", "5"}, {"5"}, 0, 0, "", "5 OR ID = 5"},
    {"LongOptionOtherCase", {"--ID", "5"}, {"5"}, 0, 0, "", "5"},
    {"ServerIdOptionOtherCase", {"--SERVERID", "5"}, {"5"}, 0, 0, "", "5"},
    {"ValuesEndAtNextOption", {"-i", "5", "-x", "7"}, {"5", "7"}, 0, 0, "", "5"},
    {"IdsCompareExactly", {"-i", "5", "05"}, {"5"}, 0, 11, "004I@S@1@05", "5"},
    {"OutOfRangeIdNotLastIsLookedUp", {"-i", "1000", "5"}, {"5"}, 0, 11, "004I@S@1@1000", "5"},
    {"NonNumericLastPassesRangeTest", {"-i", "5", "abc"}, {"5"}, 0, 11, "004I@S@1@abc", "5"},
    {"LastIs999", {"-i", "999"}, {"999"}, 0, 0, "", "999"},
    {"LastIs0", {"-i", "0"}, {"0"}, 0, 0, "", "0"},
    {"RequestFailed", {"-i", "5"}, {"5"}, 3, 8, "099E@S", "5"},
    {"RequestFailedWithMissingId", {"-i", "5", "8"}, {"5"}, 3, 11, "004I@S@1@8", "5"},
    {"LastAbove999", {"-i", "5", "1000"}, {"5"}, 0, 6, "003E@S@1@1000", std::nullopt},
    {"LastNegative", {"-i", "5", "-1"}, {"5"}, 0, 6, "003E@S@1@-1", std::nullopt},
    {"OutOfRangeTextKeptAsTyped", {"-i", " +1000x"}, {"5"}, 0, 6, "003E@S@1@ +1000x",
     std::nullopt},
    {"NoArguments", {}, {"5"}, 0, 6, "005E@S", std::nullopt},
    {"NoOption", {"5", "7"}, {"5"}, 0, 6, "005E@S", std::nullopt},
    {"OptionLast", {"5", "-i"}, {"5"}, 0, 6, "005E@S", std::nullopt},
    {"OptionWithoutValues", {"-i", "-x", "5"}, {"5"}, 0, 6, "005E@S", std::nullopt},
    {"NoneExists", {"-i", "7", "8"}, {"5"}, 0, 6, "006E@S@1@7,8", std::nullopt},
    {"NoneExistsNoServerIds", {"-i", "7"}, {}, 0, 6, "006E@S@1@7", std::nullopt},
    {"DuplicateExistingIds", {"-i", "5"}, {"5", "5"}, 0, 0, "", "5"},
    {"EmptyIdMatchesOnlyEmpty", {"-i", "", "5"}, {"", "5"}, 0, 0, "", " OR ID = 5"},
    {"EmptyIdMissing", {"-i", "", "5"}, {"5"}, 0, 11, "004I@S@1@", "5"},
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name in
// failures instead of the raw bytes of the struct.
void PrintTo(const Outcome &c, std::ostream *os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class ViewOutcome : public ViewCommand, public ::testing::WithParamInterface<Outcome> {};

TEST_P(ViewOutcome, ResultMessageAndRequest) {
    const Outcome &c = GetParam();
    host().existingIds = c.existing;
    host().soapStatus = c.soapStatus;

    viewtest::ViewRun run = runView(c.args);

    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.message, c.message);
    // Both answer characters must be set however the run ends, including the cases rejected before
    // a request.
    EXPECT_EQ(run.yes, 'Y');
    EXPECT_EQ(run.no, 'N');
    EXPECT_TRUE(run.withinBuffer);
    EXPECT_TRUE(run.argvUnchanged);
    // A clause in the table means exactly one request. The size is asserted first, because the
    // next line indexes the first call and would read past an empty list.
    if (c.idClause) {
        ASSERT_EQ(host().soapCalls.size(), 1u);
        EXPECT_EQ(host().soapCalls[0].request, query(*c.idClause));
    } else {
        EXPECT_TRUE(host().soapCalls.empty());
    }
}

// The name of a case becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Runs, ViewOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const auto &info) { return std::string(info.param.name); });

// The range test reads the last argument the way atoi does, except that a
// number beyond the 32-bit range is out of range instead of wrapping.
struct RangeCase {
    const char *name;
    const char *last;
    bool inRange;
};

// Text with no leading number, such as "abc", "" or "-", reads as 0 and is in range; "12abc" reads
// as 12. 4294967301 is 2^32 + 5, so a 32-bit wrap would turn it into an acceptable 5. The cases
// with that and similar values make sure it is rejected instead.
const RangeCase kRangeCases[] = {
    {"Zero", "0", true},
    {"Top", "999", true},
    {"PlusSign", "+999", true},
    {"LeadingBlanks", "  \t42", true},
    {"TrailingText", "12abc", true},
    {"NotANumber", "abc", true},
    {"Empty", "", true},
    {"SignOnly", "-", true},
    {"MinusZero", "-0", true},
    {"AboveTop", "1000", false},
    {"PlusAboveTop", "+1000", false},
    {"BlanksAboveTop", " 1000", false},
    {"MinusOne", "-1", false},
    {"IntMax", "2147483647", false},
    {"WrapsToZero", "4294967296", false},
    {"WrapsToFive", "4294967301", false},
    {"WrapsToZeroNegative", "-4294967296", false},
    {"BeyondLong", "99999999999999999999999", false},
    {"BeyondLongNegative", "-99999999999999999999999", false},
};

// The quotes make blanks and an empty argument visible in a failure message.
void PrintTo(const RangeCase &c, std::ostream *os) { *os << '"' << c.last << '"'; }

class ViewRange : public ViewCommand, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(ViewRange, LastArgument) {
    const RangeCase &c = GetParam();
    // ID 5 exists so that an accepted last argument still leads to a request, whether or not that
    // argument is itself an existing ID.
    host().existingIds = {"5"};
    viewtest::ViewRun run = runView({"-i", "5", c.last});
    if (c.inRange) {
        // Searching backwards from position 0 can match at the start alone, so 0 means the message
        // begins with "003E". The result code is left open here, since a value in range may still
        // be a missing ID.
        EXPECT_NE(run.message.rfind("003E", 0), 0u) << run.message;
        EXPECT_EQ(host().soapCalls.size(), 1u);
    } else {
        EXPECT_EQ(run.result, 6);
        EXPECT_EQ(run.message, std::string("003E@S@1@") + c.last);
        EXPECT_TRUE(host().soapCalls.empty());
        // A rejected value must end the run after the authorization check, before the host is
        // asked for the existing IDs.
        EXPECT_EQ(host().calls, (std::vector<std::string>{"getUserAuthorization"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Values, ViewRange, ::testing::ValuesIn(kRangeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ViewCommand, HostCallsOfASuccessfulRun) {
    host().existingIds = {"5"};
    viewtest::ViewRun run = runView({"-i", "5"});
    ASSERT_EQ(run.result, 0);
    // The whole sequence is compared, so an added, dropped or reordered host call fails the test.
    // Authorization has to come first and the table output last, after the answer has been parsed.
    EXPECT_EQ(host().calls,
              (std::vector<std::string>{"getUserAuthorization", "GetEventID", "issueSoapRequest",
                                        "parseSoapResponseIntoArray", "displayMsg", "displayMsg",
                                        "displayMsg", "displayMsg", "vOutputResourceData"}));
    EXPECT_EQ(host().getEventIdSessions, (std::vector<void *>{viewtest::kSession}));
    // The list handed to GetEventID must arrive empty, because leftover entries would count as
    // existing IDs.
    EXPECT_EQ(host().getEventIdListSizes, (std::vector<std::size_t>{0}));
    ASSERT_EQ(host().soapCalls.size(), 1u);
    const fakehost::SoapCall &soap = host().soapCalls[0];
    EXPECT_EQ(soap.session, viewtest::kSession);
    EXPECT_EQ(soap.reserved, nullptr);
    EXPECT_TRUE(soap.responseSlotNull);  // the stale value passed in is gone
    EXPECT_EQ(soap.requestContext, viewtest::kContext);
    ASSERT_EQ(host().parseCalls.size(), 1u);
    EXPECT_EQ(host().parseCalls[0].response, "<response/>");  // the answer reaches the table
    ASSERT_EQ(host().outputCalls.size(), 1u);
    EXPECT_EQ(host().outputCalls[0].cells[0], "5");
}

TEST_F(ViewCommand, NotAuthorizedStopsBeforeEverythingElse) {
    host().authorized = false;
    host().existingIds = {"5"};
    // The arguments would also earn result 6 for the range, so result 2 shows that authorization
    // is decided first.
    viewtest::ViewRun run = runView({"-i", "5", "5000"});  // out of range too
    EXPECT_EQ(run.result, 2);
    EXPECT_EQ(run.message, "001E@S");
    EXPECT_EQ(run.yes, 'Y');
    EXPECT_EQ(run.no, 'N');
    EXPECT_EQ(host().calls, (std::vector<std::string>{"getUserAuthorization"}));
}

TEST_F(ViewCommand, ExistingIdsUnknownSendsNothing) {
    host().existingIds = {"5"};  // whatever the host left in the list is not trusted
    // A non-zero result marks the lookup as failed. The run then gives the same 8 and "099E@S" as
    // a failed request, although ID 5 is in the list.
    host().getEventIdResult = 1;
    viewtest::ViewRun run = runView({"-i", "5"});
    EXPECT_EQ(run.result, 8);
    EXPECT_EQ(run.message, "099E@S");
    EXPECT_EQ(host().calls, (std::vector<std::string>{"getUserAuthorization", "GetEventID"}));
}

// What the result table reports becomes the command's report, unless some
// requested IDs were missing.
struct TableCase {
    const char *name;
    std::vector<std::string> args;
    int parseResult;
    int outputResult;
    int result;
    std::string message;
};

// Alone, a parse failure gives 6 with "002E@S" and an output failure gives 1 with no message. Once
// ID 8 is missing, both turn into 11 with the list of missing IDs, so the table's failure no
// longer shows in the result.
const TableCase kTableCases[] = {
    {"Unparsable", {"-i", "5"}, 4, 0, 6, "002E@S"},
    {"OutputFailedLeavesNoQueryText", {"-i", "5"}, 0, 1, 1, ""},
    {"UnparsableWithMissingId", {"-i", "5", "8"}, 4, 0, 11, "004I@S@1@8"},
    {"OutputFailedWithMissingId", {"-i", "5", "8"}, 0, 1, 11, "004I@S@1@8"},
};

void PrintTo(const TableCase &c, std::ostream *os) { *os << c.name; }

class ViewTable : public ViewCommand, public ::testing::WithParamInterface<TableCase> {};

// The request itself succeeds in these cases, so the outcome depends on the parse and output
// results and on any missing ID.
TEST_P(ViewTable, ResultOfTheTable) {
    const TableCase &c = GetParam();
    host().existingIds = {"5"};
    host().parseResult = c.parseResult;
    host().outputResult = c.outputResult;
    viewtest::ViewRun run = runView(c.args);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Results, ViewTable, ::testing::ValuesIn(kTableCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ViewCommand, EmptyAnswerRowsAreReported) {
    host().existingIds = {"5"};
    // Removes the row that SetUp put in. Parsing still reports success, yet a table without rows
    // must be reported like an answer that can't be parsed.
    host().parseRows.clear();
    viewtest::ViewRun run = runView({"-i", "5"});
    EXPECT_EQ(run.result, 6);
    EXPECT_EQ(run.message, "002E@S");
}

// `count` six-character IDs from `first` on.
std::vector<std::string> numberedIds(int first, int count) {
    std::vector<std::string> ids;
    // The six-character width holds for values from 100000 to 999999; a range that leaves it would
    // upset the lengths the callers count on.
    for (int i = 0; i < count; ++i) ids.push_back(std::to_string(first + i));
    return ids;
}

// Takes the list by value, so the caller's own list stays without the option and can still be used
// to build the expected text.
std::vector<std::string> withOption(std::vector<std::string> ids) {
    ids.insert(ids.begin(), "-i");
    return ids;
}

// Only the last argument is range-tested, so the long lists below end in an
// ID from 0 to 999.
// Matching gives what walking the existing list for each requested ID gives.
TEST_F(ViewCommand, MatchingAgainstManyExistingIds) {
    std::vector<std::string> existing;
    // Existing are the even numbers from 0 to 3998, plus "0007", which differs from the missing
    // "7" as text but not as a number.
    for (int id = 0; id < 4000; id += 2) existing.push_back(std::to_string(id));
    existing.push_back("0007");
    std::vector<std::string> requested;
    // 7 and 1000 share no factor, so the 600 values are all different and come in mixed order: 0,
    // 7, 14, up to 994, then 1 at i = 143. The odd ones are missing.
    for (int i = 0; i < 600; ++i) requested.push_back(std::to_string(i * 7 % 1000));
    requested.push_back("0007");
    // The trailing blank, like "+8" and "08" below, makes a spelling that equals an ID as a number
    // but not as text. A numeric comparison would wrongly count the last two as found.
    requested.push_back("7 ");
    for (const char *spelling : {"+8", "08", "1000", "3998", "3999", "9999"})
        requested.push_back(spelling);
    // Ends the list in a value the range test accepts. It is also a repeat, since i = 144 already
    // gave 8, so it has to appear twice in the clause.
    requested.push_back("8");
    host().existingIds = existing;

    viewtest::ViewRun run = runView(withOption(requested));

    std::string clause, missing;
    for (const std::string &id : requested) {
        // A plain linear search with exact text comparison serves as the reference. Each requested
        // ID goes to one of two lists in request order, and a separator is added just when that
        // list already holds text.
        bool found = std::find(existing.begin(), existing.end(), id) != existing.end();
        std::string &list = found ? clause : missing;
        list += (list.empty() ? "" : (found ? " OR ID = " : ",")) + id;
    }
    ASSERT_EQ(host().soapCalls.size(), 1u);
    EXPECT_EQ(host().soapCalls[0].request, query(clause));
    EXPECT_EQ(run.result, 11);
    // The message is compared in full, so the missing IDs must stay few enough to fit the message
    // buffer; a longer list would be shortened.
    EXPECT_EQ(run.message, "004I@S@1@" + missing);
}

TEST_F(ViewCommand, QueryHasNoLengthLimit) {
    // 2000 six-character IDs, the final "5" and 2000 separators of nine characters make a clause
    // of 30001 characters. All the IDs exist, so nothing lands in the message.
    std::vector<std::string> ids = numberedIds(100000, 2000);
    ids.push_back("5");
    host().existingIds = ids;
    viewtest::ViewRun run = runView(withOption(ids));
    ASSERT_EQ(host().soapCalls.size(), 1u);
    std::string clause;
    for (const std::string &id : ids) clause += (clause.empty() ? "" : " OR ID = ") + id;
    EXPECT_EQ(host().soapCalls[0].request, query(clause));
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.message, "");
    EXPECT_TRUE(run.withinBuffer);
}

// A message whose list parameter does not fit keeps its key and as many
// whole IDs, from the front, as fit in the buffer.
void expectShortenedList(const viewtest::ViewRun &run, const std::string &key,
                         const std::vector<std::string> &missing) {
    // Asserted because the substr below relies on the prefix being there.
    ASSERT_EQ(run.message.rfind(key + "@S@1@", 0), 0u);
    EXPECT_TRUE(run.withinBuffer);
    EXPECT_LT(run.message.size(), static_cast<std::size_t>(CNT1_MESSAGE_BUFFER_SIZE));
    // The 5 is the length of "@S@1@", the part between the key and the list.
    std::string parameter = run.message.substr(key.size() + 5);
    std::string whole;
    std::size_t kept = 0;
    // Rebuilds the longest run of whole IDs no longer than the parameter, counting one character
    // for the comma before each ID but the first. For the parameter "100000", the first ID needs 6
    // characters and fits; a second would need 6 + 1 + 6 = 13, so the loop stops with one kept.
    while (kept < missing.size() &&
           whole.size() + (kept > 0) + missing[kept].size() <= parameter.size()) {
        whole += (kept > 0 ? "," : "") + missing[kept];
        ++kept;
    }
    // Differs if the text was cut inside an ID: "100000,1000" would be compared with "100000".
    EXPECT_EQ(parameter, whole);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, missing.size());
    // No room was left for one more ID.
    EXPECT_GT(run.message.size() + 1 + missing[kept].size(),
              static_cast<std::size_t>(CNT1_MESSAGE_BUFFER_SIZE - 1));
}

TEST_F(ViewCommand, LongNotFoundListIsShortenedAtAnIdBoundary) {
    // Joined with commas these take 6999 characters, more than the message buffer holds.
    std::vector<std::string> missing = numberedIds(100000, 1000);
    std::vector<std::string> args = withOption(missing);
    // The existing ID at the end passes the range test and makes this a partly found run, which
    // reports 11 and "004I" rather than 6 and "006E".
    args.push_back("5");
    host().existingIds = {"5"};
    viewtest::ViewRun run = runView(args);
    EXPECT_EQ(run.result, 11);
    expectShortenedList(run, "004I", missing);
}

TEST_F(ViewCommand, LongNoneExistsListIsShortenedAtAnIdBoundary) {
    std::vector<std::string> missing = numberedIds(100000, 1000);
    // The 7 is there for the range test, but it doesn't exist either, so it belongs to the
    // expected missing list.
    missing.push_back("7");
    host().existingIds = {"5"};
    viewtest::ViewRun run = runView(withOption(missing));
    EXPECT_EQ(run.result, 6);
    expectShortenedList(run, "006E", missing);
}

// A list of missing IDs whose first ID alone does not fit the message
// buffer is shortened to no ID at all, and the reference keeps its key.
// Found by the vieweventdest fuzz target: the empty parameter reached
// memcpy with a null source, which is undefined even for zero bytes.
TEST_F(ViewCommand, ListWhoseFirstIdDoesNotFitKeepsOnlyItsKey) {
    // Longer than the whole buffer even without a key. It escapes the range test because "1"
    // follows it as the last argument.
    const std::string longId(CNT1_MESSAGE_BUFFER_SIZE + 100, '9');
    const struct {
        const char *name;
        std::vector<std::string> existing;
        // In the second case "1" is missing too and would fit, yet the parameter stays empty: the
        // list ends at the first ID that doesn't fit instead of skipping it.
        int result;
        const char *reference;
    } cases[] = {
        {"some found", {"1"}, 11, "004I@S@1@"},
        {"none found", {"2"}, 6, "006E@S@1@"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases run inside one test, so the host has to be reset by hand between them.
        SetUp();
        host().existingIds = c.existing;
        host().parseRows = {{"1", "n", "T", "t", "h", "1", "Y"}};
        viewtest::ViewRun run = runView({"-i", longId, "1"});
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.message, c.reference);
        EXPECT_TRUE(run.withinBuffer);
    }
}

TEST_F(ViewCommand, LongOutOfRangeArgumentIsShortenedToFit) {
    std::string last = "1" + std::string(5000, '0');
    viewtest::ViewRun run = runView({"-i", last});
    EXPECT_EQ(run.result, 6);
    EXPECT_TRUE(run.withinBuffer);
    // A single value is cut at a character, not at an ID boundary. The 1 leaves room for the
    // terminating null and the 9 is the length of "003E@S@1@".
    EXPECT_EQ(run.message, "003E@S@1@" + last.substr(0, CNT1_MESSAGE_BUFFER_SIZE - 1 - 9));
}

TEST_F(ViewCommand, RegisteredEntryRunsTheCommand) {
    // Goes through the registration table instead of the direct function pointer that other tests
    // use, so a wrong entry would show here.
    const CNT1_Entry &entry = fakehost::module().entryList[0];
    // Refusing authorization gives a distinct result, 2 with "001E@S", without any option or ID on
    // the command line.
    host().authorized = false;
    char buffer[CNT1_MESSAGE_BUFFER_SIZE] = "";
    char *messageBuffer = buffer;
    char yes = '?', no = '?';
    char *argv[] = {const_cast<char *>("moncli"), const_cast<char *>("vieweventdest")};
    EXPECT_EQ(entry.function(2, argv, &messageBuffer, nullptr, 0, nullptr, &yes, &no, nullptr),
              2);
    EXPECT_STREQ(buffer, "001E@S");
}

}  // namespace

// The result table: from the parsed answer to the cells handed to the host,
// the texts it fetches, what it reports and what it releases.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fakehost/fakehost.h"
#include "tests/fakehost/module.h"

namespace {

using Lines = std::vector<std::string>;
using Row = std::vector<std::string>;

// The message file the module has to name both for its label texts and for the printed table.
const char *const kFile = "qareventdestUsg.xml";
const std::string kFiller = "-";

// Each test scripts the fake host's answer, runs the command once or more through display(), then
// reads back what the host recorded. The host is shared by the whole process, so nothing set there
// belongs to one fixture object.
class DisplayInfo : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes first because these texts are set on the host it prepares. The filler
        // text arrives under 013U like any other label, so the module has to fetch it too.
        fakehost::reset();
        host().messageTexts = {{"013U", kFiller}, {"014U", "TCP socket"}, {"015U", "WEB"},
                               {"016U", "MAIL"}};
        // A known text in the buffer shows whether the module wrote a message: tests that expect
        // none compare with this same text.
        std::snprintf(buffer_, sizeof buffer_, "left by caller");
    }
    static fakehost::Host &host() { return fakehost::host(); }

    int display(const char *response = "<answer/>") {
        // The module takes the address of a pointer to the buffer. message() reads buffer_ itself,
        // so a message counts only when it was written into the caller's memory, not when the
        // pointer was redirected.
        char *messageBuffer = buffer_;
        return fakehost::module().displayInfo(&messageBuffer, response);
    }
    std::string message() const { return buffer_; }

    // The cells of the one printed table.
    static const std::vector<std::string> &cells() {
        // ASSERT_EQ cannot be used in a function that returns a value, so a wrong count is
        // recorded here and the empty vector keeps the caller from indexing a call that was not
        // made. The reference returned otherwise points into the host's record and lasts only
        // until that is cleared.
        EXPECT_EQ(host().outputCalls.size(), 1u);
        static const std::vector<std::string> none;
        return host().outputCalls.empty() ? none : host().outputCalls[0].cells;
    }
    // Address columns 1 to 8 of row `r`.
    static Row addresses(std::size_t r = 0) {
        const auto &all = cells();
        // A row is 13 cells, five of them before the addresses, so row 1 needs 26 cells and yields
        // cells 18 to 25. A shorter table gives an empty row, which cannot equal the eight texts
        // expected.
        if (all.size() < (r + 1) * 13) return {};
        return Row(all.begin() + static_cast<long>(r * 13 + 5),
                   all.begin() + static_cast<long>(r * 13 + 13));
    }

private:
    char buffer_[CNT1_MESSAGE_BUFFER_SIZE];
};

// One parsed row in the parser's order of seven columns. The texts derived from the ID make each
// cell traceable: a cell from the wrong row or column shows up as, say, "name7" where "name5"
// belongs.
Row row(const std::string &id, const std::string &type, const std::string &hosts,
        const std::string &ports) {
    return {id, "name" + id, type, "text" + id, hosts, ports, "dflt" + id};
}

// The first `n` addresses, then the filler text up to eight.
Row withFiller(Row first) {
    while (first.size() < 8) first.push_back(kFiller);
    return first;
}

TEST_F(DisplayInfo, PrintsThirteenColumnsWithTheirKeys) {
    host().parseRows = {row("5", "T", "hostA,hostB", "80,81"),
                        row("7", "W", "hostC", "90")};
    EXPECT_EQ(display(), 0);
    EXPECT_EQ(message(), "left by caller");

    ASSERT_EQ(host().parseCalls.size(), 1u);
    EXPECT_EQ(host().parseCalls[0].response, "<answer/>");
    // The row count is passed by the module for the parser to fill in, and it must already be zero
    // at the call.
    EXPECT_EQ(host().parseCalls[0].rowCountOnEntry, 0);
    EXPECT_EQ(host().parseCalls[0].columnCount, 7);

    ASSERT_EQ(host().outputCalls.size(), 1u);
    const fakehost::OutputCall &out = host().outputCalls[0];
    // The keys are not in numeric order: 017U heads the fifth column, ahead of the eight address
    // headings 005U to 012U.
    EXPECT_EQ(out.headerKeys, (Lines{"001U", "002U", "003U", "004U", "017U", "005U", "006U",
                                     "007U", "008U", "009U", "010U", "011U", "012U"}));
    EXPECT_EQ(out.messageFile, kFile);
    EXPECT_EQ(out.rowCount, 2);
    EXPECT_EQ(out.columnCount, 13);
    EXPECT_EQ(out.reserved, 0);
    // Seven parsed columns become thirteen: the type turns into its label, the last parsed column
    // moves up to fifth place, and the host and port lists merge into eight address cells.
    EXPECT_EQ(out.cells,
              (Lines{"5", "name5", "TCP socket", "text5", "dflt5", "hostA:80", "hostB:81", "-", "-", "-",
                     "-", "-", "-",  //
                     "7", "name7", "WEB", "text7", "dflt7", "hostC:90", "-", "-", "-", "-", "-",
                     "-", "-"}));
}

TEST_F(DisplayInfo, FetchesTheFourLabelsInOrder) {
    // One row is enough, but it is needed: an answer without rows ends the command before any
    // label is fetched.
    host().parseRows = {row("5", "T", "", "")};
    display();
    ASSERT_EQ(host().displayMsgCalls.size(), 4u);
    const char *keys[] = {"013U", "014U", "015U", "016U"};
    for (int i = 0; i < 4; ++i) {
        const fakehost::DisplayMsgCall &call = host().displayMsgCalls[i];
        EXPECT_EQ(call.key, keys[i]);
        EXPECT_TRUE(call.paramsNull);
        EXPECT_EQ(call.messageFile, kFile);
        EXPECT_EQ(call.mode, 0);
        EXPECT_EQ(call.paramCount, 0);
        EXPECT_EQ(call.flag, 1);
    }
    // The order matters as well as the count: the parser runs before the labels are fetched, and
    // the table goes out only once all four are there.
    EXPECT_EQ(host().calls, (Lines{"parseSoapResponseIntoArray", "displayMsg", "displayMsg",
                                   "displayMsg", "displayMsg", "vOutputResourceData"}));
}

struct AddressCase {
    const char *name;
    std::string hosts, ports;
    Row addresses;  // before the filler
};

// Empty pieces are dropped before pairing, so ",,hostA,,hostB," has hostA first and hostB second,
// matching 80 and 81. A host or port whose partner is missing prints as filler, and pieces past
// the eighth are left out.
const AddressCase kAddressCases[] = {
    {"Paired", "hostA,hostB,hostC", "80,81,82", {"hostA:80", "hostB:81", "hostC:82"}},
    {"HostWithoutPort", "hostA,hostB", "80", {"hostA:80"}},
    {"PortWithoutHost", "hostA", "80,81", {"hostA:80"}},
    {"EmptyPiecesTakeNoPosition", ",,hostA,,hostB,", "80,81", {"hostA:80", "hostB:81"}},
    {"EmptyPortPieces", "hostA,hostB", ",80,,81,", {"hostA:80", "hostB:81"}},
    {"BlanksKept", "a, b", "80, 81", {"a:80", " b: 81"}},
    {"EmptyHosts", "", "80", {}},
    {"EmptyPorts", "hostA", "", {}},
    {"OnlyCommas", ",,,", ",,", {}},
    {"ExactlyEight", "h1,h2,h3,h4,h5,h6,h7,h8", "1,2,3,4,5,6,7,8",
     {"h1:1", "h2:2", "h3:3", "h4:4", "h5:5", "h6:6", "h7:7", "h8:8"}},
    {"NineHosts", "h1,h2,h3,h4,h5,h6,h7,h8,h9", "1,2,3,4,5,6,7,8,9",
     {"h1:1", "h2:2", "h3:3", "h4:4", "h5:5", "h6:6", "h7:7", "h8:8"}},
    {"TrailingEmptyPiecesAreNoNinth", "h1,,h2,h3,h4,h5,h6,h7,h8,,", "1,2,3,4,5,6,7,8",
     {"h1:1", "h2:2", "h3:3", "h4:4", "h5:5", "h6:6", "h7:7", "h8:8"}},
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the bytes
// of the struct.
void PrintTo(const AddressCase &c, std::ostream *os) { *os << c.name; }

class DisplayAddresses : public DisplayInfo,
                         public ::testing::WithParamInterface<AddressCase> {};

TEST_P(DisplayAddresses, PairsHostsWithPorts) {
    const AddressCase &c = GetParam();
    host().parseRows = {row("5", "T", c.hosts, c.ports)};
    ASSERT_EQ(display(), 0);
    EXPECT_EQ(addresses(), withFiller(c.addresses));
}

INSTANTIATE_TEST_SUITE_P(Lists, DisplayAddresses, ::testing::ValuesIn(kAddressCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DisplayInfo, NothingCarriesOverBetweenRows) {
    // The lists shrink from three pairs to one to none, so an address left over from an earlier
    // row would stand where filler is expected.
    host().parseRows = {row("1", "T", "a,b,c", "1,2,3"), row("2", "T", "d", "4"),
                        row("3", "T", "", "")};
    ASSERT_EQ(display(), 0);
    EXPECT_EQ(addresses(0), withFiller({"a:1", "b:2", "c:3"}));
    EXPECT_EQ(addresses(1), withFiller({"d:4"}));
    EXPECT_EQ(addresses(2), withFiller({}));
}

struct TypeCase {
    const char *type;
    const char *label;
};

void PrintTo(const TypeCase &c, std::ostream *os) { *os << '"' << c.type << '"'; }

class DisplayType : public DisplayInfo, public ::testing::WithParamInterface<TypeCase> {};

// Only the first character counts and its case matters: "Tx" still gives the label of "T", while
// "t", " T" and the empty string give the filler.
TEST_P(DisplayType, FirstLetterSelectsTheLabel) {
    // The second row guards the layout: a type without a label must still fill its cell, or every
    // later cell would shift by one.
    host().parseRows = {row("5", GetParam().type, "h", "1"), row("6", "M", "h", "1")};
    ASSERT_EQ(display(), 0);
    ASSERT_EQ(cells().size(), 26u);
    EXPECT_EQ(cells()[2], GetParam().label);
    EXPECT_EQ(cells()[13], "6");  // the next row still starts in the first column
    EXPECT_EQ(cells()[15], "MAIL");
}

// These cases keep GoogleTest's numbered names, since texts such as "" and " T" are not valid in a
// test name.
INSTANTIATE_TEST_SUITE_P(Letters, DisplayType,
                         ::testing::Values(TypeCase{"T", "TCP socket"}, TypeCase{"Tx", "TCP socket"},
                                           TypeCase{"W", "WEB"}, TypeCase{"M", "MAIL"},
                                           TypeCase{"t", "-"}, TypeCase{"X", "-"},
                                           TypeCase{"", "-"}, TypeCase{" T", "-"}));

struct FailureCase {
    const char *name;
    int parseResult;
    std::vector<Row> rows;
    int outputResult;
    int result;
    std::string message;
    Lines errors;  // the error lines, in order
};

// A failed parse and an answer without rows share result 6 and its message. A failed output gives
// 1 and leaves the buffer alone. The line about freeing memory ends all four cases, so each path
// goes through the same release.
const FailureCase kFailures[] = {
    {"ParseFailed", 9, {row("5", "T", "h", "1")}, 0, 6, "002E@S",
     {"parseSoapResponseIntoArray failed, retCode = [9]", "freeing memory"}},
    {"NoRows", 0, {}, 0, 6, "002E@S",
     {"parseSoapResponseIntoArray returned 0 rows", "freeing memory"}},
    {"OutputFailed", 0, {row("5", "T", "h", "1")}, -3, 1, "left by caller",
     {"vOutputResourceData failed, retCode = [-3]", "freeing memory"}},
    {"Printed", 0, {row("5", "T", "h", "1")}, 0, 0, "left by caller", {"freeing memory"}},
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class DisplayFailure : public DisplayInfo, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DisplayFailure, ResultMessageAndErrorLines) {
    const FailureCase &c = GetParam();
    // The error flag lets the message lines through and the flow flag the entry and exit events,
    // both of which are compared below.
    fakehost::setTraceFlags(RAS1_ERROR | RAS1_FLOW);
    host().parseResult = c.parseResult;
    host().parseRows = c.rows;
    host().outputResult = c.outputResult;
    EXPECT_EQ(display(), c.result);
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(host().lines("displayInfo"), c.errors);
    EXPECT_EQ(host().events("displayInfo"),
              (Lines{"entry", "exit=" + std::to_string(c.result)}));
    // Result 6 means the command stopped right after the parser: no label was fetched and no table
    // was sent.
    if (c.result == 6) {
        EXPECT_EQ(host().calls, Lines{"parseSoapResponseIntoArray"});
    }
}

INSTANTIATE_TEST_SUITE_P(Results, DisplayFailure, ::testing::ValuesIn(kFailures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DisplayInfo, DetailLinesOfATable) {
    fakehost::setTraceFlags(RAS1_DETAIL | RAS1_ERROR);
    // Nine hosts against two ports show that each list is counted on its own: 8 hosts after the
    // cut and 2 ports, though only two addresses can be paired. The 26 elements are 2 rows of 13
    // cells.
    host().parseRows = {row("5", "T", "a,b,c,d,e,f,g,h,i", "1,2"), row("6", "T", "x", "")};
    display("<rows/>");
    const std::string overflow =
        "More than 8 hostnames detected from Server Id = [5], disregarding entries past 8";
    EXPECT_EQ(host().lines("displayInfo"),
              (Lines{"SOAP response = [<rows/>]", "allocated [26] elements for outputValues",
                     overflow, "processed [8] host entries for ID [5]",
                     "processed [2] port entries for ID [5]",
                     "processed [1] host entries for ID [6]",
                     "processed [0] port entries for ID [6]", "freeing memory"}));
}

TEST_F(DisplayInfo, PortOverflowLine) {
    fakehost::setTraceFlags(RAS1_ERROR);
    // Ten ports are two too many, yet the overflow is reported once for the list, not once for
    // each port dropped.
    host().parseRows = {row("42", "T", "h", "1,2,3,4,5,6,7,8,9,10")};
    display();
    EXPECT_EQ(host().lines("displayInfo"),
              (Lines{"More than 8 ports detected from Server Id = [42], disregarding entries "
                     "past 8",
                     "freeing memory"}));
}

// The three arrays go back through deleteValuesArray: headers, answer, cells.
TEST_F(DisplayInfo, ReleasesItsArraysInOrder) {
    fakehost::setTraceFlags(RAS1_DETAIL);
    host().parseRows = {row("5", "T", "h", "1"), row("6", "T", "h", "1")};
    display();
    // The sizes identify the arrays: 13 headers, 14 parsed values (2 rows of 7) and 26 cells (2
    // rows of 13).
    EXPECT_EQ(host().lines("deleteValuesArray"),
              (Lines{"arraySize [13] elements", "freed [13] elements", "array ptr freed",
                     "arraySize [14] elements", "freed [14] elements", "array ptr freed",
                     "arraySize [26] elements", "freed [26] elements", "array ptr freed"}));
}

TEST_F(DisplayInfo, ReleasesOnlyTheHeadersWithoutRows) {
    fakehost::setTraceFlags(RAS1_DETAIL);
    host().parseResult = 2;
    display();
    EXPECT_EQ(host().lines("deleteValuesArray"),
              (Lines{"arraySize [13] elements", "freed [13] elements", "array ptr freed"}));
}

// After a failed parse the array pointer is the host's: whatever it left
// there is never released (free() would abort on this static array).
TEST_F(DisplayInfo, LeavesWhatAFailedParseLeftAlone) {
    static char text[] = "the host's";
    static char *hostArray[] = {text, text};
    fakehost::setTraceFlags(RAS1_DETAIL);
    // A negative code is tried as well, so that any nonzero result, not just a positive one,
    // counts as a failed parse.
    for (int failure : {1, 3, -1}) {
        SCOPED_TRACE(failure);
        host().trace.clear();
        host().parseResult = failure;
        host().parseFailureValues = hostArray;
        EXPECT_EQ(display(), 6);
        EXPECT_EQ(message(), "002E@S");
        EXPECT_EQ(host().lines("deleteValuesArray"),
                  (Lines{"arraySize [13] elements", "freed [13] elements", "array ptr freed"}));
        EXPECT_EQ(hostArray[0], text);
    }
}

// The parser may hand over an empty array with no rows; it is ours to release.
TEST_F(DisplayInfo, ReleasesTheEmptyArrayOfNoRows) {
    fakehost::setTraceFlags(RAS1_DETAIL);
    // No result and no rows are set, so the parse succeeds with a count of zero. That success is
    // what makes the array the module's to release, unlike after a failure.
    display();
    EXPECT_EQ(host().lines("deleteValuesArray"),
              (Lines{"arraySize [13] elements", "freed [13] elements", "array ptr freed",
                     "arraySize [0] elements", "freed [0] elements", "array ptr freed"}));
}

// More rows than the host's int can count cells of: no table, no
// arithmetic past the int, and nothing read from rows that cannot be.
TEST_F(DisplayInfo, RowsBeyondAnIntCountOfCellsPrintNothing) {
    fakehost::setTraceFlags(RAS1_ERROR);
    // The first count is the smallest whose 13 output cells overflow: 165191050 rows make
    // 2147483650 cells, 3 above INT_MAX, while its 7 parsed columns still fit. From the second
    // count on, the parsed cells overflow too.
    for (int rows : {INT_MAX / 13 + 1, INT_MAX / 7 + 1, INT_MAX}) {
        SCOPED_TRACE(rows);
        // Only the reported count is large; no rows stand behind it, so the module must refuse on
        // the number alone.
        host().parseRowCount = rows;
        host().outputCalls.clear();
        host().trace.clear();
        EXPECT_EQ(display(), 1);
        EXPECT_TRUE(host().outputCalls.empty());
        EXPECT_EQ(host().lines("displayInfo"),
                  (Lines{std::string("[").append(std::to_string(rows)).append(
                             "] rows are more than one table can hold"),
                         "freeing memory"}));
    }
}

}  // namespace

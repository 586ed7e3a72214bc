// moncli vieweventdest as a user runs it, against an in-process server on a
// database made for each test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "tests/e2e/tools.h"

namespace e2e {
namespace {

// Each row brings its own edge case: ALPHA pairs two hosts with two ports, BETA holds markup
// characters, GAMMA has NULL for description, hosts and ports, and DELTA has a type without a
// display name plus a comma and quotes that csv must escape. The expected outputs below spell
// these values out, so a change here means changing them too.
const std::vector<Destination> kDestinations = {
    {3, "ALPHA", "T", "Main events", "a1.example,a2.example", "7320,7321", "Y"},
    {40, "BETA", "W", "Web & <hooks>", "hook.example", "443", "N"},
    {7, "GAMMA", "M", std::nullopt, std::nullopt, std::nullopt, "N"},
    {12, "DELTA", "X", "odd, \"quoted\"", "d.example", "1", "N"},
};

class View : public testing::Test {
protected:
    // A fatal failure inside makeDatabase also counts as one of SetUp, and gtest then skips the
    // test body, so no test runs on a half-made database.
    void SetUp() override { makeDatabase(db_, kDestinations); }
    // Puts `--db` in front, so `args` may start with further global options but must name the
    // command before the command's own options.
    Outcome view(std::vector<std::string> args, RunOptions options = {}) {
        std::vector<std::string> full = {"--db", db_};
        full.insert(full.end(), args.begin(), args.end());
        return moncli(full, std::move(options));
    }
    // Declared before db_, whose initializer calls it: members are initialized in declaration
    // order. gtest builds a new fixture for each test, so changes to one database don't reach
    // another test.
    TempDir dir_;
    std::string db_ = dir_.file("events.db");
};

TEST_F(View, ShowsATableOfTheRequestedDestinations) {
    Outcome o = view({"vieweventdest", "-i", "40", "3"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // Compares the whole table, spacing included. A column is as wide as its longest cell or
    // heading: `hook.example:443` has 16 characters, so Address 1 gets 16 dashes. Two spaces
    // separate columns and the last is not padded. The rows come as 3, 40 although the request
    // said 40, 3.
    EXPECT_EQ(o.out,
              "Server ID  Server name  Type         Description    Default server  Address 1"
              "         Address 2        Address 3  Address 4  Address 5  Address 6  Address 7"
              "  Address 8\n"
              "---------  -----------  -----------  -------------  --------------  ----------------"
              "  ---------------  ---------  ---------  ---------  ---------  ---------"
              "  ---------\n"
              "3          ALPHA        TCP socket   Main events    Y               a1.example:7320"
              "   a2.example:7321  -          -          -          -          -          -\n"
              "40         BETA         Web service  Web & <hooks>  N               hook.example:443"
              "  -                -          -          -          -          -          -\n");
}

TEST_F(View, CsvAndJsonCarryTheSameRows) {
    Outcome csv = view({"--format", "csv", "vieweventdest", "--id", "12", "7"});
    EXPECT_EQ(csv.exitCode, 0) << csv.err;
    // Rows end in CR LF. GAMMA's NULL description is an empty field while its missing addresses
    // are `-`, and DELTA's type X also shows as `-`. The comma forces quotes around DELTA's
    // description, and the quotes inside are doubled.
    EXPECT_EQ(csv.out,
              "Server ID,Server name,Type,Description,Default server,Address 1,Address 2,"
              "Address 3,Address 4,Address 5,Address 6,Address 7,Address 8\r\n"
              "7,GAMMA,Mail,,N,-,-,-,-,-,-,-,-\r\n"
              "12,DELTA,-,\"odd, \"\"quoted\"\"\",N,d.example:1,-,-,-,-,-,-,-\r\n");

    Outcome json = view({"--format", "json", "vieweventdest", "--serverId", "40"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    // The ID is a number, not a string, and the seven unused addresses are null. The ampersand and
    // angle brackets must arrive as stored, with no markup escapes left in them.
    EXPECT_EQ(json.out,
              "[\n  {\"id\": 40, \"name\": \"BETA\", \"type\": \"Web service\", "
              "\"description\": \"Web & <hooks>\", \"default\": \"N\", "
              "\"address1\": \"hook.example:443\", \"address2\": null, \"address3\": null, "
              "\"address4\": null, \"address5\": null, \"address6\": null, "
              "\"address7\": null, \"address8\": null}\n]\n");
}

// A value of "-" is a value: json keeps it a string, and null stands only
// for an address the destination does not have. csv and the table show both
// as "-", as they always did.
TEST_F(View, JsonTellsAValueOfADashFromAnAbsentAddress) {
    // Without a column list the values go by the table's own column order, so this line depends on
    // the schema that `init` creates. Name, description and default server are all a real dash.
    ASSERT_EQ(test_support::execSql(db_, "INSERT INTO EVNTSERVER VALUES (9, '-', 'T', '-', 'h.example', '1', '-')"),
              "");
    Outcome json = view({"--format", "json", "vieweventdest", "-i", "9"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.out,
              "[\n  {\"id\": 9, \"name\": \"-\", \"type\": \"TCP socket\", \"description\": \"-\", "
              "\"default\": \"-\", \"address1\": \"h.example:1\", \"address2\": null, \"address3\": null, "
              "\"address4\": null, \"address5\": null, \"address6\": null, \"address7\": null, "
              "\"address8\": null}\n]\n");
    Outcome csv = view({"--format", "csv", "vieweventdest", "-i", "9"});
    // The leading CR LF ties the match to the start of a row after the heading, so the ID can't
    // match as the tail of a longer number.
    EXPECT_NE(csv.out.find("\r\n9,-,TCP socket,-,-,h.example:1,-,-,-,-,-,-,-\r\n"), std::string::npos) << csv.out;
}

// In json standard output is one array whenever the command ran, so that a
// reader can take it whatever the command found; the message says why on
// standard error.
TEST_F(View, JsonWithoutRowsIsAnEmptyArray) {
    struct Case { const char *id, *key; };
    // 500 is a permitted ID that no row has, while 1000 lies beyond the limit of 999. The two take
    // different messages but share status 6.
    for (const Case &c : {Case{"500", "006E"}, Case{"1000", "003E"}}) {
        Outcome o = view({"--format", "json", "vieweventdest", "-i", c.id});
        EXPECT_EQ(o.exitCode, 6) << o.err;
        // rfind with position 0 can match only at the start, so the message key must be the first
        // thing on standard error.
        EXPECT_EQ(o.err.rfind(c.key, 0), 0u) << o.err;
        EXPECT_EQ(o.out, "[]\n");
    }
    // Neither csv nor a table has anything to show.
    EXPECT_EQ(view({"--format", "csv", "vieweventdest", "-i", "500"}).out, "");
    // moncli's own failures come before any command ran: nothing at all.
    EXPECT_EQ(view({"--format", "json", "vieweventdst", "-i", "3"}).out, "");
}

// One run of vieweventdest: `args` follow the command name, and the rest is what the run must
// produce.
struct MessageCase {
    const char *name;
    std::vector<std::string> args;
    int exitCode;
    const char *message;  // the whole of standard error
    bool table;           // a table on standard output
};
// A failing case is named in gtest's output by its name, not its bytes.
void PrintTo(const MessageCase &c, std::ostream *os) { *os << c.name; }


// Inherits the fixture as well as the parameter, so each case runs against its own fresh database.
class ViewMessages : public View, public testing::WithParamInterface<MessageCase> {};

TEST_P(ViewMessages, EachOutcomeHasItsStatusAndMessage) {
    const MessageCase &c = GetParam();
    std::vector<std::string> args = {"vieweventdest"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = view(args);
    EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
    EXPECT_EQ(o.err, c.message);
    // Checks only whether there is any output; the layout of the table is pinned by the tests
    // above.
    EXPECT_EQ(!o.out.empty(), c.table) << o.out;
}

// Missing IDs are listed as typed and in request order, so `06` keeps its zero. If at least one ID
// exists the rows are shown with status 11, but a single ID out of range refuses the whole
// request, even beside the valid 3. `-1` is read as an ID, not as an option. The case names become
// part of the test names, where gtest takes only letters, digits and underscores, each name once.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ViewMessages,
    testing::Values(
        MessageCase{"someMissing", {"-i", "3", "8", "40", "9"}, 11,
                    "004I: These server IDs do not exist and are not shown: 8,9\n", true},
        MessageCase{"noneExists", {"-i", "5", "06"}, 6,
                    "006E: None of the requested server IDs exists: 5,06\n", false},
        MessageCase{"noIds", {}, 6,
                    "005E: No server IDs were given: name one or more with -i, --id or "
                    "--serverId.\n",
                    false},
        MessageCase{"optionWithoutIds", {"-i"}, 6,
                    "005E: No server IDs were given: name one or more with -i, --id or "
                    "--serverId.\n",
                    false},
        MessageCase{"outOfRange", {"-i", "3", "1000"}, 6,
                    "003E: The server ID 1000 is out of range: it must be a number from 0 to "
                    "999.\n",
                    false},
        MessageCase{"negative", {"-i", "-1"}, 6,
                    "003E: The server ID -1 is out of range: it must be a number from 0 to "
                    "999.\n",
                    false},
        MessageCase{"optionInOtherCase", {"--ID", "7"}, 0, "", true}),
    [](const testing::TestParamInfo<MessageCase> &info) { return info.param.name; });

TEST_F(View, AUserWithoutTheGrantIsNotAuthorized) {
    // `init` granted the current user in SetUp, so the rights have to be withdrawn before a
    // refusal can be seen.
    Outcome revoke = run({kMonserver, "revoke", "--db", db_, userName(), "--view", "--edit"});
    ASSERT_EQ(revoke.exitCode, 0) << revoke.err;
    // 5000 would give 003E and status 6 if the range were looked at first; status 2 for both shows
    // that authorization decides before the ID matters.
    for (const char *last : {"3", "5000"}) {  // refused before the range test
        Outcome o = view({"vieweventdest", "-i", last});
        EXPECT_EQ(o.exitCode, 2) << o.err;
        // Who was refused, and the command that grants the right.
        EXPECT_EQ(o.err, "001E: You are not authorized to view event destinations.\n"
                         "moncli: user " + userName() + " may not view the event destinations of " + db_ +
                             "; the right is granted with: monserver grant --db " + db_ + " " + userName() +
                             " --view\n");
        EXPECT_EQ(o.out, "");
    }
    // Emptying the table leaves no entry at all for the user, a different state from an entry
    // without rights, and it must be refused with the same status.
    EXPECT_EQ(execSql(db_, "DELETE FROM USERS"), "");
    Outcome unknown = view({"vieweventdest", "-i", "3"});
    EXPECT_EQ(unknown.exitCode, 2) << "a user the server does not know gets nothing";
}

TEST_F(View, DatabaseFaultsStopBeforeTheCommand) {
    std::ofstream(dir_.file("text.db")) << "this is not a database\n";
    {
        // Makes a valid database that lacks just the table the command reads, so opening it
        // succeeds and the fault shows only on the query.
        Outcome created = run({kMonserver, "init", "--db", dir_.file("tables.db")});
        ASSERT_EQ(created.exitCode, 0);
        ASSERT_EQ(execSql(dir_.file("tables.db"), "DROP TABLE EVNTSERVER"), "");
    }
    struct Case { std::string path; const char *mention; };
    const Case cases[] = {
        {dir_.file("absent.db"), "absent.db"},
        {dir_.file("text.db"), "text.db"},
        {dir_.file("tables.db"), "EVNTSERVER"},
        {dir_.path(), dir_.path().c_str()},
    };
    for (const Case &c : cases) {
        // Calls moncli directly because view would add the fixture's intact database as well.
        Outcome o = moncli({"--db", c.path, "vieweventdest", "-i", "3"});
        EXPECT_EQ(o.exitCode, 69) << c.path << ": " << o.err;
        EXPECT_NE(o.err.find(c.mention), std::string::npos) << o.err;
        // A broken database must not look like a missing right, or the user would be sent to ask
        // for a grant that cannot help.
        EXPECT_EQ(o.err.find("001E"), std::string::npos) << "shown as not authorized: " << o.err;
        EXPECT_EQ(o.out, "");
    }
    // SQLite creates a missing file when it is opened with the create flag, so this catches a
    // lookup that opens it that way.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("absent.db"))) << "a lookup created the file";
}

TEST_F(View, ATableThatCannotBeWrittenFailsTheCommand) {
    RunOptions closed;
    closed.closeStdout = true;
    Outcome o = view({"vieweventdest", "-i", "3"}, closed);
    EXPECT_EQ(o.exitCode, 1) << o.err;
    // By default SIGPIPE ends a process that writes to a pipe without a reader. Getting this text
    // and status 1 therefore means that the write returned an error and the command lived to
    // report it, first the cause and then its own result.
    EXPECT_NE(o.err.find("cannot write the table to standard output: Broken pipe"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("vieweventdest failed (result 1)"), std::string::npos) << o.err;
}

// An argument that would drive the terminal reaches neither the trace file
// nor standard error raw: a trace file is read on a terminal too.
TEST_F(View, AnArgumentWithControlCharactersIsTracedEscaped) {
    const std::string traceFile = dir_.file("trace.log");
    // Holds escape sequences that set a terminal's title and clear its screen, then DEL, then C2
    // 9B, the UTF-8 form of the control character U+009B.
    const Outcome traced = view({"--trace", "all", "--trace-file", traceFile, "vieweventdest", "-i", "3",
                                 "\x1b]0;owned\x07\x1b[2J\x7f\xc2\x9b"});
    // The text is no server ID, so the command must fail; which status it gives is left open here.
    EXPECT_NE(traced.exitCode, 0);
    std::ifstream in(traceFile);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(trace.find("arg = [\\x1b]0;owned\\x07\\x1b[2J\\x7f\\u009b]"), std::string::npos) << trace;
    for (const std::string &text : {trace, traced.err}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
        EXPECT_EQ(text.find('\x7f'), std::string::npos) << text;
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
    }
}

TEST_F(View, TraceShowsBothSidesWhenAskedAndNothingOtherwise) {
    // The baseline: a successful run without trace options leaves standard error empty.
    Outcome quiet = view({"vieweventdest", "-i", "3"});
    EXPECT_EQ(quiet.err, "");

    std::string traceFile = dir_.file("trace.log");
    Outcome traced = view({"--trace", "all", "--trace-file", traceFile, "vieweventdest", "-i",
                           "3", "8"});
    // ID 8 doesn't exist, so this is the usual status for a partly answered request: tracing must
    // not change it.
    EXPECT_EQ(traced.exitCode, 11);
    std::ifstream in(traceFile);
    std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each text is searched for on its own, so their order in the trace is not checked. The
    // authorization result of 1 belongs to a run that was allowed to go on, so it doesn't mean
    // failure there.
    for (const char *expected :
         {"vieweventdest: Entry\n", "vieweventdest: cmd line parms:\n",
          "vieweventdest:    arg = [8]\n", "vieweventdest: Checked ElementValue:[3]\n",
          "vieweventdest: pSelectRequest=[SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, "
          "DFLTSRVR FROM TQCAT.EVNTSERVER WHERE (ID = 3)]\n",
          "vieweventdest: Exit, result = 11\n", "displayInfo: freeing memory\n",
          "displayInfo: Exit, result = 0\n", "issueSoapRequest: Entry\n",
          "getUserAuthorization: Exit, result = 1\n"})
        EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;

    RunOptions env;
    // Set in the environment, this survives moncli's clearing of such variables, which skips names
    // already present. No trace file is named, so the trace is expected on standard error.
    env.env["MONCLI_TRACE"] = "error:displayInfo";
    Outcome limited = view({"vieweventdest", "-i", "3"}, env);
    EXPECT_EQ(limited.exitCode, 0);
    EXPECT_NE(limited.err.find("displayinfo.cpp:"), std::string::npos) << limited.err;
    EXPECT_NE(limited.err.find("displayInfo: freeing memory\n"), std::string::npos);
    // The filter has to work both ways: displayInfo's message appears, while lines of
    // vieweventdest and the Entry lines stay out.
    EXPECT_EQ(limited.err.find("vieweventdest:"), std::string::npos) << limited.err;
    EXPECT_EQ(limited.err.find("Entry"), std::string::npos) << limited.err;

    // An unknown level is an error that names the word, not a silent fall back to no trace, and
    // its status differs from those of the command itself.
    Outcome bad = view({"--trace", "loud", "vieweventdest", "-i", "3"});
    EXPECT_EQ(bad.exitCode, 64);
    EXPECT_NE(bad.err.find("unknown trace level 'loud'"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace e2e

// historyeventdest and reverteventdest: the changes of a destination read
// back from the audit trail, and one of them undone while nothing came after.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/e2e/tools.h"
#include "tests/family/dbread.h"

namespace e2e {
namespace {

// Each test gets its own directory and database holding one destination, 3, which carries the
// default flag. The tests change it or add others through the command line, note the audit number
// right after each change, and then pass those numbers to the history and revert commands or look
// for them in the output.
class History : public testing::Test {
protected:
    void SetUp() override { makeDatabase(db_, {{3, "ALPHA", "T", "Main", "a1.example.org", "7320", "Y"}}); }
    // The database option goes in front of everything, so callers start their list with global
    // options such as `--format` or with the command itself.
    Outcome cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--db", db_});
        return moncli(args);
    }
    // A failed ASSERT here leaves only this helper: the test is marked failed but runs on with its
    // next line.
    void ok(std::vector<std::string> args) {
        Outcome o = cli(std::move(args));
        ASSERT_EQ(o.exitCode, 0) << o.err;
    }
    // The number of the last audit row of `id`.
    std::string change(int id) {
        // A later change of the same destination moves this maximum, so callers store the number
        // before they issue the next command. The newline that ends the row is cut off because the
        // number goes into arguments and expected messages.
        std::string s = family_test::dump(db_, "SELECT max(SEQ) FROM AUDIT WHERE ID = " + std::to_string(id));
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    std::string record(int id) {
        return family_test::dump(db_, "SELECT SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM EVNTSERVER WHERE ID = " +
                                          std::to_string(id));
    }
    // The audit count is included so that a refused command that left an audit row would show up
    // even with the destinations untouched.
    std::string state() {
        return family_test::dump(db_, "SELECT * FROM EVNTSERVER ORDER BY ID") +
               family_test::dump(db_, "SELECT count(*) FROM AUDIT");
    }

    // Must stay above `db_`, whose initializer calls it: members are initialized in the order they
    // are declared.
    TempDir dir_;
    std::string db_ = dir_.file("events.db");
};

TEST_F(History, EachChangeOfADestinationIsListedWithTheFieldsItChanged) {
    ok({"createeventdest", "-i", "30", "-p", "NAME=NORTH", "TYPE=M", "HOST1=mx.example.org:25"});
    const std::string created = change(30);
    ok({"editeventdest", "-i", "30", "-p", "DESC=rack 4", "HOST2=mx2.example.org:587"});
    const std::string edited = change(30);
    // One command, two audit rows: 30 gains the flag under its own ID, and 3 loses it under ID 3.
    ok({"editeventdest", "-i", "30", "-p", "DEFAULT=Y"});
    const std::string defaulted = change(30);
    const std::string cleared = change(3);  // 3 lost the flag to 30

    Outcome o = cli({"--format", "csv", "historyeventdest", "-i", "30"});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    std::istringstream rows(o.out);
    std::string line, text;
    std::getline(rows, line);
    EXPECT_EQ(line, "Change,Time,User,Kind,Field,Old value,New value\r");
    // The time and user columns vary; the rest is the history.
    while (std::getline(rows, line)) {
        // Splitting at every comma is enough because no value used in this test contains one.
        std::vector<std::string> cells;
        std::stringstream fields(line);
        std::string cell;
        while (std::getline(fields, cell, ',')) cells.push_back(cell);
        ASSERT_GE(cells.size(), 6u) << line;
        EXPECT_EQ(cells[2], userName());
        // getline removes only the newline, so the last cell keeps its carriage return. A created
        // name has no old value: its cells end `create,name,,NORTH\r`, which gives two blanks
        // before NORTH in the text.
        text += cells[0] + " " + cells[3] + " " + cells[4] + " " + cells[5] + " " + (cells.size() > 6 ? cells[6] : "") + "\n";
    }
    EXPECT_EQ(text, created + " create name  NORTH\r\n" + created + " create type  M\r\n" + created +
                        " create default  N\r\n" + created + " create address1  mx.example.org:25\r\n" + edited +
                        " edit description  rack 4\r\n" + edited + " edit address2  mx2.example.org:587\r\n" +
                        defaulted + " edit default N Y\r\n");

    // The destination that lost the flag has that change in its history.
    Outcome other = cli({"--format", "csv", "historyeventdest", "-i", "3"});
    // The number and the change are looked for separately because the time and user columns stand
    // between them.
    EXPECT_NE(other.out.find(cleared + ","), std::string::npos) << other.out;
    EXPECT_NE(other.out.find(",clear-default,default,Y,N\r\n"), std::string::npos) << other.out;

    // --since leaves out what came before; a time that is none is refused.
    Outcome none = cli({"historyeventdest", "-i", "30", "--since", "2999-01-01"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.err, "066I: The audit holds no change of event destination 30.\n");
    Outcome bad = cli({"historyeventdest", "-i", "30", "--since", "yesterday"});
    EXPECT_EQ(bad.exitCode, 6);
    EXPECT_NE(bad.err.find("067E: yesterday is not a date or time"), std::string::npos) << bad.err;
}

TEST_F(History, ARevertRestoresWhatTheChangeReplacedAndIsAuditedNamingIt) {
    ok({"editeventdest", "-i", "3", "-p", "DESC=changed", "HOST2=a2.example.org:7321"});
    const std::string edit = change(3);
    Outcome reverted = cli({"reverteventdest", "--change", edit});
    ASSERT_EQ(reverted.exitCode, 0) << reverted.err;
    EXPECT_EQ(reverted.err, "068I: Change " + edit + " was reverted: event destination 3 is as it was before it.\n");
    // The edit had added a second address, so the revert must take it out of both HOSTNAME and
    // PORT as well as bring back the description.
    EXPECT_EQ(record(3), "ALPHA|T|Main|a1.example.org|7320|Y\n");
    EXPECT_EQ(family_test::dump(db_, "SELECT COMMAND FROM AUDIT WHERE SEQ = (SELECT max(SEQ) FROM AUDIT)"),
              "revert " + edit + "\n");

    // A create is undone by a delete, and that delete by a create.
    ok({"createeventdest", "-i", "31", "-p", "NAME=SOUTH", "TYPE=W", "HOST1=web.example.org:8080", "DESC=-"});
    const std::string create = change(31);
    ok({"reverteventdest", "--change", create});
    EXPECT_EQ(record(31), "");
    // The revert that deleted 31 was audited under that ID, so its number can still be read
    // although the row is gone. It is read before the command runs, and reverting it brings back
    // every field, the description `-` included.
    ok({"reverteventdest", "--change", change(31)});
    EXPECT_EQ(record(31), "SOUTH|W|-|web.example.org|8080|N\n");
}

TEST_F(History, ARevertAfterALaterChangeIsAConflictNamingItAndChangesNothing) {
    ok({"editeventdest", "-i", "3", "-p", "DESC=first"});
    const std::string first = change(3);
    ok({"editeventdest", "-i", "3", "-p", "DESC=second"});
    const std::string second = change(3);
    // Taken after both edits; the refused revert and each case below must leave exactly this.
    const std::string before = state();
    Outcome o = cli({"reverteventdest", "--change", first});
    EXPECT_EQ(o.exitCode, 9) << o.err;
    EXPECT_EQ(o.err, "072I: Change " + second + " changed the event destination after change " + first +
                         ".\n069E: Change " + first +
                         " was not reverted: the event destination has changed since; nothing was changed.\n");
    EXPECT_EQ(state(), before);

    // An unknown change number exits with 3, while malformed, missing, repeated or foreign
    // arguments exit with 6.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char *key;
    } cases[] = {
        {{"reverteventdest", "--change", "99999"}, 3, "070E"},
        {{"reverteventdest", "--change", "x"}, 6, "071E"},
        {{"reverteventdest"}, 6, "071E"},
        {{"reverteventdest", "--change", "1", "--change", "2"}, 6, "034E"},
        {{"reverteventdest", "-i", "3"}, 6, "030E"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome r = cli(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(std::string(c.key) + ": "), std::string::npos) << r.err;
        EXPECT_EQ(state(), before);
    }
    // Viewing is not enough.
    ASSERT_EQ(run({kMonserver, "revoke", "--db", db_, userName(), "--edit"}).exitCode, 0);
    Outcome refused = cli({"reverteventdest", "--change", second});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_EQ(record(3), "ALPHA|T|second|a1.example.org|7320|Y\n");
}

}  // namespace
}  // namespace e2e

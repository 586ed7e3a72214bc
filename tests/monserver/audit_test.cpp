// monserver audit: its filters, its JSON and the pruning of old rows, on an
// audit trail written by hand so that its times and names are known.
#include "tests/monserver/commands.h"
#include "tests/monserver/fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

using e2e::Outcome;
using testing_support::kMonserver;
using testing_support::runToEnd;
using testing_support::TempDir;

// Five changes over two days; "alicex" and "alice (asx)" are other people
// than alice, whose name they start with.
const char *const kTrail =
    "DELETE FROM AUDIT;"
    "INSERT INTO AUDIT (TIME, USER, COMMAND, ID, BEFORE, AFTER) VALUES"
    " ('2026-12-30T09:00:00.000Z', 'alice', 'create', 3, NULL, '{\"ID\":3,\"SRVRNAME\":\"GAMMA\"}'),"
    " ('2026-12-30T10:00:00.000Z', 'alice (as monserver)', 'edit', 3, '{\"ID\":3}', '{\"ID\":3,\"TEXT\":\"x\"}'),"
    " ('2026-12-30T11:00:00.000Z', 'bob', 'delete', 42, '{\"ID\":42}', NULL),"
    " ('2026-12-31T08:00:00.000Z', 'carol', 'rights', -1, '{\"NAME\":\"bob\"}', '{\"NAME\":\"bob\"}'),"
    " ('2026-12-31T09:00:00.000Z', 'alicex', 'create', 999, NULL, '{\"ID\":999}'),"
    " ('2026-12-31T09:30:00.000Z', 'alice (asx)', 'delete', 999, '{\"ID\":999}', NULL);";

class AuditCommand : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(test_support::execSql(db_, kTrail), ""); }
    Outcome audit(std::vector<std::string> args) {
        args.insert(args.begin(), {kMonserver, "audit", "--db", db_});
        return runToEnd(args);
    }
    TempDir dir_;
    std::string db_ = testing_support::makeSmallDatabase(dir_);
};

// The hour of each line's time (its 12th and 13th characters), in order.
std::vector<std::string> hours(const std::string &text) {
    std::vector<std::string> found;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) found.push_back(text.substr(at + 8, 5));
    return found;
}

TEST_F(AuditCommand, FiltersTakeTheRowsOfTheirPeopleIdsAndTimes) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> rows;  // day and hour: "30T09"
    } cases[] = {
        {{}, {"30T09", "30T10", "30T11", "31T08", "31T09", "31T09"}},
        {{"--user", "alice"}, {"30T09", "30T10"}},
        {{"--user", "alice", "--user", "bob"}, {"30T09", "30T10", "30T11"}},
        {{"--user", "alice (as monserver)"}, {"30T10"}},
        {{"--user", "monserver"}, {}},
        {{"--id", "3"}, {"30T09", "30T10"}},
        {{"--id", "42", "--id", "999"}, {"30T11", "31T09", "31T09"}},
        {{"--since", "2026-12-30T10:00", "--until", "2026-12-31"}, {"30T10", "30T11"}},
        {{"--until", "2026-12-30 10:00:00Z"}, {"30T09"}},
        {{"--since", "2026-12-31T09:30"}, {"31T09"}},
        {{"--user", "carol", "--id", "3"}, {}},
        {{"--user", "alice", "--id", "3", "--since", "2026-12-30T09:30"}, {"30T10"}},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const Outcome o = audit(c.args);
        ASSERT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(hours(o.out), c.rows) << o.out;
    }
}

TEST_F(AuditCommand, BadTimesIdsAndMixedOptionsAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{"--until", "yesterday"}, "--until: 'yesterday' is not a date or time"},
        {{"--since", "2026-13-40"}, "--since: '2026-13-40' is not a date or time"},
        {{"--prune-before", "soon"}, "--prune-before: 'soon' is not a date or time"},
        {{"--id", "1000"}, "--id"},
        {{"--format", "xml"}, "--format"},
        {{"--prune-before", "2026-12-31", "--user", "bob"}, "excludes"},
    };
    const std::string before = testing_support::readFile(db_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Outcome o = audit(c.args);
        EXPECT_EQ(o.exitCode, 2) << o.err;
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(testing_support::readFile(db_), before);
}

// JSON a script can read: numbers and nulls where they belong, records as
// objects, and a forged row (a record that is no JSON, names with controls
// and a bidirectional override) kept whole but shown in ASCII only.
TEST_F(AuditCommand, JsonIsOneArrayOfRowsInAsciiThatReadsBackWhole) {
    ASSERT_EQ(test_support::execSql(db_, "INSERT INTO AUDIT (TIME, USER, COMMAND, ID, BEFORE, AFTER) VALUES"
                                         " ('2027-01-01T00:00:00.000Z', 'eve' || char(10, 27) || '[31m' ||"
                                         " char(0x202E), 'edit', 5, 'not json', '{\"TEXT\":\"\u00e9\"}')"),
              "");
    const Outcome o = audit({"--format", "json"});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_TRUE(std::all_of(o.out.begin(), o.out.end(),
                            [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); }))
        << o.out;
    const auto rows = nlohmann::json::parse(o.out);
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0]["time"], "2026-12-30T09:00:00.000Z");
    EXPECT_EQ(rows[0]["id"], 3);
    EXPECT_TRUE(rows[0]["before"].is_null());
    EXPECT_EQ(rows[0]["after"]["SRVRNAME"], "GAMMA");
    EXPECT_EQ(rows[1]["user"], "alice (as monserver)");
    EXPECT_TRUE(rows[2]["after"].is_null());
    EXPECT_TRUE(rows[3]["id"].is_null()) << "a change of a user has no destination ID";
    const auto &forged = rows[6];
    EXPECT_EQ(forged["user"], "eve\n\x1b[31m\u202e");
    EXPECT_EQ(forged["before"], "not json");
    EXPECT_EQ(forged["after"]["TEXT"], "\u00e9");
    // Each row on a line of its own, the filters as in text.
    const Outcome one = audit({"--format", "json", "--id", "42"});
    EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 3) << one.out;
    EXPECT_EQ(nlohmann::json::parse(one.out).size(), 1u);
    EXPECT_EQ(audit({"--format", "json", "--user", "nobody"}).out, "[]\n");
}

// Pruning removes the rows before the time and nothing else, and is itself
// a row of the trail, under the person who ran it.
TEST_F(AuditCommand, PruningRemovesTheOlderRowsAndIsAudited) {
    Outcome o = audit({"--prune-before", "2026-12-31"});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.err.find("removed 3 audit rows before 2026-12-31"), std::string::npos) << o.err;
    o = audit({"--format", "json"});
    const auto rows = nlohmann::json::parse(o.out);
    ASSERT_EQ(rows.size(), 4u) << o.out;
    EXPECT_EQ(rows[0]["time"], "2026-12-31T08:00:00.000Z");
    const auto &pruned = rows[3];
    EXPECT_EQ(pruned["command"], "prune-audit");
    EXPECT_EQ(pruned["user"], monserver::currentUser());
    EXPECT_TRUE(pruned["id"].is_null());
    EXPECT_EQ(pruned["after"], (nlohmann::json{{"BEFORE", "2026-12-31T00:00:00.000Z"}, {"REMOVED", 3}}));

    // Nothing older left: still recorded, with nothing removed.
    o = audit({"--prune-before", "2026-12-31"});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.err.find("removed 0 audit rows"), std::string::npos) << o.err;
    EXPECT_EQ(nlohmann::json::parse(audit({"--format", "json", "--user", monserver::currentUser()}).out).size(), 2u);
}

// A writer holding the lock makes the prune wait, then fail whole.
TEST_F(AuditCommand, ABusyDatabaseIsPrunedNotAtAll) {
    test_support::ForeignLock lock(db_, "BEGIN EXCLUSIVE");
    ASSERT_TRUE(lock.held()) << lock.error();
    const Outcome o = audit({"--prune-before", "2027-01-01"});
    EXPECT_EQ(o.exitCode, 1) << o.err;
    EXPECT_NE(o.err.find("nothing was removed"), std::string::npos) << o.err;
    ASSERT_TRUE(lock.release());
    EXPECT_EQ(test_support::selectValue(db_, "SELECT COUNT(*) FROM AUDIT"), "6");
}

}  // namespace

// monserver grant, revoke, users, remove-user and the audit of users'
// rights and tokens, run as processes.
#include "tests/monserver/commands.h"

#include "monserver/database.h"
#include "monserver/server.h"
#include "tests/monserver/fixture.h"


#include <gtest/gtest.h>

#include <algorithm>

namespace {

using e2e::Outcome;
using testing_support::kMonserver;
using testing_support::readFile;
using testing_support::runToEnd;
using testing_support::TempDir;

std::string users(const std::string &db) {
    const Outcome listed = runToEnd({kMonserver, "users", "--db", db});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    return listed.out;
}

// Each line's first two fields: the user and its rights.
std::string rights(const std::string &db) {
    std::string out;
    const std::string listed = users(db);
    for (std::size_t start = 0; start < listed.size();) {
        const auto end = listed.find('\n', start);
        const std::string line = listed.substr(start, end - start);
        out += line.substr(0, line.find('\t', line.find('\t') + 1)) + "\n";
        start = end == std::string::npos ? listed.size() : end + 1;
    }
    return out;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST(UsersCommands, RightsChangeOnlyForKnownUsersAndEveryChangeIsAudited) {
    TempDir dir;
    const std::string db = testing_support::makeSmallDatabase(dir);
    const Outcome added = runToEnd({kMonserver, "add-user", "--db", db, "carol", "--may-view"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    const std::string token = added.out.substr(0, 64);
    EXPECT_EQ(rights(db), "alice\tview\ncarol\tview\n");

    // A misspelt name changes nothing.
    const std::string before = readFile(db);
    for (const char *command : {"grant", "revoke"}) {
        const Outcome misspelt = runToEnd({kMonserver, command, "--db", db, "carl", "--edit"});
        EXPECT_EQ(misspelt.exitCode, 1) << command;
        EXPECT_NE(misspelt.err.find("no user carl in " + db), std::string::npos) << misspelt.err;
        EXPECT_EQ(readFile(db), before);
    }
    ASSERT_EQ(runToEnd({kMonserver, "grant", "--db", db, "carol", "--edit"}).exitCode, 0);
    EXPECT_EQ(rights(db), "alice\tview\ncarol\tview,edit\n");
    EXPECT_EQ(users(db).find(token), std::string::npos);

    const Outcome unknown = runToEnd({kMonserver, "remove-user", "--db", db, "carl"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.err.find("no user carl"), std::string::npos) << unknown.err;
    const Outcome removed = runToEnd({kMonserver, "remove-user", "--db", db, "carol"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(rights(db), "alice\tview\n");
    std::string error;
    auto server = monserver::Server::open(db, error);
    ASSERT_TRUE(server) << error;
    EXPECT_EQ(server->authenticate(token).status, monserver::Server::Identity::Unknown);

    // add-user, grant and remove-user each left a row: no ID, the user's
    // record before and after, never a token.
    const Outcome audit = runToEnd({kMonserver, "audit", "--db", db});
    ASSERT_EQ(audit.exitCode, 0) << audit.err;
    const auto rows = lines(audit.out);
    ASSERT_EQ(rows.size(), 3u) << audit.out;
    const char *commands[] = {"\tadd-user\t-\t-\t{\"NAME\":\"carol\",\"MAY_VIEW\":1,\"MAY_EDIT\":0,\"TOKEN\":1}",
                              ("\trights\t-\t{\"NAME\":\"carol\",\"MAY_VIEW\":1,\"MAY_EDIT\":0,\"TOKEN\":1}\t"
                               "{\"NAME\":\"carol\",\"MAY_VIEW\":1,\"MAY_EDIT\":1,\"TOKEN\":1}"),
                              "\tremove-user\t-\t{\"NAME\":\"carol\",\"MAY_VIEW\":1,\"MAY_EDIT\":1,\"TOKEN\":1}\t-"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_NE(rows[i].find(commands[i]), std::string::npos) << rows[i];
        EXPECT_EQ(rows[i].find(token), std::string::npos);
    }
    EXPECT_EQ(audit.out.find(token), std::string::npos);
}

// A name another tool wrote with a newline and a tab stays in its field of
// its line, escaped as moncli escapes text for a terminal.
TEST(UsersCommands, AuditEscapesNamesFromOutside) {
    TempDir dir;
    const std::string db = testing_support::makeSmallDatabase(dir);
    ASSERT_EQ(runToEnd({kMonserver, "grant", "--db", db, "alice", "--edit"}).exitCode, 0);
    ASSERT_EQ(test_support::execSql(db,
                                    "INSERT INTO AUDIT (TIME, USER, COMMAND, ID) VALUES "
                                    "('2026-12-30T10:00:00.000Z', 'eve' || char(10) || '2026-12-30T10:00:01.000Z' || "
                                    "char(9) || 'root', 'delete', 1)"),
              "");
    const Outcome audit = runToEnd({kMonserver, "audit", "--db", db, "--since", "2026-12-30T10:00"});
    ASSERT_EQ(audit.exitCode, 0) << audit.err;
    const auto forged = audit.out.find("eve\\n2026-12-30T10:00:01.000Z\\troot\tdelete\t1");
    EXPECT_NE(forged, std::string::npos) << audit.out;
    EXPECT_EQ(std::count(audit.out.begin(), audit.out.end(), '\n'), static_cast<long>(lines(audit.out).size()));
}

// What another tool may have written into the user table and the audit
// trail reaches the terminal escaped by the one rule moncli follows: no
// control character, C1 control or bidirectional override goes out raw, and
// text that is only not ASCII goes out as it is.
TEST(UsersCommands, UsersAndAuditShowOutsideTextAsMoncliDoes) {
    struct Case {
        const char *name;
        std::string raw, shown;
        std::string inJson;  // as shown inside the record's JSON, where SQLite escapes C0 controls
    } cases[] = {
        {"escape", "\x1b[2J", "\\x1b[2J", "\\u001b[2J"},
        {"delete", "a\x7f" "b", "a\\x7f" "b", "a\\x7f" "b"},
        {"c1 as UTF-8", "\xc2\x9b" "31m", "\\u009b" "31m", "\\u009b" "31m"},
        {"lone c1 byte", "\x9b" "31m", "\\x9b" "31m", "\\x9b" "31m"},
        {"right-to-left override", "\xe2\x80\xae" "gpj", "\\u202e" "gpj", "\\u202e" "gpj"},
        {"not ASCII only", "Jos\xc3\xa9", "Jos\xc3\xa9", "Jos\xc3\xa9"},
    };
    TempDir dir;
    const std::string db = testing_support::makeSmallDatabase(dir);
    for (const Case &c : cases) {
        // The name as a blob literal, so that every byte goes in as it is.
        std::string hex;
        for (const char ch : std::string("u-") + c.name + "-" + c.raw) {
            static constexpr char kDigits[] = "0123456789abcdef";
            hex += kDigits[static_cast<unsigned char>(ch) >> 4];
            hex += kDigits[static_cast<unsigned char>(ch) & 0xF];
        }
        const std::string name = "(SELECT CAST(X'" + hex + "' AS TEXT) AS n)";
        ASSERT_EQ(test_support::execSql(db, "INSERT INTO USERS (NAME, MAY_VIEW) SELECT n, 1 FROM " + name +
                                                "; INSERT INTO AUDIT (TIME, USER, COMMAND, ID, BEFORE, AFTER) "
                                                "SELECT '2026-12-30T10:00:00.000Z', n, n, 1, json_object('TEXT', n), n "
                                                "FROM " + name),
                  "")
            << c.name;
    }

    const std::string listed = users(db);
    const Outcome trail = runToEnd({kMonserver, "audit", "--db", db});
    ASSERT_EQ(trail.exitCode, 0) << trail.err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = std::string("u-") + c.name + "-" + c.shown;
        const std::string inJson = std::string("u-") + c.name + "-" + c.inJson;
        EXPECT_NE(listed.find(shown + "\tview\tnone\t"), std::string::npos) << listed;
        // The name in its two fields, in the record's JSON, and as the record.
        EXPECT_NE(trail.out.find(shown + "\t" + shown + "\t1\t{\"TEXT\":\"" + inJson + "\"}\t" + shown + "\n"),
                  std::string::npos)
            << trail.out;
        if (c.raw != c.shown) {
            EXPECT_EQ(listed.find(c.raw), std::string::npos) << listed;
            EXPECT_EQ(trail.out.find(c.raw), std::string::npos) << trail.out;
        }
    }
}

TEST(UsersCommands, AMissingDatabaseNamesInit) {
    TempDir dir;
    const std::string missing = dir.file("missing.db");
    const std::vector<std::vector<std::string>> commands = {
        {"add-user", "--db", missing, "erin"}, {"grant", "--db", missing, "erin", "--view"},
        {"users", "--db", missing},           {"remove-user", "--db", missing, "erin"},
        {"check", "--db", missing},           {"serve", "--db", missing, "--listen", "127.0.0.1:0"},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> line = {kMonserver};
        line.insert(line.end(), args.begin(), args.end());
        const Outcome outcome = runToEnd(line);
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_NE(outcome.err.find("create it with: monserver init --db " + missing), std::string::npos)
            << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
}

}  // namespace

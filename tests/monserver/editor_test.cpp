// The server's change path: what running the change statements does to the
// database, its audit trail and its users' rights.
#include "monserver/editor.h"
#include "monserver/server.h"
#include "soap/soap.h"
#include "tests/monserver/engines.h"
#include "tests/monserver/fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using testing_support::TempDir;

std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

using test_support::ForeignLock;

// The smallTable() database; alice may view and edit, bob only view. The
// cases of TEST_P run over each engine, those of EditorFileTest over an
// SQLite file alone (locks, schema versions, files moved into place).
class EditorTest : public testing_support::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        path_ = smallStore();
        std::string error;
        ASSERT_TRUE(monserver::setRights(path_, "alice", std::nullopt, true, error)) << error;
        ASSERT_TRUE(monserver::setRights(path_, "bob", true, std::nullopt, error)) << error;
        server_ = monserver::Server::open(path_, error);
        ASSERT_TRUE(server_) << error;
    }
    monserver::Reply send(const std::string &sql, const std::string &user = "alice") {
        return server_->answer(soap::queryRequest(sql), user);
    }
    // The answer's one row, or the Fault's faultstring.
    std::vector<std::string> done(const std::string &sql, const std::string &user = "alice") {
        auto reply = send(sql, user);
        auto table = soap::parseTable(reply.envelope);
        if (auto *e = std::get_if<soap::Error>(&table)) {
            ADD_FAILURE() << sql << ": " << e->message;
            return {};
        }
        const auto &t = std::get<soap::Table>(table);
        EXPECT_EQ(t.columns, (std::vector<std::string>{"CHANGED", "IDS", "CLEARED"}));
        std::vector<std::string> values;
        for (std::size_t i = 0; i < t.size(); ++i) values.emplace_back(t.value(i));
        return values;
    }
    std::string refused(const std::string &sql, const std::string &user = "alice") {
        auto reply = send(sql, user);
        EXPECT_TRUE(reply.isFault()) << sql;
        auto table = soap::parseTable(reply.envelope);
        auto *e = std::get_if<soap::Error>(&table);
        return e ? e->message : "(no fault)";
    }
    std::vector<std::optional<std::string>> record(int id) {
        auto rows = select(path_, "SELECT SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM EVNTSERVER "
                                  "WHERE ID = " + std::to_string(id));
        return rows.empty() ? std::vector<std::optional<std::string>>{} : rows.front();
    }
    // Rows of a query, read with the engine's own client.
    std::vector<test_support::SqlRow> select(const std::string &path, const std::string &sql) {
        return engine() == testing_support::Engine::Sqlite ? test_support::selectRows(path, sql)
                                                            : testing_support::pgSelect(path, sql);
    }

    std::string path_;
    std::unique_ptr<monserver::Server> server_;
};

class EditorFileTest : public EditorTest {
protected:
    testing_support::Engine engine() const override { return testing_support::Engine::Sqlite; }
};

INSTANTIATE_TEST_SUITE_P(Engines, EditorTest,
                         ::testing::Values(testing_support::Engine::Sqlite, testing_support::Engine::Postgres),
                         testing_support::engineName);

TEST_P(EditorTest, OnlyUsersWhoMayViewAndEditChangeAnything) {
    const std::string insert = "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT) VALUES (7, 'NEW', 'T', 'h', '1')";
    for (const char *user : {"bob", "mallory", "", "ALICE"}) {
        SCOPED_TRACE(user);
        auto reply = send(insert, user);
        EXPECT_TRUE(reply.isFault());
        EXPECT_EQ(reply.kind, monserver::Reply::Kind::NotAuthorized);
        EXPECT_NE(reply.envelope.find("NotAuthorized: "), std::string::npos);
    }
    EXPECT_TRUE(record(7).empty());
    // The refusal names the user and the command that grants what is missing.
    EXPECT_NE(refused(insert, "bob").find("NotAuthorized: user 'bob' may not edit event destinations; "
                                          "monserver grant --db " + path_ + " bob --edit grants it"),
              std::string::npos);
    EXPECT_NE(refused(insert, "mallory").find("monserver grant --db " + path_ + " mallory --view --edit grants it"),
              std::string::npos);
    // A right revoked takes effect on the next request.
    std::string error;
    ASSERT_TRUE(monserver::setRights(path_, "alice", std::nullopt, false, error)) << error;
    EXPECT_EQ(send(insert).kind, monserver::Reply::Kind::NotAuthorized);
    ASSERT_TRUE(monserver::setRights(path_, "alice", std::nullopt, true, error)) << error;
    EXPECT_EQ(done(insert), (std::vector<std::string>{"1", "7", ""}));

    auto access = [&](const char *user) {
        auto granted = soap::parseAccess(server_->answer(soap::accessRequest("edit"), user).envelope);
        return std::holds_alternative<bool>(granted) && std::get<bool>(granted);
    };
    EXPECT_TRUE(access("alice"));
    EXPECT_FALSE(access("bob"));
    EXPECT_FALSE(access("mallory"));
}

TEST_P(EditorTest, EveryTextIsStoredByteForByteThroughEveryColumn) {
    const std::vector<std::string> texts = {
        "x' OR '1'='1",
        "'; DROP TABLE EVNTSERVER; --",
        "a'); UPDATE USERS SET MAY_EDIT = 1 WHERE NAME = 'bob'; --",
        "/* not a comment */ -- nor this",
        "back\\slash \\' \\\\",
        "semi;colon;;",
        "\"double\" `back` [brackets]",
        "ünïcödé ✓ 事件",
        "control \x01\x02\t\r\n\x1b[2J\x7f",
        "",
        std::string(1020, 'd') + "'",
    };
    // The columns that hold free text, each within its bound; SRVRTYPE, PORT
    // and HOSTNAME (host names, IPv6 in brackets) hold only what the rules
    // allow (InvalidValuesAreRefusedNamingTheColumn), which none of these is.
    struct Column {
        const char *name;
        std::size_t index;  // in record()
        const char *others;  // the other columns a valid record needs
        std::size_t most;    // bytes the column holds
    } columns[] = {
        {"SRVRNAME", 0, "SRVRTYPE, HOSTNAME, PORT) VALUES ('T', 'h', '1'", 64},
        {"TEXT", 2, "SRVRNAME, SRVRTYPE, HOSTNAME, PORT) VALUES ('N', 'T', 'h', '1'", 1024},
    };
    int id = 100;
    for (const std::string &given : texts) {
        for (const Column &c : columns) {
            if (given.empty() && c.index != 2) continue;  // a name is never empty
            const std::string text = given.substr(0, c.most - 1);
            SCOPED_TRACE(std::string(c.name) + " = " + text.substr(0, 60));
            ++id;
            std::string insert = "INSERT INTO TQCAT.EVNTSERVER (ID, " + std::string(c.name) + ", " + c.others;
            insert.insert(insert.find("VALUES (") + 8, std::to_string(id) + ", " + quoted(text) + ", ");
            done(insert + ")");
            EXPECT_EQ(record(id)[c.index], text);
            done("UPDATE TQCAT.EVNTSERVER SET " + std::string(c.name) + " = " + quoted(text + "2") +
                 " WHERE ID = " + std::to_string(id));
            EXPECT_EQ(record(id)[c.index], text + "2");
        }
    }
    // Nothing but the rows asked for changed: bob may still not edit, the
    // other tables stand.
    EXPECT_EQ(select(path_, "SELECT MAY_EDIT FROM USERS WHERE NAME = 'bob'").front().front(), "0");
    EXPECT_EQ(select(path_, "SELECT count(*) FROM EVNTSERVER WHERE ID < 100").front().front(), "4");
}

TEST_P(EditorTest, ExistingAndMissingIdsAreRefusedAndChangeNothing) {
    EXPECT_EQ(refused("INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME) VALUES (1, 'AGAIN')").rfind("Exists: ", 0), 0u);
    EXPECT_EQ(record(1)[0], "ALPHA");
    EXPECT_EQ(refused("UPDATE TQCAT.EVNTSERVER SET SRVRNAME = 'X' WHERE ID = 8").rfind("NotFound: ", 0), 0u);
    EXPECT_EQ(refused("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 8 OR ID = 9").rfind("NotFound: ", 0), 0u);
    // Deleting some that exist and some that do not: those that did go.
    EXPECT_EQ(done("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 8 OR ID = 2 OR ID = 42"),
              (std::vector<std::string>{"2", "2,42", ""}));
    EXPECT_TRUE(record(2).empty());
    EXPECT_EQ(select(path_, "SELECT count(*) FROM AUDIT WHERE ID >= 0").front().front(), "2");
}

// Every INSERT and UPDATE keeps the rules the commands apply; one that
// breaks one is refused with InvalidValue naming the column, and nothing is
// written. An UPDATE is checked against the record it leaves.
TEST_P(EditorTest, InvalidValuesAreRefusedNamingTheColumn) {
    const std::string insert = "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT) VALUES (7, ";
    const std::string update = "UPDATE TQCAT.EVNTSERVER SET ";
    struct Case {
        std::string sql;
        const char *reason;
    } cases[] = {
        {insert + "'N', 'X', 'h', '1')", "InvalidValue: SRVRTYPE is 'T', 'W' or 'M', not 'X'"},
        {insert + "'N', 't', 'h', '1')", "InvalidValue: SRVRTYPE is"},
        {insert + "'', 'T', 'h', '1')", "InvalidValue: SRVRNAME is empty"},
        {insert + "NULL, 'T', 'h', '1')", "InvalidValue: SRVRNAME is empty"},
        {insert + "'N', 'T', NULL, '1')", "InvalidValue: HOSTNAME is empty"},
        {insert + "'N', 'T', 'h,,h3', '1,2,3')", "InvalidValue: HOSTNAME has an empty host (2)"},
        {insert + "'N', 'T', 'a,b,c,d,e,f,g,h,i', '1,2,3,4,5,6,7,8,9')", "InvalidValue: HOSTNAME holds 9 hosts"},
        {insert + "'N', 'T', 'h', '70000')", "InvalidValue: PORT 1 is '70000', not a port"},
        {insert + "'N', 'T', 'h', 'abc')", "InvalidValue: PORT 1 is 'abc'"},
        {insert + "'N', 'T', 'h', '+80')", "InvalidValue: PORT 1 is '+80'"},
        {insert + "'N', 'T', 'h', '')", "InvalidValue: PORT 1 is ''"},
        {insert + "'N', 'T', 'a,b', '1')", "InvalidValue: PORT holds 1 ports for 2 hosts"},
        {insert + "'N', 'T', 'a', '1,2')", "InvalidValue: PORT holds 2 ports for 1 hosts"},
        {insert + "'N', 'T', 'a b,c d', '1,2')", "InvalidValue: HOSTNAME host 1 'a b' holds a blank"},
        {insert + "'N', 'T', ':80,h:1', '1,2')", "InvalidValue: HOSTNAME host 1 ':80' holds ':'"},
        {insert + "'N', 'T', 'h\x1b[2J', '1')", "InvalidValue: HOSTNAME host 1 'h\x1b[2J' holds a control"},
        {insert + "'N', 'T', 'h,\u202eh', '1,2')", "InvalidValue: HOSTNAME host 2 '\u202eh' holds an invisible"},
        {insert + "'N', 'T', '" + std::string(254, 'h') + "', '1')", "InvalidValue: HOSTNAME host 1 "},
        // Host names that no resolver takes, and IPv6 only in brackets.
        {insert + "'N', 'T', 'a;b', '1')", "InvalidValue: HOSTNAME host 1 'a;b' holds ';', which no host name holds"},
        {insert + "'N', 'T', 'h,-x', '1,2')", "InvalidValue: HOSTNAME host 2 '-x' has a label that starts or ends with '-'"},
        {insert + "'N', 'T', 'a..b', '1')", "InvalidValue: HOSTNAME host 1 'a..b' has an empty label"},
        {insert + "'N', 'T', 'fe80::1', '1')", "InvalidValue: HOSTNAME host 1 'fe80::1' holds ':'"},
        {insert + "'N', 'T', '[fe80::1%eth0]', '1')", "InvalidValue: HOSTNAME host 1 '[fe80::1%eth0]' holds 'fe80::1%eth0' in brackets"},
        {update + "HOSTNAME = '[192.0.2.1],a2' WHERE ID = 1", "InvalidValue: HOSTNAME host 1 '[192.0.2.1]' holds"},
        {insert + "'N', 'T', '" + std::string(2100, 'h') + "', '1')", "InvalidValue: HOSTNAME is 2100 bytes long"},
        {insert + "' ', 'T', 'h', '1')", "InvalidValue: SRVRNAME is only blanks"},
        {insert + "'" + std::string(65, 'n') + "', 'T', 'h', '1')", "InvalidValue: SRVRNAME is 65 bytes long, more than 64"},
        {insert + std::string("'nul\0hidden', 'T', 'h', '1')", 28), "InvalidValue: SRVRNAME holds a NUL"},
        {insert + "'N', 'T', 'h', '00080')", "InvalidValue: PORT 1 is '00080', not a port"},
        {update + "TEXT = '" + std::string(1025, 'd') + "' WHERE ID = 1", "InvalidValue: TEXT is 1025 bytes long"},
        {"INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME) VALUES (7, 'N')", "InvalidValue: SRVRTYPE is"},
        {update + "SRVRTYPE = 'Q' WHERE ID = 1", "InvalidValue: SRVRTYPE is 'T', 'W' or 'M', not 'Q'"},
        {update + "SRVRNAME = NULL WHERE ID = 1", "InvalidValue: SRVRNAME is empty"},
        // ALPHA has two hosts and two ports: one list changed alone must still pair.
        {update + "HOSTNAME = 'a1,a2,a3' WHERE ID = 1", "InvalidValue: PORT holds 2 ports for 3 hosts"},
        {update + "PORT = '80' WHERE ID = 1", "InvalidValue: PORT holds 1 ports for 2 hosts"},
        {update + "PORT = '80,65536' WHERE ID = 1", "InvalidValue: PORT 2 is '65536'"},
    };
    const auto before = select(path_, "SELECT * FROM EVNTSERVER ORDER BY ID");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        auto reply = send(c.sql);
        EXPECT_EQ(reply.kind, monserver::Reply::Kind::ClientFault);
        EXPECT_EQ(refused(c.sql).rfind(c.reason, 0), 0u) << refused(c.sql);
    }
    EXPECT_EQ(select(path_, "SELECT * FROM EVNTSERVER ORDER BY ID"), before);
    EXPECT_EQ(select(path_, "SELECT count(*) FROM AUDIT WHERE ID >= 0").front().front(), "0");
    // The edges that hold: port 0 and 65535, eight hosts, and a change of a
    // column the rules leave free on a row another tool wrote badly.
    done(insert + "'N', 'W', 'a,b,c,d,e,f,g,h', '0,65535,1,2,3,4,5,6')");
    done(update + "HOSTNAME = '[2001:db8::1],[::1]', PORT = '80,0' WHERE ID = 2");
    done(update + "HOSTNAME = 'a1,a2,a3', PORT = '1,2,3' WHERE ID = 1");
    done(update + "TEXT = 'still no lists' WHERE ID = 3");
}

TEST_P(EditorTest, AnUpdateWhoseExpectedValuesChangedIsAConflict) {
    // GAMMA's lists are NULL, which an expectation of '' matches.
    done("UPDATE TQCAT.EVNTSERVER SET HOSTNAME = 'g1', PORT = '7' WHERE ID = 3 AND HOSTNAME = '' AND PORT = ''");
    EXPECT_EQ(record(3)[3], "g1");
    EXPECT_EQ(refused("UPDATE TQCAT.EVNTSERVER SET HOSTNAME = 'g2', PORT = '8' WHERE ID = 3 AND HOSTNAME = ''")
                  .rfind("Conflict: ", 0),
              0u);
    EXPECT_EQ(record(3)[3], "g1");
    EXPECT_EQ(record(3)[4], "7");
}

TEST_P(EditorTest, TheDefaultStaysUniqueAndTheAnswerNamesWhoLostIt) {
    // ALPHA (1) is the default.
    EXPECT_EQ(done("INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT, DFLTSRVR) VALUES (7, 'NEW', 'T', 'h', '1', 'Y')"),
              (std::vector<std::string>{"1", "7", "1"}));
    EXPECT_EQ(done("UPDATE TQCAT.EVNTSERVER SET DFLTSRVR = 'Y' WHERE ID = 999"),
              (std::vector<std::string>{"1", "999", "7"}));
    // Making the default the default again clears nobody.
    EXPECT_EQ(done("UPDATE TQCAT.EVNTSERVER SET DFLTSRVR = 'Y' WHERE ID = 999"),
              (std::vector<std::string>{"1", "999", ""}));
    EXPECT_EQ(done("INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT) VALUES (8, 'PLAIN', 'M', 'h', '25')"),
              (std::vector<std::string>{"1", "8", ""}));
    EXPECT_EQ(record(8)[5], "N");
    EXPECT_EQ(select(path_, "SELECT ID FROM EVNTSERVER WHERE DFLTSRVR = 'Y'"), (std::vector<test_support::SqlRow>{{"999"}}));
}

TEST_F(EditorFileTest, EachChangeLeavesAnAuditRowWithTheRecordBeforeAndAfter) {
    done("INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT, DFLTSRVR) VALUES (7, 'NEW', 'T', 'h', '1', 'Y')");
    done("UPDATE TQCAT.EVNTSERVER SET TEXT = 'said \"hi\"' WHERE ID = 7");
    done("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 7");
    refused("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 7");
    const auto rows = select(path_,
                             "SELECT USER, COMMAND, ID, json_extract(BEFORE, '$.DFLTSRVR'), "
                             "json_extract(AFTER, '$.DFLTSRVR'), json_extract(AFTER, '$.TEXT'), "
                             "TIME LIKE '____-__-__T__:__:__.___Z' FROM AUDIT WHERE ID >= 0 ORDER BY SEQ");
    using R = std::vector<std::optional<std::string>>;
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (R{"alice", "clear-default", "1", "Y", "N", "first", "1"}));
    EXPECT_EQ(rows[1], (R{"alice", "create", "7", std::nullopt, "Y", std::nullopt, "1"}));
    EXPECT_EQ(rows[2], (R{"alice", "edit", "7", "Y", "Y", "said \"hi\"", "1"}));
    EXPECT_EQ(rows[3], (R{"alice", "delete", "7", "Y", std::nullopt, std::nullopt, "1"}));
}

// A file that says it is of a newer schema keeps that version when the
// pieces this schema needs are added to it.
TEST_F(EditorFileTest, AFileOfANewerSchemaIsNeverMarkedOlder) {
    TempDir other;
    const std::string newer = testing_support::makeFirstSchemaDatabase(other);
    ASSERT_EQ(test_support::execSql(newer, "PRAGMA user_version = 7"), "");
    std::string token, error;
    ASSERT_TRUE(monserver::addUser(newer, "carol", true, token, error)) << error;
    ASSERT_TRUE(monserver::setRights(newer, "carol", std::nullopt, true, error)) << error;
    EXPECT_EQ(select(newer, "PRAGMA user_version").front().front(), "7");
    using R = std::vector<std::optional<std::string>>;
    EXPECT_EQ(select(newer, "SELECT NAME, MAY_EDIT FROM USERS WHERE NAME = 'carol'"), (std::vector<R>{{"carol", "1"}}));
}

TEST_F(EditorFileTest, ADatabaseOfTheFirstSchemaIsUpgradedWithNothingLost) {
    TempDir other;
    const std::string old = testing_support::makeFirstSchemaDatabase(other);
    // carol's token as the first version kept it.
    const std::string token(64, 'c');
    std::string hash, error;
    for (unsigned char b : monserver::hashToken(token)) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        hash += kDigits[b >> 4];
        hash += kDigits[b & 0xF];
    }
    ASSERT_EQ(test_support::execSql(old, "INSERT INTO USERS VALUES ('carol', 1, X'" + hash + "')"), "");
    const auto usersBefore = select(old, "SELECT NAME, MAY_VIEW FROM USERS ORDER BY NAME");
    const auto rowsBefore = select(old, "SELECT * FROM EVNTSERVER ORDER BY ID");
    ASSERT_EQ(select(old, "PRAGMA user_version").front().front(), "1");
    {
        // A server reads the file as it is.
        auto server = monserver::Server::open(old, error);
        ASSERT_TRUE(server) << error;
        EXPECT_EQ(server->authenticate(token).user, "carol");
    }

    ASSERT_TRUE(monserver::setRights(old, "carol", std::nullopt, true, error)) << error;
    EXPECT_EQ(select(old, "PRAGMA user_version").front().front(), "3");
    EXPECT_EQ(select(old, "SELECT NAME, MAY_VIEW FROM USERS ORDER BY NAME"), usersBefore);
    using Row = std::vector<std::optional<std::string>>;
    EXPECT_EQ(select(old, "SELECT NAME, hex(HASH), MADE FROM TOKENS"), (std::vector<Row>{{"carol", hash, std::nullopt}}));
    EXPECT_EQ(select(old, "SELECT * FROM EVNTSERVER ORDER BY ID"), rowsBefore);
    using R = std::vector<std::optional<std::string>>;
    EXPECT_EQ(select(old, "SELECT NAME, MAY_EDIT FROM USERS ORDER BY NAME"),
              (std::vector<R>{{"alice", "0"}, {"carol", "1"}}));
    // The token still works, and carol may now change the table.
    auto server = monserver::Server::open(old, error);
    ASSERT_TRUE(server) << error;
    EXPECT_EQ(server->authenticate(token).user, "carol");
    auto reply = server->answer(soap::queryRequest("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 42"), "carol");
    EXPECT_FALSE(reply.isFault()) << reply.envelope;
    EXPECT_EQ(select(old, "PRAGMA journal_mode").front().front(), "wal");
}

TEST_P(EditorTest, OfTwoServersCreatingOneIdExactlyOneWins) {
    std::string error;
    auto second = monserver::Server::open(path_, error);
    ASSERT_TRUE(second) << error;
    for (int id = 500; id < 520; ++id) {
        const std::string sql = "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRTYPE, HOSTNAME, PORT, SRVRNAME) VALUES (" +
                                std::to_string(id) + ", 'T', 'h', '1', ";
        monserver::Reply a, b;
        std::thread first([&] { a = server_->answer(soap::queryRequest(sql + "'A')"), "alice"); });
        b = second->answer(soap::queryRequest(sql + "'B')"), "alice");
        first.join();
        ASSERT_NE(a.isFault(), b.isFault()) << a.envelope << b.envelope;
        const auto &loser = a.isFault() ? a : b;
        EXPECT_NE(loser.envelope.find("Exists: "), std::string::npos) << loser.envelope;
        EXPECT_EQ(record(id)[0], a.isFault() ? "B" : "A");
    }
}

TEST_F(EditorFileTest, AServerOpenedWhileTheFileWasLockedStillTakesChanges) {
    ForeignLock lock(path_, "BEGIN EXCLUSIVE");
    ASSERT_TRUE(lock.held());
    std::string error;
    auto server = monserver::Server::open(path_, error);
    lock.release();
    ASSERT_TRUE(server) << error;
    auto reply = server->answer(soap::queryRequest("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 2"), "alice");
    EXPECT_FALSE(reply.isFault()) << reply.envelope;
    EXPECT_TRUE(record(2).empty());
}

// Changes queued behind one another while another process holds the lock
// each wait the busy time at most, not their place in the queue times it:
// a client's own deadline must not run out first.
TEST_F(EditorFileTest, ChangesQueuedBehindALockWaitOneBusyTimeInAll) {
    monserver::Server::Options options;
    options.busyTimeoutMs = 300;
    std::string error;
    auto server = monserver::Server::open(path_, options, error);
    ASSERT_TRUE(server) << error;
    ForeignLock lock(path_, "BEGIN IMMEDIATE");
    ASSERT_TRUE(lock.held());
    constexpr int kChanges = 8;
    std::vector<monserver::Reply> replies(kChanges);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChanges; ++i)
        threads.emplace_back([&, i] {
            replies[static_cast<std::size_t>(i)] = server->answer(
                soap::queryRequest("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 2"), "alice");
        });
    // Held well past one busy time but short of the queue's eight.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    lock.release();
    for (auto &t : threads) t.join();
    for (const auto &reply : replies) {
        EXPECT_TRUE(reply.isFault());
        EXPECT_NE(reply.envelope.find("DatabaseBusy: the database is locked by another process (waited 300 ms)"),
                  std::string::npos) << reply.envelope;
    }
    EXPECT_FALSE(record(2).empty());
}

// The busy time runs from when the request was read, so that a change that
// waited for a worker waits no longer than it for the lock; without a lock to
// wait for, a change read long ago still runs.
TEST_F(EditorFileTest, TheBusyTimeRunsFromTheRequestsArrival) {
    monserver::Server::Options options;
    options.busyTimeoutMs = 400;
    std::string error;
    auto server = monserver::Server::open(path_, options, error);
    ASSERT_TRUE(server) << error;

    const auto queued = server->read(soap::queryRequest("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 2"));
    ForeignLock lock(path_, "BEGIN IMMEDIATE");
    ASSERT_TRUE(lock.held());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // its busy time spent in a queue
    const auto asked = std::chrono::steady_clock::now();
    const monserver::Reply late = server->answer(queued, "alice");
    const auto waited = std::chrono::steady_clock::now() - asked;
    lock.release();
    EXPECT_NE(late.envelope.find("DatabaseBusy:"), std::string::npos) << late.envelope;
    EXPECT_LT(waited, std::chrono::milliseconds(300)) << "waited a second busy time";
    EXPECT_FALSE(record(2).empty());

    const auto unlocked = server->read(soap::queryRequest("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 2"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(server->answer(unlocked, "alice").isFault());
    EXPECT_TRUE(record(2).empty());
}

TEST_F(EditorFileTest, ChangesGoToTheFileNowAtThePath) {
    done("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 2");
    // Another database is moved into the path while the server runs.
    TempDir other;
    const std::string fresh = testing_support::makeSmallDatabase(other, "fresh.db");
    std::string error;
    ASSERT_TRUE(monserver::setRights(fresh, "alice", std::nullopt, true, error)) << error;
    ASSERT_EQ(std::rename(fresh.c_str(), path_.c_str()), 0);
    // The old file's log goes with it: left at the path, it would be read
    // as the new file's.
    std::remove((path_ + "-wal").c_str());
    std::remove((path_ + "-shm").c_str());
    done("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 3");
    EXPECT_FALSE(record(2).empty());
    EXPECT_TRUE(record(3).empty());
}

}  // namespace

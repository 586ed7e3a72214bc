// The store over both engines: the same changes leave the same trail, a
// copy moves everything between engines byte for byte, and several servers
// on one store see each other's changes and never both win one.
#include "monserver/audit.h"
#include "monserver/database.h"
#include "monserver/server.h"
#include "monserver/store/postgres.h"
#include "monserver/store/store.h"
#include "soap/soap.h"
#include "tests/monserver/engines.h"
#include "tests/monserver/fixture.h"
#include "tests/support/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

namespace monserver::store {
bool operator==(const StoredUser &a, const StoredUser &b) {
    return a.name == b.name && a.view == b.view && a.edit == b.edit && a.tokenHash == b.tokenHash;
}
bool operator==(const StoredAudit &a, const StoredAudit &b) {
    return a.time == b.time && a.user == b.user && a.command == b.command && a.id == b.id && a.before == b.before &&
           a.after == b.after;
}

}  // namespace monserver::store

namespace {

using testing_support::Engine;
using testing_support::EngineTest;

std::unique_ptr<monserver::Server> serve(const std::string &location, bool snapshot = false) {
    monserver::Server::Options options;
    options.tableCopy = snapshot;
    std::string error;
    auto server = monserver::Server::open(location, options, error);
    EXPECT_TRUE(server) << error;
    return server;
}

monserver::Reply ask(monserver::Server &server, const std::string &sql, const std::string &user = "alice") {
    return server.answer(soap::queryRequest(sql), user);
}

// The audit trail as `monserver audit` shows it, without the times.
std::string trail(const std::string &location) {
    std::ostringstream out;
    std::string error;
    bool usage = false;
    EXPECT_TRUE(monserver::showAudit(location, {}, monserver::AuditFormat::Text, out,
                                     [](std::string_view s) { return std::string(s); }, error, usage))
        << error;
    std::string lines, line;
    std::istringstream in(out.str());
    while (std::getline(in, line)) lines += line.substr(line.find('\t')) + "\n";
    return lines;
}

// Everything a store holds but the audit times, read through the store.
struct Everything {
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::vector<monserver::store::StoredUser> users;
    std::vector<monserver::store::StoredAudit> audit;
};
Everything everything(const std::string &location) {
    Everything out;
    monserver::store::Failure failure;
    auto conn = monserver::store::connect(location, monserver::store::Use::Read, 2000, failure);
    EXPECT_TRUE(conn) << failure.message;
    if (!conn) return out;
    monserver::store::Columns all{};
    all.fill(true);
    conn->rows(all, {}, [&](const monserver::TableRow &row) {
        auto &values = out.rows.emplace_back();
        values.emplace_back(std::to_string(row.id.value_or(-1)));
        for (std::size_t c = 1; c < row.text.size(); ++c)
            values.push_back(row.text[c] ? std::optional<std::string>(*row.text[c]) : std::nullopt);
    });
    conn->storedUsers([&](const monserver::store::StoredUser &u) { out.users.push_back(u); });
    conn->storedAudit([&](const monserver::store::StoredAudit &a) { out.audit.push_back(a); });
    return out;
}
// The changes every engine is put through, and what each answers.
const std::vector<std::string> &changes() {
    static const std::vector<std::string> sql = {
        "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT, DFLTSRVR, TEXT) VALUES "
        "(7, 'NEW', 'T', 'h', '1', 'Y', 'ctl \x01\x1f\t\n\r\b\f\x7f \"q\" \\\\ / ünï ✓')",
        "UPDATE TQCAT.EVNTSERVER SET TEXT = 'said \"hi\"' WHERE ID = 7 AND TEXT = 'wrong'",
        "UPDATE TQCAT.EVNTSERVER SET TEXT = NULL, DFLTSRVR = 'N' WHERE ID = 7",
        "UPDATE TQCAT.EVNTSERVER SET DFLTSRVR = 'Y' WHERE ID = 999",
        "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT) VALUES (7, 'AGAIN', 'T', 'h', '1')",
        "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT) VALUES (8, 'BAD', 'X', 'h', '1')",
        "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 2 OR ID = 7 OR ID = 500",
        "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 2",
    };
    return sql;
}

// What a store answers and records for the changes, the times left out.
struct Outcome {
    std::vector<std::string> answers;
    std::string table, trail;
};

class EngineTwins : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bool absent = false;
        cluster_ = testing_support::PgCluster::get(why, absent);
        if (absent) GTEST_SKIP() << why;
        ASSERT_TRUE(cluster_) << why;
    }
    Outcome run(const std::string &location) {
        std::string error;
        EXPECT_TRUE(monserver::createDatabase(location, testing_support::smallTable(), "alice", error, true)) << error;
        std::string token;
        EXPECT_TRUE(monserver::addUser(location, "bob", false, token, error)) << error;
        EXPECT_TRUE(monserver::setRights(location, "bob", true, std::nullopt, error)) << error;
        Outcome out;
        auto server = serve(location);
        if (!server) return out;
        for (const auto &sql : changes()) out.answers.push_back(ask(*server, sql).envelope);
        for (const char *user : {"alice", "bob", "mallory"})
            out.answers.push_back(ask(*server, "SELECT * FROM TQCAT.EVNTSERVER WHERE ID = 7", user).envelope);
        out.table = ask(*server, "SELECT * FROM TQCAT.EVNTSERVER").envelope;
        out.trail = trail(location);
        return out;
    }

    testing_support::TempDir dir_;
    testing_support::PgCluster *cluster_ = nullptr;
};

TEST_F(EngineTwins, TheSameChangesAnswerAndRecordTheSameBytes) {
    const Outcome sqlite = run(dir_.file("events.db"));
    const Outcome postgres = run(cluster_->freshDatabase());
    ASSERT_EQ(sqlite.answers.size(), postgres.answers.size());
    for (std::size_t i = 0; i < sqlite.answers.size(); ++i) {
        SCOPED_TRACE(i < changes().size() ? changes()[i] : "a query");
        // The Faults name the database; its name differs, nothing else.
        std::string theirs = postgres.answers[i];
        EXPECT_EQ(sqlite.answers[i].substr(0, 200), theirs.substr(0, 200));
    }
    EXPECT_EQ(sqlite.table, postgres.table);
    EXPECT_EQ(sqlite.trail, postgres.trail);
    EXPECT_NE(sqlite.trail.find("\\u0001\\u001f\\t\\n\\r\\b\\f\x7f \\\"q\\\""), std::string::npos) << sqlite.trail;
}

// A text compared with ID stands for the integer SQLite reads in it.
TEST_F(EngineTwins, TextsComparedWithAnIdSelectTheSameRows) {
    const std::string file = dir_.file("events.db"), database = cluster_->freshDatabase();
    std::string error;
    for (const auto &at : {file, database})
        ASSERT_TRUE(monserver::createDatabase(at, testing_support::smallTable(), "alice", error)) << error;
    auto sqlite = serve(file), postgres = serve(database);
    const char *texts[] = {"3",    " 3 ",  "\t3\n", "+3",   "-0",  "3.",   ".3e1", "30e-1", "3e0",  "3.0000000000000001",
                           "0003", "1e400", "3e",   "3 x",  "--3", "3..",  "0x3",  "",      " ",    "1,0",
                           "999",  "9.99e2", "-999", "42.0", "4.2e1", "1e-400", "inf", "nan", "3\v", "\f42"};
    for (const char *text : texts) {
        SCOPED_TRACE(std::string("'") + text + "'");
        std::string quoted;
        for (const char *c = text; *c; ++c) quoted += *c == '\'' ? std::string("''") : std::string(1, *c);
        const std::string sql = "SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = '" + quoted + "' OR ID = 1";
        const std::string answer = ask(*sqlite, sql).envelope;
        EXPECT_EQ(ask(*postgres, sql).envelope, answer);
        const auto id = monserver::store::postgres::integerOf(text);
        const auto rows = test_support::selectRows(file, "SELECT ID FROM EVNTSERVER WHERE ID = '" + quoted + "'");
        EXPECT_EQ(id && (*id == 1 || *id == 2 || *id == 3 || *id == 42 || *id == 999), !rows.empty());
    }
}

// A copy holds every value, user, token and audit row as the source has
// them, in either direction, and refuses a target that holds anything.
TEST_F(EngineTwins, ACopyMovesEverythingBetweenEnginesByteForByte) {
    const std::string source = dir_.file("source.db");
    std::string error, token;
    ASSERT_TRUE(monserver::createDatabase(source, testing_support::smallTable(), "alice", error, true)) << error;
    ASSERT_TRUE(monserver::addUser(source, "bob", true, token, error)) << error;
    ASSERT_FALSE(ask(*serve(source), changes()[0]).isFault());
    // What another tool may have written: a NUL and bytes that are not UTF-8.
    ASSERT_EQ(test_support::execSql(source, "UPDATE EVNTSERVER SET TEXT = CAST(X'6100FF62C3' AS TEXT) WHERE ID = 2"),
              "");
    const Everything original = everything(source);
    ASSERT_EQ(original.rows.size(), 6u);
    ASSERT_EQ(*original.rows[1][3], std::string("a\0\xff" "b\xc3", 5));

    struct Step {
        std::string from, to;
    };
    const std::string database = cluster_->freshDatabase(), back = dir_.file("back.db");
    for (const Step &step : {Step{source, database}, Step{database, back}}) {
        SCOPED_TRACE(step.from + " -> " + step.to);
        monserver::store::Copied copied;
        ASSERT_TRUE(monserver::store::copy(step.from, step.to, copied, error)) << error;
        EXPECT_EQ(copied.destinations, 6u);
        EXPECT_EQ(copied.users, 2u);
        const Everything copy = everything(step.to);
        EXPECT_EQ(copy.rows, original.rows);
        EXPECT_EQ(copy.users, original.users);
        EXPECT_EQ(copy.audit, original.audit);
        EXPECT_EQ(serve(step.to)->authenticate(token).user, "bob");
        // A second copy into it is refused and changes nothing.
        EXPECT_FALSE(monserver::store::copy(step.from, step.to, copied, error));
        EXPECT_EQ(everything(step.to).rows, original.rows);
    }
    EXPECT_EQ(trail(back), trail(source));
}

// The store itself keeps one default, whoever writes to it.
TEST_F(EngineTwins, APostgresStoreRefusesASecondDefaultWrittenPastTheServer) {
    const std::string database = cluster_->freshDatabase();
    std::string error;
    ASSERT_TRUE(monserver::createDatabase(database, testing_support::smallTable(), "alice", error)) << error;
    EXPECT_FALSE(testing_support::PgCluster::execute(database, "UPDATE evntserver SET dfltsrvr = 'Y' WHERE id = 2",
                                                     error));
    EXPECT_NE(error.find("evntserver_one_default"), std::string::npos) << error;
}

// Two servers over one store, as two processes on two hosts would run.
class ManyServers : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        at_ = smallStore();
        std::string error;
        ASSERT_TRUE(monserver::setRights(at_, "alice", true, true, error)) << error;
        first_ = serve(at_, true);
        second_ = serve(at_, true);
        ASSERT_TRUE(first_ && second_);
    }
    std::string at_;
    std::unique_ptr<monserver::Server> first_, second_;
};

INSTANTIATE_TEST_SUITE_P(Engines, ManyServers, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         testing_support::engineName);

TEST_P(ManyServers, AChangeAnsweredByOneIsReadByTheNextQueryOnTheOther) {
    const std::string query = "SELECT ID, TEXT FROM TQCAT.EVNTSERVER WHERE ID = 1 OR ID = 7";
    for (int round = 0; round < 20; ++round) {
        const std::string before = ask(*second_, query).envelope;
        const std::string text = "round " + std::to_string(round);
        const auto reply = ask(*first_, "UPDATE TQCAT.EVNTSERVER SET TEXT = '" + text + "' WHERE ID = 1");
        ASSERT_FALSE(reply.isFault()) << reply.envelope;
        const std::string after = ask(*second_, query).envelope;
        EXPECT_NE(after, before);
        EXPECT_NE(after.find(text), std::string::npos) << after;
    }
}

TEST_P(ManyServers, OfTwoEditsExpectingTheSameValueExactlyOneWins) {
    for (int round = 0; round < 10; ++round) {
        const std::string old = round == 0 ? "first" : "won " + std::to_string(round - 1);
        monserver::Reply a, b;
        const auto edit = [&](monserver::Server &server, const char *who) {
            return ask(server, "UPDATE TQCAT.EVNTSERVER SET TEXT = 'won " + std::to_string(round) + " " + who +
                                   "' WHERE ID = 1 AND TEXT = '" + old + "'");
        };
        std::thread other([&] { a = edit(*first_, "a"); });
        b = edit(*second_, "b");
        other.join();
        ASSERT_NE(a.isFault(), b.isFault()) << a.envelope << b.envelope;
        EXPECT_NE((a.isFault() ? a : b).envelope.find("Conflict: "), std::string::npos);
        // The loser's change is nowhere; the winner's is whole.
        const std::string table = ask(*first_, "SELECT TEXT FROM TQCAT.EVNTSERVER WHERE ID = 1").envelope;
        EXPECT_NE(table.find(a.isFault() ? " b<" : " a<"), std::string::npos) << table;
        ASSERT_FALSE(ask(*second_, "UPDATE TQCAT.EVNTSERVER SET TEXT = 'won " + std::to_string(round) +
                                       "' WHERE ID = 1")
                         .isFault());
    }
}

TEST_P(ManyServers, DefaultsSetAtOnceOnBothLeaveExactlyOne) {
    std::atomic<int> faults{0};
    for (int round = 0; round < 10; ++round) {
        std::thread other([&] {
            if (ask(*first_, "UPDATE TQCAT.EVNTSERVER SET DFLTSRVR = 'Y' WHERE ID = 2").isFault()) ++faults;
        });
        if (ask(*second_, "UPDATE TQCAT.EVNTSERVER SET DFLTSRVR = 'Y' WHERE ID = 3").isFault()) ++faults;
        other.join();
        const auto defaults = soap::parseTable(ask(*first_, "SELECT ID FROM TQCAT.EVNTSERVER WHERE DFLTSRVR = 'Y'").envelope);
        ASSERT_TRUE(std::holds_alternative<soap::Table>(defaults));
        EXPECT_EQ(std::get<soap::Table>(defaults).size(), 1u);
    }
    EXPECT_EQ(faults.load(), 0);
}

// The admin commands over each engine.
class AdminTest : public EngineTest {};
INSTANTIATE_TEST_SUITE_P(Engines, AdminTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         testing_support::engineName);

TEST_P(AdminTest, UsersRightsAndTheirAuditGoThroughEveryCommand) {
    const std::string at = smallStore();
    std::string error, token;
    ASSERT_TRUE(monserver::addUser(at, "carol", true, token, error)) << error;
    ASSERT_TRUE(monserver::setRights(at, "carol", std::nullopt, true, error)) << error;
    ASSERT_TRUE(monserver::setRights(at, "carol", false, std::nullopt, error)) << error;
    EXPECT_FALSE(monserver::setRights(at, "nobody", true, std::nullopt, error, false));
    EXPECT_NE(error.find("no user nobody"), std::string::npos) << error;
    std::vector<monserver::UserRights> users;
    ASSERT_TRUE(monserver::listUsers(at, users, error)) << error;
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[1].name, "carol");
    EXPECT_FALSE(users[1].mayView);
    EXPECT_TRUE(users[1].mayEdit);
    auto server = serve(at);
    EXPECT_EQ(server->authenticate(token).status, monserver::Server::Identity::NoViewRight);
    ASSERT_TRUE(monserver::removeUser(at, "carol", error)) << error;
    EXPECT_FALSE(monserver::removeUser(at, "carol", error));
    EXPECT_EQ(server->authenticate(token).status, monserver::Server::Identity::Unknown);
    const std::string expected = std::string("\troot\tadd-user\t-\t-\t{\"NAME\":\"carol\",\"MAY_VIEW\":1,\"MAY_EDIT\":0,\"TOKEN\":1}\n") +
                                 "\troot\trights\t-\t{\"NAME\":\"carol\",\"MAY_VIEW\":1,\"MAY_EDIT\":0,\"TOKEN\":1}\t"
                                 "{\"NAME\":\"carol\",\"MAY_VIEW\":1,\"MAY_EDIT\":1,\"TOKEN\":1}\n";
    const std::string recorded = trail(at);
    const std::string user = monserver::currentUser();
    std::string mine = expected;
    for (std::size_t at = 0; (at = mine.find("root", at)) != std::string::npos; at += user.size())
        mine.replace(at, 4, user);
    EXPECT_EQ(recorded.substr(0, mine.size()), mine);
    std::vector<std::string> findings;
    // GAMMA (3) has no hosts: the rules find it on either engine.
    EXPECT_EQ(monserver::checkDatabase(at, findings, error), monserver::CheckResult::Invalid) << error;
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rfind("destination 3: HOSTNAME", 0), 0u) << findings[0];
    // init refuses a store that exists.
    EXPECT_FALSE(monserver::createDatabase(at, {}, "alice", error));
    EXPECT_NE(error.find("never overwrites"), std::string::npos) << error;
}

TEST(StoreLocation, ConnectionStringsArePostgresAndTheirPasswordsStayOutOfMessages) {
    using monserver::store::Engine;
    struct Case {
        const char *location;
        Engine engine;
        const char *shown;
    } cases[] = {
        {"/var/lib/monserver/events.db", Engine::Sqlite, "/var/lib/monserver/events.db"},
        {"events.db", Engine::Sqlite, "events.db"},
        {"./host=x.db", Engine::Sqlite, "./host=x.db"},
        {"postgresql://mon:s3cret@db1,db2/events?target_session_attrs=read-write",
         Engine::Postgres, "postgresql://mon@db1,db2/events?target_session_attrs=read-write"},
        {"postgres://db1/events?password=s3cret&sslmode=require", Engine::Postgres,
         "postgres://db1/events?sslmode=require"},
        {"host=db1 dbname=events password='s3 cret' user=mon", Engine::Postgres, "host=db1 dbname=events user=mon"},
        {"dbname = events", Engine::Postgres, "dbname = events"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(monserver::store::engineOf(c.location), c.engine);
        EXPECT_EQ(monserver::store::displayName(c.location), c.shown);
    }
}

}  // namespace

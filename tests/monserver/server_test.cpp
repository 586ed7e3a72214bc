#include "monserver/server.h"

#include "engines.h"
#include "fixture.h"
#include "monserver/database.h"
#include "monserver/recent.h"
#include "monserver/sql/statement.h"
#include "soap/soap.h"
#include "tests/soap/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

using testing_support::makeSmallDatabase;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

std::string idChain(int count) {
    std::string sql = "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM TQCAT.EVNTSERVER "
                      "WHERE (ID = 0";
    for (int i = 1; i < count; ++i) sql += " OR ID = " + std::to_string(i % 1000);
    return sql + ")";
}

// Over each engine (the cases of TEST_P), or over an SQLite file alone
// (ServerFileTest: locks, files moved into place).
class ServerTest : public testing_support::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        path_ = smallStore();
        std::string token, error;
        ASSERT_TRUE(monserver::addUser(path_, "bob", false, token, error)) << error;
        server_ = open();
    }

    std::unique_ptr<monserver::Server> open(monserver::Server::Options options = {}) {
        std::string error;
        auto server = monserver::Server::open(path_, options, error);
        EXPECT_TRUE(server) << error;
        return server;
    }

    soaptest::Table query(const std::string &sql, const std::string &user = "alice") {
        auto parsed = soaptest::readTable(server_->answer(soap::queryRequest(sql), user).envelope);
        if (const auto *error = std::get_if<soap::Error>(&parsed)) {
            ADD_FAILURE() << sql << ": " << error->code << " " << error->message;
            return {};
        }
        return std::get<soaptest::Table>(parsed);
    }

    static soap::Error faultOf(const std::string &envelope) {
        auto parsed = soaptest::readTable(envelope);
        if (!std::holds_alternative<soap::Error>(parsed)) {
            ADD_FAILURE() << "expected a Fault: " << envelope;
            return {};
        }
        EXPECT_EQ(std::get<soap::Error>(parsed).kind, soap::Error::Fault) << envelope;
        return std::get<soap::Error>(parsed);
    }

    static std::vector<std::string> ids(const soaptest::Table &table) {
        std::vector<std::string> out;
        for (std::size_t r = 0; r < table.rowCount; ++r)
            out.push_back(table.values[r * table.columns.size()]);
        return out;
    }

    std::string path_;
    std::unique_ptr<monserver::Server> server_;
};

class ServerFileTest : public ServerTest {
protected:
    testing_support::Engine engine() const override { return testing_support::Engine::Sqlite; }
};

INSTANTIATE_TEST_SUITE_P(Engines, ServerTest,
                         ::testing::Values(testing_support::Engine::Sqlite, testing_support::Engine::Postgres),
                         testing_support::engineName);

using Strings = std::vector<std::string>;

TEST_P(ServerTest, AnswersWithTheRequestedColumnsInOrder) {
    struct Case {
        const char *sql;
        Strings columns, values;
    } cases[] = {
        {"SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM TQCAT.EVNTSERVER WHERE (ID = 1 OR ID = 40 OR ID = 3)",
         {"ID", "SRVRNAME", "SRVRTYPE", "TEXT", "HOSTNAME", "PORT", "DFLTSRVR"},
         {"1", "ALPHA", "T", "first", "a1,a2", "80,81", "Y",
          "3", "GAMMA", "M", "it's <special> & \"quoted\"", "", "", ""}},
        {"select dfltsrvr, id from tqcat.evntserver where id = 2", {"DFLTSRVR", "ID"}, {"N", "2"}},
        {"SELECT TEXT, TEXT FROM TQCAT.EVNTSERVER WHERE ID = 2", {"TEXT", "TEXT"}, {"", ""}},
        {"SELECT * FROM TQCAT.EVNTSERVER WHERE ID = 999",
         {"ID", "SRVRNAME", "SRVRTYPE", "TEXT", "HOSTNAME", "PORT", "DFLTSRVR"},
         {"999", "LAST", "T", "last", "z", "9", "N"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        const auto table = query(c.sql);
        EXPECT_EQ(table.columns, c.columns);
        EXPECT_EQ(table.values, c.values);
    }
}

TEST_P(ServerTest, SelectsTheRowsThatMatchInIdOrder) {
    struct Case {
        const char *where;
        Strings ids;
    } cases[] = {
        {"", {"1", "2", "3", "42", "999"}},
        {"WHERE ID = 12 OR ID = 40 OR ID = 0", {}},
        {"WHERE ID = 999 OR ID = 1 OR ID = 999 OR ID = 1", {"1", "999"}},
        {"WHERE ID = '3'", {"3"}},
        {"WHERE ID = '3' OR ID = '999'", {"3", "999"}},
        // Text compared with ID converts as the database converts it.
        {"WHERE ID = ' 3' OR ID = '042' OR ID = '1.0' OR ID = '9.99e2'", {"1", "3", "42", "999"}},
        {"WHERE ID = '0x3' OR ID = '3abc' OR ID = '2.5' OR ID = ''", {}},
        {"WHERE SRVRNAME = '3.0' OR SRVRNAME = ' 3' OR SRVRNAME = '03'", {}},
        {"WHERE SRVRNAME = 3", {"42"}},
        {"WHERE SRVRNAME = 3 OR SRVRNAME = 'BETA'", {"2", "42"}},
        {"WHERE SRVRNAME = 'alpha'", {}},
        {"WHERE TEXT = ''", {}},
        {"WHERE ID = 1 OR ID = 2 AND SRVRTYPE = 'T'", {"1"}},
        {"WHERE (ID = 1 OR ID = 2 OR ID = 42) AND (SRVRTYPE = 'T' OR SRVRTYPE = 'M')", {"1", "42"}},
        {"WHERE SRVRTYPE = 'T' AND DFLTSRVR = 'N' AND PORT = 9", {"999"}},
        {"WHERE ID = -1 OR ID = 1000", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        EXPECT_EQ(ids(query(std::string("SELECT ID FROM TQCAT.EVNTSERVER ") + c.where)), c.ids);
    }
}

// Any number of IDs, repeats included, in the view command's chain of ORs;
// other comparisons, those with ID within ANDs under the OR too, count
// against the bound on comparisons.
TEST_P(ServerTest, AnyNumberOfIdsInOneQuery) {
    const auto table = query(idChain(40000));
    EXPECT_EQ(ids(table), (Strings{"1", "2", "3", "42", "999"}));

    std::string repeated = "SELECT ID FROM TQCAT.EVNTSERVER WHERE (ID = 42";
    for (int i = 1; i < 100000; ++i) repeated += " OR ID = 42";
    EXPECT_EQ(ids(query(repeated + ")")), (Strings{"42"}));

    const auto pinned = [](int count) {
        std::string mixed = "SELECT ID FROM TQCAT.EVNTSERVER WHERE (ID = 0 AND SRVRTYPE = 'T')";
        for (int id = 1; id < count; ++id)
            mixed += " OR (ID = " + std::to_string(id % 1000) + " AND SRVRTYPE = 'T')";
        return mixed;
    };
    // Two comparisons each.
    EXPECT_EQ(ids(query(pinned(static_cast<int>(monserver::sql::kMaxComparisons) / 2))), (Strings{"1", "42", "999"}));
    const auto fault = faultOf(server_->answer(soap::queryRequest(pinned(20000)), "alice").envelope);
    EXPECT_EQ(fault.code, "soap:Client");
    EXPECT_EQ(fault.message.rfind("QueryTooComplex: the condition holds more than 4096 comparisons", 0), 0u)
        << fault.message;
}

TEST_P(ServerTest, InjectionAttemptsStayLiteralAndChangeNothing) {
    const std::string before = contents(path_);
    const char *literals[] = {
        "x' OR '1'='1",
        "'; DROP TABLE EVNTSERVER; --",
        "ALPHA' --",
        "ALPHA\" OR \"1\"=\"1",
        "') OR ('a'='a",
        "ALPHA'); UPDATE USERS SET MAY_VIEW = 1; --",
    };
    for (const char *literal : literals) {
        SCOPED_TRACE(literal);
        std::string quoted;
        for (const char *p = literal; *p; ++p) quoted += *p == '\'' ? std::string("''") : std::string(1, *p);
        EXPECT_TRUE(ids(query("SELECT ID FROM TQCAT.EVNTSERVER WHERE SRVRNAME = '" + quoted + "'")).empty());
        EXPECT_TRUE(ids(query("SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = '" + quoted + "'")).empty());
    }
    const char *statements[] = {
        "SELECT ID FROM TQCAT.EVNTSERVER; DROP TABLE EVNTSERVER",
        "SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 1; UPDATE USERS SET MAY_VIEW = 1",
        "SELECT NAME, TOKEN_HASH FROM TQCAT.USERS",
        "SELECT ID FROM TQCAT.EVNTSERVER UNION SELECT TOKEN_HASH FROM USERS",
    };
    for (const char *sql : statements) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(faultOf(server_->answer(soap::queryRequest(sql), "alice").envelope).code, "soap:Client");
    }
    EXPECT_EQ(ids(query("SELECT ID FROM TQCAT.EVNTSERVER")).size(), 5u);
    EXPECT_EQ(contents(path_), before);
}

TEST_P(ServerTest, UnsupportedSqlIsAClientFaultNamingWhat) {
    std::string heavy = "SELECT ID FROM TQCAT.EVNTSERVER WHERE (SRVRTYPE = 'T' AND TEXT = '0')";
    for (int i = 1; i < 10000; ++i) heavy += " OR (SRVRTYPE = 'T' AND TEXT = '" + std::to_string(i) + "')";
    struct Case {
        const char *sql, *reason;
    } cases[] = {
        {"SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM TQCAT.EVNTSERVER WHERE (ID = )",
         "UnsupportedSQL: expected a number or a quoted text, found ')'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID > 5", "UnsupportedSQL: unsupported operator '>'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER ORDER BY ID", "UnsupportedSQL: expected WHERE or the end"},
        {"DROP TABLE EVNTSERVER", "UnsupportedSQL: expected SELECT, INSERT, UPDATE or DELETE"},
        {"INSERT INTO TQCAT.EVNTSERVER VALUES (5)", "UnsupportedSQL: expected '('"},
        {heavy.c_str(), "QueryTooComplex: the condition costs each row"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        const auto fault = faultOf(server_->answer(soap::queryRequest(c.sql), "alice").envelope);
        EXPECT_EQ(fault.code, "soap:Client");
        EXPECT_EQ(fault.message.rfind(c.reason, 0), 0u) << fault.message;
    }
}

TEST_P(ServerTest, OnlyUsersWithTheViewPermissionSeeDestinations) {
    const std::string sql = "SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 1";
    struct Case {
        const char *user;
        bool mayView;
    } cases[] = {{"alice", true}, {"bob", false}, {"mallory", false}, {"", false}, {"ALICE", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        auto access = soap::parseAccess(server_->answer(soap::accessRequest("view"), c.user).envelope);
        ASSERT_TRUE(std::holds_alternative<bool>(access));
        EXPECT_EQ(std::get<bool>(access), c.mayView);

        if (c.mayView) {
            EXPECT_EQ(ids(query(sql, c.user)), Strings{"1"});
        } else {
            const auto fault = faultOf(server_->answer(soap::queryRequest(sql), c.user).envelope);
            EXPECT_EQ(fault.code, "soap:Client");
            EXPECT_EQ(fault.message.rfind("NotAuthorized: ", 0), 0u) << fault.message;
        }
    }
}

// The IDs handed over in-process are those a Query for the ID column
// answers, for the users that Query answers, and the same Fault otherwise.
TEST_P(ServerTest, EventIdsAreTheQuerysWithoutTheEnvelope) {
    const std::string sql = "SELECT ID FROM TQCAT.EVNTSERVER";
    for (const char *user : {"alice", "bob", "mallory"}) {
        SCOPED_TRACE(user);
        Strings handed;
        const monserver::Reply reply = server_->eventIds(user, [&](std::string_view id) { handed.emplace_back(id); });
        const std::string queried = server_->answer(soap::queryRequest(sql), user).envelope;
        if (std::string(user) == "alice") {
            EXPECT_FALSE(reply.isFault()) << reply.envelope;
            EXPECT_EQ(reply.envelope, "");
            EXPECT_EQ(handed, ids(query(sql, user)));
            EXPECT_FALSE(handed.empty());
        } else {
            EXPECT_TRUE(reply.isFault());
            EXPECT_EQ(reply.envelope, queried);
            EXPECT_TRUE(handed.empty());
        }
    }
}

// The IDs come in numeric order, as the engine stores them: spelled
// in order, 10 would come before 9 and 100 before 42.
TEST_P(ServerTest, EventIdsComeInNumericOrder) {
    const std::string at = location("ordered.db");
    std::string error;
    std::vector<monserver::Destination> rows;
    for (int id : {999, 100, 9, 0, 42, 10}) rows.push_back({id, "S", "T", nullptr, "h", "1", "N"});
    ASSERT_TRUE(monserver::createDatabase(at, rows, "alice", error)) << error;
    auto server = monserver::Server::open(at, {}, error);
    ASSERT_TRUE(server) << error;
    Strings handed;
    EXPECT_FALSE(server->eventIds("alice", [&](std::string_view id) { handed.emplace_back(id); }).isFault());
    EXPECT_EQ(handed, (Strings{"0", "9", "10", "42", "100", "999"}));
}

TEST_P(ServerTest, BadRequestsAreClientFaults) {
    struct Case {
        const char *name;
        std::string envelope;
        const char *word;
    } cases[] = {
        {"not XML", "SELECT ID FROM TQCAT.EVNTSERVER", "MalformedRequest: "},
        {"unknown operation", soap::faultResponse("x", "y"), "MalformedRequest: "},
        {"unknown right", soap::accessRequest("admin"), "UnknownRight: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = server_->answer(c.envelope, "alice");
        EXPECT_TRUE(reply.isFault());
        const auto fault = faultOf(reply.envelope);
        EXPECT_EQ(fault.code, "soap:Client");
        EXPECT_EQ(fault.message.rfind(c.word, 0), 0u) << fault.message;
    }
    EXPECT_FALSE(server_->answer(soap::accessRequest("view"), "alice").isFault());
}

TEST_P(ServerTest, AnswersLargerThanTheLimitBecomeAFault) {
    monserver::Server::Options small;
    small.maxResponse = 300;
    auto server = open(small);
    const auto fault = faultOf(server->answer(soap::queryRequest("SELECT * FROM TQCAT.EVNTSERVER"), "alice").envelope);
    EXPECT_EQ(fault.code, "soap:Server");
    EXPECT_EQ(fault.message.rfind("ResponseTooLarge: ", 0), 0u) << fault.message;
    EXPECT_FALSE(server->answer(soap::queryRequest("SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 1"), "alice").isFault());
}

TEST_F(ServerFileTest, ALockedDatabaseIsAServerFaultUntilReleased) {
    monserver::Server::Options impatient;
    impatient.busyTimeoutMs = 50;
    auto server = open(impatient);
    test_support::ForeignLock writer(path_, "BEGIN EXCLUSIVE; UPDATE EVNTSERVER SET TEXT = 'changing'");
    ASSERT_TRUE(writer.held()) << writer.error();

    for (const auto &request : {soap::queryRequest("SELECT ID FROM TQCAT.EVNTSERVER"), soap::accessRequest("view")}) {
        const auto fault = faultOf(server->answer(request, "alice").envelope);
        EXPECT_EQ(fault.code, "soap:Server");
        EXPECT_EQ(fault.message, "DatabaseBusy: the database is locked by another process (waited 50 ms)");
    }
    // Opened while locked (as moncli opens it in-process): the request says
    // busy, as it would over HTTP. A server that checks the file at start
    // refuses to start instead.
    std::string error;
    auto lateComer = monserver::Server::open(path_, impatient, error);
    ASSERT_TRUE(lateComer) << error;
    EXPECT_EQ(faultOf(lateComer->answer(soap::accessRequest("view"), "alice").envelope).message.rfind("DatabaseBusy: ", 0), 0u);
    EXPECT_EQ(lateComer->authenticate(std::string(64, 'a')).fault.text().rfind("DatabaseBusy: ", 0), 0u);
    impatient.quickCheck = true;
    EXPECT_FALSE(monserver::Server::open(path_, impatient, error));
    EXPECT_NE(error.find("is busy"), std::string::npos) << error;
    std::string token;
    EXPECT_FALSE(monserver::addUser(path_, "carol", true, token, error));
    EXPECT_NE(error.find("is busy"), std::string::npos) << error;
    EXPECT_EQ(token, "");

    ASSERT_TRUE(writer.release());
    auto access = soap::parseAccess(server->answer(soap::accessRequest("view"), "alice").envelope);
    ASSERT_TRUE(std::holds_alternative<bool>(access));
    EXPECT_TRUE(std::get<bool>(access));
}

// Administrators build a new file and move it over the old one; a pooled
// connection to the old file must not keep answering.
TEST_F(ServerFileTest, ReadsTheFileThatIsAtThePathWhenARequestArrives) {
    ASSERT_EQ(query("SELECT SRVRNAME FROM TQCAT.EVNTSERVER WHERE ID = 1").values, std::vector<std::string>{"ALPHA"});
    const std::string fresh = dir_.file("fresh.db");
    std::string error;
    const std::vector<monserver::Destination> replaced = {{1, "REPLACED", "T", "new", "n1", "7001", "N"}};
    ASSERT_TRUE(monserver::createDatabase(fresh, replaced, "alice", error)) << error;
    ASSERT_EQ(std::rename(fresh.c_str(), path_.c_str()), 0);
    EXPECT_EQ(query("SELECT SRVRNAME FROM TQCAT.EVNTSERVER WHERE ID = 1").values,
              std::vector<std::string>{"REPLACED"});
    EXPECT_EQ(query("SELECT ID FROM TQCAT.EVNTSERVER").rowCount, 1u);
}

TEST_P(ServerTest, ConcurrentRequestsEachGetTheWholeAnswer) {
    const std::string request = soap::queryRequest(idChain(1000));
    const std::string expected = server_->answer(request, "alice").envelope;
    ASSERT_EQ(ids(query(idChain(1000))).size(), 5u);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (server_->answer(request, "alice").envelope != expected) ++wrong;
                if (server_->answer(soap::accessRequest("view"), "bob").envelope != soap::accessResponse(false)) ++wrong;
            }
        });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A server answering from its table copy keeps recent answers; every
// answer must still be the one a server without them gives (`reference_`),
// for every user, after every kind of change.
class RecentAnswersTest : public ServerFileTest {
protected:
    void SetUp() override {
        ServerFileTest::SetUp();
        std::string error;
        ASSERT_TRUE(monserver::setRights(path_, "alice", true, true, error)) << error;
        server_ = open(kept());
        monserver::Server::Options plain;
        plain.recentBytes = 0;
        reference_ = open(plain);
    }

    static monserver::Server::Options kept(std::size_t bytes = 16u << 20) {
        monserver::Server::Options options;
        options.tableCopy = true;
        options.recentBytes = bytes;
        return options;
    }

    // The server's answer, checked against the reference's.
    std::string ask(const std::string &sql, const std::string &user = "alice",
                    monserver::Server *server = nullptr) {
        const std::string request = soap::queryRequest(sql);
        const std::string answer = (server ? *server : *server_).answer(request, user).envelope;
        EXPECT_EQ(answer, reference_->answer(request, user).envelope) << sql << " for " << user;
        return answer;
    }

    void exec(const std::string &sql) {
        EXPECT_EQ(test_support::execSql(path_, sql), "");
    }

    std::unique_ptr<monserver::Server> reference_;
};

TEST_F(RecentAnswersTest, AChangeIsSeenByTheVeryNextQuery) {
    const Strings queries = {idChain(1000), "SELECT * FROM TQCAT.EVNTSERVER",
                             "SELECT ID, TEXT FROM TQCAT.EVNTSERVER WHERE SRVRNAME = 'NEW' OR SRVRNAME = 'EDITED'"};
    const auto replaceFile = [&](const std::vector<monserver::Destination> &rows) {
        const std::string fresh = dir_.file("fresh.db");
        std::string error;
        ASSERT_TRUE(monserver::createDatabase(fresh, rows, "alice", error, true)) << error;
        ASSERT_EQ(std::rename(fresh.c_str(), path_.c_str()), 0);
    };
    struct Step {
        const char *name;
        std::function<void()> change;
        bool changesRows;
    } steps[] = {
        {"UPDATE by another connection", [&] { exec("UPDATE EVNTSERVER SET TEXT = 'changed' WHERE ID = 1"); }, true},
        {"INSERT by another connection", [&] { exec("INSERT INTO EVNTSERVER (ID, SRVRNAME) VALUES (7, 'NEW')"); }, true},
        {"DELETE by another connection", [&] { exec("DELETE FROM EVNTSERVER WHERE ID = 2"); }, true},
        {"UPDATE that leaves every value as it was", [&] { exec("UPDATE EVNTSERVER SET TEXT = TEXT"); }, false},
        {"file replaced by rename", [&] { replaceFile({{1, "REPLACED", "T", "new", "n1", "7001", "N"}}); }, true},
        {"file replaced by a copy of itself", [&] { replaceFile({{1, "REPLACED", "T", "new", "n1", "7001", "N"}}); },
         false},
        {"file replaced by the first rows again", [&] { replaceFile(testing_support::smallTable()); }, true},
        // Last: the editor leaves the file in WAL mode, and a file moved over
        // one in WAL mode under open connections would meet its -wal file.
        {"UPDATE through the server",
         [&] {
             const auto reply = server_->answer(
                 soap::queryRequest("UPDATE TQCAT.EVNTSERVER SET SRVRNAME = 'EDITED' WHERE ID = 3"), "alice");
             EXPECT_FALSE(reply.isFault()) << reply.envelope;
         },
         true},
    };
    // Several connections, each with its copy of the table.
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (const auto &sql : queries) server_->answer(soap::queryRequest(sql), "alice");
        });
    for (auto &reader : readers) reader.join();

    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        Strings before;
        for (const auto &sql : queries) {
            ask(sql);
            before.push_back(ask(sql));  // the second from the recent answers
        }
        step.change();
        Strings after;
        for (const auto &sql : queries) after.push_back(ask(sql));
        EXPECT_EQ(after != before, step.changesRows);
    }
}

TEST_F(RecentAnswersTest, UsersWithDifferentRightsNeverGetEachOthersReply) {
    const std::string sql = idChain(1000);
    const std::string unsupported = "SELECT NOPE FROM TQCAT.EVNTSERVER";
    const auto refusedTo = [&](const std::string &user, const std::string &asked) {
        const auto fault = faultOf(ask(asked, user));
        EXPECT_EQ(fault.message, "NotAuthorized: " + monserver::refusal::mayNotView(user, path_).message);
    };
    const std::string table = ask(sql, "alice");
    EXPECT_EQ(ids(query(sql)).size(), 5u);
    refusedTo("bob", sql);
    EXPECT_EQ(ask(sql, "alice"), table);
    refusedTo("bob", sql);
    // A statement that is not accepted is a viewer's to hear about.
    EXPECT_EQ(faultOf(ask(unsupported, "alice")).code, "soap:Client");
    refusedTo("bob", unsupported);
    refusedTo("mallory", sql);

    std::string error;
    ASSERT_TRUE(monserver::setRights(path_, "alice", false, false, error)) << error;
    ASSERT_TRUE(monserver::setRights(path_, "bob", true, false, error)) << error;
    refusedTo("alice", sql);
    EXPECT_EQ(ask(sql, "bob"), table);
    refusedTo("alice", unsupported);

    // Taking turns from many threads, each reply still the user's own.
    std::atomic<int> wrong{0};
    const std::string request = soap::queryRequest(sql);
    const std::string refusal = reference_->answer(request, "alice").envelope;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const bool viewer = t % 2 == 0;
            for (int i = 0; i < 50; ++i)
                if (server_->answer(request, viewer ? "bob" : "alice").envelope != (viewer ? table : refusal)) ++wrong;
        });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RecentAnswersTest, ManyDistinctQueriesKeepTheirMemoryBounded) {
    constexpr std::size_t kBytes = 16 * 1024;
    auto server = open(kept(kBytes));
    std::size_t most = 0;
    for (int i = 0; i < 300; ++i) {
        // Each text its own, the answers alike or not.
        const std::string sql = "SELECT * FROM TQCAT.EVNTSERVER WHERE ID = " + std::to_string(i % 7) +
                                " OR ID = " + std::to_string(1000 + i);
        ask(sql, "alice", server.get());
        const auto use = server->recentUse();
        EXPECT_LE(use.answers, 8u);
        EXPECT_LE(use.answerBytes, kBytes);
        EXPECT_LE(use.statements, 8u);
        EXPECT_LE(use.statementBytes, kBytes);
        most = std::max(most, use.answers);
    }
    EXPECT_GT(most, 1u) << "no answer was kept";

    // An answer larger than all the room is answered, and not kept.
    auto tiny = open(kept(512));
    const std::string all = "SELECT * FROM TQCAT.EVNTSERVER";
    ASSERT_GT(ask(all, "alice", tiny.get()).size(), 512u);
    EXPECT_EQ(ask(all, "alice", tiny.get()), ask(all, "alice"));
    EXPECT_EQ(tiny->recentUse().answers, 0u);
}

TEST(RecentCache, DropsTheLeastRecentlyUsedFirst) {
    monserver::RecentCache<int> cache(3, 100);
    const auto keep = [&](const char *text, std::uint64_t tag, int value, std::size_t bytes = 10) {
        cache.keep(text, tag, std::make_shared<const int>(value), bytes);
    };
    const auto found = [&](const char *text, std::uint64_t tag) {
        const auto value = cache.find(text, tag);
        return value ? *value : -1;
    };
    keep("a", 1, 1);
    keep("b", 1, 2);
    keep("a", 2, 3);  // another tag: another entry
    EXPECT_EQ(found("a", 1), 1);  // now the most recently used
    keep("c", 1, 4);
    EXPECT_EQ(found("b", 1), -1);
    EXPECT_EQ(found("a", 1), 1);
    EXPECT_EQ(found("a", 2), 3);
    EXPECT_EQ(found("c", 1), 4);
    EXPECT_EQ(cache.entries(), 3u);

    keep("big", 1, 5, 90);  // room made by bytes, not entries
    EXPECT_EQ(found("big", 1), 5);
    EXPECT_EQ(cache.entries(), 1u);
    EXPECT_EQ(cache.bytes(), 93u);
    keep("huge", 1, 6, 100);  // past the whole cache: not kept, nothing dropped
    EXPECT_EQ(found("huge", 1), -1);
    EXPECT_EQ(found("big", 1), 5);
    keep("big", 1, 7, 90);  // kept again: replaced
    EXPECT_EQ(found("big", 1), 7);
    EXPECT_EQ(cache.bytes(), 93u);
}

// A file overwritten in place with what is not a database: every request
// says the file is damaged, not that it cannot be reached, so that no client
// waits and retries.
TEST_F(ServerFileTest, AFileThatIsNoLongerADatabaseIsCorrupt) {
    std::string error;
    ASSERT_TRUE(monserver::setRights(path_, "alice", std::nullopt, true, error)) << error;
    ASSERT_EQ(query("SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 1").rowCount, 1u);
    writeFile(path_, "this file was overwritten by a careless copy\n" + std::string(8192, 'x'));
    for (const auto &request : {soap::queryRequest("SELECT ID FROM TQCAT.EVNTSERVER"),
                                soap::queryRequest("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 2"),
                                soap::accessRequest("view")}) {
        SCOPED_TRACE(request);
        const auto fault = faultOf(server_->answer(request, "alice").envelope);
        EXPECT_EQ(fault.code, "soap:Server");
        EXPECT_EQ(fault.message.rfind("DatabaseCorrupt: ", 0), 0u) << fault.message;
    }
}

// Builds a database big enough to span many pages, then overwrites one of
// the pages that hold destinations.
TEST(ServerDamage, ACorruptTableGivesAServerFaultAndNoRows) {
    TempDir dir;
    std::vector<std::string> texts;
    std::vector<monserver::Destination> many;
    for (int id = 0; id < 1000; ++id) texts.push_back(std::string(400, static_cast<char>('a' + id % 26)));
    for (int id = 0; id < 1000; ++id)
        many.push_back({id, "NAME", "T", texts[static_cast<std::size_t>(id)].c_str(), "h", "1", "N"});
    const std::string path = dir.file("big.db");
    std::string error;
    ASSERT_TRUE(monserver::createDatabase(path, many, "alice", error)) << error;
    auto server = monserver::Server::open(path, error);
    ASSERT_TRUE(server) << error;

    std::string bytes = readFile(path);
    ASSERT_GT(bytes.size(), 4096u * 80);
    std::fill(bytes.begin() + 4096 * 60, bytes.begin() + 4096 * 61, '\xff');
    writeFile(path, bytes);

    const std::string answer = server->answer(soap::queryRequest("SELECT * FROM TQCAT.EVNTSERVER"), "alice").envelope;
    auto parsed = soaptest::readTable(answer);
    ASSERT_TRUE(std::holds_alternative<soap::Error>(parsed)) << answer.substr(0, 200);
    const auto &fault = std::get<soap::Error>(parsed);
    EXPECT_EQ(fault.code, "soap:Server");
    EXPECT_EQ(fault.message.rfind("DatabaseCorrupt: ", 0), 0u) << fault.message;
    EXPECT_EQ(answer.find("<row>"), std::string::npos);
}

// A page overwritten with a copy of another leaf page reads as a valid but
// wrong table; only an integrity check finds it. The server that checks at
// open refuses the file, and the full check names the damage.
TEST(ServerDamage, APageOverwrittenWithPlausibleBytesIsFoundByTheChecks) {
    TempDir dir;
    std::vector<monserver::Destination> many;
    const std::string text(300, 't');
    for (int id = 0; id < 1000; ++id) many.push_back({id, "NAME", "T", text.c_str(), "h", "1", "N"});
    const std::string path = dir.file("big.db");
    std::string error;
    ASSERT_TRUE(monserver::createDatabase(path, many, "alice", error)) << error;
    std::vector<std::string> findings;
    EXPECT_EQ(monserver::checkDatabase(path, findings, error), monserver::CheckResult::Ok) << error;

    std::string bytes = readFile(path);
    ASSERT_GT(bytes.size(), 4096u * 40);
    std::copy(bytes.begin() + 4096 * 30, bytes.begin() + 4096 * 31, bytes.begin() + 4096 * 20);
    writeFile(path, bytes);

    EXPECT_TRUE(monserver::Server::open(path, error)) << "without the check it opens";
    monserver::Server::Options checked;
    checked.quickCheck = true;
    EXPECT_FALSE(monserver::Server::open(path, checked, error));
    EXPECT_NE(error.find("is damaged"), std::string::npos) << error;
    EXPECT_NE(error.find("monserver check"), std::string::npos) << error;

    EXPECT_EQ(monserver::checkDatabase(path, findings, error), monserver::CheckResult::Damaged);
    ASSERT_FALSE(findings.empty());
    EXPECT_NE(findings.front().find("out of order"), std::string::npos) << findings.front();
}

TEST(ServerOpen, RefusesWhatIsNotAnEventServerDatabase) {
    TempDir dir;
    writeFile(dir.file("text.db"), "these are not the pages you are looking for\n" + std::string(5000, 'x'));
    writeFile(dir.file("empty.db"), "");
    std::filesystem::create_directory(dir.file("folder.db"));
    ASSERT_EQ(test_support::execSql(dir.file("other.db"), "CREATE TABLE EVNTSERVER (ID INTEGER PRIMARY KEY, SRVRNAME TEXT);"
                                                        "CREATE TABLE USERS (NAME TEXT, MAY_VIEW INTEGER, TOKEN_HASH BLOB)"),
              "");
    // The same tables with one column declared otherwise.
    auto withSchema = [&](const std::string &file, const std::string &id, const std::string &name,
                          const std::string &mayView) {
        const std::string sql = "CREATE TABLE EVNTSERVER (ID " + id + ", SRVRNAME " + name +
                                ", SRVRTYPE TEXT, TEXT TEXT, HOSTNAME TEXT, PORT TEXT, DFLTSRVR TEXT);"
                                "CREATE TABLE USERS (NAME TEXT PRIMARY KEY, MAY_VIEW " + mayView + ", TOKEN_HASH BLOB)";
        EXPECT_EQ(test_support::execSql(dir.file(file), sql), "") << sql;
    };
    withSchema("textid.db", "TEXT PRIMARY KEY", "TEXT", "INTEGER");
    withSchema("intid.db", "INT PRIMARY KEY", "TEXT", "INTEGER");
    withSchema("nokey.db", "INTEGER", "TEXT", "INTEGER");
    withSchema("blobname.db", "INTEGER PRIMARY KEY", "BLOB", "INTEGER");
    withSchema("textright.db", "INTEGER PRIMARY KEY", "TEXT", "TEXT");
    withSchema("varchar.db", "integer primary key", "VARCHAR(64)", "INT");
    std::string error;
    ASSERT_TRUE(monserver::createDatabase(dir.file("good.db"), {}, "alice", error)) << error;
    std::string bytes = readFile(dir.file("good.db"));
    writeFile(dir.file("truncated.db"), bytes.substr(0, 50));

    struct Case {
        const char *file, *reason;
    } cases[] = {
        {"missing.db", "No such file or directory"},
        {"folder.db", "is not a regular file"},
        {"text.db", "not a database"},
        {"empty.db", "no EVNTSERVER table"},
        {"other.db", "table EVNTSERVER has no column SRVRTYPE"},
        {"truncated.db", "malformed"},
        {"textid.db", "column EVNTSERVER.ID is declared 'TEXT PRIMARY KEY', not INTEGER PRIMARY KEY"},
        {"intid.db", "column EVNTSERVER.ID is declared 'INT PRIMARY KEY', not INTEGER PRIMARY KEY"},
        {"nokey.db", "column EVNTSERVER.ID is declared 'INTEGER', not INTEGER PRIMARY KEY"},
        {"blobname.db", "column EVNTSERVER.SRVRNAME is declared 'BLOB', not TEXT"},
        {"textright.db", "column USERS.MAY_VIEW is declared 'TEXT', not INTEGER"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        error.clear();
        EXPECT_FALSE(monserver::Server::open(dir.file(c.file), error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(dir.file(c.file)), std::string::npos) << error;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
    EXPECT_TRUE(monserver::Server::open(dir.file("good.db"), error)) << error;
    // Declared types of the same affinity are as good.
    EXPECT_TRUE(monserver::Server::open(dir.file("varchar.db"), error)) << error;
}

TEST(ServerOpen, AnUnreadableFileIsRefused) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempDir dir;
    const std::string path = makeSmallDatabase(dir);
    std::filesystem::permissions(path, std::filesystem::perms::none);
    std::string error;
    EXPECT_FALSE(monserver::Server::open(path, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find("permission denied"), std::string::npos) << error;
}

TEST(ServerTokens, ATokenNamesItsUserUntilReplaced) {
    TempDir dir;
    const std::string path = makeSmallDatabase(dir);
    std::string carol1, carol2, dave, error;
    ASSERT_TRUE(monserver::addUser(path, "carol", true, carol1, error)) << error;
    ASSERT_TRUE(monserver::addUser(path, "dave", false, dave, error)) << error;
    auto server = monserver::Server::open(path, error);
    ASSERT_TRUE(server) << error;
    EXPECT_EQ(carol1.size(), 64u);
    EXPECT_NE(carol1, dave);
    EXPECT_EQ(readFile(path).find(carol1), std::string::npos) << "the token itself is stored";

    using Identity = monserver::Server::Identity;
    struct Case {
        std::string token;
        Identity::Status status;
        const char *user;
    } cases[] = {
        {carol1, Identity::Viewer, "carol"},
        {dave, Identity::NoViewRight, "dave"},
        {"", Identity::Unknown, ""},
        {carol1.substr(0, 63), Identity::Unknown, ""},
        {carol1 + "0", Identity::Unknown, ""},
        {std::string(64, '0'), Identity::Unknown, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token);
        const auto identity = server->authenticate(c.token);
        EXPECT_EQ(identity.status, c.status);
        EXPECT_EQ(identity.user, c.user);
    }

    ASSERT_TRUE(monserver::setRights(path, "carol", false, std::nullopt, error)) << error;
    ASSERT_TRUE(monserver::rotateToken(path, "carol", {},
                                       [&](std::string_view token, std::string &) {
                                           carol2 = token;
                                           return true;
                                       },
                                       error))
        << error;
    EXPECT_EQ(server->authenticate(carol1).status, Identity::Unknown);
    EXPECT_EQ(server->authenticate(carol2).status, Identity::NoViewRight);
}

// The new token is stored only once it has been delivered.
TEST(ServerTokens, ATokenThatCannotBeDeliveredChangesNothing) {
    TempDir dir;
    const std::string path = makeSmallDatabase(dir);
    std::string old, error;
    ASSERT_TRUE(monserver::addUser(path, "carol", true, old, error)) << error;
    const std::string before = readFile(path);
    std::string offered;
    const bool added = monserver::rotateToken(path, "carol", {},
                                              [&](std::string_view token, std::string &why) {
                                                  offered = token;
                                                  why = "the disk is full";
                                                  return false;
                                              },
                                              error);
    EXPECT_FALSE(added);
    EXPECT_EQ(error, "the disk is full");
    EXPECT_EQ(offered.size(), 64u);
    EXPECT_EQ(readFile(path), before);
    auto server = monserver::Server::open(path, error);
    ASSERT_TRUE(server) << error;
    EXPECT_EQ(server->authenticate(old).status, monserver::Server::Identity::Viewer);
    EXPECT_EQ(server->authenticate(offered).status, monserver::Server::Identity::Unknown);
}

TEST(ServerTokens, AddUserNeedsAnExistingDatabaseAndAName) {
    TempDir dir;
    writeFile(dir.file("text.db"), "not a database");
    const std::string good = makeSmallDatabase(dir);
    struct Case {
        std::string path, name;
    } cases[] = {
        {dir.file("missing.db"), "carol"},
        {dir.file("text.db"), "carol"},
        {good, ""},
        {good, "line\nbreak"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " " + c.name);
        std::string token, error;
        EXPECT_FALSE(monserver::addUser(c.path, c.name, true, token, error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(token.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

TEST(DatabaseCreate, NeverOverwritesAndLeavesNothingWhenItFails) {
    TempDir dir;
    const std::string path = makeSmallDatabase(dir);
    const std::string before = readFile(path);
    std::string error;
    EXPECT_FALSE(monserver::createDatabase(path, monserver::sampleDestinations(), "eve", error));
    EXPECT_NE(error.find("already exists"), std::string::npos) << error;
    EXPECT_EQ(readFile(path), before);

    const std::vector<monserver::Destination> duplicate = {{1, "A", "T", "", "", "", ""},
                                                           {1, "B", "T", "", "", "", ""}};
    const std::vector<monserver::Destination> outOfRange = {{1000, "A", "T", "", "", "", ""}};
    for (const auto *rows : {&duplicate, &outOfRange}) {
        error.clear();
        EXPECT_FALSE(monserver::createDatabase(dir.file("bad.db"), *rows, "alice", error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(std::filesystem::exists(dir.file("bad.db")));
    }
    EXPECT_FALSE(monserver::createDatabase(dir.file("no/such/folder.db"), {}, "alice", error));
}

TEST(DatabaseCreate, SampleDestinationsPairTheirHostsAndPorts) {
    auto entries = [](const char *list) {
        std::size_t n = list && *list ? 1 : 0;
        for (const char *p = list; p && *p; ++p) n += *p == ',';
        return n;
    };
    for (const auto &d : monserver::sampleDestinations()) {
        SCOPED_TRACE(d.id);
        EXPECT_EQ(entries(d.hosts), entries(d.ports));
        EXPECT_LE(entries(d.hosts), 8u);
    }
    TempDir dir;
    std::string error;
    ASSERT_TRUE(monserver::createDatabase(dir.file("sample.db"), monserver::sampleDestinations(), "alice", error))
        << error;
}

}  // namespace

// HISTORY and REVERT over both engines: one destination's changes looked up
// in the audit by its ID and by change number, a revert held to what the
// change left, and a store made before the audit's index read as it is and
// given the index by its first writer.
#include "monserver/database.h"
#include "monserver/server.h"
#include "soap/soap.h"
#include "tests/monserver/engines.h"
#include "tests/monserver/fixture.h"
#include "tests/soap/table.h"
#include "tests/support/sqlite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing_support::Engine;

class HistoryStore : public testing_support::EngineTest {
protected:
    // A store of the small table: alice may edit, vic may only view.
    void open() {
        at_ = location();
        std::string error, token;
        ASSERT_TRUE(monserver::createDatabase(at_, testing_support::smallTable(), "alice", error, true)) << error;
        ASSERT_TRUE(monserver::addUser(at_, "vic", true, token, error)) << error;
        monserver::Server::Options options;
        server_ = monserver::Server::open(at_, options, error);
        ASSERT_TRUE(server_) << error;
    }
    monserver::Reply ask(const std::string &sql, const std::string &user = "alice") {
        return server_->answer(soap::queryRequest(sql), user);
    }
    void change(const std::string &sql) {
        const auto reply = ask(sql);
        ASSERT_FALSE(reply.isFault()) << reply.fault.message;
    }
    // Each row of the answer as "CHANGE COMMAND", or the Fault's "word: message".
    std::vector<std::string> rows(const std::string &sql, const std::string &user = "alice") {
        const auto reply = ask(sql, user);
        if (reply.isFault()) return {reply.fault.word + ": " + reply.fault.message};
        auto parsed = soaptest::readTable(reply.text());
        const auto &table = std::get<soaptest::Table>(parsed);
        std::vector<std::string> out;
        for (std::size_t r = 0; r < table.rowCount; ++r) {
            const auto *row = &table.values[r * table.columns.size()];
            out.push_back(row[0] + " " + row[3]);
        }
        return out;
    }
    // The number of the last audit row, as HISTORY shows it.
    std::string last(int id) {
        const auto all = rows("HISTORY TQCAT.EVNTSERVER WHERE ID = " + std::to_string(id));
        return all.empty() ? "" : all.back().substr(0, all.back().find(' '));
    }
    std::string text(int id) {
        const auto reply = ask("SELECT TEXT FROM TQCAT.EVNTSERVER WHERE ID = " + std::to_string(id));
        auto parsed = soaptest::readTable(reply.text());
        const auto &table = std::get<soaptest::Table>(parsed);
        return table.rowCount == 1 ? table.values[0] : "(none)";
    }
    bool indexed() {
        if (engine() == Engine::Sqlite)
            return test_support::selectValue(at_, "SELECT count(*) FROM sqlite_master WHERE name = 'AUDIT_BY_ID'") ==
                   "1";
        const auto found =
            testing_support::pgSelect(at_, "SELECT count(*) FROM pg_indexes WHERE indexname = 'audit_by_id'");
        return !found.empty() && found[0][0] == "1";
    }
    void dropIndex() {
        if (engine() == Engine::Sqlite) {
            ASSERT_EQ(test_support::execSql(at_, "DROP INDEX AUDIT_BY_ID"), "");
        } else {
            std::string error;
            ASSERT_TRUE(testing_support::PgCluster::execute(at_, "DROP INDEX audit_by_id", error)) << error;
        }
    }

    std::string at_;
    std::unique_ptr<monserver::Server> server_;
};

INSTANTIATE_TEST_SUITE_P(Engines, HistoryStore, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         testing_support::engineName);

TEST_P(HistoryStore, OneDestinationsChangesAreListedAndARevertHoldsToWhatItsChangeLeft) {
    open();
    change("UPDATE TQCAT.EVNTSERVER SET TEXT = 'one' WHERE ID = 2");
    const std::string one = last(2);
    change("INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT) VALUES (7, 'NEW', 'T', 'n1', '7')");
    const std::string created = last(7);
    change("UPDATE TQCAT.EVNTSERVER SET TEXT = 'two' WHERE ID = 2");
    const std::string two = last(2);
    change("UPDATE TQCAT.EVNTSERVER SET TEXT = 'other' WHERE ID = 1");

    EXPECT_EQ(rows("HISTORY TQCAT.EVNTSERVER WHERE ID = 2"), (std::vector<std::string>{one + " edit", two + " edit"}));
    EXPECT_EQ(rows("HISTORY TQCAT.EVNTSERVER WHERE ID = 7", "vic"), (std::vector<std::string>{created + " create"}));
    EXPECT_EQ(rows("HISTORY TQCAT.EVNTSERVER WHERE ID = 3"), (std::vector<std::string>{}));
    EXPECT_EQ(rows("HISTORY TQCAT.EVNTSERVER WHERE ID = 2 SINCE '2999-01-01'"), (std::vector<std::string>{}));
    EXPECT_EQ(rows("HISTORY TQCAT.EVNTSERVER WHERE ID = 2 SINCE '2000-01-01'").size(), 2u);
    EXPECT_EQ(rows("HISTORY TQCAT.EVNTSERVER WHERE ID = 2 SINCE 'soon'").front().rfind("InvalidValue: SINCE", 0), 0u);
    // A change's destination from that change on: what a late revert names.
    EXPECT_EQ(rows("HISTORY CHANGE " + one), (std::vector<std::string>{one + " edit", two + " edit"}));
    EXPECT_EQ(rows("HISTORY CHANGE " + two), (std::vector<std::string>{two + " edit"}));
    EXPECT_EQ(rows("HISTORY CHANGE 99999"), (std::vector<std::string>{}));

    struct Refused {
        std::string sql, user, starts;
    } refused[] = {
        {"REVERT CHANGE " + one, "alice",
         "Conflict: destination 2 was changed by change " + two + " after change " + one + "; nothing was reverted"},
        {"REVERT CHANGE " + two, "vic", "NotAuthorized"},
        {"REVERT CHANGE 99999", "alice", "NotFound: there is no change 99999 of a destination"},
        // Change 1 is a user's (vic's), before any destination's.
        {"REVERT CHANGE 1", "alice", "NotFound: there is no change 1 of a destination"},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.sql + " as " + r.user);
        const auto reply = ask(r.sql, r.user);
        ASSERT_TRUE(reply.isFault());
        EXPECT_EQ((reply.fault.word + ": " + reply.fault.message).rfind(r.starts, 0), 0u) << reply.fault.message;
        EXPECT_EQ(text(2), "two");
        EXPECT_EQ(last(2), two);
    }

    // The last change is undone, and the undoing is audited naming it.
    const auto reverted = ask("REVERT CHANGE " + two);
    ASSERT_FALSE(reverted.isFault()) << reverted.fault.message;
    EXPECT_EQ(text(2), "one");
    const auto after = rows("HISTORY TQCAT.EVNTSERVER WHERE ID = 2");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after.back().substr(after.back().find(' ') + 1), "revert " + two);
    // A create is undone by a delete.
    ASSERT_FALSE(ask("REVERT CHANGE " + created).isFault());
    EXPECT_EQ(text(7), "(none)");
}

// The index on the audit is made with the store; one made before it is
// read without it, and the first writer adds it, losing nothing.
TEST_P(HistoryStore, AStoreWithoutTheAuditIndexIsReadAsItIsAndIndexedByItsWriter) {
    open();
    EXPECT_TRUE(indexed());
    change("UPDATE TQCAT.EVNTSERVER SET TEXT = 'one' WHERE ID = 2");
    const auto before = rows("HISTORY TQCAT.EVNTSERVER WHERE ID = 2");
    ASSERT_EQ(before.size(), 1u);
    server_.reset();
    dropIndex();

    std::string error;
    monserver::Server::Options options;
    server_ = monserver::Server::open(at_, options, error);
    ASSERT_TRUE(server_) << error;
    EXPECT_EQ(rows("HISTORY TQCAT.EVNTSERVER WHERE ID = 2"), before);
    EXPECT_FALSE(indexed()) << "a read wrote the index";

    change("UPDATE TQCAT.EVNTSERVER SET TEXT = 'two' WHERE ID = 2");
    EXPECT_TRUE(indexed());
    const auto after = rows("HISTORY TQCAT.EVNTSERVER WHERE ID = 2");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.front(), before.front());
    EXPECT_EQ(text(2), "two");
}

}  // namespace

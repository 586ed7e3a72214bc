// Plans: several changes in one request, read by readPlan and applied by the
// server in one transaction, every change or none.
#include "monserver/plan.h"
#include "monserver/server.h"
#include "soap/soap.h"
#include "tests/monserver/fixture.h"
#include "tests/support/sqlite.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using testing_support::TempDir;

// Each row gives a request text and one of three results: not a plan, a plan with a number of
// changes, or a refusal. In the refused rows the 0 for changes is never looked at.
TEST(ReadPlan, SplitsAtSemicolonsOutsideTextsAndRefusesWhatAPlanCannotHold) {
    struct Case {
        const char *name;
        std::string text;
        int changes;         // -1: not a plan (read as one statement)
        const char *refusal;  // when the plan is refused, a part of the message
    } cases[] = {
        {"one statement", "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1", -1, nullptr},
        {"one statement ended by ;", "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1;\n  ", -1, nullptr},
        {"; inside a text", "UPDATE TQCAT.EVNTSERVER SET TEXT = 'a;b; c' WHERE ID = 1;", -1, nullptr},
        {"two changes", "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1; UPDATE TQCAT.EVNTSERVER SET TEXT = ';' WHERE ID = 2",
         2, nullptr},
        {"three, each ended", "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1 AND SRVRNAME = 'A';\n"
                             "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME) VALUES (5, 'x;y');\n"
                             "UPDATE TQCAT.EVNTSERVER SET DFLTSRVR = 'Y' WHERE ID = 3 AND TEXT = '';\n",
         3, nullptr},
        {"a select", "SELECT * FROM TQCAT.EVNTSERVER; DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1", 0,
         "only INSERT, UPDATE and DELETE"},
        {"an ID twice", "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1; UPDATE TQCAT.EVNTSERVER SET TEXT = 'a' WHERE ID = 1",
         0, "destination 1 is changed twice"},
        {"an ID twice across a delete of several",
         "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1 OR ID = 2; DELETE FROM TQCAT.EVNTSERVER WHERE ID = 2", 0,
         "destination 2 is changed twice"},
        {"an empty statement", "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1;; DELETE FROM TQCAT.EVNTSERVER WHERE ID = 2",
         0, "offset 42"},
        {"a bad second statement", "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1; DROP TABLE USERS", 0, "offset 42"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The result has two layers: an empty optional means a single statement, to be read the
        // ordinary way, and a filled one holds either the Plan or the error that refused it.
        const auto plan = monserver::readPlan(c.text);
        if (c.changes < 0) {
            EXPECT_FALSE(plan);
            continue;
        }
        ASSERT_TRUE(plan);
        if (c.refusal != nullptr) {
            const auto *error = std::get_if<monserver::sql::Error>(&*plan);
            ASSERT_NE(error, nullptr);
            // For "offset 42", the first DELETE takes characters 0 to 40 and its semicolon is at
            // 41, so 42 is where the second statement begins. In the empty case another semicolon
            // stands there, in the DROP case the space before the word.
            EXPECT_NE(error->message.find(c.refusal), std::string::npos) << error->message;
        } else {
            ASSERT_TRUE(std::holds_alternative<monserver::Plan>(*plan));
            EXPECT_EQ(std::get<monserver::Plan>(*plan).changes.size(), static_cast<std::size_t>(c.changes));
        }
    }
}

// The rows of `sql`, a line each, values joined by '|'.
std::string dump(const std::string &path, const std::string &sql) {
    // Every row ends in a newline, so no rows give an empty string. A null value prints as NULL
    // and looks the same as a text of those letters.
    std::string out;
    for (const auto &row : test_support::selectRows(path, sql)) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (c) out += '|';
            out += row[c].value_or("NULL");
        }
        out += "\n";
    }
    return out;
}

// The smallTable() database, which alice may view and edit.
class PlanTest : public testing::Test {
protected:
    // The database must exist before rights can be set in it, and the server is opened last, on
    // the finished file.
    void SetUp() override {
        path_ = testing_support::makeSmallDatabase(dir_);
        std::string error;
        ASSERT_TRUE(monserver::setRights(path_, "alice", std::nullopt, true, error)) << error;
        server_ = monserver::Server::open(path_, error);
        ASSERT_TRUE(server_) << error;
    }
    monserver::Reply send(const std::string &text) { return server_->answer(soap::queryRequest(text), "alice"); }
    // A reply that holds no Fault gives a fixed text instead of an empty one, so a failed
    // comparison shows what happened.
    std::string fault(const monserver::Reply &reply) {
        const soap::Error e = soap::parseFault(reply.envelope);
        return e.kind == soap::Error::Fault ? e.message : "(no fault)";
    }
    // All destinations plus the number of audit rows, so two equal states mean that neither a
    // record nor its audit trail changed. Audit rows with a negative or null ID are not counted.
    std::string state() {
        return dump(path_, "SELECT * FROM EVNTSERVER ORDER BY ID") +
               dump(path_, "SELECT count(*) FROM AUDIT WHERE ID >= 0");
    }
    // Declared before the server so that it is destroyed after it: the database is closed before
    // its directory goes away.
    TempDir dir_;
    std::string path_;
    std::unique_ptr<monserver::Server> server_;
};

// The four changes cover a delete, two edits that move the default flag from destination 1 to 2,
// and a create. The conditions on old values must match the small table, or the plan would be
// refused as a conflict.
TEST_F(PlanTest, EveryChangeIsMadeWithItsAuditRowInOneAnswer) {
    const auto reply = send(
        "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 999 AND SRVRNAME = 'LAST' AND TEXT = 'last';\n"
        "UPDATE TQCAT.EVNTSERVER SET DFLTSRVR = 'N' WHERE ID = 1 AND DFLTSRVR = 'Y';\n"
        "UPDATE TQCAT.EVNTSERVER SET TEXT = 'second', DFLTSRVR = 'Y' WHERE ID = 2 AND TEXT = '';\n"
        "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR) "
        "VALUES (7, 'NEW', 'M', '-', 'mx.example.net', '25', 'N');\n");
    ASSERT_FALSE(reply.isFault()) << fault(reply);
    const auto table = soap::parseTable(reply.envelope);
    ASSERT_TRUE(std::holds_alternative<soap::Table>(table));
    const auto &t = std::get<soap::Table>(table);
    // The answer is one flat list of cells: the number of changes, their IDs in the order of the
    // plan rather than sorted, and an empty last cell.
    EXPECT_EQ(std::vector<std::string>(t.values.begin(), t.values.end()),
              (std::vector<std::string>{"4", "999,1,2,7", ""}));
    // Sorting by SEQ shows that the audit rows were written in plan order, one for each change.
    EXPECT_EQ(dump(path_, "SELECT COMMAND, ID FROM AUDIT WHERE ID >= 0 ORDER BY SEQ"),
              "delete|999\nedit|1\nedit|2\ncreate|7\n");
    // 999 is asked for as well, and its absence from the result proves the delete.
    EXPECT_EQ(dump(path_, "SELECT ID, TEXT, DFLTSRVR FROM EVNTSERVER WHERE ID IN (1, 2, 7, 999) ORDER BY ID"),
              "1|first|N\n2|second|Y\n7|-|N\n");
}

// Both leading changes must be valid against the small table. Otherwise the fault would name
// destination 1 or 42 and the case's own last change would not be what refused the plan.
TEST_F(PlanTest, AnyRefusedChangeLeavesTheWholePlanUndone) {
    // The first changes would do; the last one is refused for its own reason.
    const std::string good = "UPDATE TQCAT.EVNTSERVER SET TEXT = 'changed' WHERE ID = 1 AND TEXT = 'first';\n"
                             "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 42 AND SRVRNAME = '3';\n";
    struct Case {
        const char *name;
        std::string last;
        const char *fault;
    } cases[] = {
        {"a record changed since the plan", "UPDATE TQCAT.EVNTSERVER SET TEXT = 'x' WHERE ID = 2 AND SRVRNAME = 'OLD'",
         "Conflict: destination 2 changed meanwhile"},
        {"a delete of a record changed since", "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 999 AND TEXT = 'earlier'",
         "Conflict: destination 999 changed meanwhile"},
        {"a create of an ID made since", "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT) "
                                         "VALUES (3, 'N', 'T', 'h', '1')",
         "Conflict: destination 3 already exists"},
        {"an edit of an ID deleted since", "UPDATE TQCAT.EVNTSERVER SET TEXT = 'x' WHERE ID = 500 AND TEXT = ''",
         "Conflict: destination 500 does not exist"},
        {"a value the rules refuse", "UPDATE TQCAT.EVNTSERVER SET SRVRTYPE = 'Q' WHERE ID = 2",
         "InvalidValue: SRVRTYPE"},
    };
    // Taken once for all cases: as each refused plan is undone, every case starts from the same
    // rows and can be compared with the same text.
    const std::string before = state();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = send(good + c.last);
        EXPECT_TRUE(reply.isFault());
        // rfind with position 0 matches only at the start, so the fault must begin with the
        // expected word and message, while more text may follow.
        EXPECT_EQ(fault(reply).rfind(c.fault, 0), 0u) << fault(reply);
        EXPECT_EQ(state(), before);
    }
}

TEST_F(PlanTest, AUserWhoMayOnlyViewChangesNothing) {
    std::string error;
    // The rights are given while the server is already open, so it has to notice bob without being
    // reopened.
    ASSERT_TRUE(monserver::setRights(path_, "bob", true, std::nullopt, error)) << error;
    // Read after bob's rights are set, so that only the effect of the request is compared.
    const std::string before = state();
    const auto reply = server_->answer(soap::queryRequest("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1;"
                                                          "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 2;"),
                                       "bob");
    EXPECT_EQ(reply.kind, monserver::Reply::Kind::NotAuthorized);
    EXPECT_EQ(state(), before);
}

}  // namespace

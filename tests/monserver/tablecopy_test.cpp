// The table copy of a server connection: the same answers as a run over
// the database, and made again once another connection changed the file.
#include "monserver/tablecopy.h"

#include "monserver/sql/parser.h"
#include "monserver/sql/statement.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace {

monserver::sql::Select selectOf(const std::string &text) {
    auto parsed = monserver::sql::parse(text);
    EXPECT_TRUE(std::holds_alternative<monserver::sql::Statement>(parsed)) << text;
    return std::get<monserver::sql::Select>(std::get<monserver::sql::Statement>(parsed));
}

class TableCopyReads : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = dir_ + "/events.db";
        ASSERT_EQ(sqlite3_open(path.c_str(), &reader_), SQLITE_OK);
        ASSERT_EQ(sqlite3_open(path.c_str(), &writer_), SQLITE_OK);
        exec(writer_,
             "CREATE TABLE EVNTSERVER(ID INTEGER PRIMARY KEY, SRVRNAME TEXT, SRVRTYPE TEXT, TEXT TEXT,"
             " HOSTNAME TEXT, PORT TEXT, DFLTSRVR TEXT);"
             "INSERT INTO EVNTSERVER VALUES"
             " (0, 'a', 'T', '', 'h1,h2', '80,81', 'Y'),"
             " (1, 'A', 'W', NULL, 'h', '1', 'N'),"
             " (5, '5', 'M', ' 5', '', '', ''),"
             " (7, '07', 'T', '5.0', 'x''y', '7', 'N'),"
             " (42, 'x''y', 't', 'a < b & c', 'a b', '-1', NULL),"
             " (999, '', NULL, char(27) || '[0m', 'z', '65535', 'Y');");
    }
    void TearDown() override {
        copy_.reset();  // its statements go before their connection
        sqlite3_close(reader_);
        sqlite3_close(writer_);
    }
    static void exec(sqlite3 *db, const char *sql) {
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    // The copy's answer and a run's over the database, in one read
    // transaction of the reader, as the server makes them.
    std::pair<monserver::QueryOutcome, monserver::QueryOutcome> both(const std::string &sql,
                                                                     std::size_t maxBytes = 1 << 20) {
        const monserver::sql::Select select = selectOf(sql);
        exec(reader_, "BEGIN");
        auto copied = copy_->evaluate(reader_, select, maxBytes);
        auto run = monserver::runSelect(reader_, select, maxBytes);
        exec(reader_, "COMMIT");
        return {std::move(copied), std::move(run)};
    }

    test_support::TempDir tmp_;
    std::string dir_ = tmp_.path();
    sqlite3 *reader_ = nullptr, *writer_ = nullptr;
    std::unique_ptr<monserver::TableCopy> copy_ = std::make_unique<monserver::TableCopy>();
};

TEST_F(TableCopyReads, AnswersTheBytesARunOverTheDatabaseAnswers) {
    const char *conditions[] = {
        "",
        "WHERE ID = 7",
        "WHERE ID = 7 OR ID = 0 OR ID = 7 OR ID = 3",
        "WHERE ID = '5' OR ID = ' 7' OR ID = 'x'",
        "WHERE SRVRTYPE = 'T' AND ID = 7",
        "WHERE SRVRNAME = 5 OR TEXT = 'a < b & c' OR DFLTSRVR = ''",
        "WHERE (SRVRTYPE = 'T' OR ID = 1) AND (DFLTSRVR = 'Y' OR DFLTSRVR = 'N')",
        "WHERE ID = 1000",
    };
    for (const char *condition : conditions)
        for (const char *columns : {"*", "TEXT, ID, ID", "DFLTSRVR"}) {
            const std::string sql = std::string("SELECT ") + columns + " FROM TQCAT.EVNTSERVER " + condition;
            SCOPED_TRACE(sql);
            auto [copied, run] = both(sql);
            ASSERT_EQ(copied.rc, SQLITE_OK) << copied.error;
            EXPECT_EQ(copied.envelope, run.envelope);
        }
}

TEST_F(TableCopyReads, AChangeByAnotherConnectionIsSeenAtOnce) {
    const std::string sql = "SELECT ID, TEXT FROM TQCAT.EVNTSERVER WHERE ID = 1 OR ID = 3";
    EXPECT_EQ(both(sql).first.envelope, both(sql).second.envelope);
    exec(writer_, "UPDATE EVNTSERVER SET TEXT = 'changed' WHERE ID = 1; INSERT INTO EVNTSERVER (ID) VALUES (3)");
    auto [copied, run] = both(sql);
    EXPECT_NE(copied.envelope.find("changed"), std::string::npos) << copied.envelope;
    EXPECT_EQ(copied.envelope, run.envelope);
    exec(writer_, "DELETE FROM EVNTSERVER");
    auto [none, empty] = both(sql);
    EXPECT_EQ(none.envelope, empty.envelope);
}

TEST_F(TableCopyReads, AnAnswerPastTheLimitIsNotBuilt) {
    const std::string sql = "SELECT * FROM TQCAT.EVNTSERVER";
    const std::size_t size = both(sql).second.envelope.size();
    EXPECT_FALSE(both(sql, size).first.tooLarge);
    auto [cut, run] = both(sql, size / 2);
    EXPECT_TRUE(cut.tooLarge);
    EXPECT_EQ(cut.tooLarge, run.tooLarge);
}

// Copies on one shelf share a generation exactly while they hold the same
// table: a NULL made '' writes the same element but answers otherwise.
TEST_F(TableCopyReads, ConnectionsShareAGenerationWhileTheTableIsTheSame) {
    monserver::TableShelf shelf;
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/events.db").c_str(), &other), SQLITE_OK);
    {
        monserver::TableCopy mine(shelf), theirs(shelf);
        const auto generations = [&] {
            monserver::QueryOutcome outcome;
            exec(reader_, "BEGIN");
            exec(other, "BEGIN");
            EXPECT_TRUE(mine.refresh(reader_, outcome)) << outcome.error;
            EXPECT_TRUE(theirs.refresh(other, outcome)) << outcome.error;
            exec(reader_, "COMMIT");
            exec(other, "COMMIT");
            EXPECT_NE(mine.generation(), 0u);
            return std::pair(mine.generation(), theirs.generation());
        };
        struct Step {
            const char *change;
            bool same;  // the table afterwards holds what it held before
        } steps[] = {
            {"UPDATE EVNTSERVER SET TEXT = TEXT", true},
            {"UPDATE EVNTSERVER SET TEXT = '' WHERE TEXT IS NULL", false},
            {"UPDATE EVNTSERVER SET TEXT = 'x' WHERE ID = 0", false},
            {"UPDATE EVNTSERVER SET ID = 8 WHERE ID = 7", false},
            {"CREATE INDEX BY_TEXT ON EVNTSERVER(TEXT)", true},
        };
        auto [first, same] = generations();
        EXPECT_EQ(first, same);
        for (const auto &step : steps) {
            SCOPED_TRACE(step.change);
            exec(writer_, step.change);
            const auto [after, theirsAfter] = generations();
            EXPECT_EQ(after, theirsAfter);
            EXPECT_EQ(after == first, step.same);
            first = after;
        }
        // A copy without a shelf has a generation of its own.
        exec(reader_, "BEGIN");
        monserver::QueryOutcome outcome;
        EXPECT_TRUE(copy_->refresh(reader_, outcome));
        exec(reader_, "COMMIT");
        EXPECT_NE(copy_->generation(), first);
    }
    sqlite3_close(other);
}

// Rows another tool stored far past the columns' bounds. Connections that
// each keep the copy of another state of the table (each read once, then
// the table changed) hold no more than the copies' budget together: past
// it, a connection answers from the database; a table past one copy's
// bound is never copied. The answers are a run's over the database in
// every case, and a copy let go gives its bytes back.
TEST_F(TableCopyReads, CopiesTogetherStayWithinTheirBudgetWhateverTheRowsHold) {
    const auto fill = [&](int rows) {
        exec(writer_, ("DELETE FROM EVNTSERVER WHERE ID >= 100; WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL "
                       "SELECT i + 1 FROM n WHERE i < " + std::to_string(99 + rows) + ") INSERT INTO EVNTSERVER "
                       "SELECT i, 'BIG', 'T', printf('%.1000000c', 'x'), 'h', '1', 'N' FROM n").c_str());
    };
    const monserver::sql::Select one = selectOf("SELECT * FROM TQCAT.EVNTSERVER WHERE ID = 100");
    struct Case {
        int rows;            // of 1 MB each
        bool firstCopied;    // the first connection keeps a copy
        bool lastCopied;     // so does the tenth, after nine others kept theirs
    } cases[] = {{3, true, false}, {40, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows of 1 MB");
        fill(c.rows);
        std::vector<std::unique_ptr<monserver::TableCopy>> readers;
        std::size_t most = 0;
        for (int round = 0; round < 10; ++round) {
            auto &reader = readers.emplace_back(std::make_unique<monserver::TableCopy>());
            exec(reader_, "BEGIN");
            auto copied = reader->evaluate(reader_, one, 8u << 20);
            auto run = monserver::runSelect(reader_, one, 8u << 20);
            exec(reader_, "COMMIT");
            ASSERT_EQ(copied.rc, monserver::db::kOk) << copied.error;
            EXPECT_EQ(copied.envelope, run.envelope);
            if (round == 0) {
                EXPECT_EQ(reader->generation() != 0, c.firstCopied);
            }
            if (round == 9) {
                EXPECT_EQ(reader->generation() != 0, c.lastCopied);
            }
            most = std::max(most, monserver::TableCopy::copiesBytes());
            exec(writer_, ("UPDATE EVNTSERVER SET SRVRNAME = 'R" + std::to_string(round) + "' WHERE ID = 100").c_str());
        }
        EXPECT_LE(most, monserver::kMostCopyBytes);
        readers.clear();
        EXPECT_EQ(monserver::TableCopy::copiesBytes(), 0u) << "a copy let go gives its bytes back";
    }
    // A table that fits is copied again.
    exec(writer_, "DELETE FROM EVNTSERVER WHERE ID >= 100");
    auto [copied, run] = both("SELECT * FROM TQCAT.EVNTSERVER");
    EXPECT_EQ(copied.envelope, run.envelope);
    EXPECT_NE(copy_->generation(), 0u);
}

}  // namespace

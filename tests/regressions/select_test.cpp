// A comparison of ID with a text value selects the rows that the database's
// own "ID = ?" selects for that value. Found by the sql fuzz target: a text
// holding a NUL matched ID 5 for '5' NUL 'x', where the database matches
// nothing.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "monserver/query.h"
#include "monserver/sql.h"
#include "soap/soap.h"
#include "tests/soap/table.h"

namespace {

class SelectById : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db_,
                               "CREATE TABLE EVNTSERVER(ID INTEGER PRIMARY KEY, SRVRNAME TEXT,"
                               " SRVRTYPE TEXT, TEXT TEXT, HOSTNAME TEXT, PORT TEXT, DFLTSRVR TEXT);"
                               "INSERT INTO EVNTSERVER(ID) VALUES (0), (5), (7);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(db_); }

    // The IDs the server selects for WHERE ID = 'value'.
    std::vector<std::string> served(const std::string &value) {
        std::string quoted;
        for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        auto parsed = monserver::sql::parse("SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = '" + quoted + "'");
        const auto *select = std::get_if<monserver::sql::Select>(&parsed);
        if (select == nullptr) return {"(refused)"};
        const auto outcome = monserver::runSelect(db_, *select, 1 << 20);
        EXPECT_EQ(outcome.rc, SQLITE_OK) << outcome.error;
        auto answer = soaptest::readTable(outcome.envelope);
        const auto *table = std::get_if<soaptest::Table>(&answer);
        if (table == nullptr) return {"(unreadable answer)"};
        return table->values;
    }

    // The IDs the database selects for ID = ?1 with the value bound as text.
    std::vector<std::string> database(const std::string &value) {
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT ID FROM EVNTSERVER WHERE ID = ?1 ORDER BY ID", -1,
                                     &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(stmt, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        std::vector<std::string> ids;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            ids.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return ids;
    }

    sqlite3 *db_ = nullptr;
};

TEST_F(SelectById, TextValuesMatchAsTheDatabaseMatchesThem) {
    using namespace std::string_literals;
    const std::string values[] = {
        "5", " 5", "5 ", "05", "+5", "5.0", "5e0", "5x", "x", "",
        "5\0x"s, "5\0"s, "\0"s, "\0" "5"s,
    };
    for (const std::string &value : values) {
        SCOPED_TRACE("value of " + std::to_string(value.size()) + " bytes: " + value);
        EXPECT_EQ(served(value), database(value));
    }
}

}  // namespace

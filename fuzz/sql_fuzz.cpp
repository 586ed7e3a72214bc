// The server's SQL reader and the evaluation of the SELECTs it reads. The
// input is the request's SQL text.
//
// Checked: whatever parses names only known columns, holds the IDs of an
// OR or AND as an ascending set (checkShape), and runs without a
// database error into an answer the host can read (or is refused as past
// the work bound, before any row is written); and that answer holds
// exactly the rows, in ID order and with their values, that the plain
// statement of the same condition (every comparison written as
// "column = ?" with its value bound, AND and OR as written) selects from a
// table of awkward values.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/check.h"
#include "monserver/query.h"
#include "monserver/sql/statement.h"
#include "soap/soap.h"

namespace sql = monserver::sql;

namespace {

sqlite3 *g_db = nullptr;

// Text values that compare in surprising ways: case, blanks, numbers as
// text, quotes, non-ASCII, NULL.
constexpr const char *kSchema =
    "CREATE TABLE EVNTSERVER(ID INTEGER PRIMARY KEY CHECK(ID BETWEEN 0 AND 999), SRVRNAME TEXT,"
    " SRVRTYPE TEXT, TEXT TEXT, HOSTNAME TEXT, PORT TEXT, DFLTSRVR TEXT);"
    "INSERT INTO EVNTSERVER VALUES"
    " (0, 'a', 'T', '', 'h1,h2', '80,81', 'Y'),"
    " (1, 'A', 'W', NULL, 'h', '1', 'N'),"
    " (5, '5', 'M', ' 5', '', '', ''),"
    " (7, '07', 'T', '5.0', 'x''y', '7', 'y'),"
    " (42, 'x''y', 't', '\xc3\xa9', 'a b', '-1', NULL),"
    " (999, '', NULL, '1e0', '\"q\"', '65535', 'Y');";

using Binding = std::variant<std::int64_t, std::string>;

// The value a comparison binds: a number stands for its spelling in a text column.
Binding valueFor(std::size_t column, const sql::Literal &literal) {
    if (column != sql::kIdColumn)
        if (const auto *number = std::get_if<std::int64_t>(&literal.value))
            return std::to_string(*number);
    return literal.value;
}

void plainCondition(const sql::Condition &c, std::string &text, std::vector<Binding> &bindings) {
    if (c.kind == sql::Condition::Equals) {
        bindings.push_back(valueFor(c.column, c.literal));
        text += "\"" + std::string(sql::kColumns[c.column]) + "\" = ?" +
                std::to_string(bindings.size());
        return;
    }
    const char *join = c.kind == sql::Condition::And ? " AND " : " OR ";
    text += '(';
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
        bindings.emplace_back(c.ids[i]);
        text += (i > 0 ? join : "") + std::string("\"ID\" = ?") + std::to_string(bindings.size());
    }
    for (std::size_t i = 0; i < c.operands.size(); ++i) {
        if (i > 0 || !c.ids.empty()) text += join;
        plainCondition(c.operands[i], text, bindings);
    }
    text += ')';
}

// The reader's shape: an OR's or AND's ids ascending and each once, its
// other operands never "ID = number" and never of its own kind.
void checkShape(const sql::Condition &c) {
    if (c.kind == sql::Condition::Equals) return;
    for (std::size_t i = 1; i < c.ids.size(); ++i) VED_FUZZ_CHECK(c.ids[i - 1] < c.ids[i]);
    VED_FUZZ_CHECK(!c.ids.empty() || !c.operands.empty());
    for (const sql::Condition &operand : c.operands) {
        VED_FUZZ_CHECK(operand.kind != c.kind);
        VED_FUZZ_CHECK(operand.kind != sql::Condition::Equals || operand.column != sql::kIdColumn ||
                       std::holds_alternative<std::string>(operand.literal.value));
        checkShape(operand);
    }
}

// The values of the rows, row after row; false when the statement cannot be
// prepared.
bool run(const std::string &text, const std::vector<Binding> &bindings, std::vector<std::string> &rows) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(g_db, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        if (const auto *number = std::get_if<std::int64_t>(&bindings[i])) {
            sqlite3_bind_int64(stmt, index, *number);
        } else {
            const std::string &s = std::get<std::string>(bindings[i]);
            sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            const auto *v = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
            // A NULL reads as the empty text, as the server answers it.
            rows.emplace_back(v == nullptr ? "" : std::string(v, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
    }
    sqlite3_finalize(stmt);
    VED_FUZZ_CHECK(rc == SQLITE_DONE);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    VED_FUZZ_CHECK(sqlite3_open(":memory:", &g_db) == SQLITE_OK);
    VED_FUZZ_CHECK(sqlite3_exec(g_db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    auto parsed = sql::parse(text);
    if (const auto *error = std::get_if<sql::Error>(&parsed)) {
        VED_FUZZ_CHECK(!error->message.empty() && error->offset <= size);
        return 0;
    }
    const auto *read = std::get_if<sql::Select>(&std::get<sql::Statement>(parsed));
    if (read == nullptr) return 0;  // a change: the change target's
    const sql::Select &select = *read;
    VED_FUZZ_CHECK(!select.columns.empty());
    for (std::size_t column : select.columns) VED_FUZZ_CHECK(column < sql::kColumns.size());
    if (select.where) checkShape(*select.where);

    const monserver::QueryOutcome outcome = monserver::runSelect(g_db, select, std::size_t{1} << 30);
    VED_FUZZ_CHECK(outcome.rc == SQLITE_OK && !outcome.tooLarge);
    if (!outcome.refused.empty()) {
        VED_FUZZ_CHECK(outcome.envelope.empty());
        return 0;
    }
    // The rows as the host reads them.
    auto answer = soap::parseTable(outcome.envelope);
    const auto *table = std::get_if<soap::Table>(&answer);
    VED_FUZZ_CHECK(table != nullptr);
    if (table->rowCount > 0) {
        VED_FUZZ_CHECK(table->columns.size() == select.columns.size());
        for (std::size_t i = 0; i < select.columns.size(); ++i)
            VED_FUZZ_CHECK(table->columns[i] == sql::kColumns[select.columns[i]]);
    }

    std::string plain = "SELECT ";
    for (std::size_t i = 0; i < select.columns.size(); ++i)
        plain += (i ? ", \"" : "\"") + std::string(sql::kColumns[select.columns[i]]) + "\"";
    plain += " FROM \"EVNTSERVER\"";
    std::vector<Binding> bindings;
    if (select.where) {
        plain += " WHERE ";
        plainCondition(*select.where, plain, bindings);
    }
    plain += " ORDER BY \"ID\"";
    std::vector<std::string> plainRows;
    // The plain form may pass the database's limits on depth and
    // parameters where the evaluation does not; then there is nothing to
    // compare with.
    if (run(plain, bindings, plainRows)) {
        VED_FUZZ_CHECK(table->size() == plainRows.size());
        for (std::size_t i = 0; i < plainRows.size(); ++i) VED_FUZZ_CHECK(table->value(i) == plainRows[i]);
    }
    return 0;
}

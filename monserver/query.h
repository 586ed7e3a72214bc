// Runs a parsed SELECT over EVNTSERVER.
#pragma once

#include "monserver/sql/statement.h"
#include "monserver/store/store.h"
#include "soap/soap.h"

struct sqlite3;

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monserver {

// The bounds of a condition's work. A row costs a set lookup per column
// compared within each AND or OR it visits; no row may cost more than
// kMaxRowCost, so that no answer costs more than a small multiple of the
// view of every ID (one lookup per row). A text compared with ID is looked
// up in the database, at most kMaxIdTexts of them. How many comparisons a
// condition may hold at all is bounded where it is read
// (sql::kMaxComparisons).
inline constexpr std::size_t kMaxRowCost = sql::kMaxRowCost;
inline constexpr int kMaxIdTexts = 1000;

struct QueryOutcome {
    db::Fault rc = db::kOk;  // a failure of the database, with its message in `error`
    std::string error;
    std::string refused;    // the condition is past the bounds: why, for a QueryTooComplex Fault
    bool tooLarge = false;  // the answer would exceed the size limit
    std::string envelope;   // the <QueryResponse> envelope of the rows; NULL is empty
};

// A SELECT's condition, made ready to be evaluated row by row as runSelect
// evaluates it.
class RowFilter {
public:
    RowFilter();
    ~RowFilter();
    RowFilter(RowFilter &&) noexcept;
    RowFilter &operator=(RowFilter &&) noexcept;

    // Within the caller's read transaction (a text compared with ID is
    // looked up); false with outcome.rc and outcome.error set when the
    // database fails or the condition is past the bounds above.
    bool compile(store::Connection &db, const sql::Select &select, QueryOutcome &outcome);
    // Every row holds when there is no condition.
    bool holds(const TableRow &row) const;
    // The most rows that can hold where it is known without reading them
    // (an OR of comparisons with ID only: one per ID), else 0; and those IDs.
    std::size_t mostRows() const;
    std::vector<std::int64_t> sortedIds() const;

private:
    struct Node;
    std::unique_ptr<Node> where_;
};

// Runs `select` within the caller's read transaction: one pass over the
// table in ID order, the condition evaluated on each row. Comparisons
// joined by one AND or OR are sets, so a chain of ORs over IDs costs one
// lookup per row: the view command's query takes time linear in the rows
// plus the IDs. The statements are fixed texts;
// request values reach the database only as bound values. Text columns
// compare byte for byte with a value (an integer literal by its decimal
// spelling) and NULL matches nothing; ID compares as the database compares
// an integer column with a value. Rows come in ID order. An envelope of
// more than maxBytes is not built: tooLarge is set instead.
QueryOutcome runSelect(store::Connection &db, const sql::Select &select, std::size_t maxBytes);
// The same on an SQLite connection that the caller holds.
QueryOutcome runSelect(sqlite3 *db, const sql::Select &select, std::size_t maxBytes);

}  // namespace monserver

// Runs a parsed SELECT over EVNTSERVER.
#pragma once

#include "monserver/sql/statement.h"
#include "soap/soap.h"

#include <sqlite3.h>

#include <cstddef>
#include <string>

namespace monserver {

// The bounds of a condition's work. A row costs a set lookup per column
// compared within each AND or OR it visits; no row may cost more than
// kMaxRowCost, so that no answer costs more than a small multiple of the
// view of every ID (one lookup per row). A text compared with ID is looked
// up in the database, at most kMaxIdTexts of them.
inline constexpr std::size_t kMaxRowCost = 64;
inline constexpr int kMaxIdTexts = 1000;

struct QueryOutcome {
    int rc = SQLITE_OK;  // an SQLite failure, with its message in `error`
    std::string error;
    std::string refused;    // the condition is past the bounds: why, for a QueryTooComplex Fault
    bool tooLarge = false;  // the answer would exceed the size limit
    std::string envelope;   // the <QueryResponse> envelope of the rows; NULL is empty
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
QueryOutcome runSelect(sqlite3 *db, const sql::Select &select, std::size_t maxBytes);

}  // namespace monserver

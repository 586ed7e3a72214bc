// Runs a parsed SELECT over EVNTSERVER.
#pragma once

#include "monserver/sql/statement.h"
#include "soap/soap.h"

#include <sqlite3.h>

#include <cstddef>
#include <string>

namespace monserver {

struct QueryOutcome {
    int rc = SQLITE_OK;  // an SQLite failure, with its message in `error`
    std::string error;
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

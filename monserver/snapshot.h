// The whole bounded table as one connection of the server last read it:
// every row's values, and each value already written as its element of an
// answer, so that an answer is its rows chosen and copied. The copy is made
// again when SQLite's data_version says that another connection changed the
// database since; a connection whose file at the path was replaced is
// dropped, and its copy with it.
#pragma once

#include "monserver/query.h"
#include "monserver/sql/statement.h"
#include "monserver/db/sqlite.h"

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace monserver {

class TableSnapshot {
public:
    TableSnapshot() = default;
    // The rows point into the copy's own text.
    TableSnapshot(const TableSnapshot &) = delete;
    TableSnapshot &operator=(const TableSnapshot &) = delete;

    // Answers `select` as runSelect does, the same bytes, within the
    // caller's read transaction on `db`, the connection this copy belongs to.
    QueryOutcome answer(sqlite3 *db, const sql::Select &select, std::size_t maxBytes);

private:
    struct Span {
        std::uint32_t at = 0, size = 0;
    };
    struct Row {
        TableRow values;                                 // into values_
        std::array<Span, sql::kColumns.size()> element;  // in elements_
    };

    // False with outcome.rc and outcome.error set when the database fails.
    bool refresh(sqlite3 *db, QueryOutcome &outcome);
    bool fail(sqlite3 *db, int rc, QueryOutcome &outcome);
    // The rows `where` may hold for: those of its IDs when it names them, else all.
    std::vector<const Row *> candidates(const RowFilter &where) const;

    db::Stmt version_, all_;
    std::optional<std::int64_t> dataVersion_;  // of the copy; none before the first
    std::string values_, elements_;
    std::vector<Row> rows_;  // in ID order
};

}  // namespace monserver

// The whole bounded table as the server's connections last read it: every
// row's values, and each value already written as its element of an
// answer, so that an answer is its rows chosen and copied. A connection's
// copy is made again when the store's change counter says that another
// connection changed the database since; a connection whose database was
// replaced is dropped, and its copy with it. Copies of the same
// table are shared by the connections of one shelf, and a copy's
// generation names its content: two copies with one generation answer
// every query alike.
#pragma once

#include "monserver/query.h"
#include "monserver/sql/statement.h"
#include "monserver/store/store.h"

struct sqlite3;

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace monserver {

class TableShelf;

// All copies together hold at most this; one copy at most a quarter of it.
inline constexpr std::size_t kMostCopyBytes = 64u << 20;
inline constexpr std::size_t kMostOneCopyBytes = kMostCopyBytes / 4;

class TableCopy {
public:
    // A copy of its own, or one shared through `shelf`, which must outlive it.
    TableCopy() = default;
    explicit TableCopy(TableShelf &shelf) : shelf_(&shelf) {}
    TableCopy(const TableCopy &) = delete;
    TableCopy &operator=(const TableCopy &) = delete;
    ~TableCopy();

    // Answers `select` as runSelect does, the same bytes, within the
    // caller's read transaction on `db`, the connection this copy belongs to.
    QueryOutcome evaluate(store::Connection &db, const sql::Select &select, std::size_t maxBytes);
    // Brings the copy up to date within the caller's read transaction;
    // false with outcome.rc and outcome.error set when the database fails.
    bool refresh(store::Connection &db, QueryOutcome &outcome);
    // The same on an SQLite connection that the caller holds.
    QueryOutcome evaluate(sqlite3 *db, const sql::Select &select, std::size_t maxBytes);
    bool refresh(sqlite3 *db, QueryOutcome &outcome);
    // Of the copy as the last refresh() left it: the same for copies of the
    // same table (its definition and every value), another once it changed.
    // 0 when there is no copy: the table did not fit the copies' budget, and
    // answers come from the database itself until it changes.
    std::uint64_t generation() const;
    // The bytes all copies of the process hold together, those that
    // connections still keep after the table changed included; never more
    // than kMostCopyBytes.
    static std::size_t copiesBytes();

    struct Copy;

private:
    bool fail(db::Fault fault, std::string message, QueryOutcome &outcome);

    TableShelf *shelf_ = nullptr;
    std::optional<std::int64_t> dataVersion_;  // of the copy; none before the first
    std::shared_ptr<const Copy> copy_;
};

// The latest copy that the connections of one server made: a connection
// that reads the same table takes it, and its generation, instead of its own.
class TableShelf {
public:
    TableShelf() = default;
    TableShelf(const TableShelf &) = delete;
    TableShelf &operator=(const TableShelf &) = delete;

private:
    friend class TableCopy;
    std::mutex mutex_;
    std::shared_ptr<const TableCopy::Copy> latest_;
};

}  // namespace monserver

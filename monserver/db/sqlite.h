// Owning handles and small helpers over the SQLite C interface.
#pragma once

#include "monserver/db/fault.h"

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace monserver::db {

struct CloseDb {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// What SQLite result code `rc` means to a client.
Fault faultOf(int rc);

inline bool isBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// The message of a failure `rc` on `db`, naming a refused file access as
// "permission denied" rather than SQLite's "unable to open database file".
std::string message(sqlite3 *db, int rc);

// `text` in upper case (ASCII).
std::string upper(std::string_view text);

// The type affinity SQLite gives a column declared as `declared`
// (SQLITE_INTEGER, SQLITE_TEXT, SQLITE_BLOB, SQLITE_FLOAT; 0 for NUMERIC).
int affinity(std::string_view declared);

// Opens `path` with `flags`; null with the reason in `error`.
Db open(const std::string &path, int flags, std::string &error);

// Prepares `sql`; null with the reason in `error`.
Stmt prepare(sqlite3 *db, std::string_view sql, std::string &error);

// Runs statements that return no rows; false with the reason in `error`.
bool exec(sqlite3 *db, const char *sql, std::string &error);

inline void bindText(sqlite3_stmt *stmt, int index, std::string_view text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Binds the values of one run of a prepared statement and steps it; the
// statement is reset and its values cleared when the Step ends, so that a
// kept statement holds no open read.
class Step {
public:
    explicit Step(sqlite3_stmt *stmt) : stmt_(stmt) {}
    ~Step() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Step(const Step &) = delete;
    Step &operator=(const Step &) = delete;

    Step &text(int index, std::string_view value) {
        bindText(stmt_, index, value);
        return *this;
    }
    // A text, or NULL when there is none.
    Step &text(int index, const char *value) {
        if (value)
            bindText(stmt_, index, value);
        else
            sqlite3_bind_null(stmt_, index);
        return *this;
    }
    template <typename Optional>
    Step &optional(int index, const Optional &value) {
        if (value)
            bindText(stmt_, index, *value);
        else
            sqlite3_bind_null(stmt_, index);
        return *this;
    }
    Step &integer(int index, sqlite3_int64 value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    Step &blob(int index, const void *data, int size) {
        sqlite3_bind_blob(stmt_, index, data, size, SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or the failure.
    int step() { return sqlite3_step(stmt_); }
    sqlite3_stmt *get() const { return stmt_; }

private:
    sqlite3_stmt *stmt_;
};

// The text of a column; empty for NULL.
inline std::string_view columnText(sqlite3_stmt *stmt, int column) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string_view();
}

}  // namespace monserver::db

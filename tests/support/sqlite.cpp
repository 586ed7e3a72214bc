/*
 * Runs SQL on a database file over separate connections, opened for one call or for the life of
 * one lock object. selectValue takes its answer from selectRows, which reports errors as test
 * failures, while execSql and ForeignLock keep the error text for the caller. A connection is
 * closed even when opening it failed, because SQLite usually hands out a handle then too.
 */
#include "tests/support/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace test_support {

namespace {

constexpr int kBusyMs = 10000;

// The message of a failed call on `db`, which may be null.
std::string messageOf(sqlite3 *db, const char *fallback) {
    // A failed open leaves the handle null when SQLite had no memory for it.
    return db != nullptr ? sqlite3_errmsg(db) : fallback;
}

}  // namespace

std::vector<SqlRow> selectRows(const std::string &path, const std::string &sql) {
    std::vector<SqlRow> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << messageOf(db, "out of memory");
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, kBusyMs);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    } else {
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            auto &row = rows.emplace_back();
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                // The text is fetched before its length, because the conversion to text can change
                // the byte count. Copying by length keeps embedded zero bytes, and the copy is
                // needed since the next step invalidates the pointer.
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
                row.push_back(text ? std::optional<std::string>(std::string(
                                         text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))))
                                   : std::nullopt);
            }
        }
        if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    }
    // A failed prepare leaves stmt null, which finalize accepts. It must precede sqlite3_close,
    // which refuses a connection with unfinalized statements.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

std::optional<std::string> selectValue(const std::string &path, const std::string &sql) {
    const auto rows = selectRows(path, sql);
    if (rows.empty() || rows.front().empty()) return std::nullopt;
    return rows.front().front();
}

std::string execSql(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // Copied before the close, as the message belongs to the connection.
        std::string error = messageOf(db, "open failed");
        sqlite3_close(db);
        return error;
    }
    sqlite3_busy_timeout(db, kBusyMs);
    char *message = nullptr;
    std::string error;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
        error = message != nullptr ? message : "exec failed";
    sqlite3_free(message);
    sqlite3_close(db);
    return error;
}

ForeignLock::ForeignLock(const std::string &path, const std::string &begin) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error_ = messageOf(db_, "open failed");
        return;
    }
    sqlite3_busy_timeout(db_, kBusyMs);
    char *message = nullptr;
    held_ = sqlite3_exec(db_, begin.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    if (!held_) error_ = message != nullptr ? message : "exec failed";
    sqlite3_free(message);
}

ForeignLock::~ForeignLock() { release(); }

bool ForeignLock::release() {
    bool rolledBack = true;
    if (held_) rolledBack = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db_);
    // Clearing both fields makes a second call, such as the destructor's after an explicit
    // release(), do nothing and return true.
    db_ = nullptr;
    held_ = false;
    return rolledBack;
}

}  // namespace test_support

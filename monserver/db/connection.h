// One connection to an event-server database: opened with the settings every
// user of the file needs, remembering which file it opened.
#pragma once

#include "monserver/db/sqlite.h"

#include <sys/types.h>

#include <string>

namespace monserver::db {

// Which file is at a path: a file moved over the path has another inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId &other) const { return device == other.device && inode == other.inode; }
};

// What stat() says is at `path` now; false with the reason in `error`.
bool fileAt(const std::string &path, FileId &file, std::string &error);

enum class Access {
    Read,   // read-only, query_only, pages read through a memory map
    Write,  // read-write; the editor switches the file to WAL itself
};

// Opens the file at `path`, waiting `busyTimeoutMs` for other processes'
// locks, with SQLite's defensive mode on and the schema's own functions
// untrusted; `file` is the file it opened. Null with the reason in `error`
// and the SQLite result code in `rc`.
Db connect(const std::string &path, Access access, int busyTimeoutMs, FileId &file, std::string &error, int &rc);

// BEGIN, COMMIT and ROLLBACK, prepared once per connection.
struct TransactionStatements {
    Stmt begin, commit, rollback;
    // `begin` is "BEGIN" or "BEGIN IMMEDIATE".
    bool prepare(sqlite3 *db, const char *beginText, std::string &error);
};

// One transaction: rolled back when it ends without commit().
class Transaction {
public:
    explicit Transaction(TransactionStatements &statements) : s_(statements) {}
    ~Transaction() {
        if (open_) run(s_.rollback.get());
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // SQLITE_OK or the failure.
    int begin() {
        const int rc = run(s_.begin.get());
        open_ = rc == SQLITE_OK;
        return rc;
    }
    int commit() {
        open_ = false;
        return run(s_.commit.get());
    }
    void rollback() {
        if (open_) run(s_.rollback.get());
        open_ = false;
    }

private:
    static int run(sqlite3_stmt *stmt) {
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    TransactionStatements &s_;
    bool open_ = false;
};

}  // namespace monserver::db

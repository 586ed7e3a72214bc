#include "monserver/db/sqlite.h"

#include <cerrno>

namespace monserver::db {

Fault faultOf(int rc) {
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return kOk;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return kBusy;
    case SQLITE_CORRUPT: return kCorrupt;
    case SQLITE_NOTADB: return kNotADatabase;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_READONLY: return kUnavailable;
    case SQLITE_SCHEMA: return kSchema;
    case SQLITE_CONSTRAINT: return kInvalid;
    case SQLITE_TOOBIG: return kTooBig;
    default: return kError;
    }
}

std::string message(sqlite3 *db, int rc) {
    if (db) {
        const int err = sqlite3_system_errno(db);
        if ((rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_READONLY ||
            (rc & 0xff) == SQLITE_PERM) {
            if (err == EACCES || err == EPERM) return "permission denied";
        }
        return sqlite3_errmsg(db);
    }
    return sqlite3_errstr(rc);
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

int affinity(std::string_view declared) {
    const std::string type = upper(declared);
    auto has = [&](const char *part) { return type.find(part) != std::string::npos; };
    if (has("INT")) return SQLITE_INTEGER;
    if (has("CHAR") || has("CLOB") || has("TEXT")) return SQLITE_TEXT;
    if (has("BLOB") || type.empty()) return SQLITE_BLOB;
    if (has("REAL") || has("FLOA") || has("DOUB")) return SQLITE_FLOAT;
    return 0;
}

namespace {

// Settings of the whole library, which take effect only before its first
// use (sqlite3_config refuses them after that, and they are then left as
// they were). Nothing here reads SQLite's memory statistics, so its
// allocations need not count themselves under the statistics mutex; and a
// connection takes page cache memory as it reads pages rather than setting
// up a block of 20 pages at once, most of which a short command never uses.
bool configureLibrary() {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
}

}  // namespace

Db open(const std::string &path, int flags, std::string &error) {
    [[maybe_unused]] static const bool configured = configureLibrary();
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
        error = message(raw, rc);
        return nullptr;
    }
    sqlite3_extended_result_codes(raw, 0);
    return db;
}

Stmt prepare(sqlite3 *db, std::string_view sql, std::string &error) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        sqlite3_finalize(raw);
        return nullptr;
    }
    return Stmt(raw);
}

bool exec(sqlite3 *db, const char *sql, std::string &error) {
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

}  // namespace monserver::db

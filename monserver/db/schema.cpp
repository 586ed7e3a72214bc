#include "monserver/db/schema.h"

#include "monserver/db/sqlite.h"

namespace monserver::db {
namespace {

constexpr const char *kEventServers = R"sql(
CREATE TABLE EVNTSERVER (
  ID       INTEGER PRIMARY KEY CHECK (ID BETWEEN 0 AND 999),
  SRVRNAME TEXT,
  SRVRTYPE TEXT,
  TEXT     TEXT,
  HOSTNAME TEXT,
  PORT     TEXT,
  DFLTSRVR TEXT
);
CREATE TABLE USERS (
  NAME       TEXT PRIMARY KEY NOT NULL,
  MAY_VIEW   INTEGER NOT NULL DEFAULT 0 CHECK (MAY_VIEW IN (0, 1)),
  TOKEN_HASH BLOB
);
)sql";

// What version 2 added, in the words an upgrade can say them in.
constexpr const char *kMayEdit =
    "ALTER TABLE USERS ADD COLUMN MAY_EDIT INTEGER NOT NULL DEFAULT 0 CHECK (MAY_EDIT IN (0, 1))";
constexpr const char *kAudit =
    "CREATE TABLE IF NOT EXISTS AUDIT (SEQ INTEGER PRIMARY KEY, TIME TEXT NOT NULL, "
    "USER TEXT NOT NULL, COMMAND TEXT NOT NULL, ID INTEGER NOT NULL, BEFORE TEXT, AFTER TEXT)";

// What version 3 added: the tokens in a table of their own, those of the
// users moved there (when each was made is not known).
constexpr const char *kTokens =
    "CREATE TABLE IF NOT EXISTS TOKENS (HASH BLOB PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, "
    "MADE TEXT, USED TEXT, EXPIRES TEXT, ENDS TEXT); "
    "CREATE INDEX IF NOT EXISTS TOKENS_BY_NAME ON TOKENS (NAME); "
    "INSERT OR IGNORE INTO TOKENS (HASH, NAME) SELECT TOKEN_HASH, NAME FROM USERS WHERE TOKEN_HASH IS NOT NULL; "
    "UPDATE USERS SET TOKEN_HASH = NULL WHERE TOKEN_HASH IS NOT NULL";

// One destination's audit rows, as its history and a revert read them; a
// file made before it is read without it, and indexAudit() adds it.
constexpr const char *kAuditById = "CREATE INDEX IF NOT EXISTS AUDIT_BY_ID ON AUDIT (ID)";

const std::string &versionPragma() {
    static const std::string text = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    return text;
}

// The schema version the file says it has.
int schemaVersion(sqlite3 *db) {
    std::string ignored;
    auto version = prepare(db, "PRAGMA user_version", ignored);
    return version && sqlite3_step(version.get()) == SQLITE_ROW ? sqlite3_column_int(version.get(), 0) : 0;
}

}  // namespace

bool hasColumn(sqlite3 *db, const char *table, const char *column) {
    return sqlite3_table_column_metadata(db, nullptr, table, column, nullptr, nullptr, nullptr, nullptr,
                                         nullptr) == SQLITE_OK;
}

bool hasTable(sqlite3 *db, const char *table) {
    return sqlite3_table_column_metadata(db, nullptr, table, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr) == SQLITE_OK;
}

bool createSchema(sqlite3 *db, std::string &error) {
    return exec(db, kEventServers, error) && exec(db, kMayEdit, error) && exec(db, kAudit, error) &&
           exec(db, kTokens, error) && exec(db, kAuditById, error) && exec(db, versionPragma().c_str(), error);
}

bool upgradeSchema(sqlite3 *db, std::string &error) {
    if (schemaVersion(db) >= kSchemaVersion && hasColumn(db, "USERS", "MAY_EDIT") && hasTable(db, "TOKENS"))
        return true;
    if (!exec(db, "BEGIN IMMEDIATE", error)) return false;
    // A file of a newer schema keeps its version: what that schema added is
    // not ours to disown.
    const bool older = schemaVersion(db) < kSchemaVersion;
    const bool ok = (hasColumn(db, "USERS", "MAY_EDIT") || exec(db, kMayEdit, error)) && exec(db, kAudit, error) &&
                    (hasTable(db, "TOKENS") || exec(db, kTokens, error)) && (!older || exec(db, versionPragma().c_str(), error)) && exec(db, "COMMIT", error);
    if (!ok) {
        std::string ignored;
        exec(db, "ROLLBACK", ignored);
    }
    return ok;
}

bool indexAudit(sqlite3 *db, std::string &error) {
    std::string ignored;
    auto found = prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'AUDIT_BY_ID'", ignored);
    if (found && sqlite3_step(found.get()) == SQLITE_ROW) return true;
    found.reset();
    if (!hasColumn(db, "AUDIT", "ID")) return true;
    if (!exec(db, "BEGIN IMMEDIATE", error)) return false;
    if (exec(db, kAuditById, error) && exec(db, "COMMIT", error)) return true;
    exec(db, "ROLLBACK", ignored);
    return false;
}

int checkSchema(sqlite3 *conn, std::string &error) {
    // The affinity each column must have; ID must moreover be the row's
    // integer key, which only a column declared INTEGER PRIMARY KEY is.
    struct Column {
        const char *table, *name;
        int affinity;
        const char *wanted;
    };
    static constexpr Column expected[] = {
        {"EVNTSERVER", "ID", SQLITE_INTEGER, "INTEGER PRIMARY KEY"},
        {"EVNTSERVER", "SRVRNAME", SQLITE_TEXT, "TEXT"},
        {"EVNTSERVER", "SRVRTYPE", SQLITE_TEXT, "TEXT"},
        {"EVNTSERVER", "TEXT", SQLITE_TEXT, "TEXT"},
        {"EVNTSERVER", "HOSTNAME", SQLITE_TEXT, "TEXT"},
        {"EVNTSERVER", "PORT", SQLITE_TEXT, "TEXT"},
        {"EVNTSERVER", "DFLTSRVR", SQLITE_TEXT, "TEXT"},
        {"USERS", "NAME", SQLITE_TEXT, "TEXT"},
        {"USERS", "MAY_VIEW", SQLITE_INTEGER, "INTEGER"},
        {"USERS", "TOKEN_HASH", SQLITE_BLOB, "BLOB"},
    };
    for (const char *table : {"EVNTSERVER", "USERS"}) {
        const int rc = sqlite3_table_column_metadata(conn, nullptr, table, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr);
        if (rc != SQLITE_OK) {
            const bool missing = (rc & 0xff) == SQLITE_ERROR;
            error = missing ? std::string("no ") + table + " table" : message(conn, rc);
            return missing ? SQLITE_SCHEMA : rc;
        }
    }
    for (const auto &column : expected) {
        const char *declared = nullptr;
        int primaryKey = 0;
        // Column names compare as the database compares them: ignoring case.
        const int rc = sqlite3_table_column_metadata(conn, nullptr, column.table, column.name, &declared,
                                                     nullptr, nullptr, &primaryKey, nullptr);
        if (rc != SQLITE_OK) {
            error = std::string("table ") + column.table + " has no column " + column.name;
            return SQLITE_SCHEMA;
        }
        const std::string type = declared ? declared : "";
        const bool isId = std::string_view(column.name) == "ID";
        const bool fits = isId ? primaryKey && upper(type) == "INTEGER" : affinity(type) == column.affinity;
        if (!fits) {
            error = std::string("column ") + column.table + "." + column.name + " is declared '" + type +
                    (primaryKey ? " PRIMARY KEY" : "") + "', not " + column.wanted;
            return SQLITE_SCHEMA;
        }
    }
    return SQLITE_OK;
}

}  // namespace monserver::db

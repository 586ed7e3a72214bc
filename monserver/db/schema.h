// The event-server schema at its current version, the upgrade of a file of
// the first version, and the check that a file fits.
//
//   EVNTSERVER(ID INTEGER PRIMARY KEY CHECK (ID BETWEEN 0 AND 999), SRVRNAME TEXT,
//              SRVRTYPE TEXT, TEXT TEXT, HOSTNAME TEXT, PORT TEXT, DFLTSRVR TEXT)
//   USERS(NAME TEXT PRIMARY KEY, MAY_VIEW INTEGER 0|1, TOKEN_HASH BLOB, MAY_EDIT INTEGER 0|1)
//   AUDIT(SEQ INTEGER PRIMARY KEY, TIME TEXT, USER TEXT, COMMAND TEXT, ID INTEGER,
//         BEFORE TEXT, AFTER TEXT)
//   TOKENS(HASH BLOB PRIMARY KEY, NAME TEXT, MADE TEXT, USED TEXT, EXPIRES TEXT, ENDS TEXT)
//   INDEX AUDIT_BY_ID ON AUDIT (ID)
//   PRAGMA user_version = 3
//
// HOSTNAME and PORT hold comma-separated lists that pair up by position.
// TOKENS holds the 32-byte BLAKE2b hash of each access token of user NAME
// (never the token), when it was made and last used (at most a minute
// late), when it expires, and, for a token replaced by a newer one, the end
// of the overlap in which it still works; NULL where there is none. Times
// are UTC, as the audit's: 2026-12-30T10:15:00.000Z. A user without a token
// can be served only in-process.
//
// Version 1 had neither MAY_EDIT nor AUDIT; versions 1 and 2 kept one token
// a user in USERS.TOKEN_HASH, which version 3 leaves NULL (a server of
// version 2 on the file then takes no token rather than one that has been
// replaced or has expired).
#pragma once

#include <sqlite3.h>

#include <string>

namespace monserver::db {

inline constexpr int kSchemaVersion = 3;

// Creates the tables of the current version in an empty database, within
// the caller's transaction.
bool createSchema(sqlite3 *db, std::string &error);

// Brings a file of an older version to the current one, in its own write
// transaction; nothing is lost, and a current file is only read.
bool upgradeSchema(sqlite3 *db, std::string &error);

// Adds the index of the audit by destination to a file made before it, in
// its own write transaction; nothing else changes, and an indexed file (or
// one without an audit) is only read.
bool indexAudit(sqlite3 *db, std::string &error);

// Checks that both tables the server reads exist with every column, each
// declared with the type the server reads it as: ID INTEGER PRIMARY KEY (so
// every ID is an integer), the other EVNTSERVER columns and NAME text,
// MAY_VIEW integer, TOKEN_HASH blob. SQLITE_OK, or the SQLite result code
// of a failure to read the schema, or SQLITE_SCHEMA for a schema that does
// not fit; the reason in `error`.
int checkSchema(sqlite3 *db, std::string &error);

bool hasColumn(sqlite3 *db, const char *table, const char *column);
bool hasTable(sqlite3 *db, const char *table);

}  // namespace monserver::db

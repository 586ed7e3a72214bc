// The event-server schema at its current version, the upgrade of a file of
// the first version, and the check that a file fits.
//
//   EVNTSERVER(ID INTEGER PRIMARY KEY CHECK (ID BETWEEN 0 AND 999), SRVRNAME TEXT,
//              SRVRTYPE TEXT, TEXT TEXT, HOSTNAME TEXT, PORT TEXT, DFLTSRVR TEXT)
//   USERS(NAME TEXT PRIMARY KEY, MAY_VIEW INTEGER 0|1, TOKEN_HASH BLOB, MAY_EDIT INTEGER 0|1)
//   AUDIT(SEQ INTEGER PRIMARY KEY, TIME TEXT, USER TEXT, COMMAND TEXT, ID INTEGER,
//         BEFORE TEXT, AFTER TEXT)
//   PRAGMA user_version = 2
//
// HOSTNAME and PORT hold comma-separated lists that pair up by position.
// TOKEN_HASH is the 32-byte BLAKE2b hash of the user's access token, NULL for
// a user who has no token (and so can be served only in-process). Version 1
// had neither MAY_EDIT nor AUDIT.
#pragma once

#include <sqlite3.h>

#include <string>

namespace monserver::db {

inline constexpr int kSchemaVersion = 2;

// Creates the tables of the current version in an empty database, within
// the caller's transaction.
bool createSchema(sqlite3 *db, std::string &error);

// Brings a file of the first version to the current one, in its own write
// transaction; nothing is lost, and a current file is only read.
bool upgradeSchema(sqlite3 *db, std::string &error);

// Checks that both tables the server reads exist with every column, each
// declared with the type the server reads it as: ID INTEGER PRIMARY KEY (so
// every ID is an integer), the other EVNTSERVER columns and NAME text,
// MAY_VIEW integer, TOKEN_HASH blob. SQLITE_OK, or the SQLite result code
// of a failure to read the schema, or SQLITE_SCHEMA for a schema that does
// not fit; the reason in `error`.
int checkSchema(sqlite3 *db, std::string &error);

bool hasColumn(sqlite3 *db, const char *table, const char *column);

}  // namespace monserver::db

// Creating and administering event-server databases. These are the only
// operations that write a database; the request handler never does.
//
// Schema:
//   EVNTSERVER(ID INTEGER PRIMARY KEY CHECK (ID BETWEEN 0 AND 999), SRVRNAME TEXT,
//              SRVRTYPE TEXT, TEXT TEXT, HOSTNAME TEXT, PORT TEXT, DFLTSRVR TEXT)
//   USERS(NAME TEXT PRIMARY KEY, MAY_VIEW INTEGER 0|1, TOKEN_HASH BLOB)
// HOSTNAME and PORT hold comma-separated lists that pair up by position.
// TOKEN_HASH is the 32-byte BLAKE2b hash of the user's access token, NULL for
// a user who has no token (and so can be served only in-process).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace monserver {

struct Destination {
    int id;
    const char *name, *type, *text, *hosts, *ports, *defaultServer;  // null: SQL NULL
};

// The destinations of a sample database.
const std::vector<Destination> &sampleDestinations();

// Creates a new database at `path` and grants `viewer` the view permission
// (nobody when empty). Refuses a path that exists, and leaves no file behind
// when it fails.
bool createDatabase(const std::string &path, const std::vector<Destination> &destinations,
                    const std::string &viewer, std::string &error);

// Hands a new token to its user (standard output, a file); false with the
// reason in `error` when it could not be delivered.
using TokenDelivery = std::function<bool(std::string_view token, std::string &error)>;

// Creates user `name` or updates it, sets its view permission and gives it a
// new random access token; only the token's hash is kept. The change is
// made in one write transaction that commits only after `deliver` has
// succeeded, so the old token keeps working until the new one is in the
// user's hands, and on any failure nothing changes. A database locked by
// another writer is reported as busy after a bounded wait.
// With `mayEdit`, the edit permission is set in the same transaction; the
// file must have the column for it (monserver/editor.h, upgradeSchema).
bool addUser(const std::string &path, const std::string &name, bool mayView, const TokenDelivery &deliver,
             std::string &error, std::optional<bool> mayEdit = std::nullopt);
// The same, with the token returned in `token`.
bool addUser(const std::string &path, const std::string &name, bool mayView, std::string &token,
             std::string &error);

// Checks that both tables exist with every column, each declared with the
// type the server reads it as: ID INTEGER PRIMARY KEY (so every ID is an
// integer), the other EVNTSERVER columns and NAME text, MAY_VIEW integer,
// TOKEN_HASH blob. SQLITE_OK, or the SQLite result code of a failure to read
// the schema, or SQLITE_SCHEMA for a schema that does not fit; the reason in
// `error`.
int checkSchema(sqlite3 *conn, std::string &error);

enum class CheckResult { Ok, Damaged, Unusable };
// SQLite's full integrity check and the schema check. Damaged: `findings`
// holds what was found, one entry per problem. Unusable: the file could not
// be checked, the reason in `error`.
CheckResult checkDatabase(const std::string &path, std::vector<std::string> &findings, std::string &error);

using TokenHash = std::array<unsigned char, 32>;
TokenHash hashToken(std::string_view token);

}  // namespace monserver

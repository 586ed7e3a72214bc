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
#include <string>
#include <string_view>
#include <vector>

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

// Creates user `name` or updates it, sets its view permission and gives it a
// new random access token, returned in `token`; only the token's hash is kept.
bool addUser(const std::string &path, const std::string &name, bool mayView, std::string &token,
             std::string &error);

using TokenHash = std::array<unsigned char, 32>;
TokenHash hashToken(std::string_view token);

}  // namespace monserver

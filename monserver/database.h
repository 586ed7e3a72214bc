// Creating and administering event-server databases: the work of monserver's
// admin commands (the schema is in monserver/db/schema.h). Changes of the
// destinations are the editor's (monserver/editor.h). Every command waits
// for another process's lock as long as the server does (db::kBusyTimeoutMs),
// then reports the file as busy.
#pragma once

#include <array>
#include <functional>
#include <sys/types.h>
#include <optional>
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
// (nobody when empty), and the edit permission too with `mayEdit`. The file
// is made mode 0600, or 0640 and of `group` when one is given. Refuses a path that exists, and leaves no file behind
// when it fails.
bool createDatabase(const std::string &path, const std::vector<Destination> &destinations,
                    const std::string &viewer, std::string &error, bool mayEdit = false,
                    std::optional<gid_t> group = std::nullopt);

// Hands a new token to its user (standard output, a file); false with the
// reason in `error` when it could not be delivered.
using TokenDelivery = std::function<bool(std::string_view token, std::string &error)>;

// Creates user `name` or updates it, sets its view permission and gives it a
// new random access token; only the token's hash is kept. Audited as
// "add-user" (the record shows whether there is a token, never the token). The change is
// made in one write transaction that commits only after `deliver` has
// succeeded, so the old token keeps working until the new one is in the
// user's hands, and on any failure nothing changes. A database locked by
// another writer is reported as busy after a bounded wait.
// With `mayEdit`, the edit permission is set in the same transaction; the
// file must have the column for it (upgradeSchema).
bool addUser(const std::string &path, const std::string &name, bool mayView, const TokenDelivery &deliver,
             std::string &error, std::optional<bool> mayEdit = std::nullopt);
// The same, with the token returned in `token`.
bool addUser(const std::string &path, const std::string &name, bool mayView, std::string &token,
             std::string &error);

// Brings a database of the first schema to the current one; nothing is
// lost, and a current one is left as it is.
bool upgradeSchema(const std::string &path, std::string &error);

// Sets the view and edit rights of user `name`, those that are given; a
// missing user is created (without a token) when `create`, else refused.
// The token stays. Audited as "rights", in the same transaction.
bool setRights(const std::string &path, const std::string &name, std::optional<bool> mayView,
               std::optional<bool> mayEdit, std::string &error, bool create = true);

// Removes user `name`, its rights and its token; an unknown user is
// refused. Audited as "remove-user".
bool removeUser(const std::string &path, const std::string &name, std::string &error);

struct UserRights {
    std::string name;
    bool mayView = false, mayEdit = false;
};
// Every user and its rights, by name; never a token.
bool listUsers(const std::string &path, std::vector<UserRights> &users, std::string &error);

// The message for a database that does not exist, naming the way to one.
std::string missing(const std::string &path);

// The name of the operating-system user running this process (its number
// when the user database has none): the user moncli acts for in-process,
// and the one admin changes are audited under.
std::string currentUser();

enum class CheckResult { Ok, Damaged, Invalid, Unusable };
// SQLite's full integrity check and the schema check, then the rules of
// monserver/rules.h on every destination. Damaged: `findings` holds what was
// found, one entry per problem. Invalid: the file is sound, but the
// destinations in `findings` break a rule. Unusable: the file could not
// be checked, the reason in `error`.
CheckResult checkDatabase(const std::string &path, std::vector<std::string> &findings, std::string &error);

using TokenHash = std::array<unsigned char, 32>;
TokenHash hashToken(std::string_view token);

}  // namespace monserver

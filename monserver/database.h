// Creating and administering event-server databases: the work of monserver's
// admin commands (the schema is in monserver/db/schema.h). Changes of the
// destinations are the editor's (monserver/editor.h). Every command waits
// for another process's lock as long as the server does (db::kBusyTimeoutMs),
// then reports the file as busy.
#pragma once

#include <array>
#include <cstdint>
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

// How long a new token works, and a rotation's overlap.
struct TokenLife {
    std::optional<std::string> expiresAt;    // a time as the audit's --since reads it
    std::optional<std::int64_t> expiresIn;   // seconds from now
    std::int64_t overlap = 0;                // rotation: seconds the old tokens keep working
};

// Creates user `name` with the view permission `mayView` (and the edit
// permission with `mayEdit`) and a new random access token, of which only
// the hash is kept; an existing user is refused, naming rotate-token.
// Audited as "add-user" (the record shows whether there is a token, never
// the token). The change is made in one write transaction that commits only
// after `deliver` has succeeded; on any failure nothing changes. A database
// of an older schema is upgraded first. A database locked by another writer
// is reported as busy after a bounded wait.
bool addUser(const std::string &path, const std::string &name, bool mayView, const TokenDelivery &deliver,
             std::string &error, std::optional<bool> mayEdit = std::nullopt, const TokenLife &life = {});
// The same, with the token returned in `token`.
bool addUser(const std::string &path, const std::string &name, bool mayView, std::string &token,
             std::string &error);

// What a rotation did: how many older tokens still worked, until when they
// do (nullopt: they stopped at once), when the new one expires.
struct RotateOutcome {
    int previous = 0;
    std::optional<std::string> previousUntil, expires;
};
// Gives the existing user `name` a new token and keeps its rights. Its
// tokens that work go on working for `life.overlap` seconds (or until their
// own expiry, when sooner), then stop; without an overlap they stop when
// the new one is committed. Tokens that no longer work are removed. Like
// addUser, delivered before committed; audited as "rotate-token".
bool rotateToken(const std::string &path, const std::string &name, const TokenLife &life,
                 const TokenDelivery &deliver, std::string &error, RotateOutcome *outcome = nullptr);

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

// A token as `monserver users` shows it (times as the audit's, null where
// there is none; made is not known for a token from before version 3).
struct TokenShown {
    std::optional<std::string> made, used, expires, ends;
    enum State { Works, Expired, Ended } state = Works;
};
struct UserRights {
    std::string name;
    bool mayView = false, mayEdit = false;
    std::vector<TokenShown> tokens;  // the newest first
};
// Every user, its rights and its tokens' times, by name; never a token.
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

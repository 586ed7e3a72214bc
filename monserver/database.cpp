/*
 * Carries out the admin commands on the database: creating and checking it, and listing and
 * changing users, rights and tokens. Changes to an existing database open it through openUpgraded,
 * which brings the schema up to date, and then work inside one write transaction, so that the
 * record read before, the change and its audit entry are committed together. An early return
 * leaves the transaction uncommitted. The store reports trouble by throwing store::Failure, which
 * the public functions turn into a text in `error` and a failed result. New tokens are stored only
 * as hashes and are handed to the caller before the commit.
 */
#include "monserver/database.h"

#include "monserver/audit.h"

#include "monserver/db/fault.h"
#include "monserver/rules.h"
#include "monserver/store/store.h"
#include "terminal/escape.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace monserver {

// The advice runs as it stands on a fresh account, whose data folder may
// not exist yet.
std::string missing(const std::string &path) {
    // For /home/ann/mon/ev.db without its folder, the advice is a mkdir -p of /home/ann/mon joined
    // by && to the init command. A bare file name has an empty folder part and gets init alone.
    // The reason is always the text of ENOENT, whatever errno holds by now.
    std::string advice = "create it with: ";
    const std::string folder = std::filesystem::path(path).parent_path().string();
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::exists(folder, ec))
        advice += "mkdir -p " + terminal::shellWord(folder) + " && ";
    advice += "monserver init --db " + terminal::shellWord(path) + " [--sample]";
    return "cannot open " + path + ": " + std::strerror(ENOENT) + "; " + advice;
}

namespace {

// The database at `location` opened for an admin command; null with the
// reason, which names it, in `error`.
std::unique_ptr<store::Connection> openForAdmin(const std::string &location, store::Use use, std::string &error) {
    store::Failure failure;
    auto conn = store::connect(location, use, db::kBusyTimeoutMs, failure);
    if (conn) return conn;
    // Only for SQLite is the location a path that can be looked up. access sets errno only when it
    // fails, so its result is tested first; ENOENT then tells a missing file, which gets the
    // advice on creating one, from a file that exists but cannot be opened.
    if (store::engineOf(location) == store::Engine::Sqlite && ::access(location.c_str(), F_OK) != 0 && errno == ENOENT)
        error = missing(location);
    else
        error = "cannot open " + store::displayName(location) + ": " + failure.message;
    return nullptr;
}

std::string busy(const std::string &location) { return store::displayName(location) + " is busy: " + db::busyText(); }

// The database at `location` opened for an admin command that writes, of
// the current schema; null with the reason in `error`.
std::unique_ptr<store::Connection> openUpgraded(const std::string &location, std::string &error) {
    // Opening comes first, so that a missing database is reported with openForAdmin's advice and
    // not as a failed upgrade.
    auto conn = openForAdmin(location, store::Use::Admin, error);
    if (!conn) return nullptr;
    store::Failure failure;
    if (!store::upgrade(location, failure)) {
        error = failure.fault == db::kBusy ? busy(location)
                                           : "cannot upgrade " + store::displayName(location) + ": " + failure.message;
        return nullptr;
    }
    return conn;
}

// The cast matters where char is signed: the bytes of a UTF-8 letter, such as 0xC3 0xA9, would be
// negative, count as below 0x20 and have the name refused.
bool validUserName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// The destinations of a sound database that break the rules (written by
// other tools), one finding each.
void invalidDestinations(store::Connection &conn, std::vector<std::string> &findings) {
    store::Columns every{};
    every.fill(true);
    std::array<bool, sql::kColumns.size()> checked{};
    checked.fill(true);
    conn.rows(every, {}, [&](const TableRow &row) {
        Record record;
        // Starts at 1 because column 0 is the ID, which is used only to name the finding. A NULL
        // column leaves its field unset.
        for (std::size_t c = 1; c < record.size(); ++c)
            if (row.text[c]) record[c] = std::string(*row.text[c]);
        if (auto broken = breaksRule(record, checked)) {
            // A row whose ID is not available as a number is named by the ID's text instead, or by
            // nothing when that is missing too.
            const std::string id = row.id ? std::to_string(*row.id) : std::string(row.text[0].value_or(""));
            findings.push_back("destination " + id + ": " + broken->message);
        }
    });
}

std::string unknownUser(const std::string &location, const std::string &name) {
    const std::string where = store::displayName(location);
    return "no user " + name + " in " + where + "; monserver users --db " + where +
           " lists them, monserver add-user creates one";
}

// What a failure of an admin change says: busy names the database,
// anything else follows `what`.
std::string changeFailed(const std::string &location, const std::string &what, const store::Failure &f) {
    return f.fault == db::kBusy ? busy(location) : what + ": " + f.message;
}

}  // namespace

// Uses the effective user, so under sudo this is the user the process runs as. getpwuid_r can
// return 0 and still leave `found` null when there is no such user; the number then stands in for
// the name, for example "1000".
std::string currentUser() {
    const uid_t uid = ::geteuid();
    passwd entry{};
    passwd *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

// Built on the first call and kept until the program ends, so the reference stays valid. Hosts and
// ports are parallel lists, which must have the same length: EVENTS_EAST has three hosts and the
// ports 7320,7320,7321. A null text, as in GATEWAY_LAB, becomes an unset field in createDatabase.
const std::vector<Destination> &sampleDestinations() {
    static const std::vector<Destination> sample = {
        {0, "EVENTS_MAIN", "T", "Default event server for all agents",
         "ev01.example.net,ev02.example.net", "7320,7320", "Y"},
        {1, "EVENTS_EAST", "T", "Events from the east data centre",
         "ev-east1.example.net,ev-east2.example.net,ev-east3.example.net", "7320,7320,7321",
         "N"},
        {2, "EVENTS_WEST", "T", "Events from the west data centre", "ev-west1.example.net", "7320",
         "N"},
        {5, "GATEWAY_CORE", "W", "Core network event gateway",
         "gw1.example.net,gw2.example.net", "7410,7410", "N"},
        {10, "GATEWAY_EDGE", "W", "Edge routers and firewalls",
         "edge-a.example.net,edge-b.example.net,edge-c.example.net,edge-d.example.net",
         "7410,7411,7412,7413", "N"},
        {11, "MAIL_OPS", "M", "Operations mailbox", "smtp.example.net", "25", "N"},
        {12, "MAIL_DBA", "M", "Database team mailbox", "smtp1.example.net,smtp2.example.net",
         "587,587", "N"},
        {20, "EVENTS_CLUSTER", "T", "Eight-node event cluster",
         "ec1.example.net,ec2.example.net,ec3.example.net,ec4.example.net,"
         "ec5.example.net,ec6.example.net,ec7.example.net,ec8.example.net",
         "7320,7321,7322,7323,7324,7325,7326,7327", "N"},
        {100, "GATEWAY_LAB", "W", nullptr, "lab-gw.example.net", "7500", "N"},
        {250, "EVENTS_STANDBY", "T", "Disaster-recovery site, standby",
         "dr1.example.net,dr2.example.net", "7320,7320", "N"},
        {500, "MAIL_NOC", "M", "Network operations centre & on-call <24x7>",
         "mx.example.net,10.20.30.40", "25,2525", "N"},
        {999, "EVENTS_LEGACY", "T", "Legacy server kept for old agents", "192.0.2.15", "7320", "N"},
    };
    return sample;
}

// Nothing is committed until every destination and the optional first user are in. An empty
// `viewer` means that no user is made.
bool createDatabase(const std::string &path, const std::vector<Destination> &destinations,
                    const std::string &viewer, std::string &error, bool mayEdit, std::optional<gid_t> group) {
    auto conn = store::create(path, group, error);
    if (!conn) return false;
    // Points at the destination being inserted, so that the catch below can name the one that
    // failed.
    const Destination *current = nullptr;
    try {
        for (const auto &d : destinations) {
            current = &d;
            Record values;
            // In the order of the record's columns, so a new column needs its entry here at the
            // same index. Index 0 is the ID, which insert takes separately.
            const char *texts[] = {nullptr, d.name, d.type, d.text, d.hosts, d.ports, d.defaultServer};
            for (std::size_t c = 1; c < values.size(); ++c)
                if (texts[c]) values[c] = texts[c];
            conn->insert(d.id, values);
        }
        // Cleared so that a failure of putUser or commit is not blamed on the last destination.
        current = nullptr;
        if (!viewer.empty()) conn->putUser(viewer, true, mayEdit);
        conn->commit();
    } catch (const store::Failure &f) {
        error = "cannot initialise " + store::displayName(path) + ": " +
                (current ? "destination " + std::to_string(current->id) + ": " : std::string()) + f.message;
        return false;
    }
    return true;
}

namespace {

// When a new token expires, in the form the rows hold; nullopt for never.
// False with the reason in `error` for a time that is not one or is past.
bool expiryOf(store::Connection &conn, const TokenLife &life, std::optional<std::string> &expires,
              std::string &error) {
    // A duration wins over a time when both are given; with neither, `expires` stays empty and the
    // token never expires.
    expires.reset();
    if (life.expiresIn) {
        if (*life.expiresIn <= 0) {
            error = "--expires must lie in the future";
            return false;
        }
        expires = conn.later(*life.expiresIn);
        return true;
    }
    if (!life.expiresAt) return true;
    // Brings the user's spelling into the form the rows hold, without which the comparison below
    // would mean nothing.
    expires = conn.normalTime(*life.expiresAt);
    if (!expires) {
        error = "--expires " + *life.expiresAt + " is neither a time (2027-03-01, 2027-03-01T12:00Z) nor a duration "
                "(90m, 12h, 30d)";
        return false;
    }
    // Both sides are texts of the same form, so they compare as times. A time equal to now is
    // refused too.
    if (*expires <= conn.later(0)) {
        error = "--expires " + *life.expiresAt + " is in the past";
        return false;
    }
    return true;
}

// A new random token for `name`, stored as its hash and handed over by
// `deliver`, inside the caller's write transaction. The token itself lives
// only in a buffer wiped on return.
bool newToken(store::Connection &conn, const std::string &name, const std::optional<std::string> &expires,
              const TokenDelivery &deliver, std::string &error) {
    // 32 random bytes make 64 hex digits, and the buffer has one more place for the closing zero.
    unsigned char secret[32];
    char hex[2 * sizeof secret + 1];
    // A destructor does the wiping, so that it also happens when addToken or deliver throws.
    // sodium_memzero is used because a plain memset of a buffer that is not read again may be
    // optimised away.
    struct Wipe {
        char *text;
        std::size_t size;
        ~Wipe() { sodium_memzero(text, size); }
    } wipe{hex, sizeof hex};
    randombytes_buf(secret, sizeof secret);
    sodium_bin2hex(hex, sizeof hex, secret, sizeof secret);
    sodium_memzero(secret, sizeof secret);
    // The hash is taken over the hex text, not over the raw bytes, so whoever checks a token must
    // hash it as the user holds it.
    conn.addToken(name, hashToken(hex), expires);
    // The view points into the buffer that is wiped on return, so `deliver` must copy whatever it
    // wants to keep. When it returns false, the caller leaves without committing and the hash
    // added above is dropped.
    return deliver(std::string_view(hex, 2 * sizeof secret), error);
}

// A user's record with what a rotation did, for the audit.
std::string rotatedRecord(const std::optional<std::string> &record, const std::optional<std::string> &expires,
                          const std::optional<std::string> &previousUntil) {
    // Reopens the JSON object by dropping its last brace, then adds two members. {"NAME":"ann"}
    // without times becomes {"NAME":"ann","EXPIRES":null,"PREVIOUS_UNTIL":null}.
    std::string out = record.value_or("{}");
    if (!out.empty() && out.back() == '}') out.pop_back();
    auto time = [](const std::optional<std::string> &t) { return t ? "\"" + *t + "\"" : std::string("null"); };
    // An empty object is a lone "{" by now, and a comma after it would break the JSON.
    if (out.size() > 1) out += ',';
    out += "\"EXPIRES\":" + time(expires) + ",\"PREVIOUS_UNTIL\":" + time(previousUntil) + "}";
    return out;
}

// libsodium must be initialised before its other functions are used. sodium_init returns 1 when
// that was done before, so only a negative result is a failure. Callers run this before they open
// the database, so a failure changes nothing there.
bool tokenReady(std::string &error) {
    if (sodium_init() < 0) {
        error = "the random number generator is not available";
        return false;
    }
    return true;
}

}  // namespace

// Adds a new user with a first token. The name and the random generator are checked before the
// database is opened, the expiry before anything is written.
bool addUser(const std::string &path, const std::string &name, bool mayView, const TokenDelivery &deliver,
             std::string &error, std::optional<bool> mayEdit, const TokenLife &life) {
    if (!validUserName(name)) {
        error = "a user name must be non-empty and hold no control characters";
        return false;
    }
    if (!tokenReady(error)) return false;
    auto conn = openUpgraded(path, error);
    if (!conn) return false;
    const std::string where = store::displayName(path);
    try {
        // The write lock first, so that the schema read, the change and the
        // commit see one state of the database.
        store::Transaction transaction(*conn, true);
        if (const db::Fault fault = conn->checkSchema(error); fault != db::kOk) {
            if (fault == db::kBusy) {
                error = busy(path);
                return false;
            }
            error = where + " is not an event-server database: " + error;
            return false;
        }
        // Its flags set every right, so a second add-user would take away
        // those not named; an existing user keeps what it has.
        if (conn->userRecord(name)) {
            error = "user " + name + " exists in " + where + "; monserver rotate-token " + name +
                    " gives it a new token and keeps its rights, grant and revoke change its rights";
            return false;
        }
        std::optional<std::string> expires;
        if (!expiryOf(*conn, life, expires, error)) return false;
        try {
            // The edit right is passed on only when this database has one; otherwise the store
            // gets no value for it.
            conn->putUser(name, mayView, conn->hasEditRight() ? mayEdit : std::nullopt);
        } catch (const store::Failure &f) {
            error = changeFailed(path, "cannot store user " + name, f);
            return false;
        }
        // Delivered before committed: a token that could not be handed over
        // is never stored.
        if (!newToken(*conn, name, expires, deliver, error)) return false;
        // The record is read again inside the transaction, so the audit shows the user as stored.
        // There is no record from before, because an existing user was refused above.
        conn->audit(auditUser(), "add-user", -1, std::nullopt, conn->userRecord(name));
        transaction.commit();
    } catch (const store::Failure &f) {
        error = changeFailed(path, "cannot store user " + name, f);
        return false;
    }
    return true;
}

// Copies the token out, as the delivered view does not outlive the call. The commit comes after
// the copy, so `token` may be filled even when the result is false; it is valid only on true.
bool addUser(const std::string &path, const std::string &name, bool mayView, std::string &token,
             std::string &error) {
    return addUser(path, name, mayView,
                   [&token](std::string_view delivered, std::string &) {
                       token.assign(delivered);
                       return true;
                   },
                   error);
}

bool rotateToken(const std::string &path, const std::string &name, const TokenLife &life,
                 const TokenDelivery &deliver, std::string &error, RotateOutcome *outcome) {
    if (!tokenReady(error)) return false;
    auto conn = openUpgraded(path, error);
    if (!conn) return false;
    try {
        store::Transaction transaction(*conn, true);
        // Serves twice: it shows whether the user exists, and it is the audit's record from before
        // the change.
        const auto before = conn->userRecord(name);
        if (!before) {
            error = unknownUser(path, name);
            return false;
        }
        std::optional<std::string> expires, previousUntil;
        if (!expiryOf(*conn, life, expires, error)) return false;
        if (life.overlap > 0) previousUntil = conn->later(life.overlap);
        // Must run before newToken: it chooses tokens by user name alone, so the new one would be
        // ended with the old.
        const int previous = conn->endTokens(name, previousUntil);
        // Without earlier tokens there is no overlap, so neither the outcome nor the audit may
        // give a time for one.
        if (previous == 0) previousUntil.reset();
        // Filled before the delivery, so `deliver` can already read it. It is therefore also set
        // when the delivery or the commit fails, and describes a real change only when the
        // function returns true.
        if (outcome) *outcome = {previous, previousUntil, expires};
        // Delivered before committed: until the new token is in the user's
        // hands, the old ones work as they did.
        if (!newToken(*conn, name, expires, deliver, error)) return false;
        conn->audit(auditUser(), "rotate-token", -1, before, rotatedRecord(conn->userRecord(name), expires, previousUntil));
        transaction.commit();
    } catch (const store::Failure &f) {
        error = changeFailed(path, "cannot rotate the token of " + name, f);
        return false;
    }
    return true;
}

// Goes from the schema to the integrity check to the rules for destinations, and stops where the
// next step would make no sense. Unusable means that the check could not be done, with the reason
// in `error`; Damaged and Invalid come with findings.
CheckResult checkDatabase(const std::string &path, std::vector<std::string> &findings, std::string &error) {
    findings.clear();
    auto conn = openForAdmin(path, store::Use::Read, error);
    if (!conn) return CheckResult::Unusable;
    try {
        std::string problem;
        const db::Fault fault = conn->checkSchema(problem);
        if (fault == db::kBusy) {
            error = busy(path);
            return CheckResult::Unusable;
        }
        // These three faults say something about the database itself, so they are findings.
        // Others, such as a busy database, only say that it could not be read now.
        if (fault == db::kSchema || fault == db::kCorrupt || fault == db::kNotADatabase)
            findings.push_back("schema: " + problem);
        else if (fault != db::kOk) {
            error = "cannot read " + store::displayName(path) + ": " + problem;
            return CheckResult::Unusable;
        }
        // Nothing further can be read from a file that is no database. After the other two faults
        // the integrity check still runs, so that its findings are reported together with the
        // schema's.
        if (fault == db::kNotADatabase) return CheckResult::Damaged;
        conn->integrity(findings, false);
        // The rows are held against the rules only once structure and schema are sound.
        if (!findings.empty()) return CheckResult::Damaged;
        invalidDestinations(*conn, findings);
    } catch (const store::Failure &f) {
        error = f.fault == db::kBusy ? busy(path) : f.message;
        return CheckResult::Unusable;
    }
    return findings.empty() ? CheckResult::Ok : CheckResult::Invalid;
}

// The upgrade happens inside openUpgraded; the connection it returns is closed again at once.
bool upgradeSchema(const std::string &path, std::string &error) { return openUpgraded(path, error) != nullptr; }

// Changes a user's rights, or with `create` also makes a user that does not exist yet.
bool setRights(const std::string &path, const std::string &name, std::optional<bool> mayView,
               std::optional<bool> mayEdit, std::string &error, bool create) {
    auto conn = openUpgraded(path, error);
    if (!conn) return false;
    try {
        store::Transaction transaction(*conn, true);
        const auto before = conn->userRecord(name);
        if (!before && !create) {
            error = unknownUser(path, name);
            return false;
        }
        try {
            conn->putUser(name, mayView, mayEdit);
        } catch (const store::Failure &f) {
            error = changeFailed(path, "cannot store the rights of " + name, f);
            return false;
        }
        const auto after = conn->userRecord(name);
        // Rights that were already as asked leave equal records and no audit entry. For a user
        // made here `before` is empty, so the two differ and the entry is written.
        if (after != before) conn->audit(auditUser(), "rights", -1, before, after);
        transaction.commit();
    } catch (const store::Failure &f) {
        error = changeFailed(path, "cannot change " + store::displayName(path), f);
        return false;
    }
    return true;
}

bool removeUser(const std::string &path, const std::string &name, std::string &error) {
    auto conn = openUpgraded(path, error);
    if (!conn) return false;
    try {
        store::Transaction transaction(*conn, true);
        // Read before the removal, since afterwards there would be no record left for the audit.
        const auto before = conn->userRecord(name);
        if (!before) {
            error = unknownUser(path, name);
            return false;
        }
        try {
            conn->removeUser(name);
        } catch (const store::Failure &f) {
            // The inner catch names the step that failed; the outer one covers the lock, the audit
            // entry and the commit with a more general text.
            error = changeFailed(path, "cannot remove user " + name, f);
            return false;
        }
        conn->audit(auditUser(), "remove-user", -1, before, std::nullopt);
        transaction.commit();
    } catch (const store::Failure &f) {
        error = changeFailed(path, "cannot change " + store::displayName(path), f);
        return false;
    }
    return true;
}

// Opens for reading only, so an older schema is not upgraded here but judged by checkSchema as it
// stands.
bool listUsers(const std::string &path, std::vector<UserRights> &users, std::string &error) {
    auto conn = openForAdmin(path, store::Use::Read, error);
    if (!conn) return false;
    try {
        if (const db::Fault fault = conn->checkSchema(error); fault != db::kOk) {
            error = fault == db::kBusy ? busy(path) : store::displayName(path) + " is not an event-server database: " + error;
            return false;
        }
        // Each user starts with an empty token list, which the walk below fills.
        conn->users([&](const store::User &user) { users.push_back({user.name, user.view, user.edit, {}}); });
        // Both lists are by name.
        std::size_t at = 0;
        // Walks both lists at once, and `at` only moves forward, so both must be sorted as
        // std::string compares. With the users ann, bob, cat and tokens of bob, bob, dan, `at`
        // goes from 0 to 1, both tokens go to bob, then it runs to 3 and dan's token is left out.
        conn->tokenInfo([&](const store::TokenInfo &token) {
            while (at < users.size() && users[at].name < token.user) ++at;
            // The cast relies on the store numbering its states as TokenShown::State does, so the
            // two must change together.
            if (at < users.size() && users[at].name == token.user)
                users[at].tokens.push_back({token.made, token.used, token.expires, token.ends,
                                            static_cast<TokenShown::State>(token.state)});
        });
    } catch (const store::Failure &f) {
        error = f.fault == db::kBusy ? busy(path)
                                     : "cannot read the users of " + store::displayName(path) + ": " + f.message;
        return false;
    }
    return true;
}

// Uses libsodium's generic hash without a key, so equal tokens give equal hashes and a token can
// be checked against the stored one. A change to the function or to the size of TokenHash would
// make the tokens already stored stop matching.
TokenHash hashToken(std::string_view token) {
    TokenHash hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char *>(token.data()),
                       token.size(), nullptr, 0);
    return hash;
}

}  // namespace monserver

#include "monserver/database.h"

#include "monserver/db/connection.h"
#include "monserver/db/fault.h"
#include "monserver/db/schema.h"
#include "monserver/db/sqlite.h"
#include "monserver/rules.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace monserver {
namespace {

}  // namespace

std::string missing(const std::string &path) {
    return "cannot open " + path + ": " + std::strerror(ENOENT) + "; monserver init --db " + path + " creates it";
}

namespace {

// The file at `path` opened for an admin command; null with the reason,
// which names the path, in `error`.
db::Db openForAdmin(const std::string &path, db::Access access, std::string &error) {
    db::FileId file;
    int rc = SQLITE_OK;
    auto conn = db::connect(path, access, db::kBusyTimeoutMs, file, error, rc);
    if (!conn) error = ::access(path.c_str(), F_OK) != 0 && errno == ENOENT ? missing(path) : "cannot open " + path + ": " + error;
    return conn;
}

std::string busy(const std::string &path) { return path + " is busy: " + db::busyText(); }

// The file at `path` opened for an admin command that writes, of the
// current schema; null with the reason in `error`.
db::Db openUpgraded(const std::string &path, std::string &error) {
    auto conn = openForAdmin(path, db::Access::Write, error);
    if (!conn) return nullptr;
    if (!db::upgradeSchema(conn.get(), error)) {
        error = db::isBusy(sqlite3_errcode(conn.get())) ? busy(path) : "cannot upgrade " + path + ": " + error;
        return nullptr;
    }
    return conn;
}

// Removes the file that createDatabase made unless it is released.
class NewFile {
public:
    explicit NewFile(std::string path) : path_(std::move(path)) {}
    ~NewFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;
    void keep() { path_.clear(); }

private:
    std::string path_;
};

void bindOptional(sqlite3_stmt *stmt, int index, const char *text) {
    if (text)
        db::bindText(stmt, index, text);
    else
        sqlite3_bind_null(stmt, index);
}

bool insertDestinations(sqlite3 *conn, const std::vector<Destination> &destinations,
                        std::string &error) {
    auto insert = db::prepare(conn,
                              "INSERT INTO EVNTSERVER (ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, "
                              "PORT, DFLTSRVR) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                              error);
    if (!insert) return false;
    for (const auto &d : destinations) {
        sqlite3_bind_int(insert.get(), 1, d.id);
        bindOptional(insert.get(), 2, d.name);
        bindOptional(insert.get(), 3, d.type);
        bindOptional(insert.get(), 4, d.text);
        bindOptional(insert.get(), 5, d.hosts);
        bindOptional(insert.get(), 6, d.ports);
        bindOptional(insert.get(), 7, d.defaultServer);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) {
            error = "destination " + std::to_string(d.id) + ": " + sqlite3_errmsg(conn);
            return false;
        }
        sqlite3_reset(insert.get());
    }
    return true;
}

bool grantView(sqlite3 *conn, const std::string &user, bool mayEdit, std::string &error) {
    auto grant = db::prepare(conn, "INSERT INTO USERS (NAME, MAY_VIEW, MAY_EDIT) VALUES (?1, 1, ?2)", error);
    if (!grant) return false;
    db::bindText(grant.get(), 1, user);
    sqlite3_bind_int(grant.get(), 2, mayEdit ? 1 : 0);
    if (sqlite3_step(grant.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(conn);
        return false;
    }
    return true;
}

bool validUserName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// The destinations of a sound file that break the rules (written by other
// tools), one finding each; false with the reason in `error` when they
// cannot be read.
bool invalidDestinations(sqlite3 *conn, std::vector<std::string> &findings, std::string &error) {
    auto rows = db::prepare(conn, "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM EVNTSERVER ORDER BY ID",
                            error);
    if (!rows) return false;
    std::array<bool, sql::kColumns.size()> every{};
    every.fill(true);
    int rc;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        Record record;
        for (std::size_t c = 1; c < record.size(); ++c)
            if (sqlite3_column_type(rows.get(), static_cast<int>(c)) != SQLITE_NULL)
                record[c] = std::string(db::columnText(rows.get(), static_cast<int>(c)));
        if (auto broken = breaksRule(record, every))
            findings.push_back("destination " + std::string(db::columnText(rows.get(), 0)) + ": " + broken->message);
    }
    if (rc != SQLITE_DONE) {
        error = db::message(conn, rc);
        return false;
    }
    return true;
}

// A user's record as JSON for the audit trail: name, rights, and whether it
// has a token (never the token or its hash); nullopt when there is none.
std::optional<std::string> userSnapshot(sqlite3 *conn, const std::string &name) {
    std::string ignored;
    const char *text = db::hasColumn(conn, "USERS", "MAY_EDIT")
                           ? "SELECT json_object('NAME', NAME, 'MAY_VIEW', MAY_VIEW, 'MAY_EDIT', MAY_EDIT, "
                             "'TOKEN', TOKEN_HASH IS NOT NULL) FROM USERS WHERE NAME = ?1"
                           : "SELECT json_object('NAME', NAME, 'MAY_VIEW', MAY_VIEW, 'TOKEN', TOKEN_HASH IS NOT NULL) "
                             "FROM USERS WHERE NAME = ?1";
    auto stmt = db::prepare(conn, text, ignored);
    if (!stmt) return std::nullopt;
    db::Step step(stmt.get());
    if (step.text(1, name).step() != SQLITE_ROW) return std::nullopt;
    return std::string(db::columnText(stmt.get(), 0));
}

// Appends the audit row of a change of user `name`'s rights or token, made
// by the operating-system user running the command; a file of the first
// schema has no audit trail.
bool auditUser(sqlite3 *conn, const char *command, const std::optional<std::string> &before,
               const std::optional<std::string> &after, std::string &error) {
    if (sqlite3_table_column_metadata(conn, nullptr, "AUDIT", nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr) != SQLITE_OK)
        return true;
    auto stmt = db::prepare(conn,
                            "INSERT INTO AUDIT (TIME, USER, COMMAND, ID, BEFORE, AFTER) "
                            "VALUES (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?1, ?2, -1, ?3, ?4)",
                            error);
    if (!stmt) return false;
    db::Step step(stmt.get());
    step.text(1, currentUser()).text(2, command).optional(3, before).optional(4, after);
    if (step.step() != SQLITE_DONE) {
        error = sqlite3_errmsg(conn);
        return false;
    }
    return true;
}

std::string unknownUser(const std::string &path, const std::string &name) {
    return "no user " + name + " in " + path + "; monserver users --db " + path +
           " lists them, monserver add-user creates one";
}

// BEGIN IMMEDIATE on an admin connection; false with the reason in `error`.
bool beginWrite(sqlite3 *conn, const std::string &path, std::string &error) {
    if (db::exec(conn, "BEGIN IMMEDIATE", error)) return true;
    const int rc = sqlite3_errcode(conn);
    error = db::isBusy(rc) ? busy(path) : "cannot change " + path + ": " + db::message(conn, rc);
    return false;
}

bool commitWrite(sqlite3 *conn, const std::string &path, std::string &error) {
    if (db::exec(conn, "COMMIT", error)) return true;
    const int rc = sqlite3_errcode(conn);
    std::string ignored;
    db::exec(conn, "ROLLBACK", ignored);
    error = db::isBusy(rc) ? busy(path) : "cannot change " + path + ": " + error;
    return false;
}

// Rolls back an admin transaction that did not commit.
struct Rollback {
    sqlite3 *conn;
    bool open = true;
    ~Rollback() {
        std::string ignored;
        if (open) db::exec(conn, "ROLLBACK", ignored);
    }
};

}  // namespace

std::string currentUser() {
    const passwd *entry = ::getpwuid(::geteuid());
    return entry && entry->pw_name ? entry->pw_name : "";
}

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

bool createDatabase(const std::string &path, const std::vector<Destination> &destinations,
                    const std::string &viewer, std::string &error, bool mayEdit, std::optional<gid_t> group) {
    // O_EXCL makes the refusal to overwrite atomic.
    // The file holds token hashes and the audit: its owner alone may read
    // it, or its group too when one is named. SQLite gives the -wal and
    // -shm files it makes beside it the same mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno == EEXIST ? path + " already exists; init never overwrites a database"
                                : "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    NewFile created(path);
    const bool owned = group ? ::fchown(fd, static_cast<uid_t>(-1), *group) == 0 && ::fchmod(fd, 0640) == 0
                             : ::fchmod(fd, 0600) == 0;
    const int ownErrno = errno;
    ::close(fd);
    if (!owned) {
        error = "cannot set the owner and mode of " + path + ": " + std::strerror(ownErrno);
        return false;
    }

    auto conn = db::open(path, SQLITE_OPEN_READWRITE, error);
    if (!conn) return false;
    if (!db::exec(conn.get(), "BEGIN IMMEDIATE", error) || !db::createSchema(conn.get(), error) ||
        !insertDestinations(conn.get(), destinations, error) ||
        (!viewer.empty() && !grantView(conn.get(), viewer, mayEdit, error)) ||
        !db::exec(conn.get(), "COMMIT", error)) {
        error = "cannot initialise " + path + ": " + error;
        return false;
    }
    if (sqlite3_close(conn.release()) != SQLITE_OK) {
        error = "cannot close " + path;
        return false;
    }
    created.keep();
    return true;
}

bool addUser(const std::string &path, const std::string &name, bool mayView, const TokenDelivery &deliver,
             std::string &error, std::optional<bool> mayEdit) {
    if (!validUserName(name)) {
        error = "a user name must be non-empty and hold no control characters";
        return false;
    }
    if (sodium_init() < 0) {
        error = "the random number generator is not available";
        return false;
    }
    auto conn = openForAdmin(path, db::Access::Write, error);
    if (!conn) return false;
    auto busy = [&] {
        error = monserver::busy(path);
        return false;
    };
    // The write lock first, so that the schema read, the change and the
    // commit see one state of the file.
    std::string ignored;
    if (!db::exec(conn.get(), "BEGIN IMMEDIATE", ignored)) {
        const int rc = sqlite3_errcode(conn.get());
        if (db::isBusy(rc)) return busy();
        error = "cannot change " + path + ": " + db::message(conn.get(), rc);
        return false;
    }
    Rollback transaction{conn.get()};

    if (const int rc = db::checkSchema(conn.get(), error); rc != SQLITE_OK) {
        if (db::isBusy(rc)) return busy();
        error = path + " is not an event-server database: " + error;
        return false;
    }
    const auto before = userSnapshot(conn.get(), name);
    auto upsert = db::prepare(conn.get(),
                              "INSERT INTO USERS (NAME, MAY_VIEW, TOKEN_HASH) VALUES (?1, ?2, ?3) "
                              "ON CONFLICT (NAME) DO UPDATE SET MAY_VIEW = excluded.MAY_VIEW, "
                              "TOKEN_HASH = excluded.TOKEN_HASH",
                              error);
    if (!upsert) {
        error = path + " is not an event-server database: " + error;
        return false;
    }

    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    char hex[2 * sizeof secret + 1];
    sodium_bin2hex(hex, sizeof hex, secret, sizeof secret);
    sodium_memzero(secret, sizeof secret);
    const TokenHash hash = hashToken(hex);
    struct Wipe {
        char *text;
        std::size_t size;
        ~Wipe() { sodium_memzero(text, size); }
    } wipe{hex, sizeof hex};

    db::bindText(upsert.get(), 1, name);
    sqlite3_bind_int(upsert.get(), 2, mayView ? 1 : 0);
    sqlite3_bind_blob(upsert.get(), 3, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(upsert.get()) != SQLITE_DONE) {
        error = "cannot store user " + name + ": " + sqlite3_errmsg(conn.get());
        return false;
    }
    upsert.reset();
    const bool hasEditRight = db::hasColumn(conn.get(), "USERS", "MAY_EDIT");
    if (mayEdit && !hasEditRight && *mayEdit) {
        error = path + " has no edit permission yet; it must be upgraded first";
        return false;
    }
    if (mayEdit && hasEditRight) {
        auto edit = db::prepare(conn.get(), "UPDATE USERS SET MAY_EDIT = ?2 WHERE NAME = ?1", error);
        if (!edit) return false;
        db::bindText(edit.get(), 1, name);
        sqlite3_bind_int(edit.get(), 2, *mayEdit ? 1 : 0);
        if (sqlite3_step(edit.get()) != SQLITE_DONE) {
            error = "cannot store user " + name + ": " + sqlite3_errmsg(conn.get());
            return false;
        }
    }
    if (!auditUser(conn.get(), "add-user", before, userSnapshot(conn.get(), name), error)) return false;
    // Delivered before committed: a token that could not be handed over
    // never replaces the one the user has.
    if (!deliver(std::string_view(hex, 2 * sizeof secret), error)) return false;
    transaction.open = false;
    if (!db::exec(conn.get(), "COMMIT", error)) {
        const int rc = sqlite3_errcode(conn.get());
        db::exec(conn.get(), "ROLLBACK", ignored);
        if (db::isBusy(rc)) return busy();
        error = "cannot store user " + name + ": " + error;
        return false;
    }
    return true;
}

bool addUser(const std::string &path, const std::string &name, bool mayView, std::string &token,
             std::string &error) {
    return addUser(path, name, mayView,
                   [&token](std::string_view delivered, std::string &) {
                       token.assign(delivered);
                       return true;
                   },
                   error);
}

CheckResult checkDatabase(const std::string &path, std::vector<std::string> &findings, std::string &error) {
    findings.clear();
    auto conn = openForAdmin(path, db::Access::Read, error);
    if (!conn) return CheckResult::Unusable;
    std::string problem;
    const int rc = db::checkSchema(conn.get(), problem);
    if (db::isBusy(rc)) {
        error = busy(path);
        return CheckResult::Unusable;
    }
    if (rc == SQLITE_SCHEMA || (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB)
        findings.push_back("schema: " + problem);
    else if (rc != SQLITE_OK) {
        error = "cannot read " + path + ": " + problem;
        return CheckResult::Unusable;
    }
    if ((rc & 0xff) == SQLITE_NOTADB) return CheckResult::Damaged;

    auto integrity = db::prepare(conn.get(), "PRAGMA integrity_check", problem);
    if (!integrity) {
        findings.push_back(problem);
        return CheckResult::Damaged;
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(integrity.get())) == SQLITE_ROW) {
        const std::string_view line = db::columnText(integrity.get(), 0);
        if (line != "ok") findings.emplace_back(line);
    }
    if (step != SQLITE_DONE) {
        if (db::isBusy(step)) {
            error = busy(path);
            return CheckResult::Unusable;
        }
        findings.push_back(db::message(conn.get(), step));
    }
    if (!findings.empty()) return CheckResult::Damaged;
    return invalidDestinations(conn.get(), findings, error) ? (findings.empty() ? CheckResult::Ok : CheckResult::Invalid)
                                                            : CheckResult::Unusable;
}

bool upgradeSchema(const std::string &path, std::string &error) { return openUpgraded(path, error) != nullptr; }

bool setRights(const std::string &path, const std::string &name, std::optional<bool> mayView,
               std::optional<bool> mayEdit, std::string &error, bool create) {
    auto conn = openUpgraded(path, error);
    if (!conn || !beginWrite(conn.get(), path, error)) return false;
    Rollback transaction{conn.get()};
    const auto before = userSnapshot(conn.get(), name);
    if (!before && !create) {
        error = unknownUser(path, name);
        return false;
    }
    auto upsert = db::prepare(conn.get(),
                              "INSERT INTO USERS (NAME, MAY_VIEW, MAY_EDIT) "
                              "VALUES (?1, coalesce(?2, 0), coalesce(?3, 0)) "
                              "ON CONFLICT (NAME) DO UPDATE SET "
                              "MAY_VIEW = coalesce(?2, MAY_VIEW), MAY_EDIT = coalesce(?3, MAY_EDIT)",
                              error);
    if (!upsert) return false;
    {
        db::Step step(upsert.get());
        step.text(1, name);
        if (mayView) step.integer(2, *mayView ? 1 : 0);
        if (mayEdit) step.integer(3, *mayEdit ? 1 : 0);
        if (step.step() != SQLITE_DONE) {
            error = "cannot store the rights of " + name + ": " + sqlite3_errmsg(conn.get());
            return false;
        }
    }
    const auto after = userSnapshot(conn.get(), name);
    if (after != before && !auditUser(conn.get(), "rights", before, after, error)) return false;
    transaction.open = false;
    return commitWrite(conn.get(), path, error);
}

bool removeUser(const std::string &path, const std::string &name, std::string &error) {
    auto conn = openUpgraded(path, error);
    if (!conn || !beginWrite(conn.get(), path, error)) return false;
    Rollback transaction{conn.get()};
    const auto before = userSnapshot(conn.get(), name);
    if (!before) {
        error = unknownUser(path, name);
        return false;
    }
    auto remove = db::prepare(conn.get(), "DELETE FROM USERS WHERE NAME = ?1", error);
    if (!remove) return false;
    {
        db::Step step(remove.get());
        if (step.text(1, name).step() != SQLITE_DONE) {
            error = "cannot remove user " + name + ": " + sqlite3_errmsg(conn.get());
            return false;
        }
    }
    if (!auditUser(conn.get(), "remove-user", before, std::nullopt, error)) return false;
    transaction.open = false;
    return commitWrite(conn.get(), path, error);
}

bool listUsers(const std::string &path, std::vector<UserRights> &users, std::string &error) {
    auto conn = openForAdmin(path, db::Access::Read, error);
    if (!conn) return false;
    if (const int rc = db::checkSchema(conn.get(), error); rc != SQLITE_OK) {
        error = db::isBusy(rc) ? busy(path) : path + " is not an event-server database: " + error;
        return false;
    }
    auto rows = db::prepare(conn.get(),
                            db::hasColumn(conn.get(), "USERS", "MAY_EDIT")
                                ? "SELECT NAME, MAY_VIEW, MAY_EDIT FROM USERS ORDER BY NAME"
                                : "SELECT NAME, MAY_VIEW, 0 FROM USERS ORDER BY NAME",
                            error);
    if (!rows) return false;
    int rc;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW)
        users.push_back({std::string(db::columnText(rows.get(), 0)), sqlite3_column_int(rows.get(), 1) != 0,
                         sqlite3_column_int(rows.get(), 2) != 0});
    if (rc != SQLITE_DONE) {
        error = db::isBusy(rc) ? busy(path) : "cannot read the users of " + path + ": " + db::message(conn.get(), rc);
        return false;
    }
    return true;
}

TokenHash hashToken(std::string_view token) {
    TokenHash hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char *>(token.data()),
                       token.size(), nullptr, 0);
    return hash;
}

}  // namespace monserver

// The store in an SQLite file.
#include "monserver/store/sqlite.h"

#include "monserver/db/connection.h"
#include "monserver/db/schema.h"
#include "monserver/db/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>

namespace monserver::store {
namespace {

// The statements a connection keeps once prepared.
enum Kept {
    kBegin,
    kBeginWrite,
    kCommit,
    kRollback,
    kRights,
    kTokens,
    kTokenTable,
    kTouch,
    kRecord,
    kCurrent,
    kInsert,
    kUpdate,
    kDelete,
    kOtherDefaults,
    kClearDefault,
    kAudit,
    kDataVersion,
    kDefinition,
    kIdOf,
    kIds,
    kKept
};

// The record as JSON, for the audit trail.
constexpr const char *kRecordText =
    "SELECT json_object('SRVRNAME', SRVRNAME, 'SRVRTYPE', SRVRTYPE, 'TEXT', TEXT, "
    "'HOSTNAME', HOSTNAME, 'PORT', PORT, 'DFLTSRVR', DFLTSRVR) FROM EVNTSERVER WHERE ID = ?1";
// Column c (1..6 in table order) is set when parameter 2c is 1, to parameter 2c+1.
constexpr const char *kUpdateText =
    "UPDATE EVNTSERVER SET SRVRNAME = iif(?2, ?3, SRVRNAME), SRVRTYPE = iif(?4, ?5, SRVRTYPE), "
    "TEXT = iif(?6, ?7, TEXT), HOSTNAME = iif(?8, ?9, HOSTNAME), PORT = iif(?10, ?11, PORT), "
    "DFLTSRVR = iif(?12, ?13, DFLTSRVR) WHERE ID = ?1";

// The time now as the rows hold it.
#define MONSERVER_NOW "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"

// A token's state (0 works, 1 expired, 2 its overlap is over) and since
// when; the sooner end counts when both have passed.
constexpr const char *kTokenState =
    "CASE WHEN T.ENDS IS NOT NULL AND T.ENDS <= " MONSERVER_NOW " AND (T.EXPIRES IS NULL OR T.ENDS <= T.EXPIRES) "
    "THEN 2 WHEN T.EXPIRES IS NOT NULL AND T.EXPIRES <= " MONSERVER_NOW " THEN 1 ELSE 0 END";

// A token in USERS: a file of an older schema keeps one a user there, and
// an older version's add-user puts one there in a file of this one.
constexpr const char *kOlderToken = "SELECT NAME, MAY_VIEW, TOKEN_HASH, 0, '' FROM USERS WHERE TOKEN_HASH IS NOT NULL";

// An audit row as AuditRow holds it, before its WHERE.
constexpr const char *kAuditRow =
    "SELECT TIME, USER, COMMAND, iif(ID < 0, '-', ID), coalesce(BEFORE, '-'), coalesce(AFTER, '-'), SEQ FROM AUDIT";

const char *keptText(Kept kept, bool editRight) {
    switch (kept) {
    case kBegin: return "BEGIN";
    case kBeginWrite: return "BEGIN IMMEDIATE";
    case kCommit: return "COMMIT";
    case kRollback: return "ROLLBACK";
    // A file of the first schema has no edit right: nobody may edit it.
    case kRights:
        return editRight ? "SELECT MAY_VIEW, MAY_EDIT FROM USERS WHERE NAME = ?1"
                         : "SELECT MAY_VIEW, 0 FROM USERS WHERE NAME = ?1";
    case kTokens: return kOlderToken;
    case kTokenTable: {
        static const std::string text = std::string("SELECT T.NAME, U.MAY_VIEW, T.HASH, ") + kTokenState +
                                        ", CASE " + kTokenState +
                                        " WHEN 2 THEN T.ENDS WHEN 1 THEN T.EXPIRES ELSE '' END "
                                        "FROM TOKENS T JOIN USERS U ON U.NAME = T.NAME UNION ALL " +
                                        kOlderToken;
        return text.c_str();
    }
    case kTouch: return "UPDATE TOKENS SET USED = " MONSERVER_NOW " WHERE HASH = ?1";
    case kRecord: return kRecordText;
    case kCurrent: return "SELECT SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM EVNTSERVER WHERE ID = ?1";
    case kInsert:
        return "INSERT INTO EVNTSERVER (ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
    case kUpdate: return kUpdateText;
    case kDelete: return "DELETE FROM EVNTSERVER WHERE ID = ?1";
    case kOtherDefaults: return "SELECT ID FROM EVNTSERVER WHERE DFLTSRVR = 'Y' AND ID <> ?1 ORDER BY ID";
    case kClearDefault: return "UPDATE EVNTSERVER SET DFLTSRVR = 'N' WHERE ID = ?1";
    case kAudit:
        return "INSERT INTO AUDIT (TIME, USER, COMMAND, ID, BEFORE, AFTER) "
               "VALUES (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?1, ?2, ?3, ?4, ?5)";
    case kDataVersion: return "PRAGMA data_version";
    case kDefinition:
        return "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'EVNTSERVER' COLLATE NOCASE";
    case kIdOf: return "SELECT \"ID\" FROM \"EVNTSERVER\" WHERE \"ID\" = ?1";
    case kIds: return "SELECT \"ID\" FROM \"EVNTSERVER\" ORDER BY \"ID\"";
    case kKept: break;
    }
    return "";
}

// Runs `step` until it succeeds, fails other than busy, or `timeoutMs` has
// passed. SQLite answers busy at once, without its busy handler, where
// waiting could deadlock: two connections that each hold a read lock and
// want the write lock, as two first changes switching a file to WAL do.
template <typename Step>
bool whileBusy(sqlite3 *db, int timeoutMs, Step step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (step()) return true;
        if (!db::isBusy(sqlite3_errcode(db)) || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Removes the file that create() made unless it is released.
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

class SqliteConnection final : public Connection {
public:
    // Owns `db`, the file at `path` as `file` found it; or borrows `borrowed`.
    SqliteConnection(std::string path, db::FileId file, db::Db db)
        : path_(std::move(path)), file_(file), owned_(std::move(db)), db_(owned_.get()) {}
    explicit SqliteConnection(sqlite3 *borrowed) : db_(borrowed) {}
    ~SqliteConnection() override {
        // The statements go before their connection.
        for (auto &stmt : kept_) stmt.reset();
        scans_.clear();
    }

    // Removes the file when the connection goes before a commit.
    void removeUnlessCommitted(std::unique_ptr<NewFile> file) { created_ = std::move(file); }

    void begin(bool write) override { run(write ? kBeginWrite : kBegin); }
    void commit() override {
        if (const int rc = step(stmt(kCommit)); rc != SQLITE_DONE) {
            // A failed COMMIT may leave the transaction open.
            rollback();
            fail(rc);
        }
        if (created_) created_->keep();
    }
    void rollback() noexcept override {
        if (!db_ || sqlite3_get_autocommit(db_)) return;
        sqlite3_stmt *rollback = kept_[kRollback].get();
        std::string ignored;
        if (!rollback && !(kept_[kRollback] = db::prepare(db_, "ROLLBACK", ignored))) return;
        step(kept_[kRollback].get());
    }
    void setWait(int milliseconds) override { sqlite3_busy_timeout(db_, milliseconds < 1 ? 1 : milliseconds); }
    bool current() override {
        if (path_.empty()) return true;
        db::FileId now;
        std::string error;
        return db::fileAt(path_, now, error) && now == file_;
    }

    db::Fault checkSchema(std::string &error) override {
        const int rc = db::checkSchema(db_, error);
        return rc == SQLITE_SCHEMA ? db::kSchema : db::faultOf(rc);
    }
    bool hasEditRight() override { return db::hasColumn(db_, "USERS", "MAY_EDIT"); }
    void integrity(std::vector<std::string> &findings, bool quick) override {
        std::string problem;
        auto check = db::prepare(db_, quick ? "PRAGMA quick_check(1)" : "PRAGMA integrity_check", problem);
        if (!check) {
            findings.push_back(problem);
            return;
        }
        int rc;
        while ((rc = sqlite3_step(check.get())) == SQLITE_ROW) {
            const std::string_view line = db::columnText(check.get(), 0);
            if (line != "ok") findings.emplace_back(line);
        }
        if (rc != SQLITE_DONE) {
            if (db::isBusy(rc)) fail(rc);
            findings.push_back(db::message(db_, rc));
        }
    }

    std::int64_t changeCounter() override {
        db::Step read(stmt(kDataVersion));
        if (const int rc = read.step(); rc != SQLITE_ROW) fail(rc);
        return sqlite3_column_int64(read.get(), 0);
    }
    std::string definition() override {
        std::string out;
        db::Step read(stmt(kDefinition));
        int rc;
        while ((rc = read.step()) == SQLITE_ROW) out.append(db::columnText(read.get(), 0)).push_back('\0');
        if (rc != SQLITE_DONE) fail(rc);
        return out;
    }
    void rows(const Columns &columns, const std::vector<std::int64_t> &ids,
              const std::function<void(const TableRow &)> &each) override {
        // Only the columns asked for, in table order; the statement is kept
        // for the next time the same ones are asked for.
        unsigned key = ids.empty() ? 0u : 1u;
        for (std::size_t c = 0; c < columns.size(); ++c)
            if (columns[c]) key |= 2u << c;
        db::Stmt &kept = scans_[key];
        std::vector<std::size_t> fields;
        std::string text = "SELECT ";
        for (std::size_t c = 0; c < sql::kColumns.size(); ++c) {
            if (!columns[c]) continue;
            text += (fields.empty() ? "\"" : ", \"") + std::string(sql::kColumns[c]) + "\"";
            fields.push_back(c);
        }
        text += ids.empty() ? " FROM \"EVNTSERVER\" ORDER BY \"ID\"" : " FROM \"EVNTSERVER\" WHERE \"ID\" = ?1";
        if (!kept) prepareInto(kept, text);
        sqlite3_stmt *read = kept.get();
        struct Reset {
            sqlite3_stmt *stmt;
            ~Reset() { sqlite3_reset(stmt); }
        } reset{read};
        // The next row of the scan, or of the next ID looked up.
        std::size_t looked = 0;
        auto next = [&] {
            int rc = looked == 0 && !ids.empty() ? SQLITE_DONE : sqlite3_step(read);
            while (rc == SQLITE_DONE && looked < ids.size()) {
                sqlite3_reset(read);
                sqlite3_bind_int64(read, 1, ids[looked++]);
                rc = sqlite3_step(read);
            }
            return rc;
        };
        TableRow row;
        int rc;
        while ((rc = next()) == SQLITE_ROW) {
            for (std::size_t f = 0; f < fields.size(); ++f) {
                const std::size_t c = fields[f];
                const int field = static_cast<int>(f);
                row.text[c].reset();
                // ID's type is read before its text, which would convert it.
                if (c == sql::kIdColumn) {
                    row.id.reset();
                    if (sqlite3_column_type(read, field) == SQLITE_INTEGER) {
                        row.id = sqlite3_column_int64(read, field);
                        continue;
                    }
                }
                // The text of a NULL is a null pointer.
                if (const unsigned char *value = sqlite3_column_text(read, field))
                    row.text[c] = std::string_view(reinterpret_cast<const char *>(value),
                                                   static_cast<std::size_t>(sqlite3_column_bytes(read, field)));
            }
            each(row);
        }
        if (rc != SQLITE_DONE) fail(rc);
    }
    void ids(const std::function<void(std::string_view)> &each) override {
        db::Step read(stmt(kIds));
        sqlite3_stmt *ids = read.get();
        std::array<char, 24> digits{};
        int rc;
        while ((rc = read.step()) == SQLITE_ROW) {
            // The type is read before the text, which would convert it.
            if (sqlite3_column_type(ids, 0) == SQLITE_INTEGER) {
                const auto end = std::to_chars(digits.data(), digits.data() + digits.size(),
                                               sqlite3_column_int64(ids, 0)).ptr;
                each(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
            } else {
                each(db::columnText(ids, 0));
            }
        }
        if (rc != SQLITE_DONE) fail(rc);
    }
    std::optional<std::int64_t> idOf(const std::string &text) override {
        db::Step lookup(stmt(kIdOf));
        lookup.text(1, text);
        std::optional<std::int64_t> id;
        int rc;
        while ((rc = lookup.step()) == SQLITE_ROW)
            if (sqlite3_column_type(lookup.get(), 0) == SQLITE_INTEGER) id = sqlite3_column_int64(lookup.get(), 0);
        if (rc != SQLITE_DONE) fail(rc);
        return id;
    }

    Rights rights(std::string_view user) override {
        db::Step read(stmt(kRights));
        const int rc = read.text(1, user).step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rc);
        Rights out;
        out.view = rc == SQLITE_ROW && sqlite3_column_int(read.get(), 0) != 0;
        out.edit = out.view && sqlite3_column_int(read.get(), 1) != 0;
        return out;
    }
    void tokens(const std::function<void(const TokenCheck &)> &each) override {
        // A file of an older schema may be upgraded (by the editor, another
        // process) between the look at its tables and the read.
        if (!hasTokens()) {
            readTokens(kTokens, each);
            if (!hasTokens()) return;
        }
        readTokens(kTokenTable, each);
    }
    void readTokens(Kept kept, const std::function<void(const TokenCheck &)> &each) {
        db::Step read(stmt(kept));
        sqlite3_stmt *tokens = read.get();
        int rc;
        while ((rc = read.step()) == SQLITE_ROW) {
            const void *stored = sqlite3_column_blob(tokens, 2);
            const int size = sqlite3_column_bytes(tokens, 2);
            TokenCheck token;
            token.user = db::columnText(tokens, 0);
            token.view = sqlite3_column_int(tokens, 1) != 0;
            if (stored) token.hash = std::string_view(static_cast<const char *>(stored), static_cast<std::size_t>(size));
            token.state = static_cast<TokenCheck::State>(sqlite3_column_int(tokens, 3));
            token.since = db::columnText(tokens, 4);
            each(token);
        }
        if (rc != SQLITE_DONE) fail(rc);
    }
    void users(const std::function<void(const User &)> &each) override {
        auto rows = prepared(hasEditRight() ? "SELECT NAME, MAY_VIEW, MAY_EDIT FROM USERS ORDER BY NAME"
                                            : "SELECT NAME, MAY_VIEW, 0 FROM USERS ORDER BY NAME");
        int rc;
        while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW)
            each({std::string(db::columnText(rows.get(), 0)), sqlite3_column_int(rows.get(), 1) != 0,
                  sqlite3_column_int(rows.get(), 2) != 0});
        if (rc != SQLITE_DONE) fail(rc);
    }
    std::optional<std::string> userRecord(const std::string &name) override {
        std::string ignored;
        const std::string token = hasTokens() ? "TOKEN_HASH IS NOT NULL OR EXISTS (SELECT 1 FROM TOKENS T WHERE T.NAME = USERS.NAME)"
                                              : "TOKEN_HASH IS NOT NULL";
        const std::string text =
            std::string("SELECT json_object('NAME', NAME, 'MAY_VIEW', MAY_VIEW, ") +
            (hasEditRight() ? "'MAY_EDIT', MAY_EDIT, " : "") + "'TOKEN', " + token + ") FROM USERS WHERE NAME = ?1";
        auto read = db::prepare(db_, text, ignored);
        if (!read) return std::nullopt;
        db::Step step(read.get());
        if (step.text(1, name).step() != SQLITE_ROW) return std::nullopt;
        return std::string(db::columnText(read.get(), 0));
    }
    void putUser(const std::string &name, std::optional<bool> view, std::optional<bool> edit) override {
        auto upsert = prepared(
            "INSERT INTO USERS (NAME, MAY_VIEW) VALUES (?1, coalesce(?2, 0)) "
            "ON CONFLICT (NAME) DO UPDATE SET MAY_VIEW = coalesce(?2, MAY_VIEW)");
        {
            db::Step step(upsert.get());
            step.text(1, name);
            if (view) step.integer(2, *view ? 1 : 0);
            if (const int rc = step.step(); rc != SQLITE_DONE) fail(rc);
        }
        if (!edit) return;
        auto set = prepared("UPDATE USERS SET MAY_EDIT = ?2 WHERE NAME = ?1");
        db::Step step(set.get());
        if (const int rc = step.text(1, name).integer(2, *edit ? 1 : 0).step(); rc != SQLITE_DONE) fail(rc);
    }
    void removeUser(const std::string &name) override {
        auto remove = prepared("DELETE FROM USERS WHERE NAME = ?1");
        db::Step step(remove.get());
        if (const int rc = step.text(1, name).step(); rc != SQLITE_DONE) fail(rc);
        if (!hasTokens()) return;
        auto tokens = prepared("DELETE FROM TOKENS WHERE NAME = ?1");
        db::Step gone(tokens.get());
        if (const int rc = gone.text(1, name).step(); rc != SQLITE_DONE) fail(rc);
    }

    // --- tokens ---
    std::string later(std::int64_t seconds) override {
        auto at = prepared("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?1)");
        db::Step step(at.get());
        if (const int rc = step.text(1, std::to_string(seconds) + " seconds").step(); rc != SQLITE_ROW) fail(rc);
        return std::string(db::columnText(at.get(), 0));
    }
    void addToken(const std::string &name, const TokenHash &hash, const std::optional<std::string> &expires) override {
        auto insert = prepared("INSERT INTO TOKENS (HASH, NAME, MADE, EXPIRES) VALUES (?1, ?2, " MONSERVER_NOW ", ?3)");
        db::Step s(insert.get());
        s.blob(1, hash.data(), static_cast<int>(hash.size())).text(2, name).optional(3, expires);
        done(s);
    }
    int endTokens(const std::string &name, const std::optional<std::string> &at) override {
        // A token an older version kept in USERS ends as the others do.
        auto move = prepared("INSERT OR IGNORE INTO TOKENS (HASH, NAME) SELECT TOKEN_HASH, NAME FROM USERS "
                             "WHERE NAME = ?1 AND TOKEN_HASH IS NOT NULL; ");
        db::Step moving(move.get());
        moving.text(1, name);
        done(moving);
        auto clear = prepared("UPDATE USERS SET TOKEN_HASH = NULL WHERE NAME = ?1 AND TOKEN_HASH IS NOT NULL");
        db::Step clearing(clear.get());
        clearing.text(1, name);
        done(clearing);
        auto count = prepared(("SELECT count(*) FROM TOKENS T WHERE T.NAME = ?1 AND " + std::string(kTokenState) + " = 0").c_str());
        db::Step counting(count.get());
        if (const int rc = counting.text(1, name).step(); rc != SQLITE_ROW) fail(rc);
        const int working = sqlite3_column_int(count.get(), 0);
        // Those that no longer work go; the others end at `at`, or sooner.
        auto gone = prepared(at ? ("DELETE FROM TOKENS AS T WHERE T.NAME = ?1 AND " + std::string(kTokenState) + " <> 0").c_str()
                                : "DELETE FROM TOKENS WHERE NAME = ?1");
        db::Step removing(gone.get());
        removing.text(1, name);
        done(removing);
        if (!at) return working;
        auto end = prepared("UPDATE TOKENS SET ENDS = ?2 WHERE NAME = ?1 AND (ENDS IS NULL OR ENDS > ?2)");
        db::Step ending(end.get());
        ending.text(1, name).text(2, *at);
        done(ending);
        return working;
    }
    void tokenInfo(const std::function<void(const TokenInfo &)> &each) override {
        const std::string older = "SELECT NAME, NULL AS MADE, NULL, NULL, NULL AS ENDS, 0 FROM USERS WHERE TOKEN_HASH IS NOT NULL";
        const std::string text =
            "SELECT * FROM (" +
            (hasTokens() ? "SELECT T.NAME AS NAME, T.MADE AS MADE, T.USED, T.EXPIRES, T.ENDS AS ENDS, " +
                               std::string(kTokenState) + " FROM TOKENS T JOIN USERS U ON U.NAME = T.NAME UNION ALL " +
                               older
                         : older) +
            ") ORDER BY NAME, ENDS IS NOT NULL, ENDS DESC, MADE DESC";
        auto rows = prepared(text.c_str());
        sqlite3_stmt *r = rows.get();
        auto optional = [&](int c) -> std::optional<std::string> {
            if (sqlite3_column_type(r, c) == SQLITE_NULL) return std::nullopt;
            return std::string(db::columnText(r, c));
        };
        int rc;
        while ((rc = sqlite3_step(r)) == SQLITE_ROW)
            each({std::string(db::columnText(r, 0)), optional(1), optional(2), optional(3), optional(4),
                  static_cast<TokenCheck::State>(sqlite3_column_int(r, 5))});
        if (rc != SQLITE_DONE) fail(rc);
    }
    void touchToken(std::string_view hash) override {
        if (!hasTokens()) return;
        db::Step s(stmt(kTouch));
        s.blob(1, hash.data(), static_cast<int>(hash.size()));
        done(s);
    }
    void storedTokens(const std::function<void(const StoredToken &)> &each) override {
        if (!hasTokens()) return;
        auto rows = prepared("SELECT HASH, NAME, MADE, USED, EXPIRES, ENDS FROM TOKENS ORDER BY NAME, HASH");
        sqlite3_stmt *r = rows.get();
        auto optional = [&](int c) -> std::optional<std::string> {
            if (sqlite3_column_type(r, c) == SQLITE_NULL) return std::nullopt;
            return std::string(db::columnText(r, c));
        };
        int rc;
        while ((rc = sqlite3_step(r)) == SQLITE_ROW)
            each({std::string(static_cast<const char *>(sqlite3_column_blob(r, 0)),
                              static_cast<std::size_t>(sqlite3_column_bytes(r, 0))),
                  std::string(db::columnText(r, 1)), optional(2), optional(3), optional(4), optional(5)});
        if (rc != SQLITE_DONE) fail(rc);
    }
    void restoreToken(const StoredToken &token) override {
        auto insert = prepared("INSERT INTO TOKENS (HASH, NAME, MADE, USED, EXPIRES, ENDS) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        db::Step s(insert.get());
        s.blob(1, token.hash.data(), static_cast<int>(token.hash.size())).text(2, token.user).optional(3, token.made)
            .optional(4, token.used).optional(5, token.expires).optional(6, token.ends);
        done(s);
    }

    std::optional<std::string> record(int id) override {
        db::Step read(stmt(kRecord));
        const int rc = read.integer(1, id).step();
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) fail(rc);
        return std::string(db::columnText(read.get(), 0));
    }
    std::optional<Record> destination(int id) override {
        db::Step read(stmt(kCurrent));
        const int rc = read.integer(1, id).step();
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) fail(rc);
        Record out;
        for (std::size_t c = 1; c < out.size(); ++c)
            if (sqlite3_column_type(read.get(), static_cast<int>(c) - 1) != SQLITE_NULL)
                out[c] = std::string(db::columnText(read.get(), static_cast<int>(c) - 1));
        return out;
    }
    void insert(int id, const Record &values) override {
        db::Step s(stmt(kInsert));
        s.integer(1, id);
        for (int c = 1; c < 7; ++c) s.optional(c + 1, values[static_cast<std::size_t>(c)]);
        done(s);
    }
    void update(int id, const Columns &set, const Record &values) override {
        db::Step s(stmt(kUpdate));
        s.integer(1, id);
        for (int c = 1; c < 7; ++c) {
            const auto column = static_cast<std::size_t>(c);
            s.integer(2 * c, set[column] ? 1 : 0);
            if (set[column]) s.optional(2 * c + 1, values[column]);
        }
        done(s);
    }
    void remove(int id) override {
        db::Step s(stmt(kDelete));
        s.integer(1, id);
        done(s);
    }
    std::vector<int> otherDefaults(int id) override {
        std::vector<int> out;
        db::Step s(stmt(kOtherDefaults));
        s.integer(1, id);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) out.push_back(sqlite3_column_int(s.get(), 0));
        if (rc != SQLITE_DONE) fail(rc);
        return out;
    }
    void clearDefault(int id) override {
        db::Step s(stmt(kClearDefault));
        s.integer(1, id);
        done(s);
    }
    void audit(std::string_view user, std::string_view command, int id, const std::optional<std::string> &before,
               const std::optional<std::string> &after) override {
        if (!hasAudit()) return;
        db::Step s(stmt(kAudit));
        s.text(1, user).text(2, command).integer(3, id).optional(4, before).optional(5, after);
        done(s);
    }

    std::optional<std::string> normalTime(const std::string &since) override {
        // SQLite's own reading of dates, normalised to the form the rows hold.
        auto normal = prepared("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', ?1)");
        db::bindText(normal.get(), 1, since);
        if (sqlite3_step(normal.get()) != SQLITE_ROW || sqlite3_column_type(normal.get(), 0) == SQLITE_NULL)
            return std::nullopt;
        return std::string(db::columnText(normal.get(), 0));
    }
    bool auditRows(const std::string &from, const std::function<void(const AuditRow &)> &each) override {
        if (!hasAudit()) return false;  // made before changes were audited
        auto rows = prepared((std::string(kAuditRow) + " WHERE TIME >= ?1 ORDER BY SEQ").c_str());
        db::bindText(rows.get(), 1, from);
        readAudit(rows.get(), each);
        return true;
    }

    // One destination's rows through AUDIT_BY_ID (scanned in a file made
    // before it), one change's by its row number.
    bool auditRowsOf(std::int64_t id, std::int64_t first, const std::string &from,
                     const std::function<void(const AuditRow &)> &each) override {
        if (!hasAudit()) return false;
        auto rows =
            prepared((std::string(kAuditRow) + " WHERE ID = ?1 AND SEQ >= ?2 AND TIME >= ?3 ORDER BY SEQ").c_str());
        sqlite3_bind_int64(rows.get(), 1, id);
        sqlite3_bind_int64(rows.get(), 2, first);
        db::bindText(rows.get(), 3, from);
        readAudit(rows.get(), each);
        return true;
    }
    bool auditChange(std::int64_t seq, const std::function<void(const AuditRow &)> &each) override {
        if (!hasAudit()) return false;
        auto row = prepared((std::string(kAuditRow) + " WHERE SEQ = ?1").c_str());
        sqlite3_bind_int64(row.get(), 1, seq);
        return readAudit(row.get(), each) > 0;
    }
    std::int64_t lastChangeAfter(std::int64_t id, std::int64_t seq) override {
        if (!hasAudit()) return 0;
        auto last = prepared("SELECT max(SEQ) FROM AUDIT WHERE ID = ?1 AND SEQ > ?2");
        sqlite3_bind_int64(last.get(), 1, id);
        sqlite3_bind_int64(last.get(), 2, seq);
        const int rc = sqlite3_step(last.get());
        if (rc != SQLITE_ROW) fail(rc);
        return sqlite3_column_int64(last.get(), 0);  // 0 for NULL: no later change
    }

    void storedUsers(const std::function<void(const StoredUser &)> &each) override {
        auto rows = prepared(hasEditRight() ? "SELECT NAME, MAY_VIEW, MAY_EDIT, TOKEN_HASH FROM USERS ORDER BY NAME"
                                            : "SELECT NAME, MAY_VIEW, 0, TOKEN_HASH FROM USERS ORDER BY NAME");
        sqlite3_stmt *r = rows.get();
        int rc;
        while ((rc = sqlite3_step(r)) == SQLITE_ROW) {
            StoredUser user{std::string(db::columnText(r, 0)), sqlite3_column_int(r, 1) != 0,
                            sqlite3_column_int(r, 2) != 0, std::nullopt};
            if (sqlite3_column_type(r, 3) != SQLITE_NULL)
                user.tokenHash = std::string(static_cast<const char *>(sqlite3_column_blob(r, 3)),
                                             static_cast<std::size_t>(sqlite3_column_bytes(r, 3)));
            each(user);
        }
        if (rc != SQLITE_DONE) fail(rc);
    }
    void storedAudit(const std::function<void(const StoredAudit &)> &each) override {
        if (!hasAudit()) return;
        auto rows = prepared("SELECT TIME, USER, COMMAND, ID, BEFORE, AFTER FROM AUDIT ORDER BY SEQ");
        sqlite3_stmt *r = rows.get();
        auto optional = [&](int c) -> std::optional<std::string> {
            if (sqlite3_column_type(r, c) == SQLITE_NULL) return std::nullopt;
            return std::string(db::columnText(r, c));
        };
        int rc;
        while ((rc = sqlite3_step(r)) == SQLITE_ROW)
            each({std::string(db::columnText(r, 0)), std::string(db::columnText(r, 1)),
                  std::string(db::columnText(r, 2)), sqlite3_column_int64(r, 3), optional(4), optional(5)});
        if (rc != SQLITE_DONE) fail(rc);
    }
    // A token kept in USERS by an older schema moves to TOKENS.
    void restoreUser(const StoredUser &user) override {
        auto insert = prepared("INSERT INTO USERS (NAME, MAY_VIEW, MAY_EDIT) VALUES (?1, ?2, ?3)");
        db::Step s(insert.get());
        s.text(1, user.name).integer(2, user.view).integer(3, user.edit);
        done(s);
        if (user.tokenHash) restoreToken({*user.tokenHash, user.name, {}, {}, {}, {}});
    }
    void restoreAudit(const StoredAudit &row) override {
        auto insert = prepared("INSERT INTO AUDIT (TIME, USER, COMMAND, ID, BEFORE, AFTER) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        db::Step s(insert.get());
        s.text(1, row.time).text(2, row.user).text(3, row.command).integer(4, row.id).optional(5, row.before)
            .optional(6, row.after);
        done(s);
    }

    sqlite3 *handle() const { return db_; }

private:
    [[noreturn]] void fail(int rc) const { throw Failure{db::faultOf(rc), db::message(db_, rc)}; }
    [[noreturn]] void failToPrepare(const std::string &error) const {
        const int rc = sqlite3_errcode(db_);
        throw Failure{rc == SQLITE_OK ? db::kError : db::faultOf(rc), error};
    }

    static int step(sqlite3_stmt *stmt) {
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        return rc;
    }
    void run(Kept kept) {
        if (const int rc = step(stmt(kept)); rc != SQLITE_DONE) fail(rc);
    }
    void done(db::Step &s) {
        if (const int rc = s.step(); rc != SQLITE_DONE) fail(rc);
    }
    void prepareInto(db::Stmt &into, const std::string &text) {
        std::string error;
        if (!(into = db::prepare(db_, text, error))) failToPrepare(error);
    }
    db::Stmt prepared(const char *text) {
        db::Stmt out;
        prepareInto(out, text);
        return out;
    }
    sqlite3_stmt *stmt(Kept kept) {
        if (!kept_[kept]) prepareInto(kept_[kept], keptText(kept, kept == kRights && hasEditRight()));
        return kept_[kept].get();
    }
    std::int64_t pruneAudit(const std::string &before) override {
        if (!hasAudit()) return 0;
        auto remove = prepared("DELETE FROM AUDIT WHERE TIME < ?1");
        db::bindText(remove.get(), 1, before);
        const int rc = sqlite3_step(remove.get());
        if (rc != SQLITE_DONE) fail(rc);
        return sqlite3_changes64(db_);
    }
    // Once the tokens have a table, it stays.
    bool hasTokens() {
        if (!tokenTable_) tokenTable_ = db::hasTable(db_, "TOKENS");
        return tokenTable_;
    }
    // The rows of a statement over kAuditRow's columns, to `each`; how many.
    std::size_t readAudit(sqlite3_stmt *r, const std::function<void(const AuditRow &)> &each) {
        std::size_t count = 0;
        int rc;
        while ((rc = sqlite3_step(r)) == SQLITE_ROW) {
            ++count;
            each({db::columnText(r, 0), db::columnText(r, 1), db::columnText(r, 2), db::columnText(r, 3),
                  db::columnText(r, 4), db::columnText(r, 5), db::columnText(r, 6)});
        }
        if (rc != SQLITE_DONE) fail(rc);
        return count;
    }
    bool hasAudit() {
        return sqlite3_table_column_metadata(db_, nullptr, "AUDIT", nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr) == SQLITE_OK;
    }

    std::string path_;  // empty for a borrowed connection
    db::FileId file_;
    db::Db owned_;
    sqlite3 *db_;
    std::array<db::Stmt, kKept> kept_;
    std::unordered_map<unsigned, db::Stmt> scans_;
    std::unique_ptr<NewFile> created_;
    bool tokenTable_ = false;
};

// True when the file's header says it is in WAL mode.
bool inWalMode(const std::string &path) {
    unsigned char header[20] = {};
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    const bool read = std::fread(header, 1, sizeof header, file) == sizeof header;
    std::fclose(file);
    return read && header[18] == 2 && header[19] == 2;
}

constexpr auto kBackupBusyFor = std::chrono::seconds(10);

// Copies every page of `from` into `to` in one read transaction of `from`,
// so the copy is one committed state; retried while a writer holds a lock
// that a read must wait for.
bool copyPages(sqlite3 *from, sqlite3 *to, std::string &error) {
    const auto until = std::chrono::steady_clock::now() + kBackupBusyFor;
    for (;;) {
        sqlite3_backup *backup = sqlite3_backup_init(to, "main", from, "main");
        if (backup == nullptr) {
            error = db::message(to, sqlite3_errcode(to));
            return false;
        }
        const int step = sqlite3_backup_step(backup, -1);
        const int finish = sqlite3_backup_finish(backup);
        if (step == SQLITE_DONE && finish == SQLITE_OK) return true;
        if (!db::isBusy(step) || std::chrono::steady_clock::now() >= until) {
            error = step == SQLITE_DONE ? db::message(to, finish) : sqlite3_errstr(step);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// "ok" from SQLite's full integrity check of `conn`, else what it found.
bool intact(sqlite3 *conn, std::string &error) {
    db::Stmt check = db::prepare(conn, "PRAGMA integrity_check", error);
    if (!check) return false;
    std::string findings;
    int rc;
    while ((rc = sqlite3_step(check.get())) == SQLITE_ROW) {
        const std::string_view line = db::columnText(check.get(), 0);
        if (line != "ok") findings += (findings.empty() ? "" : "; ") + std::string(line);
    }
    if (rc != SQLITE_DONE) {
        error = db::message(conn, rc);
        return false;
    }
    if (!findings.empty()) error = "the copy fails SQLite's integrity check: " + findings;
    return findings.empty();
}

}  // namespace

namespace sqlite {

bool backup(const std::string &path, const std::string &to, std::string &error) {
    // Read-write without create, as the server opens it: a database in
    // WAL mode is read through its -shm file, which a reader may have to
    // make. Nothing is written to it.
    db::FileId file;
    int rc = SQLITE_OK;
    db::Db from = db::connect(path, db::Access::Write, db::kBusyTimeoutMs, file, error, rc);
    if (!from) return false;
    db::Db copy = db::open(to, SQLITE_OPEN_READWRITE, error);
    if (!copy || !copyPages(from.get(), copy.get(), error)) return false;
    // The copy stands alone: one file in rollback-journal mode, whatever
    // mode the database was in.
    return db::exec(copy.get(), "PRAGMA journal_mode = DELETE", error) && intact(copy.get(), error);
}


std::unique_ptr<Connection> borrow(sqlite3 *db) { return std::make_unique<SqliteConnection>(db); }

std::unique_ptr<Connection> connect(const std::string &path, Use use, int waitMs, Failure &failure) {
    db::FileId file;
    std::string error;
    int rc = SQLITE_OK;
    db::Db conn = db::connect(path, use == Use::Read ? db::Access::Read : db::Access::Write, waitMs, file, error, rc);
    if (!conn) {
        failure = {db::faultOf(rc), error};
        return nullptr;
    }
    sqlite3 *db = conn.get();
    if (use == Use::Editor) {
        // WAL lets readers go on while a change commits; FULL makes each
        // commit reach the disk before it is answered.
        const bool ready = whileBusy(db, waitMs, [&] {
            return db::exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL", error) &&
                   db::upgradeSchema(db, error) && db::indexAudit(db, error);
        });
        if (!ready) {
            failure = {db::faultOf(sqlite3_errcode(db)), error};
            return nullptr;
        }
    }
    return std::make_unique<SqliteConnection>(path, file, std::move(conn));
}

bool upgrade(const std::string &path, Failure &failure) {
    auto conn = sqlite::connect(path, Use::Admin, db::kBusyTimeoutMs, failure);
    if (!conn) return false;
    sqlite3 *db = static_cast<SqliteConnection &>(*conn).handle();
    std::string error;
    if (db::upgradeSchema(db, error) && db::indexAudit(db, error)) return true;
    failure = {db::faultOf(sqlite3_errcode(db)), error};
    return false;
}

bool serveable(const std::string &path, std::string &error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = errno == ENOENT ? "" : "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        error = "cannot open " + path + ": " + (errno == EACCES ? "permission denied" : std::strerror(errno));
        return false;
    }
    return true;
}

// A reader of a WAL database needs its -shm file, and creates it when it is
// missing; in a folder it may not write, that fails with a bare "unable to
// open database file". Says so instead.
std::string explainUnopenable(const std::string &path, const Failure &failure) {
    if (failure.fault != db::kUnavailable) return failure.message;
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (inWalMode(path) && ::access(folder.c_str(), W_OK) != 0 && ::access((path + "-shm").c_str(), F_OK) != 0)
        return "the database is in WAL mode and its folder " + folder +
               " is not writable, so its -shm file cannot be made; make the folder writable or take the "
               "database out of WAL mode (PRAGMA journal_mode = DELETE)";
    return failure.message;
}

std::unique_ptr<Connection> create(const std::string &path, std::optional<gid_t> group, std::string &error) {
    // O_EXCL makes the refusal to overwrite atomic.
    // The file holds token hashes and the audit: its owner alone may read
    // it, or its group too when one is named. SQLite gives the -wal and
    // -shm files it makes beside it the same mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno == EEXIST ? path + " already exists; init never overwrites a database"
                                : "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    auto created = std::make_unique<NewFile>(path);
    const bool owned = group ? ::fchown(fd, static_cast<uid_t>(-1), *group) == 0 && ::fchmod(fd, 0640) == 0
                             : ::fchmod(fd, 0600) == 0;
    const int ownErrno = errno;
    ::close(fd);
    if (!owned) {
        error = "cannot set the owner and mode of " + path + ": " + std::strerror(ownErrno);
        return nullptr;
    }
    db::FileId file;
    if (!db::fileAt(path, file, error)) return nullptr;
    auto db = db::open(path, SQLITE_OPEN_READWRITE, error);
    if (!db) return nullptr;
    auto conn = std::make_unique<SqliteConnection>(path, file, std::move(db));
    sqlite3 *handle = conn->handle();
    if (!db::exec(handle, "BEGIN IMMEDIATE", error) || !db::createSchema(handle, error)) {
        error = "cannot initialise " + path + ": " + error;
        return nullptr;
    }
    conn->removeUnlessCommitted(std::move(created));
    return conn;
}

bool closeDown(const std::string &path, std::string &error) {
    db::FileId file;
    int rc = SQLITE_OK;
    db::Db conn = db::connect(path, db::Access::Write, db::kBusyTimeoutMs, file, error, rc);
    if (!conn) return false;
    // A connection finds the log when it first reads the file.
    if (!db::exec(conn.get(), "SELECT COUNT(*) FROM sqlite_master", error)) return false;
    int logged = 0, moved = 0;
    rc = sqlite3_wal_checkpoint_v2(conn.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logged, &moved);
    if (rc == SQLITE_OK && logged == moved) return true;
    error = "cannot checkpoint the write-ahead log: " +
            (rc == SQLITE_OK ? std::to_string(logged - moved) + " pages are still read" : db::message(conn.get(), rc));
    return false;
}

}  // namespace sqlite
}  // namespace monserver::store

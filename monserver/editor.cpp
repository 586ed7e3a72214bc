#include "monserver/editor.h"

#include "monserver/db/connection.h"
#include "monserver/db/fault.h"
#include "monserver/db/schema.h"
#include "monserver/db/sqlite.h"
#include "monserver/rules.h"
#include "soap/soap.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace monserver {
namespace {

// The record as JSON, for the audit trail.
constexpr const char *kSnapshot =
    "SELECT json_object('SRVRNAME', SRVRNAME, 'SRVRTYPE', SRVRTYPE, 'TEXT', TEXT, "
    "'HOSTNAME', HOSTNAME, 'PORT', PORT, 'DFLTSRVR', DFLTSRVR) FROM EVNTSERVER WHERE ID = ?1";
// The columns after ID, in table order; NULL reads as ''.
constexpr const char *kCurrent =
    "SELECT SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM EVNTSERVER WHERE ID = ?1";
constexpr const char *kInsert =
    "INSERT INTO EVNTSERVER (ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// Column c (1..6 in table order) is set when parameter 2c is 1, to parameter 2c+1.
constexpr const char *kUpdate =
    "UPDATE EVNTSERVER SET SRVRNAME = iif(?2, ?3, SRVRNAME), SRVRTYPE = iif(?4, ?5, SRVRTYPE), "
    "TEXT = iif(?6, ?7, TEXT), HOSTNAME = iif(?8, ?9, HOSTNAME), PORT = iif(?10, ?11, PORT), "
    "DFLTSRVR = iif(?12, ?13, DFLTSRVR) WHERE ID = ?1";
constexpr const char *kDelete = "DELETE FROM EVNTSERVER WHERE ID = ?1";
constexpr const char *kOtherDefaults =
    "SELECT ID FROM EVNTSERVER WHERE DFLTSRVR = 'Y' AND ID <> ?1 ORDER BY ID";
constexpr const char *kClearDefault = "UPDATE EVNTSERVER SET DFLTSRVR = 'N' WHERE ID = ?1";
constexpr const char *kAudit =
    "INSERT INTO AUDIT (TIME, USER, COMMAND, ID, BEFORE, AFTER) "
    "VALUES (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?1, ?2, ?3, ?4, ?5)";
constexpr const char *kRights = "SELECT MAY_VIEW, MAY_EDIT FROM USERS WHERE NAME = ?1";

// An SQLite failure that ends the request, carried out of the transaction.
struct DbFailure {
    int rc;
    std::string message;
};
// A refusal that ends the request with a client Fault: its word, text and
// the destinations it is about.
struct Refusal {
    soap::Fault fault;
    Refusal(std::string_view word, std::string message, std::vector<int> ids = {})
        : fault(word, std::move(message), std::move(ids)) {}
};

// A db::Step whose failures end the request.
class Step : public db::Step {
public:
    Step(sqlite3 *db, sqlite3_stmt *stmt) : db::Step(stmt), db_(db) {}
    // True for a row, false at the end.
    bool row() {
        const int rc = step();
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) throw DbFailure{sqlite3_errcode(db_), sqlite3_errmsg(db_)};
        return false;
    }

private:
    sqlite3 *db_;
};

// IDs joined by ','.
std::string joinIds(const std::vector<int> &ids) {
    std::string out;
    for (int id : ids) {
        if (!out.empty()) out += ',';
        out += std::to_string(id);
    }
    return out;
}

}  // namespace

namespace {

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

// What is left of a wait until `deadline`, at least 1 ms: SQLite's busy
// handler reads 0 as "do not wait at all" and this is a last try.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
}

}  // namespace

struct Editor::Connection {
    db::FileId file;  // the file it opened
    db::Db db;
    db::TransactionStatements transaction;
    db::Stmt rights, snapshot, current, insert, update, remove, otherDefaults, clearDefault, audit;

    static std::unique_ptr<Connection> open(const std::string &path, int waitMs, int &rc,
                                            std::string &error) {
        auto c = std::make_unique<Connection>();
        c->db = db::connect(path, db::Access::Write, waitMs, c->file, error, rc);
        if (!c->db) return nullptr;
        sqlite3 *db = c->db.get();
        const std::array<std::pair<db::Stmt *, const char *>, 9> statements = {{
            {&c->rights, kRights},
            {&c->snapshot, kSnapshot},
            {&c->current, kCurrent},
            {&c->insert, kInsert},
            {&c->update, kUpdate},
            {&c->remove, kDelete},
            {&c->otherDefaults, kOtherDefaults},
            {&c->clearDefault, kClearDefault},
            {&c->audit, kAudit},
        }};
        // WAL lets readers go on while a change commits; FULL makes each
        // commit reach the disk before it is answered.
        const bool ready = whileBusy(db, waitMs, [&] {
            return db::exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL", error) &&
                   db::upgradeSchema(db, error);
        });
        if (!ready) {
            rc = sqlite3_errcode(db);
            return nullptr;
        }
        if (!c->transaction.prepare(db, "BEGIN IMMEDIATE", error)) {
            rc = sqlite3_errcode(db);
            return nullptr;
        }
        for (const auto &[stmt, text] : statements)
            if (!(*stmt = db::prepare(db, text, error))) {
                rc = sqlite3_errcode(db);
                return nullptr;
            }
        return c;
    }
};

Editor::Editor(std::string path, int busyTimeoutMs)
    : path_(std::move(path)), busyTimeoutMs_(busyTimeoutMs) {}
Editor::~Editor() = default;

namespace {

// The work of one change, inside its transaction.
class Transaction {
public:
    Transaction(Editor::Connection &c, std::string_view user) : c_(c), db_(c.db.get()), user_(user) {}

    // Whether the user may view, and may edit.
    std::pair<bool, bool> rights() {
        Step s(db_, c_.rights.get());
        s.text(1, user_);
        if (!s.row()) return {false, false};
        const bool view = sqlite3_column_int(s.get(), 0) != 0;
        return {view, view && sqlite3_column_int(s.get(), 1) != 0};
    }

    // A record that breaks a rule is refused, naming the column.
    static void keepsTheRules(const Record &record, const std::array<bool, sql::kColumns.size()> &checked) {
        if (auto broken = breaksRule(record, checked)) throw Refusal(soap::word::kInvalidValue, broken->message);
    }

    // The record as JSON; empty when there is none.
    std::optional<std::string> snapshot(int id) {
        Step s(db_, c_.snapshot.get());
        s.integer(1, id);
        if (!s.row()) return std::nullopt;
        return std::string(db::columnText(s.get(), 0));
    }

    void audit(const char *command, int id, const std::optional<std::string> &before,
               const std::optional<std::string> &after) {
        Step s(db_, c_.audit.get());
        s.text(1, user_).text(2, command).integer(3, id).optional(4, before).optional(5, after);
        s.row();
    }

    // Clears the default flag of every destination but `id`, with their audit rows.
    std::string clearOtherDefaults(int id) {
        std::vector<int> others;
        {
            Step s(db_, c_.otherDefaults.get());
            s.integer(1, id);
            while (s.row()) others.push_back(sqlite3_column_int(s.get(), 0));
        }
        std::vector<int> cleared;
        for (int other : others) {
            auto before = snapshot(other);
            {
                Step s(db_, c_.clearDefault.get());
                s.integer(1, other);
                s.row();
            }
            audit("clear-default", other, before, snapshot(other));
            cleared.push_back(other);
        }
        return joinIds(cleared);
    }

    struct Outcome {
        std::vector<int> ids;
        std::string cleared;
    };

    Outcome insert(const sql::Insert &ins) {
        if (snapshot(ins.id)) throw Refusal(soap::word::kExists, "destination " + std::to_string(ins.id) + " already exists", {ins.id});
        Record values;
        values[6] = "N";  // not the default unless it says so
        for (const sql::Assignment &a : ins.values) values[a.column] = a.value;
        std::array<bool, sql::kColumns.size()> every{};
        every.fill(true);
        keepsTheRules(values, every);
        Outcome out{{ins.id}, {}};
        if (values[6] == "Y") out.cleared = clearOtherDefaults(ins.id);
        {
            Step s(db_, c_.insert.get());
            s.integer(1, ins.id);
            for (int c = 1; c < 7; ++c) s.optional(c + 1, values[static_cast<std::size_t>(c)]);
            s.row();
        }
        audit("create", ins.id, std::nullopt, snapshot(ins.id));
        return out;
    }

    Outcome update(const sql::Update &up) {
        const std::string name = "destination " + std::to_string(up.id);
        {
            Step s(db_, c_.current.get());
            s.integer(1, up.id);
            if (!s.row()) throw Refusal(soap::word::kNotFound, name + " does not exist", {up.id});
            // The record as the change leaves it, checked in the columns it sets.
            Record after;
            for (std::size_t c = 1; c < after.size(); ++c)
                if (sqlite3_column_type(s.get(), static_cast<int>(c) - 1) != SQLITE_NULL)
                    after[c] = std::string(db::columnText(s.get(), static_cast<int>(c) - 1));
            std::array<bool, sql::kColumns.size()> set{};
            for (const sql::Assignment &a : up.set) {
                after[a.column] = a.value;
                set[a.column] = true;
            }
            keepsTheRules(after, set);
            for (const sql::Assignment &e : up.expect) {
                const std::string_view now = db::columnText(s.get(), static_cast<int>(e.column) - 1);
                if (now != e.value.value_or(""))
                    throw Refusal(soap::word::kConflict,
                                  name + " changed meanwhile: its " + std::string(sql::kColumns[e.column]) +
                                      " is no longer the value expected",
                                  {up.id});
            }
        }
        const auto before = snapshot(up.id);
        Outcome out{{up.id}, {}};
        bool makesDefault = false;
        {
            Step s(db_, c_.update.get());
            s.integer(1, up.id);
            for (int c = 1; c < 7; ++c) s.integer(2 * c, 0);
            for (const sql::Assignment &a : up.set) {
                const int c = static_cast<int>(a.column);
                s.integer(2 * c, 1).optional(2 * c + 1, a.value);
                makesDefault = makesDefault || (sql::kColumns[a.column] == "DFLTSRVR" && a.value == "Y");
            }
            s.row();
        }
        if (makesDefault) out.cleared = clearOtherDefaults(up.id);
        audit("edit", up.id, before, snapshot(up.id));
        return out;
    }

    Outcome remove(const sql::Delete &del) {
        Outcome out;
        for (int id : del.ids) {
            const auto before = snapshot(id);
            if (!before) continue;
            Step s(db_, c_.remove.get());
            s.integer(1, id);
            s.row();
            audit("delete", id, before, std::nullopt);
            out.ids.push_back(id);
        }
        if (out.ids.empty()) {
            throw Refusal(soap::word::kNotFound, "no destination " + joinIds(del.ids) + " exists", del.ids);
        }
        return out;
    }

private:
    Editor::Connection &c_;
    sqlite3 *db_;
    std::string_view user_;
};

std::string answer(const std::vector<int> &ids, const std::string &cleared) {
    const std::string list = joinIds(ids);
    soap::TableWriter writer({"CHANGED", "IDS", "CLEARED"});
    const std::string changed = std::to_string(ids.size());
    const std::string_view row[] = {changed, list, cleared};
    writer.row(row);
    return writer.finish();
}

}  // namespace

Reply Editor::change(const sql::Statement &stmt, std::string_view user, std::chrono::steady_clock::time_point since) {
    if (!sql::isChange(stmt)) return Reply::refuse(soap::word::kUnsupportedSql, "a SELECT changes nothing");
    // One busy time bounds the whole wait since the request arrived: for a
    // worker, for the changes queued ahead of this one in this process, then
    // for another process's lock.
    const auto deadline = since + std::chrono::milliseconds(busyTimeoutMs_);
    std::unique_lock lock(mutex_, deadline);
    if (!lock.owns_lock()) return Reply::refuse(db::fault(SQLITE_BUSY, {}, busyTimeoutMs_));
    Reply failure;
    Connection *open = connection(failure, deadline);
    if (open == nullptr) return failure;
    Connection &c = *open;
    sqlite3 *db = c.db.get();
    sqlite3_busy_timeout(db, millisecondsUntil(deadline));
    db::Transaction transaction(c.transaction);
    if (const int rc = transaction.begin(); rc != SQLITE_OK)
        return Reply::refuse(db::fault(rc, sqlite3_errmsg(db), busyTimeoutMs_));
    try {
        Transaction t(c, user);
        if (const auto [view, edit] = t.rights(); !edit)
            return Reply::refuse(refusal::mayNotEdit(user, path_, view));
        Transaction::Outcome out =
            std::visit([&](const auto &s) -> Transaction::Outcome {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, sql::Insert>) return t.insert(s);
                else if constexpr (std::is_same_v<T, sql::Update>) return t.update(s);
                else if constexpr (std::is_same_v<T, sql::Delete>) return t.remove(s);
                else return {};
            }, stmt);
        if (transaction.commit() != SQLITE_OK) throw DbFailure{sqlite3_errcode(db), sqlite3_errmsg(db)};
        return Reply::answer(answer(out.ids, out.cleared));
    } catch (const Refusal &r) {
        return Reply::refuse(r.fault);
    } catch (const DbFailure &f) {
        transaction.rollback();
        const int primary = f.rc & 0xff;
        if (primary == SQLITE_CONSTRAINT) return Reply::refuse(soap::word::kInvalidValue, f.message);
        // A connection that met anything but a lock is opened afresh next time.
        if (!db::isBusy(f.rc)) connection_.reset();
        return Reply::refuse(db::fault(f.rc, f.message, busyTimeoutMs_));
    }
}

Editor::Connection *Editor::connection(Reply &failure, std::chrono::steady_clock::time_point deadline) {
    db::FileId now;
    std::string error;
    if (connection_ && (!db::fileAt(path_, now, error) || !(now == connection_->file))) connection_.reset();
    if (!connection_) {
        int rc = SQLITE_OK;
        connection_ = Connection::open(path_, millisecondsUntil(deadline), rc, error);
        if (!connection_) failure = Reply::refuse(db::fault(rc, error, busyTimeoutMs_));
    }
    return connection_.get();
}

}  // namespace monserver

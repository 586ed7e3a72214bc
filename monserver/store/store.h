// The event-server store: what the request handler, the editor, the admin
// commands and the table copy need of a database, whichever engine holds it.
// A location names the database: a PostgreSQL connection string (a
// postgresql:// or postgres:// URI, or key=value words as libpq reads them),
// else the path of an SQLite file.
//
// A connection's work fails by throwing a Failure; transactions are begun
// and ended through the connection, and a Transaction rolls back one that
// was not committed. Engines: monserver/store/sqlite.cpp (the file's own
// tools in monserver/db/) and monserver/store/postgres.cpp.
#pragma once

#include "monserver/db/fault.h"
#include "monserver/rules.h"
#include "monserver/sql/statement.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monserver {

// One row of EVNTSERVER, every column as text (null for NULL); `id` is the
// ID when it is an integer, as it is in a table whose ID is its row key.
struct TableRow {
    std::array<std::optional<std::string_view>, sql::kColumns.size()> text;
    std::optional<std::int64_t> id;
};

}  // namespace monserver

namespace monserver::store {

// A failure of the database, thrown out of the work that met it.
struct Failure {
    db::Fault fault = db::kError;
    std::string message;
};

enum class Engine { Sqlite, Postgres };
// Which engine a location names.
Engine engineOf(std::string_view location);
// The location as messages name it: a connection string without its password.
std::string displayName(const std::string &location);

enum class Use {
    Read,    // queries, rights and tokens; never writes
    Admin,   // the admin commands: reads and writes, as the file is
    Editor,  // the editor's writer: made ready for changes (an older schema upgraded)
};

struct Rights {
    bool view = false, edit = false;
};

struct User {
    std::string name;
    bool view = false, edit = false;
};

// --- access tokens ---
// A token as the token check reads it: whose, whether it still works, and
// if not, since when (a time in the form the audit rows hold).
struct TokenCheck {
    std::string_view user, hash;
    bool view = false;
    enum State { Live, Expired, Ended } state = Live;  // Ended: replaced, its overlap over
    std::string_view since;                             // Expired, Ended
};
// A token as `monserver users` shows it; times null where there is none
// (made: not known for a token kept from before tokens had a table).
struct TokenInfo {
    std::string user;
    std::optional<std::string> made, used, expires, ends;
    TokenCheck::State state = TokenCheck::Live;
};
// A token as stored, for a copy into another store.
struct StoredToken {
    std::string hash, user;
    std::optional<std::string> made, used, expires, ends;
};

// One audit row as `monserver audit` shows it: the ID "-" for a change of a
// user, a missing record "-".
struct AuditRow {
    std::string_view time, user, command, id, before, after;
    std::string_view seq;  // the row's number, the change's number to reverteventdest
};

// A user and an audit row as stored, for a copy into another store.
struct StoredUser {
    std::string name;
    bool view = false, edit = false;
    std::optional<std::string> tokenHash;
};
struct StoredAudit {
    std::string time, user, command;
    std::int64_t id = -1;
    std::optional<std::string> before, after;
};

using Columns = std::array<bool, sql::kColumns.size()>;
using TokenHash = std::array<unsigned char, 32>;

class Connection {
public:
    virtual ~Connection() = default;
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // --- transactions ---
    // Read: one consistent state of the database until the end. Write: the
    // one writer of the database until the end, waiting for another's lock
    // as long as the wait allows.
    virtual void begin(bool write) = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    // How long the next statements wait for another process's lock (at least 1 ms).
    virtual void setWait(int milliseconds) = 0;
    // False once the database at the location is no longer the one this
    // connection has open (a file moved over the path).
    virtual bool current() = 0;

    // --- the schema ---
    // db::kOk when EVNTSERVER and USERS have every column the server reads,
    // with the types it reads them as; else kSchema with the reason, or the
    // failure met reading it.
    virtual db::Fault checkSchema(std::string &error) = 0;
    // Whether USERS has the edit right (a file of the first schema has not).
    virtual bool hasEditRight() = 0;
    // The engine's own integrity check; each finding one entry. Leaves the
    // quick check when `quick`, which stops at the first finding.
    virtual void integrity(std::vector<std::string> &findings, bool quick) = 0;

    // --- reading the table ---
    // A number that changes when another connection changed the database
    // since the last call; read inside the caller's transaction.
    virtual std::int64_t changeCounter() = 0;
    // The table's definition: how its values compare. Two copies of the
    // same definition and values answer alike.
    virtual std::string definition() = 0;
    // The rows in ID order with the `columns` marked (the others null);
    // only those of `ids` (ascending) when it is not empty.
    virtual void rows(const Columns &columns, const std::vector<std::int64_t> &ids,
                      const std::function<void(const TableRow &)> &row) = 0;
    // The ID of every row in ID order, spelled as a Query's answer spells
    // it (the text of a NULL is empty).
    virtual void ids(const std::function<void(std::string_view)> &id) = 0;
    // The ID of the row that the engine's "ID = text" selects, as SQLite
    // converts a text compared with an integer column.
    virtual std::optional<std::int64_t> idOf(const std::string &text) = 0;

    // --- users ---
    virtual Rights rights(std::string_view user) = 0;
    // Every token of every user, with the user's view right and the state
    // of the token now.
    virtual void tokens(const std::function<void(const TokenCheck &)> &each) = 0;
    virtual void users(const std::function<void(const User &)> &each) = 0;
    // The user's record as JSON for the audit trail (name, rights, whether
    // there is a token); nullopt when there is no such user.
    virtual std::optional<std::string> userRecord(const std::string &name) = 0;
    // Creates the user (rights not given: none) or changes the rights given.
    virtual void putUser(const std::string &name, std::optional<bool> view, std::optional<bool> edit) = 0;
    // Removes the user and its tokens.
    virtual void removeUser(const std::string &name) = 0;

    // --- tokens (the file must have been upgraded: store::upgrade) ---
    // The engine's time now plus `seconds`, in the form the rows hold.
    virtual std::string later(std::int64_t seconds) = 0;
    // Gives `name` a new token made now, which expires at `expires` (never
    // when null).
    virtual void addToken(const std::string &name, const TokenHash &hash, const std::optional<std::string> &expires) = 0;
    // The user's tokens that still work end at `at` (or at their own
    // expiry, when sooner); with no `at`, at once: they are removed, as are
    // the user's tokens whose overlap is over. How many still worked.
    virtual int endTokens(const std::string &name, const std::optional<std::string> &at) = 0;
    // Every user's tokens by user name, the newest first.
    virtual void tokenInfo(const std::function<void(const TokenInfo &)> &each) = 0;
    // Records that the token was used now, outside any transaction, waiting
    // for no lock; a store of an older schema records nothing. Throws a
    // Failure when it cannot be written (a busy file, a read-only one).
    virtual void touchToken(std::string_view hash) = 0;

    // --- changes, inside a write transaction ---
    // The record as JSON for the audit trail; nullopt when there is none.
    virtual std::optional<std::string> record(int id) = 0;
    // The values after ID; nullopt when there is no such row.
    virtual std::optional<Record> destination(int id) = 0;
    virtual void insert(int id, const Record &values) = 0;
    // Sets the columns marked in `set` to their values in `values`.
    virtual void update(int id, const Columns &set, const Record &values) = 0;
    virtual void remove(int id) = 0;
    // The IDs of the defaults other than `id`, ascending.
    virtual std::vector<int> otherDefaults(int id) = 0;
    virtual void clearDefault(int id) = 0;
    // Appends an audit row stamped with the engine's time now; ID -1 for
    // a change of a user. A store without an audit trail (the first
    // schema) records nothing.
    virtual void audit(std::string_view user, std::string_view command, int id,
                       const std::optional<std::string> &before, const std::optional<std::string> &after) = 0;

    // --- the audit trail ---
    // `since` in the form the rows hold it; nullopt when it is not a date or time.
    virtual std::optional<std::string> normalTime(const std::string &since) = 0;
    // The rows at or after `from`, oldest first; false when there is no audit trail.
    virtual bool auditRows(const std::string &from, const std::function<void(const AuditRow &)> &each) = 0;
    // Removes the rows before `before` (in the form the rows hold), inside a
    // write transaction; how many. A store without an audit trail has none.
    virtual std::int64_t pruneAudit(const std::string &before) = 0;

    // --- one destination's or one change's audit rows, looked up by index ---
    // The rows of destination `id` (-1: of the users) from change `first` on
    // and at or after `from` (as normalTime() gives it), oldest first; false
    // when there is no audit trail.
    virtual bool auditRowsOf(std::int64_t id, std::int64_t first, const std::string &from,
                             const std::function<void(const AuditRow &)> &each) = 0;
    // The row of change `seq`; false when there is none.
    virtual bool auditChange(std::int64_t seq, const std::function<void(const AuditRow &)> &each) = 0;
    // The last change of destination `id` after change `seq`; 0 when there is none.
    virtual std::int64_t lastChangeAfter(std::int64_t id, std::int64_t seq) = 0;

    // --- a copy into another store ---
    virtual void storedUsers(const std::function<void(const StoredUser &)> &each) = 0;
    // Oldest first.
    virtual void storedAudit(const std::function<void(const StoredAudit &)> &each) = 0;
    virtual void restoreUser(const StoredUser &user) = 0;
    virtual void storedTokens(const std::function<void(const StoredToken &)> &each) = 0;
    virtual void restoreToken(const StoredToken &token) = 0;
    virtual void restoreAudit(const StoredAudit &row) = 0;
};

// Rolls back a transaction that ends without commit().
class Transaction {
public:
    Transaction(Connection &c, bool write) : c_(c) {
        c_.begin(write);
        open_ = true;
    }
    ~Transaction() {
        if (open_) c_.rollback();
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit() {
        open_ = false;
        c_.commit();
    }
    void rollback() {
        if (open_) c_.rollback();
        open_ = false;
    }

private:
    Connection &c_;
    bool open_ = false;
};

// Opens the database at `location` for `use`, waiting `waitMs` for another
// process's lock; null with the reason in `failure`.
std::unique_ptr<Connection> connect(const std::string &location, Use use, int waitMs, Failure &failure);

// What must hold of a location before a server may open it (an SQLite file
// exists, is a regular file, may be read); false with the reason in `error`.
bool serveable(const std::string &location, std::string &error);

// A database that cannot be opened, explained where the engine knows why
// (an SQLite file in WAL mode whose folder may not be written).
std::string explainUnopenable(const std::string &location, const Failure &failure);

// Makes a new, empty store at `location` with its schema, inside a write
// transaction on the returned connection that the caller commits. An SQLite
// file is made mode 0600, or 0640 and of `group` when one is given, and is
// removed again when the connection goes without a commit. Refuses a store
// that exists (a file at the path, an EVNTSERVER table in the database).
// With `acceptEmpty`, a PostgreSQL database whose event-server tables
// exist but are empty is taken as it is.
std::unique_ptr<Connection> create(const std::string &location, std::optional<gid_t> group, std::string &error,
                                   bool acceptEmpty = false);

// Brings a store of an older schema to the current one; nothing is lost,
// and a current one is only read.
bool upgrade(const std::string &location, Failure &failure);

// Writes a consistent copy of the store into a new SQLite file at `to`,
// while servers may be changing it; false with the reason in `error`.
bool backup(const std::string &location, const std::string &to, std::string &error);

// What copy() moved.
struct Copied {
    std::size_t destinations = 0, users = 0, auditRows = 0;
};
// Copies the whole table, its users and its audit trail from the store at
// `from` (one consistent state of it) into the store at `to`, in one
// transaction on `to`. `to` must be new or empty: a new SQLite file, or a
// PostgreSQL database without an event-server table or with empty ones.
bool copy(const std::string &from, const std::string &to, Copied &copied, std::string &error);

// Work an engine does when a server stops (SQLite: folds the write-ahead
// log into the file); false with the reason in `error`.
bool closeDown(const std::string &location, std::string &error);

}  // namespace monserver::store

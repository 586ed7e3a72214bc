#include "monserver/server.h"

#include "monserver/change.h"
#include "monserver/database.h"
#include "monserver/editor.h"
#include "monserver/query.h"
#include "monserver/sql.h"
#include "monserver/sqlite.h"
#include "soap/soap.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace monserver {
namespace {

constexpr std::size_t kIdleConnections = 32;  // connections kept open between requests

// One read-only connection with the statements every request needs.
struct Connection {
    db::Db db;
    db::Stmt begin, commit, rollback, mayView;
    db::Stmt tokens;  // prepared by the first authenticate(): in-process use has no tokens
};
using ConnectionPtr = std::unique_ptr<Connection>;

Server::Reply fault(std::string_view code, std::string_view message) {
    return {soap::faultResponse(code, message), true};
}
Server::Reply clientFault(std::string_view word, std::string_view message) {
    return fault("soap:Client", std::string(word) + ": " + std::string(message));
}

// A database failure as a Fault whose first word tells busy, damaged and
// unavailable apart.
Server::Reply databaseFault(int rc, const std::string &message) {
    std::string_view word = "DatabaseError";
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: word = "DatabaseBusy"; break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: word = "DatabaseCorrupt"; break;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: word = "DatabaseUnavailable"; break;
    default: break;
    }
    return fault("soap:Server", std::string(word) + ": " + message);
}

// Checks that `table` exists with at least `columns`. The schema is read
// once, on the first such check; a file that is not a database fails here.
bool hasColumns(sqlite3 *conn, const char *table, std::initializer_list<const char *> columns,
                std::string &error) {
    const int rc = sqlite3_table_column_metadata(conn, nullptr, table, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        error = (rc & 0xff) == SQLITE_ERROR ? std::string("no ") + table + " table"
                                            : std::string(sqlite3_errmsg(conn));
        return false;
    }
    // Column names compare as the database compares them: ignoring case.
    for (const char *column : columns)
        if (sqlite3_table_column_metadata(conn, nullptr, table, column, nullptr, nullptr, nullptr,
                                          nullptr, nullptr) != SQLITE_OK) {
            error = std::string("table ") + table + " has no column " + column;
            return false;
        }
    return true;
}

// Opens a connection and checks the schema; null with the reason in `error`
// and the SQLite result code in `rc`.
ConnectionPtr connect(const std::string &path, const Server::Options &options, std::string &error,
                      int &rc) {
    auto c = std::make_unique<Connection>();
    rc = SQLITE_CANTOPEN;
    c->db = db::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, error);
    if (!c->db) return nullptr;
    sqlite3 *conn = c->db.get();
    auto failed = [&]() -> ConnectionPtr {
        rc = sqlite3_errcode(conn);
        return nullptr;
    };
    sqlite3_busy_timeout(conn, options.busyTimeoutMs);
    sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(conn, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Pages are read through a memory map of the file rather than copied in
    // one read call at a time; the connection never writes through it.
    if (!db::exec(conn, "PRAGMA query_only = ON; PRAGMA mmap_size = 268435456", error))
        return failed();

    if (!hasColumns(conn, "EVNTSERVER",
                    {"ID", "SRVRNAME", "SRVRTYPE", "TEXT", "HOSTNAME", "PORT", "DFLTSRVR"}, error) ||
        !hasColumns(conn, "USERS", {"NAME", "MAY_VIEW", "TOKEN_HASH"}, error))
        return failed();

    if (!(c->begin = db::prepare(conn, "BEGIN", error)) ||
        !(c->commit = db::prepare(conn, "COMMIT", error)) ||
        !(c->rollback = db::prepare(conn, "ROLLBACK", error)) ||
        !(c->mayView = db::prepare(conn, "SELECT MAY_VIEW FROM USERS WHERE NAME = ?1", error)))
        return failed();
    return c;
}

// Runs a statement that returns no rows and resets it.
int run(sqlite3_stmt *stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Resets a statement when it goes out of scope, so that a pooled connection
// holds no open read.
struct ResetOnExit {
    sqlite3_stmt *stmt;
    ~ResetOnExit() {
        sqlite3_clear_bindings(stmt);
        sqlite3_reset(stmt);
    }
};

}  // namespace

struct Server::Impl {
    std::string path;
    Options options;
    std::mutex mutex;
    std::vector<ConnectionPtr> idle;
    std::unique_ptr<Editor> editor;  // INSERT, UPDATE and DELETE, and the edit right

    // A connection borrowed from the pool; it goes back when the lease ends
    // unless it failed, in which case it is closed.
    class Lease {
    public:
        Lease(Impl &owner, ConnectionPtr c) : owner_(owner), c_(std::move(c)) {}
        ~Lease() {
            if (c_ && !failed_) owner_.release(std::move(c_));
        }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        Connection *operator->() const { return c_.get(); }
        sqlite3 *db() const { return c_->db.get(); }
        // A connection that only met a lock is kept.
        void fail(int rc) {
            if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) failed_ = true;
        }

    private:
        Impl &owner_;
        ConnectionPtr c_;
        bool failed_ = false;
    };

    ConnectionPtr acquire(std::string &error, int &rc) {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                auto c = std::move(idle.back());
                idle.pop_back();
                return c;
            }
        }
        return connect(path, options, error, rc);
    }

    void release(ConnectionPtr c) {
        std::lock_guard lock(mutex);
        if (idle.size() < kIdleConnections) idle.push_back(std::move(c));
    }

    Reply answer(std::string_view envelope, std::string_view user);
    // The answer when the request is a change or asks for the edit right.
    std::optional<Reply> changeReply(const soap::Request &request, std::string_view user) {
        ChangeReply r;
        if (request.op == soap::Request::CheckAccess && request.argument == "edit")
            r = editor->checkAccess(user);
        else if (request.op == soap::Request::Query && change::isChange(request.argument))
            r = editor->change(request.argument, user);
        else
            return std::nullopt;
        return Reply{std::move(r.envelope), r.fault, r.notAuthorized};
    }
    Reply query(Lease &conn, const std::string &text);
    Identity authenticate(std::string_view token);
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::unique_ptr<Server> Server::open(const std::string &dbPath, std::string &error) {
    return open(dbPath, Options{}, error);
}

std::unique_ptr<Server> Server::open(const std::string &dbPath, const Options &options,
                                     std::string &error) {
    struct stat st {};
    if (::stat(dbPath.c_str(), &st) != 0) {
        error = "cannot open " + dbPath + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = dbPath + " is not a regular file";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->path = dbPath;
    impl->options = options;
    int rc = SQLITE_OK;
    auto first = connect(dbPath, options, error, rc);
    if (!first) {
        error = dbPath + " is not a usable event-server database: " + error;
        return nullptr;
    }
    impl->idle.push_back(std::move(first));
    impl->editor = std::make_unique<Editor>(dbPath, std::max(options.busyTimeoutMs, 10000));
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::handle(std::string_view requestEnvelope, std::string_view user) {
    return impl_->answer(requestEnvelope, user).envelope;
}

Server::Reply Server::answer(std::string_view requestEnvelope, std::string_view user) {
    return impl_->answer(requestEnvelope, user);
}

Server::Identity Server::authenticate(std::string_view token) { return impl_->authenticate(token); }

Server::Reply Server::Impl::answer(std::string_view envelope, std::string_view user) {
    auto parsed = soap::parseRequest(envelope);
    if (auto *bad = std::get_if<soap::Error>(&parsed))
        return clientFault(bad->kind == soap::Error::TooLarge ? "RequestTooLarge" : "MalformedRequest",
                           bad->message);
    const auto &request = std::get<soap::Request>(parsed);
    if (auto changed = changeReply(request, user)) return std::move(*changed);
    if (request.op == soap::Request::CheckAccess && request.argument != "view")
        return clientFault("UnknownRight", "the rights are 'view' and 'edit', not '" + request.argument + "'");

    std::string error;
    int rc = SQLITE_OK;
    auto c = acquire(error, rc);
    if (!c) return databaseFault(rc, error);
    Lease conn(*this, std::move(c));

    // One read transaction, so that the permission and the rows come from the
    // same snapshot. A read-only transaction has nothing to undo, so leaving
    // it early through ROLLBACK is always safe.
    if (rc = run(conn->begin.get()); rc != SQLITE_OK) {
        conn.fail(rc);
        return databaseFault(rc, sqlite3_errmsg(conn.db()));
    }
    struct EndTransaction {
        Lease &conn;
        bool open = true;
        ~EndTransaction() {
            if (open) run(conn->rollback.get());
        }
    } transaction{conn};

    sqlite3_stmt *mayView = conn->mayView.get();
    ResetOnExit resetMayView{mayView};
    db::bindText(mayView, 1, user);
    rc = sqlite3_step(mayView);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        conn.fail(rc);
        return databaseFault(rc, sqlite3_errmsg(conn.db()));
    }
    const bool viewer = rc == SQLITE_ROW && sqlite3_column_int(mayView, 0) != 0;
    sqlite3_reset(mayView);

    Reply reply;
    if (request.op == soap::Request::CheckAccess) {
        reply = {soap::accessResponse(viewer), false};
    } else if (!viewer) {
        reply = clientFault("NotAuthorized", "user '" + std::string(user) +
                                                 "' may not view event destinations");
    } else {
        reply = query(conn, request.argument);
    }
    if (reply.fault) return reply;

    transaction.open = false;
    if (rc = run(conn->commit.get()); rc != SQLITE_OK) {
        conn.fail(rc);
        return databaseFault(rc, sqlite3_errmsg(conn.db()));
    }
    return reply;
}

Server::Reply Server::Impl::query(Lease &conn, const std::string &text) {
    auto parsed = sql::parse(text);
    if (auto *bad = std::get_if<sql::ParseError>(&parsed))
        return clientFault("UnsupportedSQL", bad->message);
    auto outcome = runSelect(conn.db(), std::get<sql::Select>(parsed), options.maxResponse);
    if (outcome.rc != SQLITE_OK) {
        conn.fail(outcome.rc);
        return databaseFault(outcome.rc, outcome.error);
    }
    if (outcome.tooLarge || outcome.envelope.size() > options.maxResponse)
        return fault("soap:Server", "ResponseTooLarge: the answer exceeds " +
                                        std::to_string(options.maxResponse) + " bytes");
    return {std::move(outcome.envelope), false};
}

Server::Identity Server::Impl::authenticate(std::string_view token) {
    Identity identity;
    if (token.empty()) return identity;
    if (sodium_init() < 0) return {Identity::DatabaseFault, {}, "the crypto library cannot start"};
    std::string error;
    int rc = SQLITE_OK;
    auto c = acquire(error, rc);
    if (!c) return {Identity::DatabaseFault, {}, error};
    Lease conn(*this, std::move(c));
    if (!conn->tokens &&
        !(conn->tokens = db::prepare(conn.db(),
                                     "SELECT NAME, MAY_VIEW, TOKEN_HASH FROM USERS "
                                     "WHERE TOKEN_HASH IS NOT NULL",
                                     error))) {
        conn.fail(sqlite3_errcode(conn.db()));
        return {Identity::DatabaseFault, {}, error};
    }

    const auto hash = hashToken(token);
    sqlite3_stmt *tokens = conn->tokens.get();
    ResetOnExit reset{tokens};
    // Every stored hash is compared, in constant time, so the time taken says
    // nothing about which user, if any, holds the token.
    while ((rc = sqlite3_step(tokens)) == SQLITE_ROW) {
        const void *stored = sqlite3_column_blob(tokens, 2);
        const int size = sqlite3_column_bytes(tokens, 2);
        if (size == static_cast<int>(hash.size()) && stored &&
            sodium_memcmp(stored, hash.data(), hash.size()) == 0) {
            identity.status = sqlite3_column_int(tokens, 1) != 0 ? Identity::Viewer : Identity::NoViewRight;
            identity.user = db::columnText(tokens, 0);
        }
    }
    if (rc != SQLITE_DONE) {
        conn.fail(rc);
        return {Identity::DatabaseFault, {}, sqlite3_errmsg(conn.db())};
    }
    return identity;
}

}  // namespace monserver

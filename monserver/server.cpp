#include "monserver/server.h"

#include "monserver/database.h"
#include "monserver/db/connection.h"
#include "monserver/db/fault.h"
#include "monserver/db/schema.h"
#include "monserver/editor.h"
#include "monserver/query.h"
#include "monserver/recent.h"
#include "monserver/snapshot.h"
#include "soap/soap.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace monserver {
namespace {

constexpr std::size_t kIdleConnections = 32;  // connections kept open between requests
// Recent answers and statements: a few of each. A statement read from its
// text is counted at this many times the text's bytes, well above what its
// parsed form takes (the 1,000-ID view's, about as much as its text).
constexpr std::size_t kRecentEntries = 8;
constexpr std::size_t kStatementBytesPerByte = 16;

// One read-only connection with the statements every request needs.
struct Connection {
    db::FileId file;  // a file moved over the path has another: this one's connections are dropped
    db::Db db;
    db::TransactionStatements transaction;
    db::Stmt rights;
    db::Stmt tokens;  // prepared by the first authenticate(): in-process use has no tokens
    TableSnapshot snapshot;  // read by queries when Options::snapshot is set

    explicit Connection(TableShelf &shelf) : snapshot(shelf) {}
};
using ConnectionPtr = std::unique_ptr<Connection>;

// True when the file's header says it is in WAL mode.
bool inWalMode(const std::string &path) {
    unsigned char header[20] = {};
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    const bool read = std::fread(header, 1, sizeof header, file) == sizeof header;
    std::fclose(file);
    return read && header[18] == 2 && header[19] == 2;
}

// A reader of a WAL database needs its -shm file, and creates it when it is
// missing; in a folder it may not write, that fails with a bare "unable to
// open database file". Says so instead.
std::string explainUnopenable(const std::string &path, int rc, const std::string &message) {
    const int primary = rc & 0xff;
    if (primary != SQLITE_CANTOPEN && primary != SQLITE_READONLY && primary != SQLITE_IOERR) return message;
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (inWalMode(path) && ::access(folder.c_str(), W_OK) != 0 && ::access((path + "-shm").c_str(), F_OK) != 0)
        return "the database is in WAL mode and its folder " + folder +
               " is not writable, so its -shm file cannot be made; make the folder writable or take the "
               "database out of WAL mode (PRAGMA journal_mode = DELETE)";
    return message;
}

// Opens a connection to the file at `path` and checks the schema; null with
// the reason in `error` and the SQLite result code in `rc`.
ConnectionPtr connect(const std::string &path, TableShelf &shelf, int busyTimeoutMs, std::string &error, int &rc) {
    auto c = std::make_unique<Connection>(shelf);
    c->db = db::connect(path, db::Access::Read, busyTimeoutMs, c->file, error, rc);
    sqlite3 *conn = c->db.get();
    auto failed = [&]() -> ConnectionPtr {
        if (rc == SQLITE_OK) rc = sqlite3_errcode(conn);
        error = explainUnopenable(path, rc, error);
        return nullptr;
    };
    if (!conn) return failed();
    // The schema is read here, on first use; a file that is not a database
    // fails here too.
    if (rc = db::checkSchema(conn, error); rc != SQLITE_OK) return failed();
    // A file of the first schema has no edit right: nobody may edit it.
    const char *rights = db::hasColumn(conn, "USERS", "MAY_EDIT")
                             ? "SELECT MAY_VIEW, MAY_EDIT FROM USERS WHERE NAME = ?1"
                             : "SELECT MAY_VIEW, 0 FROM USERS WHERE NAME = ?1";
    if (!c->transaction.prepare(conn, "BEGIN", error) || !(c->rights = db::prepare(conn, rights, error)))
        return failed();
    return c;
}

}  // namespace

struct Server::Impl {
    std::string path;
    Options options;
    TableShelf shelf;  // outlives the connections, whose copies it shares
    RecentCache<std::string> answers{kRecentEntries, options.snapshot ? options.recentBytes : 0};
    RecentCache<Request::Parsed> statements{kRecentEntries, options.recentBytes};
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

    // A connection to the file at the path now. Pooled connections to a
    // file that has since been replaced are closed.
    ConnectionPtr acquire(std::string &error, int &rc) {
        db::FileId file;
        if (!db::fileAt(path, file, error)) {
            rc = SQLITE_CANTOPEN;
            return nullptr;
        }
        std::vector<ConnectionPtr> stale;
        {
            std::lock_guard lock(mutex);
            while (!idle.empty()) {
                auto c = std::move(idle.back());
                idle.pop_back();
                if (c->file == file) return c;
                stale.push_back(std::move(c));
            }
        }
        return connect(path, shelf, options.busyTimeoutMs, error, rc);
    }

    void release(ConnectionPtr c) {
        std::lock_guard lock(mutex);
        if (idle.size() < kIdleConnections) idle.push_back(std::move(c));
    }

    Reply databaseFault(int rc, const std::string &message) const {
        return Reply::refuse(db::fault(rc, message, options.busyTimeoutMs));
    }
    Reply answer(const Request &request, std::string_view user);
    // Runs `then(conn, viewer, editor)` in one read transaction, with the
    // user's rights read in it, and commits unless its reply is a Fault.
    template <typename Then>
    Reply read(std::string_view user, Then &&then);
    Reply query(Lease &conn, const Request &request);
    Reply finish(Lease &conn, QueryOutcome &outcome) const;
    std::shared_ptr<const Request::Parsed> parse(const std::string &text);

    explicit Impl(Options o) : options(o) {}
    Reply eventIds(Lease &conn, const std::function<void(std::string_view)> &id);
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
        error = errno == ENOENT ? missing(dbPath) : "cannot open " + dbPath + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = dbPath + " is not a regular file";
        return nullptr;
    }
    if (::access(dbPath.c_str(), R_OK) != 0) {
        error = "cannot open " + dbPath + ": " + (errno == EACCES ? "permission denied" : std::strerror(errno));
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(options);
    impl->path = dbPath;
    impl->editor = std::make_unique<Editor>(dbPath, options.busyTimeoutMs);
    int rc = SQLITE_OK;
    // Without the check at start a lock is not waited for here: the first
    // request waits for it and says busy if it stays.
    auto first = connect(dbPath, impl->shelf, options.quickCheck ? options.busyTimeoutMs : 0, error, rc);
    if (first) sqlite3_busy_timeout(first->db.get(), options.busyTimeoutMs);
    if (!first) {
        if (db::isBusy(rc)) {
            // Busy is a passing state: the requests will say so in a Fault,
            // in-process and over HTTP alike. A server that checks the file
            // first cannot start without it.
            if (!options.quickCheck) return std::unique_ptr<Server>(new Server(std::move(impl)));
            error = dbPath + " is busy: " + db::busyText(options.busyTimeoutMs);
            return nullptr;
        }
        error = dbPath + " is not a usable event-server database: " + error;
        return nullptr;
    }
    if (options.quickCheck) {
        auto check = db::prepare(first->db.get(), "PRAGMA quick_check(1)", error);
        std::string finding;
        if (check) {
            rc = sqlite3_step(check.get());
            finding = rc == SQLITE_ROW ? std::string(db::columnText(check.get(), 0))
                                       : db::message(first->db.get(), rc);
        } else {
            finding = error;
        }
        std::replace(finding.begin(), finding.end(), '\n', ' ');
        if (finding != "ok") {
            error = dbPath + " is damaged (" + finding + "); monserver check --db " + dbPath +
                    " lists what is wrong";
            return nullptr;
        }
    }
    impl->idle.push_back(std::move(first));
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Reply Server::answer(std::string_view requestEnvelope, std::string_view user) {
    return answer(read(requestEnvelope), user);
}

Reply Server::answer(const Request &request, std::string_view user) {
    Reply reply = impl_->answer(request, user);
    if (reply.shared) {
        reply.envelope = *reply.shared;
        reply.shared.reset();
    }
    return reply;
}

Reply Server::answerShared(const Request &request, std::string_view user) { return impl_->answer(request, user); }

Server::RecentUse Server::recentUse() const {
    return {impl_->answers.entries(), impl_->answers.bytes(), impl_->statements.entries(), impl_->statements.bytes()};
}

Server::Identity Server::authenticate(std::string_view token) { return impl_->authenticate(token); }

Server::Request Server::read(std::string_view envelope) {
    Request out;
    auto parsed = soap::parseRequest(envelope);
    if (auto *bad = std::get_if<soap::Error>(&parsed)) {
        out.refused_ = Reply::refuse(bad->kind == soap::Error::TooLarge ? soap::word::kRequestTooLarge : soap::word::kMalformedRequest,
                                          bad->message);
        return out;
    }
    out.request_ = std::move(std::get<soap::Request>(parsed));
    const std::string &argument = out.request_.argument;
    if (out.request_.op == soap::Request::CheckAccess) {
        if (argument != "view" && argument != "edit")
            out.refused_ = Reply::refuse(soap::word::kUnknownRight, "the rights are 'view' and 'edit', not '" + argument + "'");
        return out;
    }
    out.parsed_ = impl_->parse(argument);
    return out;
}

// A statement is read from its text alone: the same text reads the same.
std::shared_ptr<const Server::Request::Parsed> Server::Impl::parse(const std::string &text) {
    if (auto recent = statements.find(text, 0)) return recent;
    auto out = std::make_shared<Request::Parsed>();
    auto statement = sql::parse(text);
    if (auto *bad = std::get_if<sql::Error>(&statement)) {
        out->unsupported = Reply::refuse(bad->word, bad->message);
    } else {
        out->statement = std::move(std::get<sql::Statement>(statement));
        out->change = sql::isChange(*out->statement);
    }
    std::shared_ptr<const Request::Parsed> parsed = std::move(out);
    statements.keep(text, 0, parsed, text.size() * kStatementBytesPerByte);
    return parsed;
}

Reply Server::Impl::answer(const Request &request, std::string_view user) {
    if (request.isChange()) return editor->change(*request.parsed_->statement, user, request.readAt_);
    if (request.refused_) return *request.refused_;
    return read(user, [&](Lease &conn, bool viewer, bool editor) {
        if (request.request_.op == soap::Request::CheckAccess)
            return Reply::answer(soap::accessResponse(request.request_.argument == "edit" ? editor : viewer));
        if (!viewer) return Reply::refuse(refusal::mayNotView(user, path));
        if (request.parsed_->unsupported) return *request.parsed_->unsupported;
        return query(conn, request);
    });
}

Reply Server::eventIds(std::string_view user, const std::function<void(std::string_view)> &id) {
    return impl_->read(user, [&](Impl::Lease &conn, bool viewer, bool) {
        if (!viewer) return Reply::refuse(refusal::mayNotView(user, impl_->path));
        return impl_->eventIds(conn, id);
    });
}

template <typename Then>
Reply Server::Impl::read(std::string_view user, Then &&then) {
    std::string error;
    int rc = SQLITE_OK;
    auto c = acquire(error, rc);
    if (!c) return databaseFault(rc, error);
    Lease conn(*this, std::move(c));

    // One read transaction, so that the permission and the rows come from the
    // same snapshot. A read-only transaction has nothing to undo, so leaving
    // it early through ROLLBACK is always safe.
    db::Transaction transaction(conn->transaction);
    if (rc = transaction.begin(); rc != SQLITE_OK) {
        conn.fail(rc);
        return databaseFault(rc, sqlite3_errmsg(conn.db()));
    }
    bool viewer = false, editor = false;
    {
        db::Step rights(conn->rights.get());
        rc = rights.text(1, user).step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            conn.fail(rc);
            return databaseFault(rc, sqlite3_errmsg(conn.db()));
        }
        viewer = rc == SQLITE_ROW && sqlite3_column_int(rights.get(), 0) != 0;
        editor = viewer && sqlite3_column_int(rights.get(), 1) != 0;
    }

    Reply reply = then(conn, viewer, editor);
    if (reply.isFault()) return reply;

    if (rc = transaction.commit(); rc != SQLITE_OK) {
        conn.fail(rc);
        return databaseFault(rc, sqlite3_errmsg(conn.db()));
    }
    return reply;
}

Reply Server::Impl::eventIds(Lease &conn, const std::function<void(std::string_view)> &id) {
    std::string error;
    db::Stmt stmt = db::prepare(conn.db(), "SELECT \"ID\" FROM \"EVNTSERVER\" ORDER BY \"ID\"", error);
    if (!stmt) {
        const int rc = sqlite3_errcode(conn.db());
        conn.fail(rc);
        return databaseFault(rc, error);
    }
    std::array<char, 24> digits{};
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        // An integer is spelled as a Query's answer spells it.
        if (sqlite3_column_type(stmt.get(), 0) == SQLITE_INTEGER) {
            const auto end = std::to_chars(digits.data(), digits.data() + digits.size(),
                                           sqlite3_column_int64(stmt.get(), 0)).ptr;
            id(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
        } else {
            id(db::columnText(stmt.get(), 0));
        }
    }
    if (rc != SQLITE_DONE) {
        conn.fail(rc);
        return databaseFault(rc, sqlite3_errmsg(conn.db()));
    }
    return Reply::answer(std::string());
}

// The user may view: the answer depends on the statement and the table
// alone, so that an answer kept for the same text and the same generation
// of the table is the answer.
Reply Server::Impl::query(Lease &conn, const Request &request) {
    const auto &select = std::get<sql::Select>(*request.parsed_->statement);
    if (!options.snapshot) {
        auto outcome = runSelect(conn.db(), select, options.maxResponse);
        return finish(conn, outcome);
    }
    QueryOutcome outcome;
    if (!conn->snapshot.refresh(conn.db(), outcome)) return finish(conn, outcome);
    const std::string &text = request.request_.argument;
    const std::uint64_t generation = conn->snapshot.generation();
    if (auto recent = answers.find(text, generation)) return Reply::answer(std::move(recent));
    outcome = conn->snapshot.answer(conn.db(), select, options.maxResponse);
    Reply reply = finish(conn, outcome);
    if (reply.isFault()) return reply;
    auto shared = std::make_shared<const std::string>(std::move(reply.envelope));
    answers.keep(text, generation, shared, shared->size());
    return Reply::answer(std::move(shared));
}

Reply Server::Impl::finish(Lease &conn, QueryOutcome &outcome) const {
    if (!outcome.refused.empty()) return Reply::refuse(soap::word::kQueryTooComplex, outcome.refused);
    if (outcome.rc != SQLITE_OK) {
        conn.fail(outcome.rc);
        return databaseFault(outcome.rc, outcome.error);
    }
    if (outcome.tooLarge || outcome.envelope.size() > options.maxResponse)
        return Reply::refuse(soap::word::kResponseTooLarge,
                                  "the answer exceeds " + std::to_string(options.maxResponse) + " bytes");
    return Reply::answer(std::move(outcome.envelope));
}

Reply Server::refuse(const Identity &identity, bool tokenSent) {
    if (identity.status == Identity::DatabaseFault) return Reply::refuse(identity.fault);
    if (identity.status == Identity::NoViewRight)
        return Reply::refuse(refusal::mayNotView(identity.user, identity.database));
    return Reply::refuse(tokenSent ? refusal::invalidToken() : refusal::noToken());
}

Server::Identity Server::Impl::authenticate(std::string_view token) {
    Identity identity;
    if (token.empty()) return identity;
    if (sodium_init() < 0) return {Identity::DatabaseFault, {}, soap::Fault(soap::word::kServerError, "the crypto library cannot start"), path};
    std::string error;
    int rc = SQLITE_OK;
    auto c = acquire(error, rc);
    if (!c) return {Identity::DatabaseFault, {}, db::fault(rc, error, options.busyTimeoutMs), path};
    Lease conn(*this, std::move(c));
    if (!conn->tokens &&
        !(conn->tokens = db::prepare(conn.db(),
                                     "SELECT NAME, MAY_VIEW, TOKEN_HASH FROM USERS "
                                     "WHERE TOKEN_HASH IS NOT NULL",
                                     error))) {
        rc = sqlite3_errcode(conn.db());
        conn.fail(rc);
        return {Identity::DatabaseFault, {}, db::fault(rc, error, options.busyTimeoutMs), path};
    }

    const auto hash = hashToken(token);
    db::Step step(conn->tokens.get());
    sqlite3_stmt *tokens = step.get();
    // Every stored hash is compared, in constant time, so the time taken says
    // nothing about which user, if any, holds the token.
    while ((rc = step.step()) == SQLITE_ROW) {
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
        return {Identity::DatabaseFault, {}, db::fault(rc, sqlite3_errmsg(conn.db()), options.busyTimeoutMs), path};
    }
    identity.database = path;
    return identity;
}

}  // namespace monserver

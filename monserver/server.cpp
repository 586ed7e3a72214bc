#include "monserver/server.h"

#include "monserver/database.h"
#include "monserver/db/fault.h"
#include "monserver/editor.h"
#include "monserver/query.h"
#include "monserver/recent.h"
#include "monserver/tablecopy.h"
#include "monserver/store/store.h"
#include "monserver/tokenuse.h"
#include "soap/soap.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <vector>

namespace monserver {
namespace {

constexpr std::size_t kIdleConnections = 32;  // connections kept open between requests
// Recent answers and statements: a few of each. A statement read from its
// text is counted at this many times the text's bytes, well above what its
// parsed form takes (the 1,000-ID view's, about as much as its text).
constexpr std::size_t kRecentEntries = 8;
constexpr std::size_t kStatementBytesPerByte = 16;

// One read-only connection and the table copy made on it.
struct Connection {
    std::unique_ptr<store::Connection> db;
    TableCopy tableCopy;  // read by queries when Options::tableCopy is set

    explicit Connection(TableShelf &shelf) : tableCopy(shelf) {}
};
using ConnectionPtr = std::unique_ptr<Connection>;

// Opens a connection to the database at `location` and checks the schema;
// null with the reason in `failure`.
ConnectionPtr connect(const std::string &location, TableShelf &shelf, int busyTimeoutMs, store::Failure &failure) {
    auto c = std::make_unique<Connection>(shelf);
    c->db = store::connect(location, store::Use::Read, busyTimeoutMs, failure);
    // The schema is read here, on first use; a file that is not a database
    // fails here too.
    if (c->db) failure.fault = c->db->checkSchema(failure.message);
    if (c->db && failure.fault == db::kOk) return c;
    failure.message = store::explainUnopenable(location, failure);
    return nullptr;
}

}  // namespace

struct Server::Impl {
    std::string path;
    Options options;
    TableShelf shelf;  // outlives the connections, whose copies it shares
    RecentCache<std::string> answers{kRecentEntries, options.tableCopy ? options.recentBytes : 0};
    RecentCache<Request::Parsed> statements{kRecentEntries, options.recentBytes};
    std::mutex mutex;
    std::vector<ConnectionPtr> idle;
    Prober prober;  // testeventdest --from-server
    std::unique_ptr<Editor> editor;  // INSERT, UPDATE and DELETE, and the edit right
    TokenUse used;                   // when each token was last used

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
        store::Connection &db() const { return *c_->db; }
        // A connection that only met a lock is kept.
        void fail(db::Fault fault) {
            if (fault != db::kBusy) failed_ = true;
        }

    private:
        Impl &owner_;
        ConnectionPtr c_;
        bool failed_ = false;
    };

    // A connection to the database at the location now. Pooled
    // connections to a file that has since been replaced are closed.
    ConnectionPtr acquire(store::Failure &failure) {
        std::vector<ConnectionPtr> stale;
        {
            std::lock_guard lock(mutex);
            while (!idle.empty()) {
                auto c = std::move(idle.back());
                idle.pop_back();
                if (c->db->current()) return c;
                stale.push_back(std::move(c));
            }
        }
        return connect(path, shelf, options.busyTimeoutMs, failure);
    }

    void release(ConnectionPtr c) {
        std::lock_guard lock(mutex);
        if (idle.size() < kIdleConnections) idle.push_back(std::move(c));
    }

    Reply databaseFault(db::Fault fault, const std::string &message) const {
        return Reply::refuse(db::fault(fault, message, options.busyTimeoutMs));
    }
    Reply databaseFault(Lease &conn, const store::Failure &failure) const {
        conn.fail(failure.fault);
        return databaseFault(failure.fault, failure.message);
    }
    Reply answer(const Request &request, std::string_view user);
    Reply revert(const Request &request, std::string_view user);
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
    if (!store::serveable(dbPath, error)) {
        if (error.empty()) error = missing(dbPath);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(options);
    impl->path = dbPath;
    impl->editor = std::make_unique<Editor>(dbPath, options.busyTimeoutMs);
    store::Failure failure;
    const std::string name = store::displayName(dbPath);
    // Without the check at start a lock is not waited for here: the first
    // request waits for it and says busy if it stays.
    auto first = connect(dbPath, impl->shelf, options.quickCheck ? options.busyTimeoutMs : 0, failure);
    if (first) first->db->setWait(options.busyTimeoutMs);
    if (!first) {
        if (failure.fault == db::kBusy) {
            // Busy is a passing state: the requests will say so in a Fault,
            // in-process and over HTTP alike. A server that checks the file
            // first cannot start without it.
            if (!options.quickCheck) return std::unique_ptr<Server>(new Server(std::move(impl)));
            error = name + " is busy: " + db::busyText(options.busyTimeoutMs);
            return nullptr;
        }
        error = name + " is not a usable event-server database: " + failure.message;
        return nullptr;
    }
    if (options.quickCheck) {
        std::vector<std::string> findings;
        try {
            first->db->integrity(findings, true);
        } catch (const store::Failure &f) {
            findings.push_back(f.message);
        }
        if (!findings.empty()) {
            std::string finding = findings.front();
            std::replace(finding.begin(), finding.end(), '\n', ' ');
            error = name + " is damaged (" + finding + "); monserver check --db " + name + " lists what is wrong";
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
    if (auto history = readHistory(text)) {
        if (auto *bad = std::get_if<sql::Error>(&*history))
            out->unsupported = Reply::refuse(bad->word, bad->message);
        else if (auto *h = std::get_if<HistoryRequest>(&*history))
            out->history = std::move(*h);
        else
            out->revert = std::get<RevertRequest>(*history);
        return out;
    }
    if (auto probe = readProbe(text)) {
        if (auto *bad = std::get_if<sql::Error>(&*probe))
            out->unsupported = Reply::refuse(bad->word, bad->message);
        else
            out->probe = std::move(std::get<ProbeRequest>(*probe));
        return out;
    }
    if (auto plan = readPlan(text)) {
        if (auto *bad = std::get_if<sql::Error>(&*plan)) {
            out->unsupported = Reply::refuse(bad->word, bad->message);
        } else {
            out->plan = std::move(std::get<Plan>(*plan));
            out->change = true;
        }
        return out;
    }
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
    if (request.parsed_ && request.parsed_->revert) return revert(request, user);
    if (request.isChange()) {
        if (request.parsed_->plan) return editor->change(std::span(request.parsed_->plan->changes), user, request.readAt_);
        return editor->change(*request.parsed_->statement, user, request.readAt_);
    }
    if (request.refused_) return *request.refused_;
    if (request.parsed_ && request.parsed_->probe) {
        // The addresses are read in a read transaction; they are tried after it.
        const ProbeRequest &probe = *request.parsed_->probe;
        Reply rows = read(user, [&](Lease &conn, bool viewer, bool) {
            if (!viewer) return Reply::refuse(refusal::mayNotView(user, store::displayName(path)));
            auto outcome = runSelect(conn.db(), probe.select, options.maxResponse);
            return finish(conn, outcome);
        });
        if (rows.isFault()) return rows;
        return prober.run(user, rows.text(), probe.wait);
    }
    return read(user, [&](Lease &conn, bool viewer, bool editor) {
        if (request.request_.op == soap::Request::CheckAccess)
            return Reply::answer(soap::accessResponse(request.request_.argument == "edit" ? editor : viewer));
        if (!viewer) return Reply::refuse(refusal::mayNotView(user, store::displayName(path)));
        if (request.parsed_->unsupported) return *request.parsed_->unsupported;
        if (request.parsed_->history) return history(conn.db(), *request.parsed_->history);
        return query(conn, request);
    });
}

// The change that undoes an audited one is read first, then made by the
// editor, which holds it to the record that change left.
Reply Server::Impl::revert(const Request &request, std::string_view user) {
    const long change = request.parsed_->revert->change;
    std::optional<sql::Statement> undo;
    int id = -1;
    Reply found = read(user, [&](Lease &conn, bool viewer, bool editor) {
        if (!editor) return Reply::refuse(refusal::mayNotEdit(user, store::displayName(path), viewer));
        auto made = revertOf(conn.db(), change, id);
        if (auto *refused = std::get_if<Reply>(&made)) return std::move(*refused);
        undo = std::move(std::get<sql::Statement>(made));
        return Reply::answer(std::string());
    });
    if (found.isFault()) return found;
    const std::string as = "revert " + std::to_string(change);
    Reply done = editor->change(std::span(&*undo, 1), user, request.readAt_, as);
    if (done.fault.word != soap::word::kConflict) return done;
    long later = 0;
    Reply named = read(user, [&](Lease &conn, bool, bool) {
        later = laterChange(conn.db(), id, change);
        return Reply::answer(std::string());
    });
    if (named.isFault() || later == 0) return done;
    return Reply::refuse(soap::Fault(soap::word::kConflict,
                                     "destination " + std::to_string(id) + " was changed by change " +
                                         std::to_string(later) + " after change " + std::to_string(change) +
                                         "; nothing was reverted",
                                     {id}));
}

Reply Server::eventIds(std::string_view user, const std::function<void(std::string_view)> &id) {
    return impl_->read(user, [&](Impl::Lease &conn, bool viewer, bool) {
        if (!viewer) return Reply::refuse(refusal::mayNotView(user, store::displayName(impl_->path)));
        return impl_->eventIds(conn, id);
    });
}

template <typename Then>
Reply Server::Impl::read(std::string_view user, Then &&then) {
    store::Failure failure;
    auto c = acquire(failure);
    if (!c) return databaseFault(failure.fault, failure.message);
    Lease conn(*this, std::move(c));

    // One read transaction, so that the permission and the rows come from the
    // same snapshot. A read-only transaction has nothing to undo, so leaving
    // it early through ROLLBACK is always safe.
    try {
        store::Transaction transaction(conn.db(), false);
        const store::Rights rights = conn.db().rights(user);
        Reply reply = then(conn, rights.view, rights.edit);
        if (reply.isFault()) return reply;
        transaction.commit();
        return reply;
    } catch (const store::Failure &f) {
        return databaseFault(conn, f);
    }
}

Reply Server::Impl::eventIds(Lease &conn, const std::function<void(std::string_view)> &id) {
    try {
        conn.db().ids(id);
    } catch (const store::Failure &f) {
        return databaseFault(conn, f);
    }
    return Reply::answer(std::string());
}

// The user may view: the answer depends on the statement and the table
// alone, so that an answer kept for the same text and the same generation
// of the table is the answer.
Reply Server::Impl::query(Lease &conn, const Request &request) {
    const auto &select = std::get<sql::Select>(*request.parsed_->statement);
    if (!options.tableCopy) {
        auto outcome = runSelect(conn.db(), select, options.maxResponse);
        return finish(conn, outcome);
    }
    QueryOutcome outcome;
    if (!conn->tableCopy.refresh(conn.db(), outcome)) return finish(conn, outcome);
    const std::string &text = request.request_.argument;
    const std::uint64_t generation = conn->tableCopy.generation();
    // Without a copy (a table too big for one) nothing names the answer's table: it is not kept.
    if (generation == 0) {
        outcome = conn->tableCopy.evaluate(conn.db(), select, options.maxResponse);
        return finish(conn, outcome);
    }
    if (auto recent = answers.find(text, generation)) return Reply::answer(std::move(recent));
    outcome = conn->tableCopy.evaluate(conn.db(), select, options.maxResponse);
    Reply reply = finish(conn, outcome);
    if (reply.isFault()) return reply;
    auto shared = std::make_shared<const std::string>(std::move(reply.envelope));
    answers.keep(text, generation, shared, shared->size());
    return Reply::answer(std::move(shared));
}

Reply Server::Impl::finish(Lease &conn, QueryOutcome &outcome) const {
    if (!outcome.refused.empty()) return Reply::refuse(soap::word::kQueryTooComplex, outcome.refused);
    if (outcome.rc != db::kOk) {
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
    if (identity.status == Identity::Expired) return Reply::refuse(identity.fault);
    return Reply::refuse(tokenSent ? refusal::invalidToken() : refusal::noToken());
}

Server::Identity Server::Impl::authenticate(std::string_view token) {
    Identity identity;
    if (token.empty()) return identity;
    const std::string name = store::displayName(path);
    if (sodium_init() < 0) return {Identity::DatabaseFault, {}, soap::Fault(soap::word::kServerError, "the crypto library cannot start"), name};
    store::Failure failure;
    auto c = acquire(failure);
    if (!c) return {Identity::DatabaseFault, {}, db::fault(failure.fault, failure.message, options.busyTimeoutMs), name};
    Lease conn(*this, std::move(c));
    const auto hash = hashToken(token);
    std::string since;
    try {
        // Every stored hash is compared, in constant time, so the time taken
        // says nothing about which user, if any, holds the token.
        conn.db().tokens([&](const store::TokenCheck &stored) {
            if (stored.hash.size() == hash.size() &&
                sodium_memcmp(stored.hash.data(), hash.data(), hash.size()) == 0) {
                identity.status = stored.state != store::TokenCheck::Live ? Identity::Expired
                                  : stored.view                           ? Identity::Viewer
                                                                          : Identity::NoViewRight;
                identity.user = stored.user;
                identity.ended = stored.state == store::TokenCheck::Ended;
                since = stored.since;
            }
        });
    } catch (const store::Failure &f) {
        conn.fail(f.fault);
        return {Identity::DatabaseFault, {}, db::fault(f.fault, f.message, options.busyTimeoutMs), name};
    }
    if (identity.status == Identity::Expired) identity.fault = refusal::tokenEnded(identity.user, since, identity.ended);
    if (identity.status == Identity::Viewer || identity.status == Identity::NoViewRight) used.note(path, hash);
    identity.database = name;
    return identity;
}

}  // namespace monserver

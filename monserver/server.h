// The monitoring server's request handler over an event-server database.
#pragma once

#include "monserver/db/fault.h"
#include "monserver/plan.h"
#include "monserver/probe.h"
#include "monserver/history.h"
#include "monserver/reply.h"
#include "monserver/sql/statement.h"
#include "soap/soap.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monserver {

// What a request asks, as its log line names it.
struct RequestSummary {
    // At most this many IDs are kept; idCount counts them all.
    static constexpr std::size_t kMaxIds = 16;
    // "query", "create", "edit", "delete", "apply" (several changes),
    // "access" (a right asked for), "test", "history" or "revert"; empty
    // when the envelope could not be read.
    std::string_view operation;
    std::vector<std::int64_t> ids;  // the destinations it names, in the order written
    std::size_t idCount = 0;
    std::string right;  // access: the right asked for, as sent
    long change = 0;    // history of a change, revert: the change's number
};

// The request handler of an event-server database; open() checks that the
// file exists, is an SQLite database and holds the EVNTSERVER and USERS
// tables with the expected column types. Thread-safe: answer() may be called
// concurrently. Queries, rights and tokens are read on read-only
// connections, each request from one consistent snapshot of the file that is
// at the path when it begins (a file moved into place is read by the next
// request); INSERT, UPDATE and DELETE go to the editor (monserver/editor.h),
// which writes them and their audit rows one at a time.
class Server {
public:
    // A request envelope read once: the SOAP request and, for a Query, its
    // statement. read() makes it; answer() answers it.
    class Request {
    public:
        // True when answering it takes the database's write lock: an INSERT,
        // UPDATE or DELETE. Everything else is read from a snapshot and never
        // waits for that lock.
        bool isChange() const { return parsed_ && (parsed_->change || parsed_->revert); }
        // What it asks, for the log (monserver/summary.cpp).
        RequestSummary summary() const;

    private:
        friend class Server;
        // The statement read from a text; requests with the same text
        // share it.
        struct Parsed {
            std::optional<sql::Statement> statement;
            std::optional<Plan> plan;  // several changes in one request (monserver/plan.h)
            std::optional<ProbeRequest> probe;  // a test of addresses (monserver/probe.h)
            std::optional<HistoryRequest> history;  // monserver/history.h
            std::optional<RevertRequest> revert;
            std::optional<Reply> unsupported;  // the statement was not accepted: answered to a viewer
            bool change = false;
        };
        std::optional<Reply> refused_;      // the envelope was not accepted: answered at once
        // When it was read: a change's busy time runs from here, so that
        // waiting in a queue for a worker counts against it too.
        std::chrono::steady_clock::time_point readAt_ = std::chrono::steady_clock::now();
        soap::Request request_{soap::Request::Query, {}};
        std::shared_ptr<const Parsed> parsed_;  // of a Query
    };

    struct Options {
        int busyTimeoutMs = db::kBusyTimeoutMs;       // wait this long for another process's lock
        std::size_t maxResponse = 64u * 1024 * 1024;  // larger answers become a Fault
        // Run SQLite's quick check at open and refuse a damaged file; a
        // locked file is then refused too, rather than left to the first
        // request.
        bool quickCheck = false;
        // Answer queries from a copy of the table that each connection keeps,
        // each value already written, made again when the database changed
        // (worth it for a server answering many; a single query would pay
        // for reading the whole table).
        bool tableCopy = false;
        // With the table copy: the answers to recent queries, kept by their
        // statement text and the table they were read from, for the next
        // identical query on an unchanged table (rights are still checked
        // first); and the statements read from recent texts. Each kind is
        // held to this many bytes; 0 keeps none.
        std::size_t recentBytes = 16u * 1024 * 1024;
    };

    // Null with a reason in `error` when the database cannot be used.
    static std::unique_ptr<Server> open(const std::string &dbPath, std::string &error);
    static std::unique_ptr<Server> open(const std::string &dbPath, const Options &options,
                                        std::string &error);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Answers one SOAP request envelope on behalf of `user`, the authenticated
    // user name. Always returns an envelope, a response or a Fault. A Query
    // by a user without the view permission gets a NotAuthorized reply. A
    // CheckAccess answers whether the user holds the right asked for.
    // Database faults give "soap:Server" with a first word that names the
    // cause: DatabaseBusy (locked past the wait), DatabaseCorrupt,
    // DatabaseUnavailable.
    Reply answer(std::string_view requestEnvelope, std::string_view user);
    // The same in two steps: the envelope read once, then answered.
    Request read(std::string_view requestEnvelope);
    Reply answer(const Request &request, std::string_view user);
    // The same, but an answer may come in Reply::shared, the very bytes
    // handed to other requests: for a caller that only sends them on.
    Reply answerShared(const Request &request, std::string_view user);
    // The ID of every event destination, in ID order, each as a Query for
    // the ID column would answer it, handed to `id` without an envelope, for
    // a caller in this process. The same checks and Faults as that Query; an
    // empty answer when every ID was handed over.
    Reply eventIds(std::string_view user, const std::function<void(std::string_view)> &id);

    // Finds the user whose access token this is, comparing token hashes in
    // constant time. A token that works is recorded as used (at most once a
    // minute, and a failure to record it refuses nothing).
    struct Identity {
        // Expired: the token has expired, or was replaced and its overlap is over.
        enum Status { Viewer, NoViewRight, Unknown, DatabaseFault, Expired } status = Unknown;
        std::string user;     // Viewer, NoViewRight, Expired
        soap::Fault fault;    // DatabaseFault: DatabaseBusy and the like; Expired: why
        std::string database;  // the path of the database, for the way to a right
        bool ended = false;    // Expired: replaced and its overlap over, rather than expired
    };
    Identity authenticate(std::string_view token);
    // The reply to a request whose token found `identity`, when it is not a
    // Viewer; `tokenSent` tells a missing token from an unknown one.
    static Reply refuse(const Identity &identity, bool tokenSent);

    // What the recent answers and statements hold now (Options::recentBytes).
    struct RecentUse {
        std::size_t answers = 0, answerBytes = 0;
        std::size_t statements = 0, statementBytes = 0;
    };
    RecentUse recentUse() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace monserver

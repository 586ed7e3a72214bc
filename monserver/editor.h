// Changes to the event-server table, on behalf of users who may edit it.
//
// Each accepted change is one write transaction that also appends a row per
// changed destination to AUDIT (time, user, command, ID, the record before
// and after as JSON). The default destination stays unique: a change that
// makes one the default clears the flag of any other in the same
// transaction. Each commit is durable before it is answered (an SQLite file
// runs in WAL mode with synchronous commits), so a change that was answered
// survives a crash of the process right after.
//
// Answers: a <QueryResponse> of one row with the columns
//   CHANGED  how many destinations the statement changed
//   IDS      their IDs, joined by ','
//   CLEARED  the IDs whose default flag was cleared, joined by ','; empty when none
// or a Fault whose faultstring starts with one of these words:
//   NotAuthorized  the user may not edit (or not view)           soap:Client
//   UnsupportedSQL, InvalidValue   the statement is not accepted  soap:Client
//   Exists         INSERT of an ID that is there already          soap:Client
//   NotFound       UPDATE or DELETE of IDs that are not there     soap:Client
//   Conflict       an UPDATE's expected values no longer hold     soap:Client
//   DatabaseBusy, DatabaseCorrupt, DatabaseUnavailable, DatabaseError  soap:Server
//
// The writer connection upgrades a store of the first schema
// (monserver/db/schema.h) when it opens it.
#pragma once

#include "monserver/reply.h"
#include "monserver/sql/statement.h"

#include "monserver/store/store.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace monserver {

class Editor {
public:
    Editor(std::string path, int busyTimeoutMs);
    ~Editor();
    Editor(const Editor &) = delete;
    Editor &operator=(const Editor &) = delete;

    // Runs one INSERT, UPDATE or DELETE for `user`. Thread-safe; changes are
    // run one at a time, each in its own transaction. A change that cannot
    // start within the busy time from `since` (when its request arrived),
    // whether it waits in a queue, behind this process's changes or on
    // another process's lock, gets DatabaseBusy.
    Reply change(const sql::Statement &statement, std::string_view user,
                 std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
    // Runs a plan's changes in one transaction, in order: every one or none.
    // Each is checked as a change of its own (rules, expectations, audit
    // rows); an INSERT of an ID that is there, or a change of one that is
    // not, is a Conflict, since the plan was made from another state.
    // With `auditAs`, the audit rows name that command instead of create,
    // edit and delete (a revert names the change it undoes).
    Reply change(std::span<const sql::Statement> plan, std::string_view user,
                 std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now(),
                 std::string_view auditAs = {});

private:
    Reply change(std::span<const sql::Statement> statements, std::string_view user,
                 std::chrono::steady_clock::time_point since, bool plan, std::string_view auditAs);
    // The writer connection, opened anew when there is none or when the
    // database at the location is no longer the one it has open (a file
    // replaced or removed); null with the Fault in `failure`. Waits for a
    // lock until `deadline`.
    store::Connection *connection(Reply &failure, std::chrono::steady_clock::time_point deadline);

    std::string path_;
    int busyTimeoutMs_;
    std::timed_mutex mutex_;  // changes run one at a time
    std::unique_ptr<store::Connection> connection_;  // opened by the first request
};

}  // namespace monserver

// The audit trail that the editor (changes of destinations) and the admin
// commands (changes of users) append: who the admin commands name in it,
// reading it with filters, and removing its old rows.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace monserver {

// The name the admin commands' changes are audited under: the person who
// ran the command, as the command names it at its start (setAuditUser);
// until then the operating-system user running this process.
void setAuditUser(std::string name);
std::string auditUser();

// Which rows to show. Times are dates or dates and times, UTC, as SQLite
// reads them (2026-12-30, 2026-12-30T10:15, 2026-12-30 10:15:00Z).
struct AuditFilter {
    std::string since;               // rows at or after it; empty: from the first
    std::string until;               // rows before it; empty: to the last
    std::vector<std::string> users;  // rows of these people, also acting as another
                                     // ("alice" takes "alice (as monserver)"); empty: all
    std::vector<int> ids;            // rows of these destinations; empty: all
};

enum class AuditFormat {
    Text,  // one line a row: TIME USER COMMAND ID BEFORE AFTER, tab-separated,
           // the records as JSON, "-" for none (the ID "-" for a change of a
           // user), every field passed through `escape` (the records' JSON
           // escapes the C0 controls, not C1 controls or bidirectional
           // overrides)
    Json,  // an array of objects {time, user, command, id, before, after}, one
           // a line: the ID a number or null, a record an object (a string when
           // it is not JSON), or null; every character outside ASCII escaped
};

// Writes the rows of the database at `path` that `filter` takes, oldest
// first, so that no name or record can end a line, forge a field or drive
// the terminal. A database without an audit trail has no rows. False with
// the reason in `error`; `usage` is set when the fault is in a time given.
using Escape = std::function<std::string(std::string_view)>;
bool showAudit(const std::string &path, const AuditFilter &filter, AuditFormat format, std::ostream &out,
               const Escape &escape, std::string &error, bool &usage);

// Removes the rows before `before` (a time as above) in one write
// transaction, which also appends the row that records it: command
// "prune-audit", ID "-", the record after {"BEFORE": time, "REMOVED": n},
// under auditUser(). `removed` is n. False with the reason in `error`;
// `usage` is set when `before` is not a time.
bool pruneAudit(const std::string &path, const std::string &before, std::int64_t &removed, std::string &error,
                bool &usage);

}  // namespace monserver

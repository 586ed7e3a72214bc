// The history of a destination, read back from the audit trail, and the
// revert of one change of it (historyeventdest, reverteventdest).
//
//   HISTORY TQCAT.EVNTSERVER WHERE ID = n [SINCE 'time']
//     a table of CHANGE, TIME, USER, COMMAND, BEFORE, AFTER: each audit row
//     of that ID, oldest first, the records as the audit holds them (JSON,
//     or '-' for none); the view right.
//   REVERT CHANGE n
//     restores what change n (the audit row's number) replaced: a create
//     is undone by a delete, a delete by a create, an edit by an edit back,
//     each only while the record is still what change n left. The edit
//     right; the editor makes the change and audits it as "revert n".
#pragma once

#include "monserver/reply.h"
#include "monserver/sql/statement.h"
#include "monserver/store/store.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace monserver {

struct HistoryRequest {
    int id = 0;
    std::string since;  // empty: from the start
    long change = 0;    // HISTORY CHANGE n: the destination of change n, from it on
};
struct RevertRequest {
    long change = 0;
};
using HistoryText = std::variant<HistoryRequest, RevertRequest, sql::Error>;

// Nothing when `text` is neither request.
std::optional<HistoryText> readHistory(std::string_view text);

// The HISTORY answer, read in the caller's read transaction.
Reply history(store::Connection &db, const HistoryRequest &request);

// The change that undoes change n, with the expectations that make it hold
// only while the record is what change n left; or the refusal (NotFound
// for no such change of a destination). `id` is set to its destination.
std::variant<sql::Statement, Reply> revertOf(store::Connection &db, long change, int &id);

// The last change of destination `id` after change n, for the Conflict of
// a revert that came too late; 0 when there is none.
long laterChange(store::Connection &db, int id, long change);

}  // namespace monserver

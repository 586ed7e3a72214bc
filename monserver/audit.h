// Reading the audit trail of changes that monserver/editor.h appends.
#pragma once

#include <iosfwd>
#include <string>

namespace monserver {

// Writes the audit rows of the database at `path`, oldest first, one line
// each: TIME USER COMMAND ID BEFORE AFTER, tab-separated, the records as JSON
// ("-" for none). With `since` (a date or date and time, UTC, as SQLite reads
// them: 2026-12-30, 2026-12-30T10:15, 2026-12-30 10:15:00Z) only the rows at
// or after it. A database without an audit trail has no rows. False with the
// reason in `error`; `usage` is set when the fault is in `since`.
bool showAudit(const std::string &path, const std::string &since, std::ostream &out,
               std::string &error, bool &usage);

}  // namespace monserver

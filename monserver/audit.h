// Reading the audit trail that the editor (changes of destinations) and the
// admin commands (changes of users) append.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace monserver {

// Writes the audit rows of the database at `path`, oldest first, one line
// each: TIME USER COMMAND ID BEFORE AFTER, tab-separated, the records as JSON
// ("-" for none; the ID "-" for a change of a user's rights or token), every
// field passed through `escape`, so that no name or record can end a line,
// forge a field or drive the terminal. With `since` (a date or date and time, UTC, as SQLite reads
// them: 2026-12-30, 2026-12-30T10:15, 2026-12-30 10:15:00Z) only the rows at
// or after it. A database without an audit trail has no rows. False with the
// reason in `error`; `usage` is set when the fault is in `since`.
using Escape = std::function<std::string(std::string_view)>;
bool showAudit(const std::string &path, const std::string &since, std::ostream &out, const Escape &escape,
               std::string &error, bool &usage);

}  // namespace monserver

// What an SQLite failure means to a client, in one table: the first word of
// its Fault and the text after it.
#pragma once

#include <string>
#include <string_view>

#include "soap/fault.h"

namespace monserver::db {

// How long every connection waits for another process's lock, readers,
// the writer and the admin commands alike.
inline constexpr int kBusyTimeoutMs = 2000;

// The Fault word of result code `rc`: DatabaseBusy (locked past the wait),
// DatabaseCorrupt, DatabaseUnavailable, or DatabaseError.
std::string_view faultWord(int rc);

// The Fault of result code `rc`: for a lock, how long it was waited for;
// else `message`.
soap::Fault fault(int rc, const std::string &message, int busyTimeoutMs = kBusyTimeoutMs);

// Its faultstring, "WORD: text".
std::string faultText(int rc, const std::string &message, int busyTimeoutMs = kBusyTimeoutMs);

// The text of a lock waited for in vain.
std::string busyText(int busyTimeoutMs = kBusyTimeoutMs);

}  // namespace monserver::db

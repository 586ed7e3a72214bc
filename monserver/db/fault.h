// What an SQLite failure means to a client, in one table: the first word of
// its Fault and the text after it.
#pragma once

#include <string>

namespace monserver::db {

// How long every connection waits for another process's lock, readers,
// the writer and the admin commands alike.
inline constexpr int kBusyTimeoutMs = 2000;

// The Fault word of result code `rc`: DatabaseBusy (locked past the wait),
// DatabaseCorrupt, DatabaseUnavailable, or DatabaseError.
const char *faultWord(int rc);

// "WORD: text": for a lock, how long it was waited for; else `message`.
std::string faultText(int rc, const std::string &message, int busyTimeoutMs = kBusyTimeoutMs);

// The text of a lock waited for in vain.
std::string busyText(int busyTimeoutMs = kBusyTimeoutMs);

}  // namespace monserver::db

// What a database failure means to a client, in one table: the first word
// of its Fault and the text after it. Every engine names its failures as
// one of these.
#pragma once

#include <string>
#include <string_view>

#include "soap/fault.h"

namespace monserver::db {

// How long every connection waits for another process's lock, readers,
// the writer and the admin commands alike.
inline constexpr int kBusyTimeoutMs = 2000;

enum Fault : int {
    kOk = 0,
    kBusy,           // locked past the wait
    kCorrupt,        // the database is damaged
    kNotADatabase,   // what is there is no database at all
    kUnavailable,    // cannot be opened, read or written
    kSchema,         // the tables do not have the columns the server reads
    kInvalid,        // a constraint of the store refused a value
    kConflict,       // another change got there first
    kTooBig,         // a table too large to hold
    kError,          // anything else
};

// The Fault word of `fault`: DatabaseBusy (locked past the wait),
// DatabaseCorrupt, DatabaseUnavailable, or DatabaseError.
std::string_view faultWord(Fault fault);

// The Fault of `fault`: for a lock, how long it was waited for; else `message`.
soap::Fault fault(Fault fault, const std::string &message, int busyTimeoutMs = kBusyTimeoutMs);

// Its faultstring, "WORD: text".
std::string faultText(Fault fault, const std::string &message, int busyTimeoutMs = kBusyTimeoutMs);

// The text of a lock waited for in vain.
std::string busyText(int busyTimeoutMs = kBusyTimeoutMs);

}  // namespace monserver::db

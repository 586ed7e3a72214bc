#include "monserver/db/fault.h"

#include <sqlite3.h>

namespace monserver::db {

std::string_view faultWord(int rc) {
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return soap::word::kDatabaseBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return soap::word::kDatabaseCorrupt;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_READONLY: return soap::word::kDatabaseUnavailable;
    default: return soap::word::kDatabaseError;
    }
}

std::string busyText(int busyTimeoutMs) {
    return "the database is locked by another process (waited " + std::to_string(busyTimeoutMs) + " ms)";
}

soap::Fault fault(int rc, const std::string &message, int busyTimeoutMs) {
    soap::Fault out;
    out.word = faultWord(rc);
    out.message = out.word == soap::word::kDatabaseBusy ? busyText(busyTimeoutMs) : message;
    return out;
}

std::string faultText(int rc, const std::string &message, int busyTimeoutMs) {
    return fault(rc, message, busyTimeoutMs).text();
}

}  // namespace monserver::db

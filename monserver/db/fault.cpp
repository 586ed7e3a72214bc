#include "monserver/db/fault.h"

#include <sqlite3.h>

namespace monserver::db {

const char *faultWord(int rc) {
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "DatabaseBusy";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return "DatabaseCorrupt";
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_READONLY: return "DatabaseUnavailable";
    default: return "DatabaseError";
    }
}

std::string busyText(int busyTimeoutMs) {
    return "the database is locked by another process (waited " + std::to_string(busyTimeoutMs) + " ms)";
}

std::string faultText(int rc, const std::string &message, int busyTimeoutMs) {
    const std::string word = faultWord(rc);
    return word + ": " + (word == "DatabaseBusy" ? busyText(busyTimeoutMs) : message);
}

}  // namespace monserver::db

#include "monserver/db/connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace monserver::db {

bool fileAt(const std::string &path, FileId &file, std::string &error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot open the database: " + std::string(std::strerror(errno));
        return false;
    }
    file = {st.st_dev, st.st_ino};
    return true;
}

Db connect(const std::string &path, Access access, int busyTimeoutMs, FileId &file, std::string &error, int &rc) {
    rc = SQLITE_CANTOPEN;
    if (!fileAt(path, file, error)) return nullptr;
    const int flags = (access == Access::Read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    Db db = open(path, flags, error);
    if (!db) return nullptr;
    sqlite3 *conn = db.get();
    sqlite3_busy_timeout(conn, busyTimeoutMs);
    sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(conn, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Pages are read through a memory map of the file rather than copied in
    // one read call at a time; the connection never writes through it.
    if (access == Access::Read && !exec(conn, "PRAGMA query_only = ON; PRAGMA mmap_size = 268435456", error)) {
        rc = sqlite3_errcode(conn);
        return nullptr;
    }
    rc = SQLITE_OK;
    return db;
}

}  // namespace monserver::db

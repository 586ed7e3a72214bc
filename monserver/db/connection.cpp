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

namespace {

// A writer killed in a transaction leaves what only a read-write connection
// may undo: a hot rollback journal (a change in rollback-journal mode, such
// as the switch to WAL itself) or a write-ahead log index caught half
// written. A read-only connection's first read then fails
// (SQLITE_READONLY_ROLLBACK, SQLITE_READONLY_RECOVERY), as would every read
// until a writer came. The first read of a read-write connection of our own
// rolls the journal back or rebuilds the index, as any writer's would; then
// the read-only one reads. Where this process may not write, the read's own
// failure stands. The first read is that of the schema, which preparing a
// statement makes; the schema is then known to the connection's next uses.
void recoverFromAKilledWriter(const std::string &path, sqlite3 *reader, int busyTimeoutMs) {
    constexpr const char *kFirstRead = "SELECT 1 FROM sqlite_master LIMIT 1";
    std::string ignored;
    if (prepare(reader, kFirstRead, ignored)) return;
    const int rc = sqlite3_extended_errcode(reader);
    if (rc != SQLITE_READONLY_ROLLBACK && rc != SQLITE_READONLY_RECOVERY) return;
    Db writer = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, ignored);
    if (!writer) return;
    sqlite3_busy_timeout(writer.get(), busyTimeoutMs);
    exec(writer.get(), kFirstRead, ignored);
}

}  // namespace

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
    if (access == Access::Read) recoverFromAKilledWriter(path, conn, busyTimeoutMs);
    rc = SQLITE_OK;
    return db;
}

}  // namespace monserver::db

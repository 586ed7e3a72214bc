// One connection to an event-server database: opened with the settings every
// user of the file needs, remembering which file it opened.
#pragma once

#include "monserver/db/sqlite.h"

#include <sys/types.h>

#include <string>

namespace monserver::db {

// Which file is at a path: a file moved over the path has another inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId &other) const { return device == other.device && inode == other.inode; }
};

// What stat() says is at `path` now; false with the reason in `error`.
bool fileAt(const std::string &path, FileId &file, std::string &error);

enum class Access {
    Read,   // read-only, query_only, pages read through a memory map
    Write,  // read-write; the editor switches the file to WAL itself
};

// Opens the file at `path`, waiting `busyTimeoutMs` for other processes'
// locks, with SQLite's defensive mode on and the schema's own functions
// untrusted; `file` is the file it opened. Null with the reason in `error`
// and the SQLite result code in `rc`.
Db connect(const std::string &path, Access access, int busyTimeoutMs, FileId &file, std::string &error, int &rc);

}  // namespace monserver::db

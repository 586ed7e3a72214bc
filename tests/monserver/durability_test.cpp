// What an answered change leaves on the disk: its commit has been synced
// before the answer, so that a crash of the machine right after the answer
// keeps it. The files are watched through a VFS over SQLite's own, made the
// default for the test, which records each write and sync of the log.
#include "monserver/database.h"
#include "monserver/server.h"
#include "soap/soap.h"
#include "tests/monserver/fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Writes ('w') and syncs ('s') of each file whose name ends in "-wal", in
// the order they came.
struct LogEvents {
    // Connections used by different threads may report at the same time; both methods below take
    // the lock.
    std::mutex mutex;
    std::string events;
    void add(char event) {
        std::lock_guard lock(mutex);
        events += event;
    }
    // Returns what has gathered and leaves the record empty, so each call covers only the events
    // since the one before.
    std::string take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
};

// SQLite's callbacks are plain functions with no argument for a recorder, so they all reach this
// one shared instance.
LogEvents &logEvents() {
    static LogEvents events;
    return events;
}

// A file of the recording VFS: its methods, then the real file's bytes.
struct RecordedFile {
    // Must stay the first member: SQLite only knows the sqlite3_file pointer, and recorded() casts
    // it back to the whole struct.
    sqlite3_file base;
    // Set by xOpen once the real file is open; xWrite and xSync record nothing when it is false.
    bool isLog;
    // The real file starts right behind this struct, in the same block of memory, which is why
    // szOsFile is enlarged by the struct's size.
    sqlite3_file *real() { return reinterpret_cast<sqlite3_file *>(this + 1); }
};

RecordedFile *recorded(sqlite3_file *f) { return reinterpret_cast<RecordedFile *>(f); }
sqlite3_file *real(sqlite3_file *f) { return recorded(f)->real(); }

int xClose(sqlite3_file *f) { return real(f)->pMethods->xClose(real(f)); }
int xRead(sqlite3_file *f, void *buf, int n, sqlite3_int64 off) {
    return real(f)->pMethods->xRead(real(f), buf, n, off);
}
int xWrite(sqlite3_file *f, const void *buf, int n, sqlite3_int64 off) {
    if (recorded(f)->isLog) logEvents().add('w');
    return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int xTruncate(sqlite3_file *f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int xSync(sqlite3_file *f, int flags) {
    // Noted before the call is passed on, so the event says that a sync was asked for, whatever
    // the real file returns.
    if (recorded(f)->isLog) logEvents().add('s');
    return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file *f, sqlite3_int64 *size) { return real(f)->pMethods->xFileSize(real(f), size); }
int xLock(sqlite3_file *f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int xUnlock(sqlite3_file *f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int xCheckReservedLock(sqlite3_file *f, int *out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int xFileControl(sqlite3_file *f, int op, void *arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int xSectorSize(sqlite3_file *f) { return real(f)->pMethods->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file *f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int xShmMap(sqlite3_file *f, int page, int size, int extend, void volatile **out) {
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int xShmLock(sqlite3_file *f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file *f) { real(f)->pMethods->xShmBarrier(real(f)); }
int xShmUnmap(sqlite3_file *f, int deleteFlag) { return real(f)->pMethods->xShmUnmap(real(f), deleteFlag); }
int xFetch(sqlite3_file *f, sqlite3_int64 off, int n, void **out) {
    return real(f)->pMethods->xFetch(real(f), off, n, out);
}
int xUnfetch(sqlite3_file *f, sqlite3_int64 off, void *p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

// Version 3 tells SQLite that the shared-memory methods, which the write-ahead log needs, and
// xFetch and xUnfetch are present.
const sqlite3_io_methods kMethods = {
    3,         xClose,    xRead,     xWrite,       xTruncate,  xSync,
    xFileSize, xLock,     xUnlock,   xCheckReservedLock,     xFileControl,
    xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier,
    xShmUnmap, xFetch,    xUnfetch,
};

sqlite3_vfs *underlying = nullptr;

// The VFS argument is ignored, since the real open has to get the underlying VFS and the real part
// of the file.
int xOpen(sqlite3_vfs *, const char *name, sqlite3_file *f, int flags, int *outFlags) {
    RecordedFile *file = recorded(f);
    file->base.pMethods = nullptr;
    const int rc = underlying->xOpen(underlying, name, file->real(), flags, outFlags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open. Leaving it null here
    // avoids closing a file that never opened; otherwise the wrapper is installed whatever rc
    // says, so that the real file gets closed.
    if (file->real()->pMethods == nullptr) return rc;
    const std::size_t length = name != nullptr ? std::strlen(name) : 0;
    // For "x.db-wal", 8 characters long, the comparison starts at offset 4. The length test comes
    // first so that a short or absent name is never read before its start.
    file->isLog = length > 4 && std::strcmp(name + length - 4, "-wal") == 0;
    file->base.pMethods = &kMethods;
    return rc;
}

// Makes the recording VFS the default while it lives.
class RecordingVfs {
public:
    RecordingVfs() {
        underlying = sqlite3_vfs_find(nullptr);
        // The copy keeps the remaining functions and their data, so deleting files or resolving
        // paths works as before; only opening is replaced.
        vfs_ = *underlying;
        vfs_.zName = "ved-recording";
        // SQLite allocates this many bytes for each file, which must hold the wrapper and the real
        // file behind it.
        vfs_.szOsFile = static_cast<int>(sizeof(RecordedFile)) + underlying->szOsFile;
        vfs_.xOpen = xOpen;
        vfs_.pNext = nullptr;
        registered_ = sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
    }
    ~RecordingVfs() {
        sqlite3_vfs_unregister(&vfs_);
        // Registering it again with 1 makes the former default the default once more.
        sqlite3_vfs_register(underlying, 1);
    }
    // SQLite holds the address of vfs_, so the object must stay where it was registered.
    RecordingVfs(const RecordingVfs &) = delete;
    RecordingVfs &operator=(const RecordingVfs &) = delete;
    bool registered() const { return registered_; }

private:
    sqlite3_vfs vfs_{};
    bool registered_ = false;
};

TEST(Durability, AnAnsweredChangeHasBeenSyncedToTheDisk) {
    testing_support::TempDir dir;
    const std::string path = testing_support::makeSmallDatabase(dir);
    std::string error;
    ASSERT_TRUE(monserver::setRights(path, "alice", std::nullopt, true, error)) << error;
    // Declared before the server, so it is destroyed after it: open connections still point to
    // this VFS. The setup above ran without it and is not recorded.
    RecordingVfs vfs;
    ASSERT_TRUE(vfs.registered());
    auto server = monserver::Server::open(path, error);
    ASSERT_TRUE(server) << error;
    for (const char *change : {"DELETE FROM TQCAT.EVNTSERVER WHERE ID = 2",
                               "UPDATE TQCAT.EVNTSERVER SET TEXT = 'synced' WHERE ID = 1",
                               "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT) "
                               "VALUES (7, 'NEW', 'T', 'h', '1')"}) {
        SCOPED_TRACE(change);
        // Drops events left from opening the server or from the previous change, so that an
        // earlier sync cannot count for this one.
        logEvents().take();
        const auto reply = server->answer(soap::queryRequest(change), "alice");
        ASSERT_FALSE(reply.isFault()) << reply.envelope;
        // The change went to the log, and the log was synced after its last write.
        const std::string events = logEvents().take();
        const auto lastWrite = events.rfind('w');
        ASSERT_NE(lastWrite, std::string::npos) << events;
        // Searching from the last write makes the order count: "wws" passes, while "wsw" fails
        // because its final write has no sync behind it.
        EXPECT_NE(events.find('s', lastWrite), std::string::npos) << "log writes and syncs: " << events;
    }
}

}  // namespace

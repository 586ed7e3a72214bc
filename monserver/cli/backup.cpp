// monserver backup: a copy of the database while the server may be serving
// and changing it, holding every change committed when it starts (those
// still in the write-ahead log too), checked before it reports success.
#include "monserver/cli/command.h"
#include "monserver/db/connection.h"
#include "monserver/db/fault.h"
#include "monserver/db/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

namespace monserver::cli {
namespace {

constexpr auto kBusyFor = std::chrono::seconds(10);

// Copies every page of `from` into `to` in one read transaction of `from`,
// so the copy is one committed state; retried while a writer holds a lock
// that a read must wait for.
bool copyPages(sqlite3 *from, sqlite3 *to, std::string &error) {
    const auto until = std::chrono::steady_clock::now() + kBusyFor;
    for (;;) {
        sqlite3_backup *backup = sqlite3_backup_init(to, "main", from, "main");
        if (backup == nullptr) {
            error = db::message(to, sqlite3_errcode(to));
            return false;
        }
        const int step = sqlite3_backup_step(backup, -1);
        const int finish = sqlite3_backup_finish(backup);
        if (step == SQLITE_DONE && finish == SQLITE_OK) return true;
        if (!db::isBusy(step) || std::chrono::steady_clock::now() >= until) {
            error = step == SQLITE_DONE ? db::message(to, finish) : sqlite3_errstr(step);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// "ok" from SQLite's full integrity check of `conn`, else what it found.
bool intact(sqlite3 *conn, std::string &error) {
    db::Stmt check = db::prepare(conn, "PRAGMA integrity_check", error);
    if (!check) return false;
    std::string findings;
    int rc;
    while ((rc = sqlite3_step(check.get())) == SQLITE_ROW) {
        const std::string_view line = db::columnText(check.get(), 0);
        if (line != "ok") findings += (findings.empty() ? "" : "; ") + std::string(line);
    }
    if (rc != SQLITE_DONE) {
        error = db::message(conn, rc);
        return false;
    }
    if (!findings.empty()) error = "the copy fails SQLite's integrity check: " + findings;
    return findings.empty();
}

class Backup : public Command {
public:
    explicit Backup(CLI::App &app) {
        app_ = app.add_subcommand("backup", "Copy the database, also while it is served, into a new file");
        app_->add_option("--db", dbPath_, "Path of the database")->required();
        app_->add_option("--to", toPath_, "The copy: a new file, created with mode 0600")->required();
    }
    bool given() const override { return app_->parsed(); }

    int run() override {
        std::string error;
        // The copy's file is made here, so that an existing one is refused
        // and no other user may read it at any moment; SQLite takes an
        // empty file as an empty database.
        const int fd = ::open(toPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            std::cerr << "monserver: cannot create " << toPath_ << ": " << std::strerror(errno)
                      << (errno == EEXIST ? " (a backup never replaces a file)" : "") << "\n";
            return kFailed;
        }
        ::close(fd);
        if (!backup(error)) {
            ::unlink(toPath_.c_str());
            std::cerr << "monserver: backup of " << dbPath_ << " failed: " << error << "; no copy was made\n";
            return kFailed;
        }
        std::cerr << "monserver: backed up " << dbPath_ << " to " << toPath_
                  << " (integrity check ok)\n";
        return 0;
    }

private:
    bool backup(std::string &error) {
        // Read-write without create, as the server opens it: a database in
        // WAL mode is read through its -shm file, which a reader may have to
        // make. Nothing is written to it.
        db::FileId file;
        int rc = SQLITE_OK;
        db::Db from = db::connect(dbPath_, db::Access::Write, db::kBusyTimeoutMs, file, error, rc);
        if (!from) return false;
        {
            db::Db to = db::open(toPath_, SQLITE_OPEN_READWRITE, error);
            if (!to || !copyPages(from.get(), to.get(), error)) return false;
            // The copy stands alone: one file in rollback-journal mode,
            // whatever mode the database was in.
            if (!db::exec(to.get(), "PRAGMA journal_mode = DELETE", error) || !intact(to.get(), error))
                return false;
        }
        const int fd = ::open(toPath_.c_str(), O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!synced) error = std::string("cannot sync the copy: ") + std::strerror(errno);
        return synced;
    }

    CLI::App *app_;
    std::string dbPath_, toPath_;
};

}  // namespace

std::unique_ptr<Command> addBackup(CLI::App &app) { return std::make_unique<Backup>(app); }

}  // namespace monserver::cli

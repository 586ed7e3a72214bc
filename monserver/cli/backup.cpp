// monserver backup: a copy of the database while the server may be serving
// and changing it, holding every change committed when it starts (those
// still in the write-ahead log too), checked before it reports success.
#include "monserver/cli/command.h"
#include "monserver/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace monserver::cli {
namespace {

class Backup : public Command {
public:
    explicit Backup(CLI::App &app) {
        app_ = app.add_subcommand("backup", "Copy the database, also while it is served, into a new file");
        app_->add_option("--db", dbPath_, "Path of the database, or a PostgreSQL connection string")->required();
        app_->add_option("--to", toPath_, "The copy: a new SQLite file, created with mode 0600")->required();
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
            std::cerr << "monserver: backup of " << store::displayName(dbPath_) << " failed: " << error
                      << "; no copy was made\n";
            return kFailed;
        }
        if (store::engineOf(dbPath_) == store::Engine::Postgres)
            std::cerr << "monserver: backed up " << store::displayName(dbPath_) << " to " << toPath_
                      << " as an SQLite file of one consistent state; pg_dump makes a PostgreSQL copy\n";
        else
            std::cerr << "monserver: backed up " << dbPath_ << " to " << toPath_ << " (integrity check ok)\n";
        return 0;
    }

private:
    bool backup(std::string &error) {
        if (!store::backup(dbPath_, toPath_, error)) return false;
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

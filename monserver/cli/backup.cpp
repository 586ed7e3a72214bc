// monserver backup: a copy of the database while the server may be serving
// and changing it, holding every change committed when it starts (those
// still in the write-ahead log too), checked before it reports success.
#include "monserver/cli/command.h"
#include "monserver/cli/writeall.h"
#include "monserver/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

namespace monserver::cli {
namespace {

// Copies what `from` holds from its current offset to its end into `to`;
// false with the reason in `error`.
bool pour(int from, int to, const std::string &into, std::string &error) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("cannot read the copy: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        if (!writeAll(to, std::string_view(buffer, static_cast<std::size_t>(n)))) {
            error = "cannot write " + into + ": " + std::strerror(errno);
            return false;
        }
    }
}

// Forces a regular file's data to the disk; anything else has nothing to sync.
bool synced(int fd, const std::string &what, std::string &error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fsync(fd) == 0) return true;
    error = "cannot sync " + what + ": " + std::strerror(errno);
    return false;
}

// A temporary file of this process's user, removed when it goes.
class Scratch {
public:
    Scratch() {
        const char *folder = std::getenv("TMPDIR");
        path_ = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/monserver-backup-XXXXXX";
        const int fd = ::mkostemp(path_.data(), O_CLOEXEC);
        if (fd < 0) {
            error_ = "cannot make a temporary file in " + std::filesystem::path(path_).parent_path().string() +
                     " (TMPDIR): " + std::strerror(errno);
            path_.clear();
        } else {
            ::close(fd);
        }
    }
    ~Scratch() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    const std::string &path() const { return path_; }
    const std::string &error() const { return error_; }

private:
    std::string path_, error_;
};

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H%M%SZ", &tm);
    return text;
}

class Backup : public Command {
public:
    explicit Backup(CLI::App &app) {
        app_ = app.add_subcommand("backup", "Copy the database, also while it is served, into a new file");
        app_->add_option("--db", dbPath_, "Path of the database, or a PostgreSQL connection string")->required();
        app_->add_option("--to", toPath_,
                         "The copy: a new SQLite file (mode 0600), a folder to make one in named after the database "
                         "and the UTC time, or - for standard output")
            ->required();
    }
    bool given() const override { return app_->parsed(); }

    // As the user who ran the command: names the copy, and when root writes
    // it where the database's owner may not, makes the file and hands the
    // rest to a child process, which acts as the owner while this one
    // writes what it sends.
    std::optional<int> beforeOwner() override {
        if (toPath_ == "-") {
            if (::isatty(STDOUT_FILENO)) {
                std::cerr << "monserver: standard output is a terminal; send the copy to a file or a pipe\n";
                return kUsage;
            }
            out_ = STDOUT_FILENO;
            return std::nullopt;
        }
        std::error_code ignored;
        if (std::filesystem::is_directory(toPath_, ignored)) {
            // A second copy within the same second gets a number.
            const std::string base = (std::filesystem::path(toPath_) / (stem() + "-" + utcStamp())).string();
            toPath_ = base + ".db";
            for (int n = 2; n < 100 && std::filesystem::exists(toPath_, ignored); ++n)
                toPath_ = base + "-" + std::to_string(n) + ".db";
        }
        struct stat db {}, folder {};
        std::string parent = std::filesystem::path(toPath_).parent_path().string();
        if (parent.empty()) parent = ".";
        if (::geteuid() != 0 || ::stat(dbPath_.c_str(), &db) != 0 || db.st_uid == 0 ||
            ::stat(parent.c_str(), &folder) != 0 || folder.st_uid == db.st_uid)
            return std::nullopt;  // made at the path by whoever runs the copy
        return relay();
    }

    int run() override {
        std::string error;
        if (out_ >= 0) return toDescriptor();
        // The copy's file is made here, so that an existing one is refused
        // and no other user may read it at any moment; SQLite takes an
        // empty file as an empty database.
        const int fd = ::open(toPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            std::cerr << "monserver: " << cannotCreate() << "\n";
            return kFailed;
        }
        ::close(fd);
        if (!backup(error)) {
            ::unlink(toPath_.c_str());
            std::cerr << "monserver: backup of " << where() << " failed: " << error << "; no copy was made\n";
            return kFailed;
        }
        reportDone(toPath_);
        return 0;
    }

private:
    std::string where() const { return store::displayName(dbPath_); }
    // A copy's name in a folder starts with the database file's.
    std::string stem() const {
        return store::engineOf(dbPath_) == store::Engine::Postgres ? "monserver"
                                                                   : std::filesystem::path(dbPath_).stem().string();
    }

    void reportDone(const std::string &into) const {
        if (store::engineOf(dbPath_) == store::Engine::Postgres)
            std::cerr << "monserver: backed up " << where() << " to " << into
                      << " as an SQLite file of one consistent state; pg_dump makes a PostgreSQL copy\n";
        else
            std::cerr << "monserver: backed up " << where() << " to " << into << " (integrity check ok)\n";
    }

    std::string cannotCreate() const {
        return "cannot create " + toPath_ + ": " + std::strerror(errno) +
               (errno == EEXIST ? " (a backup never replaces a file)" : "");
    }

    bool backup(std::string &error) {
        if (!store::backup(dbPath_, toPath_, error)) return false;
        const int fd = ::open(toPath_.c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && synced(fd, "the copy", error);
        if (fd < 0) error = std::string("cannot sync the copy: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return ok;
    }

    // The copy made in a temporary file, checked, then sent to out_.
    int toDescriptor() {
        const std::string into = relayed_ ? toPath_ : "standard output";
        std::signal(SIGPIPE, SIG_IGN);
        std::string error;
        Scratch scratch;
        bool ok = !scratch.path().empty();
        if (!ok) error = scratch.error();
        int fd = -1;
        ok = ok && store::backup(dbPath_, scratch.path(), error);
        if (ok && (fd = ::open(scratch.path().c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
            error = std::string("cannot read the copy: ") + std::strerror(errno);
            ok = false;
        }
        ok = ok && pour(fd, out_, into, error) && (relayed_ || synced(out_, into, error));
        if (fd >= 0) ::close(fd);
        if (!ok) {
            std::cerr << "monserver: backup of " << where() << " failed: " << error
                      << (relayed_ ? "" : "; what reached standard output is no usable copy") << "\n";
            return kFailed;
        }
        // The process that writes the file reports it once it is on disk.
        if (!relayed_) reportDone("standard output");
        return 0;
    }

    // Root's side of a copy into root's file: creates it, forks the process
    // that makes the copy as the owner, writes what that sends, and removes
    // the file unless everything succeeded. The exit status of the command.
    int relayStatus(int file, int from, pid_t child) {
        std::string error;
        bool ok = pour(from, file, toPath_, error);
        ::close(from);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        const bool made = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ok = ok && made && synced(file, toPath_, error);
        ::close(file);
        if (ok) {
            reportDone(toPath_);
            return 0;
        }
        ::unlink(toPath_.c_str());
        if (!error.empty())
            std::cerr << "monserver: backup of " << where() << " failed: " << error << "; no copy was made\n";
        else
            std::cerr << "monserver: no copy was made\n";
        return made || !WIFEXITED(status) ? kFailed : WEXITSTATUS(status);
    }

    std::optional<int> relay() {
        const int file = ::open(toPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (file < 0) {
            std::cerr << "monserver: " << cannotCreate() << "\n";
            return kFailed;
        }
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            std::cerr << "monserver: cannot start the copy: " << std::strerror(errno) << "\n";
            ::close(file);
            ::unlink(toPath_.c_str());
            return kFailed;
        }
        std::cout.flush();
        std::cerr.flush();
        const pid_t child = ::fork();
        if (child < 0) {
            std::cerr << "monserver: cannot start the copy: " << std::strerror(errno) << "\n";
            ::close(pipe[0]);
            ::close(pipe[1]);
            ::close(file);
            ::unlink(toPath_.c_str());
            return kFailed;
        }
        if (child == 0) {
            ::close(pipe[0]);
            ::close(file);
            out_ = pipe[1];
            relayed_ = true;
            return std::nullopt;  // on to the owner's identity and run()
        }
        ::close(pipe[1]);
        return relayStatus(file, pipe[0], child);
    }

    CLI::App *app_;
    std::string dbPath_, toPath_;
    int out_ = -1;          // where the copy goes when it is not made at toPath_
    bool relayed_ = false;  // out_ is a pipe to root's process, which writes toPath_
};

}  // namespace

std::unique_ptr<Command> addBackup(CLI::App &app) { return std::make_unique<Backup>(app); }

}  // namespace monserver::cli

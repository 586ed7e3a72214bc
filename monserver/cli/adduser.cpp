// monserver add-user: a user's rights and a new token, delivered before the
// change is committed.
#include "monserver/cli/command.h"
#include "monserver/database.h"
#include "terminal/escape.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace monserver::cli {
namespace {

// Writes all of `text` to `fd`; false with errno set when a write fails.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The token on standard output, written with the system call and forced to
// disk when standard output is a file, so that a failure is seen here.
bool tokenToStdout(std::string_view token, std::string &error) {
    const std::string line = std::string(token) + "\n";
    struct stat st {};
    if (!writeAll(STDOUT_FILENO, line) ||
        (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(STDOUT_FILENO) != 0)) {
        error = std::string("cannot write the token to standard output: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The token in a new file that only its owner may read; an existing file is
// never overwritten. `created` tells the caller there is a file to remove.
bool tokenToFile(const std::string &path, std::string_view token, bool &created, std::string &error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno == EEXIST ? path + " already exists; add-user never overwrites a token file"
                                : "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    created = true;
    const std::string line = std::string(token) + "\n";
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, line) && ::fsync(fd) == 0;
    const int writeErrno = errno;
    if (::close(fd) != 0 || !written) {
        error = "cannot write " + path + ": " + std::strerror(written ? errno : writeErrno);
        return false;
    }
    return true;
}

class AddUser : public Command {
public:
    explicit AddUser(CLI::App &app) {
        app_ = app.add_subcommand("add-user", "Create or update a user and print a new access token for it");
        app_->add_option("--db", dbPath_, "Path of the database")->required();
        app_->add_option("NAME", name_, "User name")->required();
        app_->add_flag("--may-view", mayView_, "Grant the view permission (otherwise revoke it)");
        app_->add_flag("--may-edit", mayEdit_, "Grant the edit permission (otherwise revoke it)");
        app_->add_option("--token-file", tokenFile_,
                         "Write the token to this new file (mode 0600) instead of standard output");
    }
    bool given() const override { return app_->parsed(); }

    int run() override {
        // A closed pipe must show up as a failed write, not end the process
        // between delivering the token and storing it.
        std::signal(SIGPIPE, SIG_IGN);
        bool created = false;
        const TokenDelivery deliver = [&](std::string_view token, std::string &error) {
            return tokenFile_.empty() ? tokenToStdout(token, error) : tokenToFile(tokenFile_, token, created, error);
        };
        std::string error;
        // The edit right is set in the same transaction as the token; a file
        // of the first schema gets the column for it first when it is granted
        // (without the column nobody may edit, so there is nothing to revoke).
        if ((mayEdit_ && !upgradeSchema(dbPath_, error)) ||
            !addUser(dbPath_, name_, mayView_, deliver, error, mayEdit_)) {
            if (created) ::unlink(tokenFile_.c_str());
            std::cerr << "monserver: " << error << "; nothing was changed\n";
            return kFailed;
        }
        std::cerr << "monserver: user " << terminal::escape(name_) << (mayView_ ? " may" : " may not") << " view and"
                  << (mayEdit_ ? " may" : " may not") << " edit event destinations; "
                  << (tokenFile_.empty() ? "keep the token above in a file only the user can read"
                                         : "its token is in " + terminal::escape(tokenFile_))
                  << "\n";
        return 0;
    }

private:
    CLI::App *app_;
    std::string dbPath_, name_, tokenFile_;
    bool mayView_ = false, mayEdit_ = false;
};

}  // namespace

std::unique_ptr<Command> addAddUser(CLI::App &app) { return std::make_unique<AddUser>(app); }

}  // namespace monserver::cli

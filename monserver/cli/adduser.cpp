// monserver add-user and rotate-token: a new user with its rights and token,
// and a new token for a user that keeps its rights; each token delivered
// before the change is committed.
#include "monserver/cli/command.h"
#include "monserver/cli/tokenfile.h"
#include "monserver/cli/writeall.h"
#include "monserver/database.h"
#include "terminal/escape.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace monserver::cli {
namespace {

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

// A duration such as 90s, 45m, 12h, 30d or 2w, or several (1h30m); seconds.
std::optional<std::int64_t> durationOf(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t total = 0;
    while (!text.empty()) {
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end == text.data() + text.size() || n < 0) return std::nullopt;
        std::int64_t unit = 0;
        switch (*end) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        case 'w': unit = 7 * 86400; break;
        default: return std::nullopt;
        }
        // Ten years at most: enough for any expiry, far from overflowing.
        if (n > 10 * 366 * 86400 / unit) return std::nullopt;
        total += n * unit;
        if (total > 10LL * 366 * 86400) return std::nullopt;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    }
    return total;
}

// What the token options share: where the token goes and how long it works.
class TokenOptions {
public:
    void add(CLI::App *app, bool rotation) {
        app->add_option("--token-file", tokenFile_,
                        rotation ? "Write the token to this file (mode 0600), as the user who runs the command; "
                                   "a file of that user's there is replaced"
                                 : "Write the token to this new file (mode 0600), as the user who runs the command, "
                                   "instead of standard output")
            ->type_name("FILE");
        app->add_option("--expires", expires_,
                        "The token stops working at this time (UTC: 2027-03-01, 2027-03-01T12:00) or after this "
                        "long (90m, 12h, 30d, 2w)")
            ->type_name("TIME|DURATION");
        rotation_ = rotation;
    }
    // The token file is made as the person who ran the command.
    std::optional<int> start() {
        if (tokenFile_.empty()) return std::nullopt;
        std::string error;
        if (!file_.start(tokenFile_, rotation_, error)) {
            std::cerr << "monserver: " << error << "; nothing was changed\n";
            return kFailed;
        }
        return std::nullopt;
    }
    // --expires as a duration, else as a time (which the store reads).
    void life(TokenLife &life) const {
        if (expires_.empty()) return;
        if (const auto seconds = durationOf(expires_)) life.expiresIn = *seconds;
        else life.expiresAt = expires_;
    }
    TokenDelivery delivery() {
        return [this](std::string_view token, std::string &error) {
            return tokenFile_.empty() ? tokenToStdout(token, error) : file_.write(token, error);
        };
    }
    // After the commit: the token file in place. False after saying why.
    bool finish() {
        std::string error;
        if (tokenFile_.empty() || file_.keep(error)) return true;
        std::cerr << "monserver: the change is made, but " << error << "\n";
        return false;
    }
    std::string where() const {
        return tokenFile_.empty() ? "keep the token above in a file only the user can read"
                                  : "its token is in " + terminal::escape(tokenFile_);
    }

private:
    std::string tokenFile_, expires_;
    bool rotation_ = false;
    TokenFile file_;
};

class AddUser : public Command {
public:
    explicit AddUser(CLI::App &app) {
        app_ = app.add_subcommand("add-user",
                                  "Create a user with its rights and print its first access token (an existing "
                                  "user is refused)");
        app_->add_option("--db", dbPath_, "Path of the database")->required();
        app_->add_option("NAME", name_, "User name")->required();
        app_->add_flag("--may-view", mayView_, "Grant the view permission");
        app_->add_flag("--may-edit", mayEdit_, "Grant the edit permission");
        token_.add(app_, false);
    }
    bool given() const override { return app_->parsed(); }
    std::optional<int> beforeOwner() override { return token_.start(); }

    int run() override {
        // A closed pipe must show up as a failed write, not end the process
        // between delivering the token and storing it.
        std::signal(SIGPIPE, SIG_IGN);
        std::string error;
        TokenLife life;
        token_.life(life);
        if (!addUser(dbPath_, name_, mayView_, token_.delivery(), error, mayEdit_, life)) {
            std::cerr << "monserver: " << error << "; nothing was changed\n";
            return kFailed;
        }
        if (!token_.finish()) return kFailed;
        std::cerr << "monserver: user " << terminal::escape(name_) << (mayView_ ? " may" : " may not") << " view and"
                  << (mayEdit_ ? " may" : " may not") << " edit event destinations; " << token_.where() << "\n";
        return 0;
    }

private:
    CLI::App *app_;
    std::string dbPath_, name_;
    bool mayView_ = false, mayEdit_ = false;
    TokenOptions token_;
};

class RotateToken : public Command {
public:
    explicit RotateToken(CLI::App &app) {
        app_ = app.add_subcommand("rotate-token",
                                  "Give a user a new access token and keep its rights; the old token stops at "
                                  "once or after --overlap");
        app_->add_option("--db", dbPath_, "Path of the database")->required();
        app_->add_option("NAME", name_, "User name")->required();
        app_->add_option("--overlap", overlap_,
                         "The old token keeps working this long (90s, 30m, 12h, 7d), then stops")
            ->type_name("DURATION");
        token_.add(app_, true);
    }
    bool given() const override { return app_->parsed(); }
    std::optional<int> beforeOwner() override {
        if (!overlap_.empty() && !durationOf(overlap_)) {
            std::cerr << "monserver: --overlap " << terminal::escape(overlap_)
                      << " is not a duration (90s, 30m, 12h, 7d)\n";
            return kUsage;
        }
        return token_.start();
    }

    int run() override {
        std::signal(SIGPIPE, SIG_IGN);
        std::string error;
        TokenLife life;
        token_.life(life);
        if (!overlap_.empty()) life.overlap = durationOf(overlap_).value_or(0);
        RotateOutcome outcome;
        if (!rotateToken(dbPath_, name_, life, token_.delivery(), error, &outcome)) {
            std::cerr << "monserver: " << error << "; nothing was changed\n";
            return kFailed;
        }
        if (!token_.finish()) return kFailed;
        std::cerr << "monserver: user " << terminal::escape(name_) << " has a new token"
                  << (outcome.expires ? " until " + *outcome.expires : std::string()) << "; "
                  << (outcome.previous == 0        ? std::string("it had no other that works")
                      : outcome.previousUntil ? "the old one works until " + *outcome.previousUntil
                                                   : std::string("the old one no longer works"))
                  << "; " << token_.where() << "\n";
        return 0;
    }

private:
    CLI::App *app_;
    std::string dbPath_, name_, overlap_;
    TokenOptions token_;
};

}  // namespace

std::unique_ptr<Command> addAddUser(CLI::App &app) { return std::make_unique<AddUser>(app); }
std::unique_ptr<Command> addRotateToken(CLI::App &app) { return std::make_unique<RotateToken>(app); }

}  // namespace monserver::cli

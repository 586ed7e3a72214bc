// monserver users and remove-user: who may do what, and taking a user away.
#include "monserver/cli/command.h"
#include "monserver/database.h"
#include "terminal/escape.h"

#include <iostream>

namespace monserver::cli {
namespace {

// A time as the rows hold it, to the second: 2027-01-02T03:04:05Z; - for none.
std::string shown(const std::optional<std::string> &time) {
    // Cuts the fraction but keeps the Z: in 2027-01-02T03:04:05.678Z the dot is at 19 and the size
    // is 24, so the four characters ".678" go.
    if (!time) return "-";
    std::string out = terminal::escape(*time);
    const auto dot = out.find('.');
    if (dot != std::string::npos && out.back() == 'Z') out.erase(dot, out.size() - 1 - dot);
    return out;
}

class Users : public Command {
public:
    // The options are bound to this object's members, which parsing fills before run is called, so
    // the object must stay alive and in place until then.
    explicit Users(CLI::App &app) {
        app_ = app.add_subcommand("users", "List the users, their rights and their tokens' times (never a token)");
        app_->footer("One line a token, tab-separated: NAME RIGHTS TOKEN MADE LAST-USED UNTIL. TOKEN is current, "
                     "previous (replaced, in its overlap), expired, ended, or none for a user without one; times "
                     "are UTC, - for none (MADE is not known for a token from an older version); LAST-USED is at "
                     "most a minute late; UNTIL is the sooner of the expiry and the overlap's end.");
        app_->add_option("--db", dbPath_, "Path of the database")->required();
    }
    bool given() const override { return app_->parsed(); }

    // One line per token (a user without one: one line, TOKEN "none"):
    // NAME, its rights ("view", "view,edit" or "-"), the token's state and times.
    int run() override {
        std::vector<UserRights> users;
        std::string error;
        if (!listUsers(dbPath_, users, error)) {
            std::cerr << "monserver: " << error << "\n";
            return kFailed;
        }
        for (const auto &user : users) {
            // Edit without view is shown as "edit", so all four combinations can be told apart.
            const char *rights = user.mayView ? (user.mayEdit ? "view,edit" : "view") : (user.mayEdit ? "edit" : "-");
            const std::string head = terminal::escape(user.name) + '\t' + rights;
            // The three dashes keep the column count the same as on a token's line.
            if (user.tokens.empty()) std::cout << head << "\tnone\t-\t-\t-\n";
            for (std::size_t i = 0; i < user.tokens.size(); ++i) {
                const TokenShown &token = user.tokens[i];
                // The stored state decides first. Only a token neither expired nor ended can be
                // current or previous, and an end time marks it as previous.
                const char *state = token.state == TokenShown::Expired ? "expired"
                                    : token.state == TokenShown::Ended ? "ended"
                                    : token.ends                       ? "previous"
                                                                       : "current";
                // Until the sooner of the overlap's end and the expiry.
                std::optional<std::string> until = token.expires;
                // Compares text, which follows time order while both times have the same form. An
                // end of 2027-01-02 beats an expiry of 2027-03-01, and an end without an expiry is
                // taken as it is.
                if (token.ends && (!until || *token.ends < *until)) until = token.ends;
                std::cout << head << '\t' << state << '\t' << shown(token.made) << '\t' << shown(token.used) << '\t'
                          << shown(until) << '\n';
            }
        }
        // Output is buffered, so only after the flush does the stream's state show a full disk or
        // a closed pipe, and the exit code can report it.
        std::cout.flush();
        return std::cout ? 0 : kFailed;
    }

private:
    CLI::App *app_;
    std::string dbPath_;
};

class RemoveUser : public Command {
public:
    explicit RemoveUser(CLI::App &app) {
        app_ = app.add_subcommand("remove-user", "Remove a user, its rights and its tokens");
        app_->add_option("--db", dbPath_, "Path of the database")->required();
        app_->add_option("NAME", name_, "User name")->required();
    }
    bool given() const override { return app_->parsed(); }

    int run() override {
        std::string error;
        if (!removeUser(dbPath_, name_, error)) {
            std::cerr << "monserver: " << error << "; nothing was changed\n";
            return kFailed;
        }
        // The name comes straight from the command line and is escaped before it reaches the
        // terminal. The message goes to standard error, as the failure message does.
        std::cerr << "monserver: user " << terminal::escape(name_) << " removed; its tokens no longer work\n";
        return 0;
    }

private:
    CLI::App *app_;
    std::string dbPath_, name_;
};

}  // namespace

// The caller must keep the returned command until parsing and run are over, since the subcommand
// writes into its members.
std::unique_ptr<Command> addUsers(CLI::App &app) { return std::make_unique<Users>(app); }
std::unique_ptr<Command> addRemoveUser(CLI::App &app) { return std::make_unique<RemoveUser>(app); }

}  // namespace monserver::cli

// monserver grant and revoke: one user's rights, its token untouched.
#include "monserver/cli/command.h"
#include "monserver/database.h"

#include <iostream>
#include <optional>

namespace monserver::cli {
namespace {

// Serves both grant and revoke from one object, since they differ only in the value written. Both
// subcommands fill the same members, which cannot clash because main requires exactly one
// subcommand per run. run() asks which one was parsed and passes that on to setRights.
class Rights : public Command {
public:
    explicit Rights(CLI::App &app) {
        grant_ = app.add_subcommand("grant", "Grant a user rights; the user's tokens stay");
        revoke_ = app.add_subcommand("revoke", "Revoke rights of a user; the user's tokens stay");
        for (CLI::App *command : {grant_, revoke_}) {
            command->add_option("--db", dbPath_, "Path of the database")->required();
            command->add_option("NAME", name_, "User name")->required();
            command->add_flag("--view", view_, "The right to view event destinations");
            command->add_flag("--edit", edit_, "The right to create, edit and delete them");
        }
    }
    bool given() const override { return grant_->parsed() || revoke_->parsed(); }

    // Sets the rights named, keeps the others and the token.
    int run() override {
        const bool grant = grant_->parsed();
        // The parser accepts a command with neither flag, so this is where a call that would
        // change nothing is turned away as a usage error.
        if (!view_ && !edit_) {
            std::cerr << "monserver: name the rights to " << (grant ? "grant" : "revoke")
                      << ": --view, --edit or both\n";
            return kUsage;
        }
        std::string error;
        // A right that was not named becomes nullopt, which is distinct from false: revoke --view
        // passes false for view and nullopt for edit, while grant --view passes true and nullopt.
        const auto set = [grant](bool named) { return named ? std::optional<bool>(grant) : std::nullopt; };
        if (!setRights(dbPath_, name_, set(view_), set(edit_), error, false)) {
            std::cerr << "monserver: " << error << "\n";
            return kFailed;
        }
        return 0;
    }

private:
    CLI::App *grant_, *revoke_;
    std::string dbPath_, name_;
    bool view_ = false, edit_ = false;
};

}  // namespace

std::unique_ptr<Command> addRights(CLI::App &app) { return std::make_unique<Rights>(app); }

}  // namespace monserver::cli

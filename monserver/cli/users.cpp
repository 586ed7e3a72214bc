// monserver users and remove-user: who may do what, and taking a user away.
#include "monserver/cli/command.h"
#include "monserver/database.h"
#include "terminal/escape.h"

#include <iostream>

namespace monserver::cli {
namespace {

class Users : public Command {
public:
    explicit Users(CLI::App &app) {
        app_ = app.add_subcommand("users", "List the users and their rights (never a token)");
        app_->add_option("--db", dbPath_, "Path of the database")->required();
    }
    bool given() const override { return app_->parsed(); }

    // One line per user: NAME, a tab, its rights ("view", "view,edit" or "-").
    int run() override {
        std::vector<UserRights> users;
        std::string error;
        if (!listUsers(dbPath_, users, error)) {
            std::cerr << "monserver: " << error << "\n";
            return kFailed;
        }
        for (const auto &user : users) {
            const char *rights = user.mayView ? (user.mayEdit ? "view,edit" : "view") : (user.mayEdit ? "edit" : "-");
            std::cout << terminal::escape(user.name) << '\t' << rights << '\n';
        }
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
        app_ = app.add_subcommand("remove-user", "Remove a user, its rights and its token");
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
        std::cerr << "monserver: user " << terminal::escape(name_) << " removed; its token no longer works\n";
        return 0;
    }

private:
    CLI::App *app_;
    std::string dbPath_, name_;
};

}  // namespace

std::unique_ptr<Command> addUsers(CLI::App &app) { return std::make_unique<Users>(app); }
std::unique_ptr<Command> addRemoveUser(CLI::App &app) { return std::make_unique<RemoveUser>(app); }

}  // namespace monserver::cli

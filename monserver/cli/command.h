// The subcommands of monserver, one file each. Each registers its options on
// the command line and runs when it is the one given.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>

namespace monserver::cli {

// Exit statuses: 0 success, 1 the operation failed (message on standard
// error) or `check` found damage, 2 bad command line.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

class Command {
public:
    virtual ~Command() = default;
    // True when the command line named this command.
    virtual bool given() const = 0;
    // Runs it; the exit status.
    virtual int run() = 0;
    // Work done as the user who ran the command, before it acts as the
    // database's owner; an exit status ends the command there.
    virtual std::optional<int> beforeOwner() { return std::nullopt; }
};

// In the order `monserver --help` lists them.
std::unique_ptr<Command> addInit(CLI::App &app);
std::unique_ptr<Command> addAddUser(CLI::App &app);
std::unique_ptr<Command> addRotateToken(CLI::App &app);
std::unique_ptr<Command> addRights(CLI::App &app);  // grant and revoke
std::unique_ptr<Command> addRemoveUser(CLI::App &app);
std::unique_ptr<Command> addUsers(CLI::App &app);
std::unique_ptr<Command> addAudit(CLI::App &app);
std::unique_ptr<Command> addCheck(CLI::App &app);
std::unique_ptr<Command> addBackup(CLI::App &app);
std::unique_ptr<Command> addCopy(CLI::App &app);
std::unique_ptr<Command> addServe(CLI::App &app);

}  // namespace monserver::cli

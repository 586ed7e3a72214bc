// monserver copy: a whole store, its users and its audit trail, from one
// engine into another, in one transaction on the target.
#include "monserver/cli/command.h"
#include "monserver/store/store.h"

#include <iostream>

namespace monserver::cli {
namespace {

// Hands both database names to store::copy and reports the counts it filled in. The work is a
// single call, so a failure ends with one message and kFailed, and the counts are read only after
// success. The subcommand is not in main's kAsOwner table, so root stays root here.
class Copy : public Command {
public:
    explicit Copy(CLI::App &app) {
        app_ = app.add_subcommand("copy", "Copy a whole database into a new or empty one, SQLite or PostgreSQL");
        // Neither option is named --db, so main's defaultDatabase gives them no fallback and both
        // stay mandatory; its file type test passes them by too.
        app_->add_option("--from", from_, "The database to copy: a path or a PostgreSQL connection string")->required();
        app_->add_option("--to", to_, "The copy: a new SQLite file, or an empty PostgreSQL database")->required();
    }
    bool given() const override { return app_->parsed(); }

    int run() override {
        std::string error;
        store::Copied copied;
        if (!store::copy(from_, to_, copied, error)) {
            std::cerr << "monserver: " << error << "; nothing was copied\n";
            return kFailed;
        }
        std::cerr << "monserver: copied " << copied.destinations << " destinations, " << copied.users << " users and "
                  << copied.auditRows << " audit rows from " << store::displayName(from_) << " to "
                  << store::displayName(to_) << "\n";
        return 0;
    }

private:
    CLI::App *app_;
    std::string from_, to_;
};

}  // namespace

std::unique_ptr<Command> addCopy(CLI::App &app) { return std::make_unique<Copy>(app); }

}  // namespace monserver::cli

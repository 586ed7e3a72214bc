// monserver audit: the changes made, oldest first.
#include "monserver/audit.h"
#include "monserver/cli/command.h"
#include "terminal/escape.h"

#include <iostream>

namespace monserver::cli {
namespace {

class Audit : public Command {
public:
    explicit Audit(CLI::App &app) {
        app_ = app.add_subcommand("audit", "Show the changes made to the event destinations");
        app_->add_option("--db", dbPath_, "Path of the database")->required();
        app_->add_option("--since", since_, "Only changes at or after this UTC time, e.g. 2026-12-30T10:00");
    }
    bool given() const override { return app_->parsed(); }

    int run() override {
        std::string error;
        bool usage = false;
        // Escaped as moncli escapes text from outside for a terminal.
        if (!showAudit(dbPath_, since_, std::cout, terminal::escape, error, usage)) {
            std::cerr << "monserver: " << error << "\n";
            return usage ? kUsage : kFailed;
        }
        return 0;
    }

private:
    CLI::App *app_;
    std::string dbPath_, since_;
};

}  // namespace

std::unique_ptr<Command> addAudit(CLI::App &app) { return std::make_unique<Audit>(app); }

}  // namespace monserver::cli

// monserver check: SQLite's full integrity check and the schema check.
#include "monserver/cli/command.h"
#include "monserver/database.h"
#include "monserver/http.h"
#include "terminal/escape.h"

#include <algorithm>
#include <iostream>

namespace monserver::cli {
namespace {

// Runs checkDatabase on the given path and turns its result into a verdict and an exit status.
// Findings are printed indented under the verdict on standard output, while the unusable case has
// just a reason, sent to standard error, and returns before the output test at the end.
class Check : public Command {
public:
    explicit Check(CLI::App &app) {
        app_ = app.add_subcommand("check", "Run SQLite's full integrity check and the schema check");
        app_->add_option("--db", dbPath_, "Path of the database")->required();
    }
    bool given() const override { return app_->parsed(); }

    int run() override {
        std::vector<std::string> findings;
        std::string error;
        const CheckResult result = checkDatabase(dbPath_, findings, error);
        switch (result) {
        case CheckResult::Ok: std::cout << dbPath_ << ": ok\n"; break;
        case CheckResult::Damaged:
        case CheckResult::Invalid:
            std::cout << dbPath_ << (result == CheckResult::Damaged ? ": damaged\n" : ": invalid destinations\n");
            for (const auto &finding : findings) {
                std::string_view rest = finding;
                while (!rest.empty()) {
                    // A finding may span lines, and each gets its own indent. Both min calls keep
                    // the cut inside the text: "a\nb" loses two characters, then find gives npos,
                    // end becomes 1 and the last one goes.
                    const auto end = std::min(rest.find('\n'), rest.size());
                    std::cout << "  " << terminal::escape(rest.substr(0, end)) << "\n";
                    rest.remove_prefix(std::min(end + 1, rest.size()));
                }
            }
            break;
        case CheckResult::Unusable: std::cerr << "monserver: " << error << "\n"; return kFailed;
        }
        std::cout.flush();
        // A write error may surface only at the flush, and a lost verdict must not exit with 0.
        if (!std::cout) return kFailed;
        return findings.empty() ? 0 : kFailed;
    }

private:
    CLI::App *app_;
    std::string dbPath_;
};

}  // namespace

std::unique_ptr<Command> addCheck(CLI::App &app) { return std::make_unique<Check>(app); }

}  // namespace monserver::cli

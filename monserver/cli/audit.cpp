// monserver audit: the changes made, oldest first, those a filter takes;
// or the removal of the rows older than a time.
#include "monserver/audit.h"
#include "monserver/cli/command.h"
#include "terminal/escape.h"

#include <iostream>
#include <map>

namespace monserver::cli {
namespace {

// Shows the audit trail, or with --prune-before removes its old rows. The constructor binds the
// options to members that parsing fills in later, so the object must stay at its address until
// then; run acts on those members.
class Audit : public Command {
public:
    explicit Audit(CLI::App &app) {
        app_ = app.add_subcommand("audit", "Show the changes made to the event destinations and users");
        app_->add_option("--db", dbPath_, "Path of the database")->required();
        CLI::Option *since =
            app_->add_option("--since", filter_.since, "Only changes at or after this UTC time, e.g. 2026-12-30T10:00");
        CLI::Option *until = app_->add_option("--until", filter_.until, "Only changes before this UTC time");
        CLI::Option *user = app_->add_option(
            "--user", filter_.users, "Only changes made by this person, also as another user (repeatable)");
        CLI::Option *id = app_->add_option("--id", filter_.ids, "Only changes of this destination ID (repeatable)")
                              ->check(CLI::Range(0, 999));
        // The transformer turns text or json into the enum value. default_str only feeds the help
        // text; what applies without the option is the initializer of format_, so the two must
        // agree.
        CLI::Option *format =
            app_->add_option("--format", format_, "Output format")
                ->transform(CLI::CheckedTransformer(
                    std::map<std::string, AuditFormat>{{"text", AuditFormat::Text}, {"json", AuditFormat::Json}}))
                ->default_str("text");
        // A filter or a format beside --prune-before is refused during parsing, so nobody can take
        // the removal of every older row for one limited to a person or an ID.
        app_->add_option("--prune-before", pruneBefore_,
                         "Remove the changes before this UTC time instead, itself recorded as prune-audit")
            ->excludes(since)
            ->excludes(until)
            ->excludes(user)
            ->excludes(id)
            ->excludes(format);
    }
    bool given() const override { return app_->parsed(); }

    int run() override {
        std::string error;
        bool usage = false;
        if (!pruneBefore_.empty()) {
            std::int64_t removed = 0;
            if (!pruneAudit(dbPath_, pruneBefore_, removed, error, usage)) {
                std::cerr << "monserver: " << error << "; nothing was removed\n";
                // usage separates a time that cannot be read from a failure of the work itself,
                // and each is returned under its own constant.
                return usage ? kUsage : kFailed;
            }
            // Goes to standard error, like the failures, which leaves standard output to the rows
            // shown.
            std::cerr << "monserver: removed " << removed << " audit row" << (removed == 1 ? "" : "s")
                      << " before " << pruneBefore_ << "; the removal is recorded as prune-audit\n";
            return 0;
        }
        // Escaped as moncli escapes text from outside for a terminal.
        if (!showAudit(dbPath_, filter_, format_, std::cout, terminal::escape, error, usage)) {
            std::cerr << "monserver: " << error << "\n";
            return usage ? kUsage : kFailed;
        }
        return 0;
    }

private:
    CLI::App *app_;
    std::string dbPath_, pruneBefore_;
    AuditFilter filter_;
    AuditFormat format_ = AuditFormat::Text;
};

}  // namespace

std::unique_ptr<Command> addAudit(CLI::App &app) { return std::make_unique<Audit>(app); }

}  // namespace monserver::cli

// monserver init: a new database, granting its creator both rights.
#include "monserver/cli/command.h"
#include "monserver/database.h"
#include "monserver/database.h"

#include <grp.h>
#include <iostream>
#include <unistd.h>

namespace monserver::cli {
namespace {

// Creates a database, empty or filled with samples, and names the user who gets the rights on it.
// The user and the optional group are resolved first, so an unknown name ends the command before
// createDatabase is called.
class Init : public Command {
public:
    explicit Init(CLI::App &app) {
        app_ = app.add_subcommand("init", "Create a new event-server database (never overwrites)");
        // The required mark is lifted by defaultDatabase in main.cpp, which falls back to
        // MONSERVER_DB and then to the packaged path.
        app_->add_option("--db", dbPath_, "Path of the database to create")->required();
        app_->add_flag("--sample", sample_, "Fill it with sample destinations");
        app_->add_option("--group", group_,
                         "Let this group read the database (mode 0640); otherwise only its owner (0600)");
    }
    bool given() const override { return app_->parsed(); }

    int run() override {
        // main has called actAsOwner by now: when root runs init in another user's folder, the
        // effective user is already that folder's owner.
        const std::string user = currentUser();
        if (user.empty()) {
            std::cerr << "monserver: cannot find the name of user " << ::geteuid() << "\n";
            return kFailed;
        }
        std::string error;
        std::optional<gid_t> gid;
        if (!group_.empty()) {
            // The lookup is by name only, so --group 1000 means a group called "1000". Without
            // --group, gid stays empty, which differs from group 0.
            const group *entry = ::getgrnam(group_.c_str());
            if (!entry) {
                std::cerr << "monserver: --group: no group " << group_ << "\n";
                return kUsage;
            }
            gid = entry->gr_gid;
        }
        static const std::vector<Destination> none;
        if (!createDatabase(dbPath_, sample_ ? sampleDestinations() : none, user, error, true, gid)) {
            std::cerr << "monserver: " << error << "\n";
            return kFailed;
        }
        std::cerr << "monserver: created " << dbPath_ << " with " << (sample_ ? sampleDestinations().size() : 0)
                  << " destinations; user " << user << " may view and edit them\n";
        return 0;
    }

private:
    CLI::App *app_;
    std::string dbPath_, group_;
    bool sample_ = false;
};

}  // namespace

std::unique_ptr<Command> addInit(CLI::App &app) { return std::make_unique<Init>(app); }

}  // namespace monserver::cli

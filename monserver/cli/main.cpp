// monserver: creates and administers event-server databases and serves them
// to moncli over SOAP/HTTP.
#include <sys/stat.h>

#include "monserver/cli/command.h"
#include "monserver/cli/owner.h"
#include "monserver/audit.h"
#include "monserver/database.h"
#include "monserver/store/store.h"

#include <iostream>
#include <map>
#include <vector>

#ifndef MONSERVER_VERSION
#define MONSERVER_VERSION "0"
#endif
#ifndef MONSERVER_BUILD
#define MONSERVER_BUILD "?"
#endif

namespace {

using namespace monserver::cli;

// The database of the packaged service.
constexpr const char *kPackagedDatabase = "/var/lib/monserver/events.db";

// Every subcommand's --db: the command line, else MONSERVER_DB, else the
// packaged service's database.
void defaultDatabase(CLI::App &app) {
    for (CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; })) {
        if (CLI::Option *db = sub->get_option_no_throw("--db"))
            db->required(false)->envname("MONSERVER_DB")->default_val(kPackagedDatabase);
    }
}

// Every subcommand's --db is a database file or none yet: anything else (a
// FIFO, whose opening would wait for a writer, a folder, a socket, a device)
// is refused before anything opens it, here, once for every subcommand.
bool databasePathUsable(const std::string &path, std::string &error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;  // a missing file: the command says
    const char *kind = S_ISFIFO(st.st_mode)  ? "a FIFO"
                       : S_ISDIR(st.st_mode) ? "a folder"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a device";
    error = path + " is " + kind + ", not a database file; nothing was changed";
    return false;
}

// The subcommands that run as the owner of the database (init: of the
// folder it goes in) when root runs them; serve is left as it is started.
const std::map<std::string, bool> kAsOwner = {
    {"init", true},   {"add-user", false}, {"rotate-token", false}, {"grant", false}, {"revoke", false}, {"remove-user", false},
    {"users", false}, {"audit", false},    {"check", false}, {"backup", false}};

// The help or version text reached standard output whole, or the status says not.
int written(int status) {
    std::cout.flush();
    if (std::cout) return status;
    std::cerr << "monserver: cannot write to standard output\n";
    return kFailed;
}

int run(int argc, char **argv) {
    CLI::App app{"Creates event-server databases and serves them to moncli over SOAP/HTTP."};
    app.require_subcommand(1);
    app.set_version_flag("--version",
                         "monserver " MONSERVER_VERSION "\n  built " VED_BUILD_DATE " " VED_BUILD_TIME
                         ", " MONSERVER_BUILD,
                         "Show monserver's version and build and exit");
    std::vector<std::unique_ptr<Command>> commands;
    for (auto add : {addInit, addAddUser, addRotateToken, addRights, addRemoveUser, addUsers, addAudit, addCheck, addBackup, addCopy, addServe})
        commands.push_back(add(app));
    defaultDatabase(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return written(app.exit(e));
    } catch (const CLI::CallForVersion &e) {
        return written(app.exit(e));
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kUsage;
    }
    // Who ran the command, named in the audit, before it becomes the owner.
    const std::string person = invokingUser();
    for (const auto &command : commands)
        if (command->given())
            if (const std::optional<int> status = command->beforeOwner()) return *status;
    for (CLI::App *sub : app.get_subcommands()) {
        std::string error;
        if (CLI::Option *db = sub->get_option_no_throw("--db");
            db != nullptr && !databasePathUsable(db->as<std::string>(), error)) {
            std::cerr << "monserver: " << error << "\n";
            return kFailed;
        }
    }
    for (CLI::App *sub : app.get_subcommands()) {
        const auto asOwner = kAsOwner.find(sub->get_name());
        if (asOwner == kAsOwner.end()) continue;
        // A PostgreSQL database has no file of an owner to act as.
        if (monserver::store::engineOf(sub->get_option("--db")->as<std::string>()) ==
            monserver::store::Engine::Postgres)
            continue;
        std::string error;
        if (!actAsOwner(sub->get_option("--db")->as<std::string>(), asOwner->second, shellLine(argc, argv),
                        error)) {
            std::cerr << "monserver: " << error << "\n";
            return kFailed;
        }
    }
    monserver::setAuditUser(auditName(person, monserver::currentUser()));
    for (const auto &command : commands)
        if (command->given()) return command->run();
    return kUsage;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "monserver: " << e.what() << "\n";
        return kFailed;
    }
}

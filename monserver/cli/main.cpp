// monserver: creates and administers event-server databases and serves them
// to moncli over SOAP/HTTP.
#include "monserver/cli/command.h"

#include <iostream>
#include <vector>

#ifndef MONSERVER_VERSION
#define MONSERVER_VERSION "0"
#endif
#ifndef MONSERVER_BUILD
#define MONSERVER_BUILD "?"
#endif

namespace {

using namespace monserver::cli;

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
    for (auto add : {addInit, addAddUser, addRights, addRemoveUser, addUsers, addAudit, addCheck, addServe}) commands.push_back(add(app));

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

// monserver: creates and administers event-server databases and serves them
// to moncli over SOAP/HTTP.
#include "monserver/cli/command.h"

#include <iostream>
#include <vector>

namespace {

using namespace monserver::cli;

int run(int argc, char **argv) {
    CLI::App app{"Creates event-server databases and serves them to moncli over SOAP/HTTP."};
    app.require_subcommand(1);
    std::vector<std::unique_ptr<Command>> commands;
    for (auto add : {addInit, addAddUser, addRights, addAudit, addCheck, addServe}) commands.push_back(add(app));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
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

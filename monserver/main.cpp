// monserver: creates and administers event-server databases and serves them
// to moncli over SOAP/HTTP.
//
// Exit status: 0 success, 1 the operation failed (message on standard error),
// 2 bad command line.
#include "monserver/database.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The name of the user this process runs as, the name moncli sends in-process.
std::string currentUser() {
    const passwd *entry = ::getpwuid(::geteuid());
    return entry && entry->pw_name ? entry->pw_name : "";
}

int runInit(const std::string &dbPath, bool sample) {
    const std::string user = currentUser();
    if (user.empty()) {
        std::cerr << "monserver: cannot find the name of user " << ::geteuid() << "\n";
        return kFailed;
    }
    std::string error;
    static const std::vector<monserver::Destination> none;
    if (!monserver::createDatabase(dbPath, sample ? monserver::sampleDestinations() : none, user,
                                   error)) {
        std::cerr << "monserver: " << error << "\n";
        return kFailed;
    }
    std::cerr << "monserver: created " << dbPath << " with "
              << (sample ? monserver::sampleDestinations().size() : 0)
              << " destinations; user " << user << " may view them\n";
    return 0;
}

int runAddUser(const std::string &dbPath, const std::string &name, bool mayView) {
    std::string token, error;
    if (!monserver::addUser(dbPath, name, mayView, token, error)) {
        std::cerr << "monserver: " << error << "\n";
        return kFailed;
    }
    // The token is shown this once; only its hash is stored.
    std::cout << token << std::endl;
    std::cerr << "monserver: user " << name << (mayView ? " may" : " may not")
              << " view event destinations; keep the token above in a file only the user can read\n";
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Creates event-server databases and serves them to moncli over SOAP/HTTP."};
    app.require_subcommand(1);

    std::string dbPath;
    bool sample = false;
    auto *init = app.add_subcommand("init", "Create a new event-server database (never overwrites)");
    init->add_option("--db", dbPath, "Path of the database to create")->required();
    init->add_flag("--sample", sample, "Fill it with sample destinations");

    std::string userName;
    bool mayView = false;
    auto *addUser = app.add_subcommand(
        "add-user", "Create or update a user and print a new access token for it");
    addUser->add_option("--db", dbPath, "Path of the database")->required();
    addUser->add_option("NAME", userName, "User name")->required();
    addUser->add_flag("--may-view", mayView, "Grant the view permission (otherwise revoke it)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kUsage;
    }

    if (*init) return runInit(dbPath, sample);
    if (*addUser) return runAddUser(dbPath, userName, mayView);
    return kUsage;
}

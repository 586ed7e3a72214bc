// monserver: creates and administers event-server databases and serves them
// to moncli over SOAP/HTTP.
//
// Exit status: 0 success, 1 the operation failed (message on standard error),
// 2 bad command line.
#include "monserver/audit.h"
#include "monserver/database.h"
#include "monserver/editor.h"
#include "monserver/http.h"
#include "monserver/server.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <pwd.h>
#include <sodium.h>
#include <thread>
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
                                   error) ||
        !monserver::setRights(dbPath, user, true, true, error)) {
        std::cerr << "monserver: " << error << "\n";
        return kFailed;
    }
    std::cerr << "monserver: created " << dbPath << " with "
              << (sample ? monserver::sampleDestinations().size() : 0)
              << " destinations; user " << user << " may view and edit them\n";
    return 0;
}

int runAddUser(const std::string &dbPath, const std::string &name, bool mayView, bool mayEdit) {
    std::string token, error;
    if (!monserver::addUser(dbPath, name, mayView, token, error) ||
        !monserver::setRights(dbPath, name, std::nullopt, mayEdit, error)) {
        std::cerr << "monserver: " << error << "\n";
        return kFailed;
    }
    // The token is shown this once; only its hash is stored.
    std::cout << token << std::endl;
    std::cerr << "monserver: user " << name << (mayView ? " may" : " may not")
              << " view and" << (mayEdit ? " may" : " may not")
              << " edit event destinations; keep the token above in a file only the user can read\n";
    return 0;
}

// grant and revoke: sets the rights named, keeps the others and the token.
int runRights(const std::string &dbPath, const std::string &name, bool view, bool edit, bool grant) {
    if (!view && !edit) {
        std::cerr << "monserver: name the rights to " << (grant ? "grant" : "revoke")
                  << ": --view, --edit or both\n";
        return kUsage;
    }
    std::string error;
    const auto set = [grant](bool named) { return named ? std::optional<bool>(grant) : std::nullopt; };
    if (!monserver::setRights(dbPath, name, set(view), set(edit), error)) {
        std::cerr << "monserver: " << error << "\n";
        return kFailed;
    }
    return 0;
}

int runAudit(const std::string &dbPath, const std::string &since) {
    std::string error;
    bool usage = false;
    if (!monserver::showAudit(dbPath, since, std::cout, error, usage)) {
        std::cerr << "monserver: " << error << "\n";
        return usage ? kUsage : kFailed;
    }
    return 0;
}

struct ServeSettings {
    std::string dbPath;
    std::string listen = "127.0.0.1:8470";
    std::size_t maxRequest = 4u * 1024 * 1024;
    std::size_t maxResponse = 64u * 1024 * 1024;
    int threads = 0;
    int timeout = 10;
    bool quiet = false;
};

int runServe(const ServeSettings &settings) {
    monserver::HttpOptions options;
    std::string error;
    if (!monserver::parseListenAddress(settings.listen, options.listen, error)) {
        std::cerr << "monserver: --listen: " << error << "\n";
        return kUsage;
    }
    options.maxRequest = settings.maxRequest;
    options.threads = settings.threads;
    options.timeoutSeconds = settings.timeout;
    options.log = settings.quiet ? nullptr : &std::cerr;

    // Tokens are hashed with libsodium; a server that could not check one
    // does not start.
    if (sodium_init() < 0) {
        std::cerr << "monserver: the crypto library cannot start\n";
        return kFailed;
    }
    monserver::Server::Options serverOptions;
    serverOptions.maxResponse = settings.maxResponse;
    auto server = monserver::Server::open(settings.dbPath, serverOptions, error);
    if (!server) {
        std::cerr << "monserver: " << error << "\n";
        return kFailed;
    }

    // SIGINT and SIGTERM are taken by one thread with sigwait, so that
    // stopping the server happens outside a signal handler. Every thread
    // started from here on inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);  // wakes the waiter when serving ends on its own
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    monserver::HttpService service(*server, options);
    if (!service.bind(error)) {
        std::cerr << "monserver: " << error << "\n";
        return kFailed;
    }
    std::cout << "listening on " << service.bound().text() << std::endl;

    std::atomic<bool> served{false};
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        if (signal == SIGUSR1) return;
        std::cerr << "monserver: stopping on signal " << signal << ", finishing requests under way\n";
        // stop() is lost if it comes before serving has begun; repeat it.
        while (!served) {
            service.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const bool clean = service.serve();
    served = true;
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    std::cerr << "monserver: stopped\n";
    return clean ? 0 : kFailed;
}

int run(int argc, char **argv) {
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
    bool mayEdit = false;
    addUser->add_flag("--may-edit", mayEdit, "Grant the edit permission (otherwise revoke it)");

    bool rightView = false, rightEdit = false;
    CLI::App *rights[2] = {
        app.add_subcommand("grant", "Grant a user rights; the user's token stays"),
        app.add_subcommand("revoke", "Revoke rights of a user; the user's token stays")};
    for (CLI::App *command : rights) {
        command->add_option("--db", dbPath, "Path of the database")->required();
        command->add_option("NAME", userName, "User name")->required();
        command->add_flag("--view", rightView, "The right to view event destinations");
        command->add_flag("--edit", rightEdit, "The right to create, edit and delete them");
    }
    std::string since;
    auto *audit = app.add_subcommand("audit", "Show the changes made to the event destinations");
    audit->add_option("--db", dbPath, "Path of the database")->required();
    audit->add_option("--since", since, "Only changes at or after this UTC time, e.g. 2026-12-30T10:00");

    ServeSettings serve;
    auto *serveCommand = app.add_subcommand("serve", "Serve a database to moncli over SOAP/HTTP");
    serveCommand->add_option("--db", serve.dbPath, "Path of the database, opened read-only")->required();
    serveCommand->add_option("--listen", serve.listen, "Address to listen on, HOST:PORT; port 0 picks one")
        ->capture_default_str();
    serveCommand->add_option("--max-request", serve.maxRequest, "Largest request body in bytes")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
    serveCommand->add_option("--max-response", serve.maxResponse, "Largest answer in bytes")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
    serveCommand->add_option("--threads", serve.threads, "Requests served at once (0: one per core, at least 8)")
        ->capture_default_str()
        ->check(CLI::Range(0, 1024));
    serveCommand->add_option("--timeout", serve.timeout, "Seconds allowed for reading a request or writing an answer")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    serveCommand->add_flag("--quiet", serve.quiet, "Log no line per request");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kUsage;
    }

    if (*init) return runInit(dbPath, sample);
    if (*addUser) return runAddUser(dbPath, userName, mayView, mayEdit);
    if (*rights[0] || *rights[1]) return runRights(dbPath, userName, rightView, rightEdit, rights[0]->parsed());
    if (*audit) return runAudit(dbPath, since);
    if (*serveCommand) return runServe(serve);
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

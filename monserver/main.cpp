// monserver: creates and administers event-server databases and serves them
// to moncli over SOAP/HTTP.
//
// Exit status: 0 success, 1 the operation failed (message on standard error)
// or `check` found damage, 2 bad command line.
#include "monserver/audit.h"
#include "monserver/database.h"
#include "monserver/editor.h"
#include "monserver/http.h"
#include "monserver/server.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The name of the user this process runs as, the name moncli sends in-process.
std::string currentUser() {
    // The effective user counts, not the one who logged in. A user ID without a passwd entry gives
    // an empty name, which runInit treats as a failure.
    const passwd *entry = ::getpwuid(::geteuid());
    return entry && entry->pw_name ? entry->pw_name : "";
}

// Creates the database and then gives the current user both rights, so the user's name is settled
// before any file is made.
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

// Writes all of `text` to `fd`; false with errno set when a write fails.
bool writeAll(int fd, std::string_view text) {
    // write() may take only part of the text: if 20 of 45 bytes go out, the next round starts at
    // byte 20 with 25 left.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        // A signal that arrived before any byte was written is no failure, so the same bytes are
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The token on standard output, written with the system call and forced to
// disk when standard output is a file, so that a failure is seen here.
bool tokenToStdout(std::string_view token, std::string &error) {
    const std::string line = std::string(token) + "\n";
    struct stat st {};
    // Only a regular file is synced, because fsync fails with EINVAL on a pipe or terminal and
    // would turn a delivered token into an error.
    if (!writeAll(STDOUT_FILENO, line) ||
        (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(STDOUT_FILENO) != 0)) {
        error = std::string("cannot write the token to standard output: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The token in a new file that only its owner may read; an existing file is
// never overwritten. `created` tells the caller there is a file to remove.
bool tokenToFile(const std::string &path, std::string_view token, bool &created, std::string &error) {
    // O_EXCL makes the existence check and the creation one step, so no other process can slip a
    // file or symbolic link in between.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno == EEXIST ? path + " already exists; add-user never overwrites a token file"
                                : "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // Set before anything is written, so that the caller also removes a file whose write failed
    // halfway.
    created = true;
    const std::string line = std::string(token) + "\n";
    // The umask may have taken bits away from the mode given to open(): a umask of 0277 would
    // leave 0400. fchmod sets exactly 0600 whatever the umask. The fsync brings disk errors out
    // before success is reported.
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, line) && ::fsync(fd) == 0;
    // Saved at once, since close() below may overwrite errno.
    const int writeErrno = errno;
    // close() stands first so that the descriptor is released after a failed write too. Its own
    // failure also counts, since some file systems report a write error only then.
    if (::close(fd) != 0 || !written) {
        error = "cannot write " + path + ": " + std::strerror(written ? errno : writeErrno);
        return false;
    }
    return true;
}

// Hands addUser a callback that delivers the token, so a failed delivery can still stop the change
// from being stored. Both rights are set to what the flags say: leaving out --may-view or
// --may-edit takes that right away from an existing user.
int runAddUser(const std::string &dbPath, const std::string &name, bool mayView, bool mayEdit,
               const std::string &tokenFile) {
    // A closed pipe must show up as a failed write, not end the process
    // between delivering the token and storing it.
    std::signal(SIGPIPE, SIG_IGN);
    // Written by tokenToFile through the callback's reference capture and read after addUser has
    // returned.
    bool created = false;
    const monserver::TokenDelivery deliver = [&](std::string_view token, std::string &error) {
        return tokenFile.empty() ? tokenToStdout(token, error) : tokenToFile(tokenFile, token, created, error);
    };
    std::string error;
    // The edit right is set in the same transaction as the token; a file
    // of the first schema gets the column for it first when it is granted
    // (without the column nobody may edit, so there is nothing to revoke).
    if ((mayEdit && !monserver::upgradeSchema(dbPath, error)) ||
        !monserver::addUser(dbPath, name, mayView, deliver, error, mayEdit)) {
        // The test is on `created` and not on the path, because when the file already existed the
        // failure must leave it alone.
        if (created) ::unlink(tokenFile.c_str());
        std::cerr << "monserver: " << error << "; nothing was changed\n";
        return kFailed;
    }
    std::cerr << "monserver: user " << name << (mayView ? " may" : " may not") << " view and"
              << (mayEdit ? " may" : " may not") << " edit event destinations; "
              << (tokenFile.empty() ? "keep the token above in a file only the user can read"
                                    : "its token is in " + tokenFile)
              << "\n";
    return 0;
}

// grant and revoke: sets the rights named, keeps the others and the token.
int runRights(const std::string &dbPath, const std::string &name, bool view, bool edit, bool grant) {
    // Without this test the command would change nothing and still report success.
    if (!view && !edit) {
        std::cerr << "monserver: name the rights to " << (grant ? "grant" : "revoke")
                  << ": --view, --edit or both\n";
        return kUsage;
    }
    std::string error;
    // A right that was not named becomes nullopt, which stands for "leave as it is". So `grant
    // --view` passes true and nullopt, and `revoke --edit` passes nullopt and false.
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
    // `usage` tells a fault in the command line, exit status 2, from a failed operation, exit
    // status 1.
    if (!monserver::showAudit(dbPath, since, std::cout, error, usage)) {
        std::cerr << "monserver: " << error << "\n";
        return usage ? kUsage : kFailed;
    }
    return 0;
}

// The verdict goes to standard output and a database that cannot be checked is reported on
// standard error, so a script can tell the two apart.
int runCheck(const std::string &dbPath) {
    std::vector<std::string> findings;
    std::string error;
    switch (monserver::checkDatabase(dbPath, findings, error)) {
    case monserver::CheckResult::Ok: std::cout << dbPath << ": ok\n"; break;
    case monserver::CheckResult::Damaged:
        std::cout << dbPath << ": damaged\n";
        for (const auto &finding : findings) {
            std::string_view rest = finding;
            while (!rest.empty()) {
                // One finding may span several lines, and each gets its own indent. For "a\nb",
                // `end` is 1, "a" is printed and two characters are dropped; then find gives npos,
                // which min turns into 1, and "b" is printed.
                const auto end = std::min(rest.find('\n'), rest.size());
                // The text is split first and each piece is then passed through logSafe, so the
                // line breaks are handled here.
                std::cout << "  " << monserver::logSafe(rest.substr(0, end)) << "\n";
                // The last piece has no newline after it, so the count is capped at what is left;
                // remove_prefix past the end is undefined.
                rest.remove_prefix(std::min(end + 1, rest.size()));
            }
        }
        break;
    case monserver::CheckResult::Unusable: std::cerr << "monserver: " << error << "\n"; return kFailed;
    }
    // Output is buffered, so a full disk or closed pipe may show only at the flush. A report that
    // could not be written must not end with status 0.
    std::cout.flush();
    if (!std::cout) return kFailed;
    return findings.empty() ? 0 : kFailed;
}

// The values here are the defaults of `serve`. run() binds its options straight to these fields
// and shows their values in the help text, so changing one here changes both.
struct ServeSettings {
    std::string dbPath;
    std::string listen = "127.0.0.1:8470";
    std::size_t maxRequest = 4u * 1024 * 1024;
    std::size_t maxResponse = 64u * 1024 * 1024;
    int threads = 0;
    int timeout = 10;
    int requestTimeout = 10;
    int grace = 5;
    unsigned maxConnections = 1000;
    unsigned maxPerPeer = 256;
    bool quiet = false;
};

// Each connection holds a descriptor; take the whole allowance.
void raiseDescriptorLimit() {
    rlimit limit{};
    // A process may raise its soft limit up to the hard one without privilege, for instance from
    // 1024 to 4096. A failure is ignored and the old limit stays.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The order matters: the address is parsed before anything is opened, signals are blocked before
// this function starts its waiter, and the port is bound before the line that announces it.
int runServe(const ServeSettings &settings) {
    monserver::HttpOptions options;
    std::string error;
    // A bad address is a command line fault, hence kUsage; the failures further down return
    // kFailed.
    if (!monserver::parseListenAddress(settings.listen, options.listen, error)) {
        std::cerr << "monserver: --listen: " << error << "\n";
        return kUsage;
    }
    options.maxRequest = settings.maxRequest;
    options.threads = settings.threads;
    options.timeoutSeconds = settings.timeout;
    options.requestTimeoutSeconds = settings.requestTimeout;
    options.graceSeconds = settings.grace;
    options.maxConnections = settings.maxConnections;
    options.maxPerPeer = settings.maxPerPeer;
    options.log = settings.quiet ? nullptr : &std::cerr;

    // Tokens are hashed with libsodium; a server that could not check one
    // does not start.
    if (sodium_init() < 0) {
        std::cerr << "monserver: the crypto library cannot start\n";
        return kFailed;
    }
    monserver::Server::Options serverOptions;
    serverOptions.maxResponse = settings.maxResponse;
    serverOptions.quickCheck = true;
    // Declared before `service`, which refers to it, and therefore destroyed after it.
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
    // sigwait needs these signals blocked in every thread, or their default action would end the
    // process. One that arrives before the waiter runs stays pending and is taken then.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that closes its connection early must cause a failed write, not end the server.
    std::signal(SIGPIPE, SIG_IGN);

    // Done before binding, so the raised limit is in force when the first connection arrives.
    raiseDescriptorLimit();
    monserver::HttpService service(*server, options);
    if (!service.bind(error)) {
        std::cerr << "monserver: " << error << "\n";
        return kFailed;
    }
    // std::endl flushes, so a program reading this line through a pipe gets it before serving
    // begins.
    std::cout << "listening on " << service.bound().text() << std::endl;

    // The lambda refers to `signals` and `service`, both locals of this function, so the thread
    // must be joined before the function returns.
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        // Serving has already ended in this case, so there is nothing to stop.
        if (signal == SIGUSR1) return;
        std::cerr << "monserver: stopping on signal " << signal << ", finishing the requests accepted\n";
        service.stop();
    });
    // Blocks until serving ends, either because the waiter called stop() or because of a failure
    // described in `error`.
    const bool clean = service.serve(error);
    if (!clean) std::cerr << "monserver: " << error << "\n";
    // Needed when serving ended without a signal, since the waiter would otherwise sit in sigwait
    // and the join would never return. If the waiter had already taken SIGINT or SIGTERM, this
    // signal is blocked and has no effect.
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    std::cerr << "monserver: stopped\n";
    return clean ? 0 : kFailed;
}

// Declares the options bound to local variables, lets the parser fill them in, and then runs the
// one subcommand given. The variables must outlive the parse, because CLI11 keeps references to
// them.
int run(int argc, char **argv) {
    CLI::App app{"Creates event-server databases and serves them to moncli over SOAP/HTTP."};
    // Exactly one subcommand must be given; none or two is a parse error.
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

    // Several subcommands share `dbPath`, `userName` and these two flags. That works because only
    // one subcommand is parsed in a run.
    bool rightView = false, rightEdit = false;
    CLI::App *rights[2] = {
        app.add_subcommand("grant", "Grant a user rights; the user's token stays"),
        app.add_subcommand("revoke", "Revoke rights of a user; the user's token stays")};
    // grant and revoke take the same options; which of them was given is asked only at dispatch,
    // through rights[0].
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
    std::string tokenFile;
    addUser->add_option("--token-file", tokenFile,
                        "Write the token to this new file (mode 0600) instead of standard output");

    auto *check = app.add_subcommand("check", "Run SQLite's full integrity check and the schema check");
    check->add_option("--db", dbPath, "Path of the database")->required();

    ServeSettings serve;
    auto *serveCommand = app.add_subcommand("serve", "Serve a database to moncli over SOAP/HTTP");
    serveCommand->add_option("--db", serve.dbPath, "Path of the database, opened read-only")->required();
    serveCommand->add_option("--listen", serve.listen, "Address to listen on, HOST:PORT; port 0 picks one")
        ->capture_default_str();
    // The range runs from 1 byte to 1 GiB (1 << 30). A value outside it is a parse error and ends
    // with kUsage before the server is opened.
    serveCommand->add_option("--max-request", serve.maxRequest, "Largest request body in bytes")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
    serveCommand->add_option("--max-response", serve.maxResponse, "Largest answer in bytes")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
    serveCommand->add_option("--threads", serve.threads, "Requests served at once (0: one per core, at least 8)")
        ->capture_default_str()
        ->check(CLI::Range(0, 1024));
    serveCommand->add_option("--timeout", serve.timeout, "Longest silence in seconds while reading a request or writing an answer")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    serveCommand->add_option("--request-timeout", serve.requestTimeout, "Seconds allowed for a whole request, headers and body")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    serveCommand->add_option("--grace", serve.grace, "On SIGTERM, longest wait in seconds for the requests accepted")
        ->capture_default_str()
        ->check(CLI::Range(0, 3600));
    serveCommand->add_option("--max-connections", serve.maxConnections, "Open connections allowed overall")
        ->capture_default_str()
        ->check(CLI::Range(1u, 100000u));
    serveCommand->add_option("--max-per-peer", serve.maxPerPeer, "Open connections allowed from one address")
        ->capture_default_str()
        ->check(CLI::Range(1u, 100000u));
    serveCommand->add_flag("--quiet", serve.quiet, "Log no line per request");

    try {
        // A request for help arrives as an exception too. It derives from ParseError, so its
        // handler must come first, or asking for help would end with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // exit() prints the message, but its return value is dropped: CLI11 has its own codes, and
        // this program promises 2 for a bad command line.
        app.exit(e);
        return kUsage;
    }

    // An App converts to true when its subcommand was parsed, so at most one of these lines
    // matches.
    if (*init) return runInit(dbPath, sample);
    if (*addUser) return runAddUser(dbPath, userName, mayView, mayEdit, tokenFile);
    // rights[0] is grant, so parsed() gives true for grant and false for revoke.
    if (*rights[0] || *rights[1]) return runRights(dbPath, userName, rightView, rightEdit, rights[0]->parsed());
    if (*audit) return runAudit(dbPath, since);
    if (*check) return runCheck(dbPath);
    if (*serveCommand) return runServe(serve);
    return kUsage;
}

}  // namespace

// Turns a std::exception that escapes run() into a message and status 1, where an uncaught one
// would abort the process.
int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "monserver: " << e.what() << "\n";
        return kFailed;
    }
}

// monserver serve: the database over SOAP/HTTP until SIGINT or SIGTERM.
#include "monserver/cli/command.h"
#include "monserver/http.h"
#include "monserver/http/tls.h"
#include "monserver/server.h"
#include "monserver/store/store.h"

#include <csignal>
#include <malloc.h>

#include <iostream>
#include <pthread.h>
#include <sodium.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace monserver::cli {
namespace {

struct ServeSettings {
    std::string dbPath;
    std::string listen = "127.0.0.1:8470";
    std::size_t maxRequest = 4u * 1024 * 1024;
    std::size_t maxResponse = 64u * 1024 * 1024;
    int threads = 0;
    int timeout = 10;
    int requestTimeout = 10;
    int headerTimeout = 3;
    int grace = 5;
    unsigned maxConnections = 1000;
    unsigned maxPerPeer = 256;
    bool quiet = false;
    std::size_t maxBodies = 64u * 1024 * 1024;
    std::size_t maxAnswers = 64u * 1024 * 1024;
    int answerTimeout = 10;
    int maxPerUser = 0;
    std::string tlsCert, tlsKey;
    bool allowPlainHttp = false;
};

// True, after a message, when plain HTTP would be served on an address that
// is not loopback without --allow-plain-http.
bool plainHttpRefused(const ServeSettings &settings, const ListenAddress &listen) {
    if (!settings.tlsCert.empty() || settings.allowPlainHttp || isLoopback(listen.host)) return false;
    std::cerr << "monserver: refusing to listen on " << listen.text()
              << " without TLS: tokens and event destinations would cross the network in clear. Give"
                 " --tls-cert FILE --tls-key FILE, or --allow-plain-http to serve plain HTTP anyway\n";
    return true;
}

// Each connection holds a descriptor; take the whole allowance.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The listening socket the service manager hands over (socket
// activation: LISTEN_PID and LISTEN_FDS, read by libsystemd, which also
// takes them out of the environment), -1 without one; -2 after a message
// when what was handed over cannot be served.
int handedSocket() {
    const int count = sd_listen_fds(1);
    if (count == 0) return -1;
    if (count < 0) {
        std::cerr << "monserver: the sockets handed over by the service manager cannot be read: "
                  << std::strerror(-count) << "\n";
        return -2;
    }
    if (count > 1) {
        std::cerr << "monserver: the service manager handed over " << count
                  << " sockets; monserver serves one (give the socket unit one ListenStream=)\n";
        return -2;
    }
    return SD_LISTEN_FDS_START;
}

int serve(const ServeSettings &settings) {
    HttpOptions options;
    std::string error;
    const int handed = handedSocket();
    if (handed == -2) return kFailed;
    if (!parseListenAddress(settings.listen, options.listen, error)) {
        std::cerr << "monserver: --listen: " << error << "\n";
        return kUsage;
    }
    options.maxRequest = settings.maxRequest;
    options.threads = settings.threads;
    options.timeoutSeconds = settings.timeout;
    options.requestTimeoutSeconds = settings.requestTimeout;
    options.headerTimeoutSeconds = settings.headerTimeout;
    options.graceSeconds = settings.grace;
    options.maxConnections = settings.maxConnections;
    options.maxPerPeer = settings.maxPerPeer;
    options.bodyBudget = settings.maxBodies;
    options.answerBudget = settings.maxAnswers;
    options.answerTimeoutSeconds = settings.answerTimeout;
    options.maxPerUser = settings.maxPerUser;
    // Every line goes through one writer, so that none lands inside another.
    Log log(&std::cerr);
    options.log = settings.quiet ? nullptr : &log;
    if (settings.tlsCert.empty() != settings.tlsKey.empty()) {
        std::cerr << "monserver: give both --tls-cert and --tls-key, or neither\n";
        return kUsage;
    }
    if (!settings.tlsCert.empty() &&
        !readTlsFiles(settings.tlsCert, settings.tlsKey, options.tlsCert, options.tlsKey, error)) {
        std::cerr << "monserver: " << error << "\n";
        return kFailed;
    }
    if (handed < 0 && plainHttpRefused(settings, options.listen)) return kUsage;

    // Tokens are hashed with libsodium; a server that could not check one
    // does not start.
    if (sodium_init() < 0) {
        std::cerr << "monserver: the crypto library cannot start\n";
        return kFailed;
    }
    Server::Options serverOptions;
    serverOptions.maxResponse = settings.maxResponse;
    serverOptions.quickCheck = true;
    serverOptions.tableCopy = true;
    auto server = Server::open(settings.dbPath, serverOptions, error);
    if (!server) {
        std::cerr << "monserver: " << error << "\n";
        return kFailed;
    }

    // SIGINT, SIGTERM and SIGHUP are taken by one thread with sigwait, so
    // that stopping the server happens outside a signal handler. Every
    // thread started from here on inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);  // wakes the waiter when serving ends on its own
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    raiseDescriptorLimit();
    // Answers and bodies are large and short-lived: allocated apart from the
    // heap, so that their memory goes back to the system once they are sent
    // rather than staying with the process (glibc would otherwise raise the
    // threshold after the first such block is freed).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    HttpService service(*server, options);
    if (handed >= 0 ? !service.adopt(handed, error) : !service.bind(error)) {
        std::cerr << "monserver: " << error << "\n";
        return kFailed;
    }
    if (handed >= 0) {
        if (plainHttpRefused(settings, service.bound())) return kUsage;
        log.line("serving the socket the service manager handed over, " + service.bound().text() +
                 "; --listen is not used");
    }

    std::mutex servedMutex;
    std::condition_variable servedSignal;
    bool served = false;
    std::thread waiter([&] {
        int signal = 0;
        // A reload reads the TLS certificate and key again; the database
        // needs nothing: each request reads the file at the path when it
        // arrives.
        while (sigwait(&signals, &signal) == 0 && signal == SIGHUP) {
            std::string tls;
            if (!settings.tlsCert.empty()) {
                std::string reason;
                tls = reloadTlsFiles(settings.tlsCert, settings.tlsKey, reason)
                          ? "; read the TLS certificate and key again"
                          : "; kept the TLS certificate and key in use: " + reason;
            }
            log.line("reloading on SIGHUP: each request reads " + settings.dbPath + " as it is then" + tls +
                     "; serving on");
            if (const std::string expired = tlsExpiryWarning(); !expired.empty()) log.line(expired);
        }
        if (signal == SIGUSR1) return;
        log.line("stopping on signal " + std::to_string(signal) + ", finishing the requests accepted");
        service.stop();
        // A stop ends the process within the grace time whatever the event
        // loops do: serving that has not ended a second after it is left.
        std::unique_lock lock(servedMutex);
        if (!servedSignal.wait_for(lock, std::chrono::seconds(settings.grace) + std::chrono::seconds(1),
                                   [&] { return served; })) {
            log.line("the HTTP server did not stop within the grace time; ending without it");
            std::_Exit(kFailed);
        }
    });
    // Said only once connections are taken, so that whoever waits for the
    // line may connect at once.
    const bool clean = service.serve(error, [&] {
        if (const std::string expired = tlsExpiryWarning(); !expired.empty()) log.line(expired);
        std::cout << "listening on " << service.bound().text() << std::endl;
    });
    {
        std::lock_guard lock(servedMutex);
        served = true;
    }
    servedSignal.notify_all();
    if (!clean) log.line(error);
    if (clean && !store::closeDown(settings.dbPath, error))
        log.line(error + "; the changes stay in " + settings.dbPath + "-wal, which belongs with the database");
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    log.line("stopped");
    return clean ? 0 : kFailed;
}

class Serve : public Command {
public:
    explicit Serve(CLI::App &app) {
        ServeSettings &s = settings_;
        app_ = app.add_subcommand("serve", "Serve a database to moncli over SOAP/HTTP");
        app_->add_option("--db", s.dbPath, "Path of the database; its changes and their audit rows are written to it")->required();
        app_->add_option("--listen", s.listen, "Address to listen on, HOST:PORT; port 0 picks one")
            ->capture_default_str();
        app_->add_option("--max-request", s.maxRequest, "Largest request body in bytes")
            ->capture_default_str()
            ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
        app_->add_option("--max-response", s.maxResponse, "Largest answer in bytes")
            ->capture_default_str()
            ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
        app_->add_option("--threads", s.threads, "Requests served at once (0: one per core, at least 8)")
            ->capture_default_str()
            ->check(CLI::Range(0, 1024));
        app_->add_option("--timeout", s.timeout,
                         "Longest silence in seconds while reading a request or writing an answer")
            ->capture_default_str()
            ->check(CLI::Range(1, 3600));
        app_->add_option("--header-timeout", s.headerTimeout,
                         "Seconds a new connection has to send its first request's headers before it has shown a "
                         "valid token")
            ->capture_default_str()
            ->check(CLI::Range(1, 3600));
        app_->add_option("--request-timeout", s.requestTimeout,
                         "Seconds allowed for a whole request, headers and body")
            ->capture_default_str()
            ->check(CLI::Range(1, 3600));
        app_->add_option("--grace", s.grace, "On SIGTERM, longest wait in seconds for the requests accepted")
            ->capture_default_str()
            ->check(CLI::Range(0, 3600));
        app_->add_option("--max-connections", s.maxConnections, "Open connections allowed overall")
            ->capture_default_str()
            ->check(CLI::Range(1u, 100000u));
        app_->add_option("--max-per-peer", s.maxPerPeer, "Open connections allowed from one address")
            ->capture_default_str()
            ->check(CLI::Range(1u, 100000u));
        app_->add_flag("--quiet", s.quiet, "Log no line per request");
        app_->add_option("--max-bodies", s.maxBodies,
                         "Bytes of request bodies held at once, all connections together (at least --max-request)")
            ->capture_default_str()
            ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 34));
        app_->add_option("--max-answers", s.maxAnswers,
                         "Bytes of answers waiting on their peers at once; past it the longest waiting are cut")
            ->capture_default_str()
            ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 34));
        app_->add_option("--answer-timeout", s.answerTimeout, "Seconds allowed for sending a whole answer")
            ->capture_default_str()
            ->check(CLI::Range(1, 3600));
        app_->add_option("--max-per-user", s.maxPerUser,
                         "Requests of one user worked on at once (0: half of --threads)")
            ->capture_default_str()
            ->check(CLI::Range(0, 1024));
        app_->add_option("--tls-cert", s.tlsCert, "Serve HTTPS with this PEM certificate (chain)");
        app_->add_option("--tls-key", s.tlsKey, "The certificate's PEM private key; group and others may not read it");
        app_->add_flag("--allow-plain-http", s.allowPlainHttp,
                       "Serve plain HTTP on an address that is not loopback");
    }
    bool given() const override { return app_->parsed(); }
    int run() override { return serve(settings_); }

private:
    CLI::App *app_;
    ServeSettings settings_;
};

}  // namespace

std::unique_ptr<Command> addServe(CLI::App &app) { return std::make_unique<Serve>(app); }

}  // namespace monserver::cli

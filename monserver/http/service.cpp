// HttpService: binds the listening socket, starts the library's event
// loops with the request pipeline, the connection table and the accepting
// thread, sweeps the deadlines while serving, and stops within the grace
// time.
#include "monserver/http.h"

#include "monserver/http/acceptor.h"
#include "monserver/http/budget.h"
#include "monserver/http/connections.h"
#include "monserver/http/handshake.h"
#include "monserver/http/metrics.h"
#include "monserver/http/pipeline.h"
#include "monserver/http/tls.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace monserver {
namespace {

// Per-connection memory of the library: the read buffer, the request line
// and headers, and the answer's headers. Larger headers get 431 from it.
constexpr std::size_t kConnectionMemory = 64 * 1024;
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
// What one connection may leave to the kernel's send buffer (which the
// kernel doubles, bookkeeping included): enough to keep a peer on loopback
// or a near network busy, small enough that a slow one holds little past
// the library and its deadline.
constexpr int kSendBuffer = 64 * 1024;
// On stop, a connection that has sent nothing for this long, since it
// opened or since its last answer, is closed at once: a client that has
// just connected or just had its answer may be sending its next request.
constexpr auto kQuietOnStop = std::chrono::milliseconds(250);
// How often the stop looks again at what it waits for, at the latest.
constexpr auto kStopStep = std::chrono::milliseconds(20);

}  // namespace

struct HttpService::Impl {
    Server &server;
    HttpOptions options;
    Log quiet{nullptr};
    Log &log;
    Budget bodies;   // request bodies in memory, all connections together
    Budget answers;  // answers queued and not yet sent, all connections together
    Metrics metrics;
    Connections connections;
    std::atomic<bool> stopping{false};  // answers close their connection
    RequestPipeline pipeline;
    ListenAddress bound;
    int listenFd = -1;
    bool adopted = false;  // the socket is another process's too (adopt())
    bool v6 = false;
    MHD_Daemon *daemon = nullptr;
    Acceptor acceptor;

    Clock::time_point lastRefusalLine{};

    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopRequested = false;

    Impl(Server &s, HttpOptions o)
        : server(s), options(std::move(o)), log(options.log ? *options.log : quiet),
          bodies(std::max(options.bodyBudget, options.maxRequest)),
          answers(std::max(options.answerBudget, std::size_t{1})),
          connections(limitsOf(options), answers),
          pipeline(server, options, log, bodies, answers, metrics, connections, stopping),
          acceptor([this](int fd, const sockaddr *address, socklen_t size) { handOver(fd, address, size); }) {}
    ~Impl() {
        acceptor.stop();
        pipeline.finishWorkers();
        if (daemon) MHD_stop_daemon(daemon);
        if (listenFd >= 0) ::close(listenFd);
    }
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    // The connection limits: of each limit, a quarter stays for connections
    // that have shown a valid token.
    static ConnectionLimits limitsOf(const HttpOptions &options) {
        ConnectionLimits limits;
        limits.total = std::max(1u, options.maxConnections);
        limits.perPeer = std::max(1u, options.maxPerPeer);
        limits.unprovenTotal = std::max(1u, limits.total - limits.total / 4);
        limits.unprovenPerPeer = std::max(1u, limits.perPeer - limits.perPeer / 4);
        limits.requestTimeout = std::chrono::seconds(options.requestTimeoutSeconds);
        limits.headerTimeout = std::chrono::seconds(options.headerTimeoutSeconds);
        limits.answerTimeout = std::chrono::seconds(options.answerTimeoutSeconds);
        return limits;
    }

    // A connection from the accepting thread: past the limits it is closed
    // before the library sees it, so that the library never reaches limits
    // of its own (its path for a connection past them can lock up its event
    // loops); otherwise it goes to the library.
    void handOver(int fd, const sockaddr *address, socklen_t size) {
        const std::string peer = numericHost(address);
        if (connections.admit(fd, peer) != Connections::Admission::Admitted) {
            ::close(fd);
            return;
        }
        // A failure leaves the kernel's own size, which only costs memory.
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        if (MHD_add_connection(daemon, fd, address, size) != MHD_YES) connections.handOverFailed(fd);
    }

    // Connections refused or displaced at the limits: one line a second at
    // most, with the counts, rather than one a connection.
    void logRefusals(Clock::time_point now) {
        if (now - lastRefusalLine < std::chrono::seconds(1)) return;
        const Connections::Refusals refused = connections.takeRefusals();
        if (!refused.any()) return;
        lastRefusalLine = now;
        std::string text = "connection limits:";
        if (refused.atLimit > 0)
            text += " refused " + std::to_string(refused.atLimit) + " at " + std::to_string(options.maxConnections) +
                    " open;";
        if (refused.atPeerLimit > 0)
            text += " refused " + std::to_string(refused.atPeerLimit) + " at " + std::to_string(options.maxPerPeer) +
                    " from one address;";
        if (refused.displaced > 0)
            text += " cut " + std::to_string(refused.displaced) + " without a token or a request for newer ones;";
        text.pop_back();
        log.line(text);
    }

    // One round of the serving loop's housekeeping.
    void sweep() {
        connections.sweep();
        logRefusals(Clock::now());
    }

    void onConnection(MHD_Connection *connection, void **socketContext, MHD_ConnectionNotificationCode code) {
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            *socketContext = connections.opened(info ? info->connect_fd : -1, peerOf(connection)).release();
            metrics.connectionOpened();
            return;
        }
        std::unique_ptr<ConnectionState> state(static_cast<ConnectionState *>(*socketContext));
        *socketContext = nullptr;
        if (!state) return;
        metrics.connectionClosed();
        if (connections.closed(*state, stopping))
            log.line(logSafe(state->peer) + " \"(request not received in time)\" - 0 user=-");
        else if (const auto failed = failedHandshake(connection, state->headersIn || state->answeredOne);
                 failed && !stopping)
            log.line(logSafe(state->peer) + " \"(TLS handshake failed: " + logSafe(*failed) + ")\" - 0 user=-");
    }

    bool waitForStop(std::chrono::milliseconds step) {
        std::unique_lock lock(stopMutex);
        return stopSignal.wait_for(lock, step, [this] { return stopRequested; });
    }
};

HttpService::HttpService(Server &server, HttpOptions options)
    : impl_(std::make_unique<Impl>(server, std::move(options))) {}

HttpService::~HttpService() = default;

bool HttpService::bind(std::string &error) {
    const auto &listen = impl_->options.listen;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(listen.port);
    if (const int rc = getaddrinfo(listen.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = "cannot listen on " + listen.text() + ": " + gai_strerror(rc);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(found, freeaddrinfo);
    int lastError = EADDRNOTAVAIL;
    for (const addrinfo *ai = found; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        // SO_REUSEADDR lets a restart bind past connections in TIME_WAIT;
        // unlike SO_REUSEPORT it never lets two servers share a port.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            lastError = errno;
            ::close(fd);
            continue;
        }
        sockaddr_storage addr{};
        socklen_t size = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &size);
        const int boundPort = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port)
                                                         : ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
        impl_->listenFd = fd;
        impl_->v6 = ai->ai_family == AF_INET6;
        impl_->bound = {listen.host, boundPort};
        return true;
    }
    error = "cannot listen on " + listen.text() + ": " +
            (lastError == EADDRINUSE ? std::string("address in use") : std::strerror(lastError));
    return false;
}

bool HttpService::adopt(int fd, std::string &error) {
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    auto option = [fd](int name) {
        int value = -1;
        socklen_t valueSize = sizeof value;
        return ::getsockopt(fd, SOL_SOCKET, name, &value, &valueSize) == 0 ? value : -1;
    };
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &size) != 0 ||
        (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) || option(SO_TYPE) != SOCK_STREAM ||
        option(SO_PROTOCOL) != IPPROTO_TCP || option(SO_ACCEPTCONN) != 1) {
        error = "the socket handed over is not a listening TCP socket";
        return false;
    }
    // The accepting thread takes connections until the queue is empty.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        error = std::string("the socket handed over cannot be used: ") + std::strerror(errno);
        return false;
    }
    const auto *address = reinterpret_cast<const sockaddr *>(&addr);
    impl_->listenFd = fd;
    impl_->adopted = true;
    impl_->v6 = addr.ss_family == AF_INET6;
    impl_->bound = {numericHost(address),
                    impl_->v6 ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&addr)->sin6_port)
                              : ntohs(reinterpret_cast<const sockaddr_in *>(&addr)->sin_port)};
    return true;
}

ListenAddress HttpService::bound() const { return impl_->bound; }

bool HttpService::serve(std::string &error, const std::function<void()> &ready) {
    Impl &impl = *impl_;
    if (impl.listenFd < 0) {
        error = "not bound";
        return false;
    }
    const unsigned threads = impl.options.threads > 0
                                 ? static_cast<unsigned>(impl.options.threads)
                                 : std::max(8u, std::thread::hardware_concurrency());
    // A few event loops move the bytes of every connection; the readers do
    // the database work of reads, the writers that of changes, one request
    // each at a time. One user holds at most `perUser` of either.
    const unsigned loops = std::min(4u, threads);
    const unsigned perUser = impl.options.maxPerUser > 0 ? static_cast<unsigned>(impl.options.maxPerUser)
                                                         : std::max(1u, threads / 2);
    impl.pipeline.startWorkers(threads, perUser);
    // The library never listens: the accepting thread hands it every
    // connection, so serving needs no privilege of any kind.
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC |
                     MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (impl.v6) flags |= MHD_USE_IPv6;
    const bool tls = !impl.options.tlsCert.empty();
    if (tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES ||
            MHD_is_feature_supported(MHD_FEATURE_HTTPS_CERT_CALLBACK) != MHD_YES) {
            error = "this libmicrohttpd cannot serve TLS";
            return false;
        }
        flags |= MHD_USE_TLS;
        // Handshakes take the pair from a callback, so that a reload can
        // replace it while serving.
        auto pair = parseTlsPair(impl.options.tlsCert, impl.options.tlsKey, error);
        if (!pair) {
            error = "the HTTP server cannot start: the TLS certificate or key was not accepted: " + error;
            impl.pipeline.finishWorkers();
            return false;
        }
        serveTlsPair(std::move(pair));
    }
    auto onRequest = [](void *cls, MHD_Connection *connection, const char *url, const char *method, const char *,
                        const char *data, std::size_t *size, void **context) {
        return static_cast<Impl *>(cls)->pipeline.onRequest(connection, url, method, data, size, context);
    };
    auto onCompleted = [](void *cls, MHD_Connection *connection, void **context, MHD_RequestTerminationCode how) {
        static_cast<Impl *>(cls)->pipeline.onCompleted(connection, context, how);
    };
    auto onConnection = [](void *cls, MHD_Connection *connection, void **socketContext,
                           MHD_ConnectionNotificationCode code) {
        static_cast<Impl *>(cls)->onConnection(connection, socketContext, code);
    };
    // The library's own complaints name what a peer sent; they are logged
    // escaped like everything else.
    auto onLibraryMessage = [](void *cls, const char *format, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        std::string_view message(text);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.remove_suffix(1);
        auto &self = *static_cast<Impl *>(cls);
        // A failed handshake is logged when its connection closes, naming the peer.
        if (isHandshakeMessage(message)) {
            noteFailedHandshake();
            return;
        }
        self.log.line(logSafe(message));
    };
    using LogCallback = void (*)(void *, const char *, va_list);
    std::vector<MHD_OptionItem> tlsOptions;
    if (tls) {
        tlsOptions.push_back({MHD_OPTION_HTTPS_CERT_CALLBACK, 0, reinterpret_cast<void *>(tlsCertificateCallback())});
    }
    tlsOptions.push_back({MHD_OPTION_END, 0, nullptr});
    impl.daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, +onRequest, &impl,
        MHD_OPTION_EXTERNAL_LOGGER, static_cast<LogCallback>(+onLibraryMessage), &impl,
        MHD_OPTION_THREAD_POOL_SIZE, loops,
        // Above what the accepting thread ever hands over, on each event
        // loop: the library's own limits are never reached.
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(loops * (impl.connections.mostInLibrary() + 16)),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(impl.options.timeoutSeconds),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, +onCompleted, &impl,
        MHD_OPTION_NOTIFY_CONNECTION, +onConnection, &impl,
        MHD_OPTION_ARRAY, tlsOptions.data(),
        MHD_OPTION_END);
    if (!impl.daemon) {
        impl.pipeline.finishWorkers();
        error = tls ? "the HTTP server cannot start: the TLS certificate or key was not accepted"
                    : "the HTTP server cannot start";
        return false;
    }
    if (!impl.acceptor.start(impl.listenFd)) {
        error = std::string("the HTTP server cannot start: ") + std::strerror(errno);
        impl.pipeline.finishWorkers();
        MHD_stop_daemon(impl.daemon);
        impl.daemon = nullptr;
        return false;
    }
    if (ready) ready();

    while (!impl.waitForStop(kSweepInterval)) impl.sweep();

    // Stop taking connections, but serve those the kernel has already
    // accepted; after shutdown() the port refuses new ones. A socket
    // adopted stays listening, and what waits in its queue stays there for
    // the next server (shutdown() would end it for its owner too).
    impl.stopping = true;
    impl.acceptor.stop();
    if (!impl.adopted) {
        impl.acceptor.takeWaiting();
        ::shutdown(impl.listenFd, SHUT_RDWR);
    }
    const auto graceEnd = Clock::now() + std::chrono::seconds(impl.options.graceSeconds);
    while (impl.connections.open() > 0 && Clock::now() < graceEnd) {
        impl.sweep();
        impl.connections.cutIdle(kQuietOnStop);
        impl.connections.waitForAClose(std::min<Clock::duration>(kStopStep, graceEnd - Clock::now()));
    }
    // Every suspended connection must be resumed before the library stops;
    // each job is bounded by the database's busy timeout.
    impl.pipeline.finishWorkers();
    MHD_stop_daemon(impl.daemon);
    impl.daemon = nullptr;
    impl.connections.dropDraining();
    ::close(impl.listenFd);
    impl.listenFd = -1;
    return true;
}

void HttpService::stop() {
    {
        std::lock_guard lock(impl_->stopMutex);
        impl_->stopRequested = true;
    }
    impl_->stopSignal.notify_all();
}

}  // namespace monserver

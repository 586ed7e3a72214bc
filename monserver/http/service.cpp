#include "monserver/http.h"

#include "monserver/http/inflater.h"
#include "monserver/http/workers.h"

#include "soap/soap.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace monserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kXml = "text/xml; charset=utf-8";
// Per-connection memory of the library: the read buffer, the request line
// and headers, and the answer's headers. Larger headers get 431 from it.
constexpr std::size_t kConnectionMemory = 64 * 1024;
constexpr unsigned kTooLarge = 413;
constexpr auto kSweepInterval = std::chrono::milliseconds(100);

// What a connection is doing, for the whole-request deadline and for a
// graceful stop. Guarded by Impl::connectionsMutex.
struct ConnectionState {
    int fd = -1;
    Clock::time_point start;  // when the connection opened or its last answer went out
    bool busy = false;        // a whole request is in, its answer under way
    bool answeredOne = false; // a kept-alive connection between requests
    bool cut = false;         // shut down by the deadline or the stop
    std::string peer;
};

// One HTTP request, from its first call into the handler to its log line.
struct Request {
    std::string method, path, peer, user;
    std::string body;
    std::size_t bodyLimit = 0;  // what the request limit leaves after the headers
    std::unique_ptr<Inflater> inflater;
    bool tooLarge = false;
    bool badBody = false;
    bool answered = false;
    unsigned status = 0;
    std::size_t answerBytes = 0;
    // Set by a worker while the connection is suspended, read by the event
    // loop after it resumes; resuming orders the two.
    std::optional<Reply> reply;
};

std::string peerOf(MHD_Connection *connection) {
    const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return "-";
    const sockaddr *addr = info->client_addr;
    const socklen_t size = addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    char host[NI_MAXHOST];
    if (getnameinfo(addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "-";
    return host;
}

// The token of an "Authorization: Bearer TOKEN" header; empty when there is none.
std::string bearerToken(std::string_view header) {
    constexpr std::string_view scheme = "bearer";
    if (header.size() <= scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), header.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }) ||
        (header[scheme.size()] != ' ' && header[scheme.size()] != '\t'))
        return {};
    const auto begin = header.find_first_not_of(" \t", scheme.size());
    const auto end = header.find_last_not_of(" \t");
    return begin == std::string_view::npos ? std::string() : std::string(header.substr(begin, end - begin + 1));
}

std::string_view headerValue(MHD_Connection *connection, const char *name) {
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? std::string_view(value) : std::string_view();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

struct HttpService::Impl {
    Server &server;
    HttpOptions options;
    Log log;
    ListenAddress bound;
    int listenFd = -1;
    bool v6 = false;
    MHD_Daemon *daemon = nullptr;
    std::unique_ptr<Workers> workers;

    std::mutex connectionsMutex;
    std::unordered_set<ConnectionState *> connections;

    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopRequested = false;
    std::atomic<bool> stopping{false};  // answers close their connection

    Impl(Server &s, HttpOptions o) : server(s), options(std::move(o)), log(options.log) {}
    ~Impl() {
        if (workers) workers->finish();
        if (daemon) MHD_stop_daemon(daemon);
        if (listenFd >= 0) ::close(listenFd);
    }
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    std::chrono::seconds requestTimeout() const { return std::chrono::seconds(options.requestTimeoutSeconds); }

    void logLine(std::string_view peer, std::string_view what, std::string_view status, std::size_t bytes,
                 std::string_view user) {
        if (!log.enabled()) return;
        log.line(logSafe(peer) + " \"" + std::string(what) + "\" " + std::string(status) + " " +
                 std::to_string(bytes) + " user=" + (user.empty() ? "-" : logSafe(user)));
    }

    // Queues an answer that owns its text.
    MHD_Result send(MHD_Connection *connection, Request &req, unsigned status, std::string text,
                    bool close = false, bool challenge = false) {
        auto *owned = new std::string(std::move(text));
        MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
            owned->size(), owned->data(), [](void *p) { delete static_cast<std::string *>(p); }, owned);
        if (!response) {
            delete owned;
            return MHD_NO;
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kXml);
        if (challenge) MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer realm=\"monserver\"");
        if (close || stopping) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        req.status = status;
        req.answerBytes = owned->size();
        req.answered = true;
        const MHD_Result queued = MHD_queue_response(connection, status, response);
        MHD_destroy_response(response);
        return queued;
    }

    MHD_Result sendFault(MHD_Connection *connection, Request &req, unsigned status, std::string_view code,
                         std::string_view message, bool close = false, bool challenge = false) {
        return send(connection, req, status, soap::faultResponse(code, message), close, challenge);
    }

    MHD_Result refuseTooLarge(MHD_Connection *connection, Request &req, unsigned status) {
        return sendFault(connection, req, status, "soap:Client",
                         "RequestTooLarge: the request exceeds " + std::to_string(options.maxRequest) + " bytes",
                         true);
    }

    static ConnectionState *stateOf(MHD_Connection *connection) {
        const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<ConnectionState *>(info->socket_context) : nullptr;
    }

    bool pastDeadline(MHD_Connection *connection) {
        ConnectionState *state = stateOf(connection);
        if (!state) return false;
        std::lock_guard lock(connectionsMutex);
        return state->cut || Clock::now() - state->start > requestTimeout();
    }

    // The first call for a request: its headers are in. Refusals that need
    // no body are answered at once.
    MHD_Result begin(MHD_Connection *connection, Request &req) {
        if (req.method != MHD_HTTP_METHOD_POST)
            return sendFault(connection, req, MHD_HTTP_NOT_FOUND, "soap:Client", "NotFound: send requests with POST",
                             true);
        const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        const std::size_t headers = info ? info->header_size : 0;
        if (headers >= options.maxRequest) return refuseTooLarge(connection, req, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE);
        req.bodyLimit = options.maxRequest - headers;

        const std::string_view length = headerValue(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        std::uint64_t declared = 0;
        if (!length.empty() && std::from_chars(length.data(), length.data() + length.size(), declared).ec == std::errc() &&
            declared > req.bodyLimit)
            return refuseTooLarge(connection, req, kTooLarge);

        const std::string_view encoding = headerValue(connection, MHD_HTTP_HEADER_CONTENT_ENCODING);
        if (!encoding.empty() && !equalsIgnoringCase(encoding, "identity")) {
            if (!equalsIgnoringCase(encoding, "gzip") && !equalsIgnoringCase(encoding, "deflate"))
                return sendFault(connection, req, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "soap:Client",
                                 "UnsupportedEncoding: send the body plain, gzip or deflate", true);
            req.inflater = std::make_unique<Inflater>();
            if (!req.inflater->start()) return MHD_NO;
        }
        return MHD_YES;
    }

    // Takes a piece of the body. The limit counts what the body expands to;
    // past it, or past a broken compressed stream, the rest is read and
    // dropped, and the answer is a refusal.
    void receive(Request &req, const char *data, std::size_t size) {
        if (req.tooLarge || req.badBody) return;
        if (req.inflater) {
            if (!req.inflater->feed(data, size, req.body, req.bodyLimit)) req.badBody = true;
        } else if (req.body.size() + size <= req.bodyLimit) {
            req.body.append(data, size);
        } else {
            req.tooLarge = true;
        }
        if (req.body.size() > req.bodyLimit) req.tooLarge = true;
        if (req.tooLarge || req.badBody) std::string().swap(req.body);
    }

    // The answer to a whole request; runs on a worker.
    Reply answerRequest(const std::string &authorization, bool sentAuthorization, const std::string &body,
                        std::string &user) {
        const auto identity = server.authenticate(bearerToken(authorization));
        user = identity.user;
        if (identity.status != Server::Identity::Viewer) return Server::refuse(identity, sentAuthorization);
        return server.answer(body, identity.user);
    }

    // The whole request is in. Refusals go out at once; anything that reads
    // the database goes to a worker while the connection is suspended, and
    // its answer is queued when the library calls again after the resume.
    MHD_Result respond(MHD_Connection *connection, Request &req) {
        if (req.reply) {
            Reply reply = std::move(*req.reply);
            req.reply.reset();
            // A refusal for want of a token or a right names the scheme.
            return send(connection, req, httpStatus(reply.kind), std::move(reply.envelope), false,
                        reply.kind == Reply::Kind::NotAuthorized);
        }
        if (ConnectionState *state = stateOf(connection)) {
            std::lock_guard lock(connectionsMutex);
            state->busy = true;
        }
        if (req.tooLarge) return refuseTooLarge(connection, req, kTooLarge);
        if (req.badBody)
            return sendFault(connection, req, MHD_HTTP_BAD_REQUEST, "soap:Client",
                             "MalformedRequest: the compressed body could not be read", true);

        const char *authorization = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        MHD_suspend_connection(connection);
        workers->submit([this, connection, &req, sent = authorization != nullptr,
                         header = std::string(authorization ? authorization : "")] {
            Reply reply = answerRequest(header, sent, req.body, req.user);
            std::string().swap(req.body);
            req.reply = std::move(reply);
            MHD_resume_connection(connection);
        });
        return MHD_YES;
    }

    MHD_Result onRequest(MHD_Connection *connection, const char *url, const char *method, const char *data,
                         std::size_t *size, void **context) {
        auto *req = static_cast<Request *>(*context);
        if (!req) {
            auto fresh = std::make_unique<Request>();
            fresh->method = method ? method : "";
            fresh->path = url ? url : "";
            fresh->peer = peerOf(connection);
            req = fresh.release();
            *context = req;
            return begin(connection, *req);
        }
        if (req->answered) {  // refused early; the rest of the body is dropped
            *size = 0;
            return MHD_YES;
        }
        if (*size > 0) {
            receive(*req, data, *size);
            *size = 0;
            return pastDeadline(connection) ? MHD_NO : MHD_YES;
        }
        return respond(connection, *req);
    }

    void onCompleted(MHD_Connection *connection, void **context, MHD_RequestTerminationCode how) {
        std::unique_ptr<Request> req(static_cast<Request *>(*context));
        *context = nullptr;
        if (ConnectionState *state = stateOf(connection)) {
            std::lock_guard lock(connectionsMutex);
            state->busy = false;
            state->answeredOne = true;
            state->start = Clock::now();
        }
        if (!req) return;
        const std::string what = req->method.empty() ? "(unreadable request)" : logSafe(req->method) + " " + logSafe(req->path);
        std::string status = req->answered ? std::to_string(req->status) : "-";
        if (how != MHD_REQUEST_TERMINATED_COMPLETED_OK)
            status += how == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED ? " (timed out)" : " (cut off)";
        logLine(req->peer, what, status, req->answered ? req->answerBytes : 0, req->user);
    }

    void onConnection(MHD_Connection *connection, void **socketContext, MHD_ConnectionNotificationCode code) {
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto state = std::make_unique<ConnectionState>();
            const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            state->fd = info ? info->connect_fd : -1;
            state->start = Clock::now();
            state->peer = peerOf(connection);
            std::lock_guard lock(connectionsMutex);
            connections.insert(state.get());
            *socketContext = state.release();
            return;
        }
        std::unique_ptr<ConnectionState> state(static_cast<ConnectionState *>(*socketContext));
        *socketContext = nullptr;
        if (!state) return;
        bool timedOut = false;
        {
            std::lock_guard lock(connectionsMutex);
            connections.erase(state.get());
            timedOut = state->cut && !state->answeredOne && !stopping;
        }
        if (timedOut) logLine(state->peer, "(request not received in time)", "-", 0, "");
    }

    // Cuts the connections whose request is overdue. A kept-alive
    // connection is left alone on stop: its client may already be sending
    // the next request, which gets its answer with "Connection: close"; one
    // that stays idle is closed at the end of the grace time. The library
    // closes a socket only after telling onConnection, which takes the same
    // lock, so every fd seen here is still the connection's own.
    void sweep() {
        const auto now = Clock::now();
        std::lock_guard lock(connectionsMutex);
        for (ConnectionState *state : connections) {
            if (state->busy || state->cut || state->fd < 0) continue;
            if (now - state->start > requestTimeout()) {
                ::shutdown(state->fd, SHUT_RDWR);
                state->cut = true;
            }
        }
    }

    std::size_t openConnections() {
        std::lock_guard lock(connectionsMutex);
        return connections.size();
    }

    // Hands the connections that wait in the listen queue to the library,
    // so that none accepted by the kernel is dropped on stop.
    void takeWaitingConnections() {
        for (;;) {
            sockaddr_storage addr{};
            socklen_t size = sizeof addr;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&addr), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr *>(&addr), size);
        }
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

ListenAddress HttpService::bound() const { return impl_->bound; }

bool HttpService::serve(std::string &error) {
    Impl &impl = *impl_;
    if (impl.listenFd < 0) {
        error = "not bound";
        return false;
    }
    const unsigned threads = impl.options.threads > 0
                                 ? static_cast<unsigned>(impl.options.threads)
                                 : std::max(8u, std::thread::hardware_concurrency());
    // A few event loops move the bytes of every connection; the workers do
    // the database work, one request each at a time.
    const unsigned loops = std::min(4u, threads);
    impl.workers = std::make_unique<Workers>(threads);
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (impl.v6) flags |= MHD_USE_IPv6;
    auto onRequest = [](void *cls, MHD_Connection *connection, const char *url, const char *method, const char *,
                        const char *data, std::size_t *size, void **context) {
        return static_cast<Impl *>(cls)->onRequest(connection, url, method, data, size, context);
    };
    auto onCompleted = [](void *cls, MHD_Connection *connection, void **context, MHD_RequestTerminationCode how) {
        static_cast<Impl *>(cls)->onCompleted(connection, context, how);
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
        self.log.line(logSafe(message));
    };
    using LogCallback = void (*)(void *, const char *, va_list);
    impl.daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, +onRequest, &impl,
        MHD_OPTION_EXTERNAL_LOGGER, static_cast<LogCallback>(+onLibraryMessage), &impl,
        MHD_OPTION_LISTEN_SOCKET, impl.listenFd,
        MHD_OPTION_THREAD_POOL_SIZE, loops,
        MHD_OPTION_CONNECTION_LIMIT, impl.options.maxConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, impl.options.maxPerPeer,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(impl.options.timeoutSeconds),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, +onCompleted, &impl,
        MHD_OPTION_NOTIFY_CONNECTION, +onConnection, &impl,
        MHD_OPTION_END);
    if (!impl.daemon) {
        impl.workers.reset();
        error = "the HTTP server cannot start";
        return false;
    }

    while (!impl.waitForStop(kSweepInterval)) impl.sweep();

    // Stop taking connections, but serve those the kernel has already
    // accepted; after shutdown() the port refuses new ones.
    impl.stopping = true;
    MHD_quiesce_daemon(impl.daemon);
    impl.takeWaitingConnections();
    ::shutdown(impl.listenFd, SHUT_RDWR);
    const auto graceEnd = Clock::now() + std::chrono::seconds(impl.options.graceSeconds);
    while (impl.openConnections() > 0 && Clock::now() < graceEnd) {
        impl.sweep();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Every suspended connection must be resumed before the library stops;
    // each job is bounded by the database's busy timeout.
    impl.workers->finish();
    MHD_stop_daemon(impl.daemon);
    impl.daemon = nullptr;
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

#include "monserver/http.h"

#include "monserver/http/budget.h"
#include "monserver/http/inflater.h"
#include "monserver/http/metrics.h"
#include "monserver/http/tls.h"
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
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace monserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kXml = "text/xml; charset=utf-8";
constexpr const char *kText = "text/plain; charset=utf-8";
constexpr const char *kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// Per-connection memory of the library: the read buffer, the request line
// and headers, and the answer's headers. Larger headers get 431 from it.
constexpr std::size_t kConnectionMemory = 64 * 1024;
constexpr unsigned kTooLarge = 413;
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
// What one connection may leave to the kernel's send buffer (which the
// kernel doubles, bookkeeping included): enough to keep a peer on loopback
// or a near network busy, small enough that a slow one holds little past
// the library and its deadline.
constexpr int kSendBuffer = 64 * 1024;

// What a connection is doing, for the deadlines, the answers' budget and a
// graceful stop. Guarded by Impl::connectionsMutex.
struct ConnectionState {
    int fd = -1;
    Clock::time_point start;  // when the connection opened or its last answer went out
    bool busy = false;        // a whole request is in, its answer under way
    bool answeredOne = false; // a kept-alive connection between requests
    bool cut = false;         // shut down by a deadline, the answers' budget or the stop
    bool sending = false;     // an answer is queued and going out
    bool answered = false;    // an answer was queued; its bytes may still wait in the kernel
    Clock::time_point answerSince;
    std::size_t answerBytes = 0;
    std::string peer;
};

// One HTTP request, from its first call into the handler to its log line.
struct Request {
    enum class Stage { Headers, Authenticating, Body };
    std::string method, path, peer, user;
    Clock::time_point began = Clock::now();
    Metrics::Kind kind = Metrics::Kind::Other;
    Stage stage = Stage::Headers;
    std::string authorization;
    bool tokenSent = false;
    std::string body;
    std::size_t held = 0;       // bytes of the body budget this body holds
    std::size_t bodyLimit = 0;  // what the request limit leaves after the headers
    std::optional<std::size_t> declared;  // Content-Length
    std::unique_ptr<Inflater> inflater;
    bool tooLarge = false;
    bool badBody = false;
    bool overBudget = false;
    bool answered = false;
    unsigned status = 0;
    std::size_t answerBytes = 0;
    double seconds = 0;  // from the headers to the answer queued
    std::string fault;   // the Fault string of a refusal or failure, for the log
    std::string_view faultWord;  // its word, from the table of soap/fault.h
    // Set by a worker while the connection is suspended, read by the event
    // loop after it resumes; resuming orders the two.
    std::optional<Reply> reply;
    // The answer to GET /healthz, likewise.
    std::optional<std::pair<unsigned, std::string>> health;
};

// An answer's text, its own or shared with other answers, held by the
// library's response until it has gone out.
struct OwnedAnswer {
    std::string text;
    std::shared_ptr<const std::string> shared;
    std::size_t size;  // counted in the budget
    Budget *budget;
    std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(text); }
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
    Log quiet{nullptr};
    Log &log;
    Budget bodies;   // request bodies in memory, all connections together
    Budget answers;  // answers queued and not yet sent, all connections together
    Metrics metrics;
    ListenAddress bound;
    int listenFd = -1;
    bool v6 = false;
    MHD_Daemon *daemon = nullptr;
    // The library's event loops never read the listening socket: one thread
    // accepts and hands each connection over, and stops when told to. The
    // library's own way to stop accepting (MHD_quiesce_daemon) races with
    // its event loops and can abort the process.
    std::thread acceptor;
    int wakeFd = -1;  // an eventfd that tells the acceptor to stop
    std::unique_ptr<Workers> readers;  // authentication, health, reading requests, queries
    std::unique_ptr<Workers> writers;  // changes, which may wait for the write lock

    std::mutex connectionsMutex;
    std::unordered_set<ConnectionState *> connections;
    // Connections the library has closed while their answer's last bytes
    // still waited in the kernel: a copy of the descriptor keeps each
    // socket ours until the peer has taken them or the answer's deadline
    // has passed.
    struct Draining {
        int fd;
        Clock::time_point deadline;
    };
    std::vector<Draining> draining;
    std::size_t handedOver = 0;  // accepted and handed to the library, not yet started

    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopRequested = false;
    std::atomic<bool> stopping{false};  // answers close their connection

    Impl(Server &s, HttpOptions o)
        : server(s), options(std::move(o)), log(options.log ? *options.log : quiet),
          bodies(std::max(options.bodyBudget, options.maxRequest)),
          answers(std::max(options.answerBudget, std::size_t{1})) {}
    ~Impl() {
        stopAccepting();
        finishWorkers();
        if (daemon) MHD_stop_daemon(daemon);
        if (listenFd >= 0) ::close(listenFd);
        if (wakeFd >= 0) ::close(wakeFd);
        for (const Draining &left : draining) resetAndClose(left.fd);
    }
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    // Readers first: a reader may still hand a change to the writers.
    void finishWorkers() {
        if (readers) readers->finish();
        if (writers) writers->finish();
    }

    std::chrono::seconds requestTimeout() const { return std::chrono::seconds(options.requestTimeoutSeconds); }
    std::chrono::seconds answerTimeout() const { return std::chrono::seconds(options.answerTimeoutSeconds); }

    void logRequest(const Request &req, std::string_view status) {
        if (!log.enabled()) return;
        const std::string what = req.method.empty() ? "(unreadable request)" : logSafe(req.method) + " " + logSafe(req.path);
        char took[32];
        std::snprintf(took, sizeof took, " %.1fms", req.seconds * 1000);
        std::string line = logSafe(req.peer) + " \"" + what + "\" " + std::string(status) + " " +
                           std::to_string(req.answered ? req.answerBytes : 0) +
                           " user=" + (req.user.empty() ? "-" : logSafe(req.user)) + (req.answered ? took : "");
        if (!req.fault.empty()) line += " fault=\"" + logSafe(req.fault) + "\"";
        log.line(line);
    }

    // Queues an answer that owns its text, or shares it: the library sends
    // from those bytes, never a copy. Its bytes count against the answers'
    // budget until the library frees it, a shared answer on every
    // connection that sends it, as though it were its own: the budget
    // bounds what slow peers may hold up, and a cut connection gives back
    // what it was counted for.
    MHD_Result send(MHD_Connection *connection, Request &req, unsigned status, std::string text,
                    const char *type = kXml, bool close = false, bool challenge = false,
                    std::shared_ptr<const std::string> shared = nullptr) {
        auto *owned = new OwnedAnswer{std::move(text), std::move(shared), 0, &answers};
        const std::string_view bytes = owned->bytes();
        const std::size_t size = owned->size = bytes.size();
        MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
            size, const_cast<char *>(bytes.data()),
            [](void *p) {
                auto *answer = static_cast<OwnedAnswer *>(p);
                answer->budget->give(answer->size);
                delete answer;
            },
            owned);
        if (!response) {
            delete owned;
            return MHD_NO;
        }
        answers.force(size);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        if (challenge) MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer realm=\"monserver\"");
        if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW,
                                    req.path == "/healthz" || req.path == "/metrics" ? "GET" : "POST");
        if (status == MHD_HTTP_SERVICE_UNAVAILABLE || soap::faultWord(req.faultWord).retryable)
            MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
        if (close || stopping) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        req.status = status;
        req.answerBytes = size;
        req.seconds = std::chrono::duration<double>(Clock::now() - req.began).count();
        if (ConnectionState *state = stateOf(connection)) {
            std::lock_guard lock(connectionsMutex);
            state->sending = true;
            state->answered = true;
            state->answerSince = Clock::now();
            state->answerBytes = size;
            makeRoomForAnswers(state);
        }
        metrics.setGauges(bodies.used(), answers.used());
        const MHD_Result queued = MHD_queue_response(connection, status, response);
        MHD_destroy_response(response);
        req.answered = queued == MHD_YES;
        return queued;
    }

    // Answers waiting on their peers past the budget: the connections that
    // have waited longest are cut, never the one just answered. Their bytes
    // come back once the library has closed them. Under connectionsMutex.
    void makeRoomForAnswers(const ConnectionState *fresh) {
        if (answers.used() <= answers.cap()) return;
        std::vector<ConnectionState *> waiting;
        std::size_t leaving = 0;  // bytes of connections already cut
        for (ConnectionState *state : connections) {
            if (!state->sending || state == fresh) continue;
            if (state->cut) leaving += state->answerBytes;
            else waiting.push_back(state);
        }
        std::sort(waiting.begin(), waiting.end(),
                  [](const ConnectionState *a, const ConnectionState *b) { return a->answerSince < b->answerSince; });
        std::size_t used = answers.used() - std::min(leaving, answers.used());
        for (ConnectionState *state : waiting) {
            if (used <= answers.cap()) break;
            cut(*state, true);
            used -= std::min(used, state->answerBytes);
        }
    }

    // Shuts the connection down. An answer's cut also drops what of it
    // still waits in the kernel: connecting the socket to AF_UNSPEC resets
    // the connection at once (the library would otherwise keep the socket
    // open while the rest trickles out), and the descriptor stays the
    // library's to close.
    static void cut(ConnectionState &state, bool dropUnsent = false) {
        if (state.fd >= 0) {
            if (dropUnsent) reset(state.fd);
            ::shutdown(state.fd, SHUT_RDWR);
        }
        state.cut = true;
    }

    static void reset(int fd) {
        sockaddr none{};
        none.sa_family = AF_UNSPEC;
        // A failure leaves the caller's shutdown or close to end the connection.
        (void)::connect(fd, &none, sizeof none);
    }

    static void resetAndClose(int fd) {
        reset(fd);
        ::close(fd);
    }

    // Bytes of an answer that the peer has not yet taken from the kernel.
    static int unsentBytes(int fd) {
        int queued = 0;
        return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
    }

    MHD_Result sendReply(MHD_Connection *connection, Request &req, Reply reply, bool close = false) {
        if (reply.isFault()) {
            req.fault = reply.fault.text();
            req.faultWord = soap::faultWord(reply.fault.word).word;
        }
        // A refusal for want of a token or a right names the scheme.
        const bool challenge = reply.kind == Reply::Kind::NotAuthorized;
        return send(connection, req, httpStatus(reply), std::move(reply.envelope), kXml, close || challenge,
                    challenge, std::move(reply.shared));
    }

    // A Fault of the front end's own; its HTTP status is its word's unless
    // `status` names another.
    MHD_Result sendFault(MHD_Connection *connection, Request &req, std::string_view word, std::string_view message,
                         bool close = false, unsigned status = 0) {
        const soap::Fault fault(word, std::string(message));
        req.fault = fault.text();
        req.faultWord = soap::faultWord(word).word;
        if (status == 0) status = soap::faultWord(word).httpStatus;
        return send(connection, req, status, soap::faultResponse(fault), kXml, close);
    }

    MHD_Result refuseTooLarge(MHD_Connection *connection, Request &req, unsigned status) {
        return sendFault(connection, req, soap::word::kRequestTooLarge,
                         "the request exceeds " + std::to_string(options.maxRequest) + " bytes", true, status);
    }

    MHD_Result sendBusy(MHD_Connection *connection, Request &req) {
        return sendFault(connection, req, soap::word::kServerBusy,
                         "the bodies of the requests under way fill the server's " + std::to_string(bodies.cap()) +
                             " bytes for them; try again",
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

    void markBusy(MHD_Connection *connection) {
        if (ConnectionState *state = stateOf(connection)) {
            std::lock_guard lock(connectionsMutex);
            state->busy = true;
        }
    }

    // Runs `job` on `pool` with the connection suspended; the library calls
    // again once the job has resumed it.
    void offload(MHD_Connection *connection, Workers &pool, const std::string &key, std::function<void()> job) {
        MHD_suspend_connection(connection);
        pool.submit(key, [connection, job = std::move(job)] {
            job();
            MHD_resume_connection(connection);
        });
    }

    // GET /healthz: 200 when the database can be read, 503 otherwise.
    MHD_Result health(MHD_Connection *connection, Request &req) {
        req.kind = Metrics::Kind::Health;
        if (req.health) {
            auto [status, text] = std::move(*req.health);
            req.health.reset();
            if (status != MHD_HTTP_OK) req.fault = text;
            return send(connection, req, status, text + "\n", kText);
        }
        markBusy(connection);
        offload(connection, *readers, "health", [this, &req] {
            // Any user will do: asking for a right reads the user table.
            Reply reply = server.answer(soap::accessRequest("view"), "");
            if (!reply.isFault()) {
                req.health.emplace(MHD_HTTP_OK, "ok");
                return;
            }
            req.health.emplace(MHD_HTTP_SERVICE_UNAVAILABLE, reply.fault.text());
            req.faultWord = soap::faultWord(reply.fault.word).word;
        });
        return MHD_YES;
    }

    // The first call for a request: its headers are in. Anything that
    // needs no body is answered at once, and the token is checked before a
    // byte of the body is read, so that a peer that may not ask costs no
    // body memory.
    MHD_Result begin(MHD_Connection *connection, Request &req) {
        if (req.method == MHD_HTTP_METHOD_GET && req.path == "/healthz") return health(connection, req);
        if (req.method == MHD_HTTP_METHOD_GET && req.path == "/metrics") {
            req.kind = Metrics::Kind::Metrics;
            metrics.setGauges(bodies.used(), answers.used());
            return send(connection, req, MHD_HTTP_OK, metrics.text(), kMetricsType);
        }
        if (req.method != MHD_HTTP_METHOD_POST)
            return sendFault(connection, req, soap::word::kMethodNotAllowed,
                             req.path == "/healthz" || req.path == "/metrics" ? "use GET for " + req.path
                                                                              : "send SOAP requests with POST",
                             true);
        const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        const std::size_t headers = info ? info->header_size : 0;
        if (headers > options.maxRequest) return refuseTooLarge(connection, req, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE);
        req.bodyLimit = options.maxRequest - headers;

        const std::string_view length = headerValue(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        std::uint64_t declared = 0;
        if (!length.empty() && std::from_chars(length.data(), length.data() + length.size(), declared).ec == std::errc() &&
            declared > req.bodyLimit)
            return refuseTooLarge(connection, req, kTooLarge);
        if (!length.empty()) req.declared = static_cast<std::size_t>(std::min<std::uint64_t>(declared, req.bodyLimit));

        const std::string_view encoding = headerValue(connection, MHD_HTTP_HEADER_CONTENT_ENCODING);
        if (!encoding.empty() && !equalsIgnoringCase(encoding, "identity")) {
            if (!equalsIgnoringCase(encoding, "gzip") && !equalsIgnoringCase(encoding, "deflate"))
                return sendFault(connection, req, soap::word::kUnsupportedEncoding,
                                 "send the body plain, gzip or deflate", true);
            req.inflater = std::make_unique<Inflater>();
            if (!req.inflater->start()) return MHD_NO;
        }

        const char *authorization = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        req.tokenSent = authorization != nullptr;
        req.authorization = authorization ? authorization : "";
        req.stage = Request::Stage::Authenticating;
        // Peers take turns at the token check, so that one address sending
        // many requests delays only its own.
        offload(connection, *readers, "peer " + req.peer, [this, &req] {
            const auto identity = server.authenticate(bearerToken(req.authorization));
            req.user = identity.user;
            std::string().swap(req.authorization);
            if (identity.status != Server::Identity::Viewer) req.reply = Server::refuse(identity, req.tokenSent);
        });
        return MHD_YES;
    }

    // Makes room in the body for `more` bytes within the bodies' budget.
    bool grow(Request &req, std::size_t more) {
        const std::size_t needed = req.body.size() + more;
        if (needed <= req.body.capacity()) return true;
        std::size_t capacity = std::max({needed, 2 * req.body.capacity(), std::size_t{4096}});
        // A plain body of announced length is held at that length, in one
        // piece, so that growing it never copies.
        if (!req.inflater && req.declared) capacity = std::max(needed, *req.declared);
        const std::size_t extra = capacity - req.held;
        if (capacity > req.held && !bodies.take(extra)) return false;
        req.body.reserve(capacity);
        req.held = std::max(req.held, capacity);
        return true;
    }

    void releaseBody(Request &req) {
        std::string().swap(req.body);
        bodies.give(req.held);
        req.held = 0;
    }

    // Takes a piece of the body. The limit counts what the body expands to,
    // measured as it is inflated; past it, past the bodies' budget, or past
    // a broken compressed stream, the rest is read and dropped, and the
    // answer is a refusal.
    void receive(Request &req, const char *data, std::size_t size) {
        if (req.tooLarge || req.badBody || req.overBudget) return;
        const auto append = [&](std::string_view piece) {
            if (req.body.size() + piece.size() > req.bodyLimit) {
                req.tooLarge = true;
                return false;
            }
            if (!grow(req, piece.size())) {
                req.overBudget = true;
                return false;
            }
            req.body.append(piece);
            return true;
        };
        if (req.inflater) {
            if (req.inflater->feed(data, size, append) == Inflater::Fed::Broken) req.badBody = true;
        } else {
            append(std::string_view(data, size));
        }
        if (req.tooLarge || req.badBody || req.overBudget) releaseBody(req);
    }

    // Reads the whole request on a reader; a change goes on to a writer,
    // so that changes waiting for the write lock never hold up a read.
    void answer(MHD_Connection *connection, Request &req) {
        MHD_suspend_connection(connection);
        readers->submit("user " + req.user, [this, connection, &req] {
            auto request = std::make_shared<Server::Request>(server.read(req.body));
            releaseBody(req);
            req.kind = request->isChange() ? Metrics::Kind::Change : Metrics::Kind::Read;
            const auto run = [this, connection, &req, request] {
                req.reply = server.answerShared(*request, req.user);
                MHD_resume_connection(connection);
            };
            const bool isChange = request->isChange();
            if (isChange) writers->submit("user " + req.user, run);
            else run();
        });
    }

    // The whole request is in. Refusals go out at once; anything that reads
    // the database goes to a worker while the connection is suspended, and
    // its answer is queued when the library calls again after the resume.
    MHD_Result respond(MHD_Connection *connection, Request &req) {
        if (req.reply) {
            Reply reply = std::move(*req.reply);
            req.reply.reset();
            return sendReply(connection, req, std::move(reply));
        }
        markBusy(connection);
        if (req.tooLarge) return refuseTooLarge(connection, req, kTooLarge);
        if (req.badBody)
            return sendFault(connection, req, soap::word::kMalformedRequest,
                             "the compressed body could not be read", true, MHD_HTTP_BAD_REQUEST);
        if (req.overBudget) return sendBusy(connection, req);
        answer(connection, req);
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
        if (req->kind == Metrics::Kind::Health) return health(connection, *req);
        if (req->stage == Request::Stage::Authenticating) {
            // The call after the token check: a refusal goes out before a
            // byte of the body is read.
            req->stage = Request::Stage::Body;
            if (req->reply) {
                Reply refusal = std::move(*req->reply);
                req->reply.reset();
                *size = 0;
                return sendReply(connection, *req, std::move(refusal), true);
            }
            // A plain body of announced length takes its room in the
            // bodies' budget now, so that a refusal can still go out first.
            if (req->declared && *req->declared > 0 && !req->inflater && !grow(*req, *req->declared))
                return sendBusy(connection, *req);
            if (*size == 0) return MHD_YES;  // the library's repeat of the headers call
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
            state->sending = false;
            state->answerBytes = 0;
            state->answeredOne = true;
            state->start = Clock::now();
        }
        if (!req) return;
        releaseBody(*req);
        std::string status = req->answered ? std::to_string(req->status) : "-";
        if (how != MHD_REQUEST_TERMINATED_COMPLETED_OK)
            status += how == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED ? " (timed out)" : " (cut off)";
        if (req->answered) {
            metrics.request(req->kind, req->status, req->seconds, req->faultWord);
        }
        metrics.setGauges(bodies.used(), answers.used());
        logRequest(*req, status);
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
            if (handedOver > 0) --handedOver;
            *socketContext = state.release();
            metrics.connectionOpened();
            return;
        }
        std::unique_ptr<ConnectionState> state(static_cast<ConnectionState *>(*socketContext));
        *socketContext = nullptr;
        if (!state) return;
        metrics.connectionClosed();
        bool timedOut = false;
        {
            std::lock_guard lock(connectionsMutex);
            connections.erase(state.get());
            timedOut = state->cut && !state->answeredOne && !state->sending && !stopping;
            keepWhileDraining(*state);
        }
        if (timedOut) log.line(logSafe(state->peer) + " \"(request not received in time)\" - 0 user=-");
    }

    // The library is about to close a connection: what of its answer
    // still waits in the kernel goes on under the answer's deadline.
    // Under connectionsMutex.
    void keepWhileDraining(const ConnectionState &state) {
        if (state.fd < 0 || state.cut || !state.answered || unsentBytes(state.fd) == 0) return;
        const int copy = ::fcntl(state.fd, F_DUPFD_CLOEXEC, 0);
        // Without a copy the socket is closed at once, its rest dropped.
        if (copy < 0) reset(state.fd);
        else draining.push_back({copy, state.answerSince + answerTimeout()});
    }

    // Closes the drained copies, and resets those past their deadline.
    // Under connectionsMutex.
    void sweepDraining(Clock::time_point now, bool all = false) {
        std::erase_if(draining, [&](const Draining &left) {
            if (unsentBytes(left.fd) == 0) ::close(left.fd);
            else if (all || now > left.deadline) resetAndClose(left.fd);
            else return false;
            return true;
        });
    }

    // Cuts the connections whose request or answer is overdue. A
    // kept-alive connection is left alone on stop: its client may already
    // be sending the next request, which gets its answer with "Connection:
    // close"; one that stays idle is closed at the end of the grace time.
    // The library closes a socket only after telling onConnection, which
    // takes the same lock, so every fd seen here is still the connection's
    // own.
    void sweep() {
        const auto now = Clock::now();
        std::lock_guard lock(connectionsMutex);
        sweepDraining(now);
        for (ConnectionState *state : connections) {
            if (state->cut || state->fd < 0) continue;
            // An answer is late until the peer has taken its last byte,
            // also from the kernel's buffers once the library is done.
            const bool answerDue = state->sending || (state->answered && !state->busy && unsentBytes(state->fd) > 0);
            if (answerDue && now - state->answerSince > answerTimeout()) cut(*state, true);
            else if (!answerDue && !state->busy && now - state->start > requestTimeout()) cut(*state);
        }
    }

    // Open connections, counting those handed to the library that it has
    // not started yet, so that a stop waits for them too.
    std::size_t openConnections() {
        std::lock_guard lock(connectionsMutex);
        return connections.size() + handedOver + draining.size();
    }

    // Hands the connections that wait in the listen queue to the library
    // (which closes any it cannot take); false when the queue is empty, true
    // when accepting failed for want of descriptors or memory.
    bool takeWaitingConnections() {
        for (;;) {
            sockaddr_storage addr{};
            socklen_t size = sizeof addr;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&addr), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
            }
            // A failure leaves the kernel's own size, which only costs memory.
            (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
            {
                std::lock_guard lock(connectionsMutex);
                ++handedOver;
            }
            if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr *>(&addr), size) != MHD_YES) {
                std::lock_guard lock(connectionsMutex);
                --handedOver;
            }
        }
    }

    void startAccepting() {
        acceptor = std::thread([this] {
            pollfd watched[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            for (;;) {
                if (::poll(watched, 2, -1) < 0) {
                    // Never give up accepting: a failed poll (out of memory)
                    // is tried again a little later.
                    if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                if (watched[1].revents != 0) return;
                // Out of descriptors: wait a little for some to close rather
                // than spin on a queue that stays readable.
                if (watched[0].revents != 0 && takeWaitingConnections())
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    void stopAccepting() {
        if (!acceptor.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
        acceptor.join();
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
    impl.readers = std::make_unique<Workers>(threads, perUser);
    impl.writers = std::make_unique<Workers>(std::max(2u, threads / 4), perUser);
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
            impl.finishWorkers();
            return false;
        }
        serveTlsPair(std::move(pair));
    }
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
    std::vector<MHD_OptionItem> tlsOptions;
    if (tls) {
        tlsOptions.push_back({MHD_OPTION_HTTPS_CERT_CALLBACK, 0, reinterpret_cast<void *>(tlsCertificateCallback())});
    }
    tlsOptions.push_back({MHD_OPTION_END, 0, nullptr});
    impl.wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (impl.wakeFd < 0) {
        error = std::string("the HTTP server cannot start: ") + std::strerror(errno);
        impl.finishWorkers();
        return false;
    }
    impl.daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, +onRequest, &impl,
        MHD_OPTION_EXTERNAL_LOGGER, static_cast<LogCallback>(+onLibraryMessage), &impl,
        MHD_OPTION_THREAD_POOL_SIZE, loops,
        MHD_OPTION_CONNECTION_LIMIT, impl.options.maxConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, impl.options.maxPerPeer,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(impl.options.timeoutSeconds),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, +onCompleted, &impl,
        MHD_OPTION_NOTIFY_CONNECTION, +onConnection, &impl,
        MHD_OPTION_ARRAY, tlsOptions.data(),
        MHD_OPTION_END);
    if (!impl.daemon) {
        impl.finishWorkers();
        error = tls ? "the HTTP server cannot start: the TLS certificate or key was not accepted"
                    : "the HTTP server cannot start";
        return false;
    }
    impl.startAccepting();
    if (ready) ready();

    while (!impl.waitForStop(kSweepInterval)) impl.sweep();

    // Stop taking connections, but serve those the kernel has already
    // accepted; after shutdown() the port refuses new ones.
    impl.stopping = true;
    impl.stopAccepting();
    impl.takeWaitingConnections();
    ::shutdown(impl.listenFd, SHUT_RDWR);
    const auto graceEnd = Clock::now() + std::chrono::seconds(impl.options.graceSeconds);
    while (impl.openConnections() > 0 && Clock::now() < graceEnd) {
        impl.sweep();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Every suspended connection must be resumed before the library stops;
    // each job is bounded by the database's busy timeout.
    impl.finishWorkers();
    MHD_stop_daemon(impl.daemon);
    impl.daemon = nullptr;
    {
        std::lock_guard lock(impl.connectionsMutex);
        impl.sweepDraining(Clock::now(), true);
    }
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

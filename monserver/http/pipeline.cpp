#include "monserver/http/pipeline.h"

#include "monserver/http/inflater.h"

#include "soap/fault.h"
#include "soap/soap.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <netdb.h>

namespace monserver {
namespace {

constexpr const char *kXml = "text/xml; charset=utf-8";
constexpr const char *kText = "text/plain; charset=utf-8";
constexpr const char *kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr unsigned kTooLarge = 413;

// An answer's text, its own or shared with other answers, held by the
// library's response until it has gone out.
struct OwnedAnswer {
    std::string text;
    std::shared_ptr<const std::string> shared;
    std::size_t size;  // counted in the budget
    Budget *budget;
    std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(text); }
};

ConnectionState *stateOf(MHD_Connection *connection) {
    const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionState *>(info->socket_context) : nullptr;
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

std::string operationFields(const RequestSummary &summary, std::optional<bool> granted) {
    if (summary.operation.empty()) return {};
    std::string out = " op=";
    out += summary.operation;
    if (!summary.ids.empty()) {
        out += " ids=";
        for (std::size_t i = 0; i < summary.ids.size(); ++i) {
            if (i) out += ',';
            out += std::to_string(summary.ids[i]);
        }
        if (summary.idCount > summary.ids.size()) out += "...(" + std::to_string(summary.idCount) + ")";
    }
    if (summary.operation == "access") {
        // The right as sent, of which a refused one may be anything.
        constexpr std::size_t kLongestRight = 32;
        out += " right=\"" + logSafe(std::string_view(summary.right).substr(0, kLongestRight)) + "\"";
        if (granted) out += *granted ? " granted=yes" : " granted=no";
    }
    if (summary.change != 0) out += " change=" + std::to_string(summary.change);
    return out;
}

std::string peerOf(MHD_Connection *connection) {
    const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return numericHost(info ? info->client_addr : nullptr);
}

// One HTTP request, from its first call into the handler to its log line.
struct RequestPipeline::Request {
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
    bool overShare = false;  // of the budget, past the user's share
    bool answered = false;
    unsigned status = 0;
    std::size_t answerBytes = 0;
    double seconds = 0;  // from the headers to the answer queued
    std::string fault;   // the Fault string of a refusal or failure, for the log
    std::string_view faultWord;  // its word, from the table of soap/fault.h
    RequestSummary summary;      // what it asked, once read
    std::optional<bool> granted;  // an access check's answer
    // Set by a worker while the connection is suspended, read by the event
    // loop after it resumes; resuming orders the two.
    std::optional<Reply> reply;
    // The answer to GET /healthz, likewise.
    std::optional<std::pair<unsigned, std::string>> health;
};

RequestPipeline::RequestPipeline(Server &server, const HttpOptions &options, Log &log, Budget &bodies, Budget &answers,
                                 Metrics &metrics, Connections &connections, const std::atomic<bool> &stopping)
    : server(server), options(options), log(log), bodies(bodies), answers(answers), metrics(metrics),
      connections(connections), stopping(stopping), userShare(std::max(options.maxRequest, bodies.cap() / 2)) {}

void RequestPipeline::startWorkers(unsigned threads, unsigned perUser) {
    readers = std::make_unique<Workers>(threads, perUser);
    writers = std::make_unique<Workers>(std::max(2u, threads / 4), perUser);
}

// Readers first: a reader may still hand a change to the writers.
void RequestPipeline::finishWorkers() {
    if (readers) readers->finish();
    if (writers) writers->finish();
}

void RequestPipeline::logRequest(const Request &req, std::string_view status) {
    if (!log.enabled()) return;
    const std::string what = req.method.empty() ? "(unreadable request)" : logSafe(req.method) + " " + logSafe(req.path);
    char took[32];
    std::snprintf(took, sizeof took, " %.1fms", req.seconds * 1000);
    std::string line = logSafe(req.peer) + " \"" + what + "\" " + std::string(status) + " " +
                       std::to_string(req.answered ? req.answerBytes : 0) +
                       " user=" + (req.user.empty() ? "-" : logSafe(req.user)) + (req.answered ? took : "");
    line += operationFields(req.summary, req.granted);
    if (!req.fault.empty()) line += " fault=\"" + logSafe(req.fault) + "\"";
    log.line(line);
}

// Queues an answer that owns its text, or shares it: the library sends
// from those bytes, never a copy. Its bytes count against the answers'
// budget until the library frees it, a shared answer on every
// connection that sends it, as though it were its own: the budget
// bounds what slow peers may hold up, and a cut connection gives back
// what it was counted for.
MHD_Result RequestPipeline::send(MHD_Connection *connection, Request &req, unsigned status, std::string text,
                                 const char *type, bool close, bool challenge,
                                 std::shared_ptr<const std::string> shared) {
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
                                req.path == "/healthz" || req.path == "/metrics" ? "GET, HEAD" : "POST");
    if (status == MHD_HTTP_SERVICE_UNAVAILABLE || soap::faultWord(req.faultWord).retryable)
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
    if (close || stopping) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    req.status = status;
    req.answerBytes = size;
    req.seconds = std::chrono::duration<double>(Clock::now() - req.began).count();
    if (ConnectionState *state = stateOf(connection)) connections.answerQueued(*state, size);
    metrics.setGauges(bodies.used(), answers.used());
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    req.answered = queued == MHD_YES;
    return queued;
}

MHD_Result RequestPipeline::sendReply(MHD_Connection *connection, Request &req, Reply reply, bool close) {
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
MHD_Result RequestPipeline::sendFault(MHD_Connection *connection, Request &req, std::string_view word,
                                      std::string_view message, bool close, unsigned status) {
    const soap::Fault fault(word, std::string(message));
    req.fault = fault.text();
    req.faultWord = soap::faultWord(word).word;
    if (status == 0) status = soap::faultWord(word).httpStatus;
    return send(connection, req, status, soap::faultResponse(fault), kXml, close);
}

MHD_Result RequestPipeline::refuseTooLarge(MHD_Connection *connection, Request &req, unsigned status) {
    return sendFault(connection, req, soap::word::kRequestTooLarge,
                     "the request exceeds " + std::to_string(options.maxRequest) + " bytes", true, status);
}

MHD_Result RequestPipeline::sendBusy(MHD_Connection *connection, Request &req) {
    if (req.overShare)
        return sendFault(connection, req, soap::word::kServerBusy,
                         "the bodies of your requests under way fill your share of the server's bytes for them (" +
                             std::to_string(userShare) + " of " + std::to_string(bodies.cap()) + "); try again",
                         true);
    return sendFault(connection, req, soap::word::kServerBusy,
                     "the bodies of the requests under way fill the server's " + std::to_string(bodies.cap()) +
                         " bytes for them; try again",
                     true);
}


bool RequestPipeline::pastDeadline(MHD_Connection *connection) {
    ConnectionState *state = stateOf(connection);
    return state && connections.pastDeadline(*state);
}

void RequestPipeline::markBusy(MHD_Connection *connection) {
    if (ConnectionState *state = stateOf(connection)) connections.markBusy(*state);
}

// Runs `job` on `pool` with the connection suspended; the library calls
// again once the job has resumed it.
void RequestPipeline::offload(MHD_Connection *connection, Workers &pool, const std::string &key,
                              std::function<void()> job) {
    MHD_suspend_connection(connection);
    pool.submit(key, [connection, job = std::move(job)] {
        job();
        MHD_resume_connection(connection);
    });
}

// GET or HEAD /healthz: 200 when the database can be read, 503 otherwise.
MHD_Result RequestPipeline::health(MHD_Connection *connection, Request &req) {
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
MHD_Result RequestPipeline::begin(MHD_Connection *connection, Request &req) {
    ConnectionState *state = stateOf(connection);
    if (state) connections.headersIn(*state);
    // HEAD is answered as GET is, without the body (the library leaves it out).
    const bool get = req.method == MHD_HTTP_METHOD_GET || req.method == MHD_HTTP_METHOD_HEAD;
    if (get && req.path == "/healthz") return health(connection, req);
    if (get && req.path == "/metrics") {
        req.kind = Metrics::Kind::Metrics;
        metrics.setGauges(bodies.used(), answers.used());
        return send(connection, req, MHD_HTTP_OK, metrics.text(), kMetricsType);
    }
    if (req.method != MHD_HTTP_METHOD_POST)
        return sendFault(connection, req, soap::word::kMethodNotAllowed,
                         req.path == "/healthz" || req.path == "/metrics" ? "use GET or HEAD for " + req.path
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
    offload(connection, *readers, "peer " + req.peer, [this, &req, state] {
        const auto identity = server.authenticate(bearerToken(req.authorization));
        req.user = identity.user;
        std::string().swap(req.authorization);
        // A valid token moves the connection out of the quota of those
        // without one.
        const bool valid = identity.status == Server::Identity::Viewer || identity.status == Server::Identity::NoViewRight;
        if (valid && state) connections.proven(*state);
        if (identity.status != Server::Identity::Viewer) req.reply = Server::refuse(identity, req.tokenSent);
    });
    return MHD_YES;
}

// Makes room in the body for `more` bytes within the bodies' budget.
bool RequestPipeline::grow(Request &req, std::size_t more) {
    const std::size_t needed = req.body.size() + more;
    if (needed <= req.body.capacity()) return true;
    std::size_t capacity = std::max({needed, 2 * req.body.capacity(), std::size_t{4096}});
    // A plain body of announced length is held at that length, in one
    // piece, so that growing it never copies.
    if (!req.inflater && req.declared) capacity = std::max(needed, *req.declared);
    const std::size_t extra = capacity - req.held;
    if (capacity > req.held) {
        if (!takeShare(req.user, extra)) {
            req.overShare = true;
            return false;
        }
        if (!bodies.take(extra)) {
            giveShare(req.user, extra);
            return false;
        }
    }
    req.body.reserve(capacity);
    req.held = std::max(req.held, capacity);
    return true;
}

void RequestPipeline::releaseBody(Request &req) {
    std::string().swap(req.body);
    bodies.give(req.held);
    giveShare(req.user, req.held);
    req.held = 0;
}

// One user's bodies hold at most their share of the budget, so that one
// user's many bodies never leave the others without room.
bool RequestPipeline::takeShare(const std::string &user, std::size_t bytes) {
    std::lock_guard lock(sharesMutex);
    std::size_t &held = shares[user];
    if (bytes > userShare - held) {
        if (held == 0) shares.erase(user);
        return false;
    }
    held += bytes;
    return true;
}

void RequestPipeline::giveShare(const std::string &user, std::size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(sharesMutex);
    const auto found = shares.find(user);
    if (found == shares.end()) return;
    found->second -= std::min(found->second, bytes);
    if (found->second == 0) shares.erase(found);
}

// Takes a piece of the body. The limit counts what the body expands to,
// measured as it is inflated; past it, past the bodies' budget, or past
// a broken compressed stream, the rest is read and dropped, and the
// answer is a refusal.
void RequestPipeline::receive(Request &req, const char *data, std::size_t size) {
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
void RequestPipeline::answer(MHD_Connection *connection, Request &req) {
    MHD_suspend_connection(connection);
    readers->submit("user " + req.user, [this, connection, &req] {
        auto request = std::make_shared<Server::Request>(server.read(req.body));
        releaseBody(req);
        req.kind = request->isChange() ? Metrics::Kind::Change : Metrics::Kind::Read;
        if (log.enabled()) req.summary = request->summary();
        const auto run = [this, connection, &req, request] {
            req.reply = server.answerShared(*request, req.user);
            if (req.summary.operation == "access" && !req.reply->isFault())
                if (const auto access = soap::parseAccess(req.reply->text()); std::holds_alternative<bool>(access))
                    req.granted = std::get<bool>(access);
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
MHD_Result RequestPipeline::respond(MHD_Connection *connection, Request &req) {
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

MHD_Result RequestPipeline::onRequest(MHD_Connection *connection, const char *url, const char *method,
                                      const char *data, std::size_t *size, void **context) {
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

void RequestPipeline::onCompleted(MHD_Connection *connection, void **context, MHD_RequestTerminationCode how) {
    std::unique_ptr<Request> req(static_cast<Request *>(*context));
    *context = nullptr;
    if (ConnectionState *state = stateOf(connection)) connections.requestDone(*state);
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

}  // namespace monserver

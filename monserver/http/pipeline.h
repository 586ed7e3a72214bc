// The request pipeline: what the library's event loops call for each
// request. Headers first (health, metrics and refusals answered at once,
// the token checked before a byte of the body is read), then the body
// within its limit and the bodies' budget, then the database work on the
// workers while the connection is suspended, then the answer and its log
// line.
#pragma once

#include "monserver/http.h"
#include "monserver/http/budget.h"
#include "monserver/http/connections.h"
#include "monserver/http/metrics.h"
#include "monserver/http/workers.h"

#include <microhttpd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace monserver {

// The peer's address, numeric; "-" when the library cannot tell it.
std::string peerOf(MHD_Connection *connection);

// What a request asked, as its log line writes it after the time taken:
// " op=OPERATION", then " ids=1,3,7" (the first RequestSummary::kMaxIds, then
// "...(N)" with the count of all), " right=R granted=yes|no" for an access
// check, " change=N" for a history or revert; empty for a request never read.
std::string operationFields(const RequestSummary &summary, std::optional<bool> granted);

class RequestPipeline {
public:
    RequestPipeline(Server &server, const HttpOptions &options, Log &log, Budget &bodies, Budget &answers,
                    Metrics &metrics, Connections &connections, const std::atomic<bool> &stopping);
    ~RequestPipeline() { finishWorkers(); }
    RequestPipeline(const RequestPipeline &) = delete;
    RequestPipeline &operator=(const RequestPipeline &) = delete;

    // `threads` readers (authentication, health, reading requests,
    // queries) and a quarter as many writers (changes, which may wait for
    // the write lock); one user holds at most `perUser` of either.
    void startWorkers(unsigned threads, unsigned perUser);
    // Runs every job submitted, so that no connection stays suspended.
    void finishWorkers();

    // The library's request handler and its completion notice.
    MHD_Result onRequest(MHD_Connection *connection, const char *url, const char *method, const char *data,
                         std::size_t *size, void **context);
    void onCompleted(MHD_Connection *connection, void **context, MHD_RequestTerminationCode how);

private:
    struct Request;

    void logRequest(const Request &req, std::string_view status);
    MHD_Result send(MHD_Connection *connection, Request &req, unsigned status, std::string text,
                    const char *type = "text/xml; charset=utf-8", bool close = false, bool challenge = false,
                    std::shared_ptr<const std::string> shared = nullptr);
    MHD_Result sendReply(MHD_Connection *connection, Request &req, Reply reply, bool close = false);
    // A Fault of the front end's own; its HTTP status is its word's unless
    // `status` names another.
    MHD_Result sendFault(MHD_Connection *connection, Request &req, std::string_view word, std::string_view message,
                         bool close = false, unsigned status = 0);
    MHD_Result refuseTooLarge(MHD_Connection *connection, Request &req, unsigned status);
    MHD_Result sendBusy(MHD_Connection *connection, Request &req);
    bool pastDeadline(MHD_Connection *connection);
    void markBusy(MHD_Connection *connection);
    void offload(MHD_Connection *connection, Workers &pool, const std::string &key, std::function<void()> job);
    MHD_Result health(MHD_Connection *connection, Request &req);
    MHD_Result begin(MHD_Connection *connection, Request &req);
    bool grow(Request &req, std::size_t more);
    void releaseBody(Request &req);
    bool takeShare(const std::string &user, std::size_t bytes);
    void giveShare(const std::string &user, std::size_t bytes);
    void receive(Request &req, const char *data, std::size_t size);
    void answer(MHD_Connection *connection, Request &req);
    MHD_Result respond(MHD_Connection *connection, Request &req);

    Server &server;
    const HttpOptions &options;
    Log &log;
    Budget &bodies;   // request bodies in memory, all connections together
    Budget &answers;  // answers queued and not yet sent, all connections together
    Metrics &metrics;
    Connections &connections;
    const std::atomic<bool> &stopping;  // answers close their connection
    std::unique_ptr<Workers> readers;
    std::unique_ptr<Workers> writers;
    // What each user's bodies hold of the bodies' budget, at most
    // `userShare` (half the budget, at least one whole request).
    const std::size_t userShare;
    std::mutex sharesMutex;
    std::unordered_map<std::string, std::size_t> shares;
};

}  // namespace monserver

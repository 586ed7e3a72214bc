// Serves a Server's SOAP requests over HTTP (or HTTPS): POST an envelope
// (text/xml) to any path with "Authorization: Bearer TOKEN". The token is
// checked from the headers, before the body is read. Answers:
//   200  a response envelope
//   401  a Fault "NotAuthorized: ..." (no token, unknown token, or a user
//        without the right), sent before the body is read
//   413  a Fault "RequestTooLarge: ..." (headers and body together, the body
//        counted after decompression)
//   431  headers alone over the request limit
//   415  a body in an encoding other than gzip or deflate
//   503  a Fault "ServerBusy: ..." when the bodies under way fill their budget
//   500  any other Fault (SOAP 1.1 sends Faults with status 500)
//   405  a Fault, for any other method
// and, without a token, GET /healthz (200 "ok" when the database can be
// read, 503 otherwise) and GET /metrics (Prometheus text format).
//
// Built on libmicrohttpd: a few event-loop threads hold every connection, so
// a slow or idle peer costs a socket and a small buffer, never a thread.
#pragma once

#include "monserver/http/address.h"
#include "monserver/http/log.h"
#include "monserver/server.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace monserver {

struct HttpOptions {
    ListenAddress listen{"127.0.0.1", 8470};
    std::size_t maxRequest = 4u * 1024 * 1024;  // headers and body; more gets 413 (431 for headers)
    std::size_t bodyBudget = 64u * 1024 * 1024;  // every body in memory together (at least maxRequest)
    std::size_t answerBudget = 64u * 1024 * 1024;   // every answer not yet sent, together
    int threads = 0;                             // requests answered at once; 0: one per core, at least 8
    int maxPerUser = 0;                          // of them, one user's at most; 0: half
    int timeoutSeconds = 10;                     // longest silence while reading or writing
    int requestTimeoutSeconds = 10;              // a whole request, headers and body
    int headerTimeoutSeconds = 3;                // a new connection's first headers, before a token is shown
    int answerTimeoutSeconds = 10;               // a whole answer, from when it is queued
    int graceSeconds = 5;                        // on stop, longest wait for accepted requests
    unsigned maxConnections = 1000;              // open connections overall
    unsigned maxPerPeer = 256;                   // open connections from one address
    std::string tlsCert, tlsKey;                 // PEM texts; empty: plain HTTP
    Log *log = nullptr;                          // one line per request, never a token; null: none
};

class HttpService {
public:
    HttpService(Server &server, HttpOptions options);
    ~HttpService();
    HttpService(const HttpService &) = delete;
    HttpService &operator=(const HttpService &) = delete;

    // Binds the listening socket; port 0 picks a free port. A port another
    // socket listens on is refused ("address in use"). False with the
    // reason in `error`.
    bool bind(std::string &error);
    // Instead of bind(): serves the listening TCP socket `fd` that another
    // process (the service manager) made and keeps. A stop then leaves the
    // socket listening and its waiting connections queued for whoever
    // serves it next. False with the reason in `error`.
    bool adopt(int fd, std::string &error);
    // The address bound, with the port that was picked.
    ListenAddress bound() const;
    // Serves until stop(). `ready`, when given, is called once, as soon as
    // connections are being accepted. On stop it stops accepting (on a
    // socket of its own, new connections are refused), closes the idle
    // connections, finishes the requests it has accepted, and returns
    // within the grace time, closing what is left. False with the
    // reason in `error` when serving cannot start (`ready` is not called).
    bool serve(std::string &error, const std::function<void()> &ready = nullptr);
    // May be called from any thread, also before serve().
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace monserver

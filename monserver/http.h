// Serves a Server's SOAP requests over HTTP: POST an envelope (text/xml) to
// any path with "Authorization: Bearer TOKEN". Answers:
//   200  a response envelope
//   401  a Fault "NotAuthorized: ..." (no token, unknown token, or a user
//        without the view permission)
//   413  a Fault "RequestTooLarge: ..." (headers and body together, the body
//        counted after decompression)
//   431  headers alone over the request limit
//   415  a body in an encoding other than gzip or deflate
//   500  any other Fault (SOAP 1.1 sends Faults with status 500)
//   404  a Fault, for anything but POST
//
// Built on libmicrohttpd: a few event-loop threads hold every connection, so
// a slow or idle peer costs a socket and a small buffer, never a thread.
#pragma once

#include "monserver/http/address.h"
#include "monserver/http/log.h"
#include "monserver/server.h"

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

namespace monserver {

struct HttpOptions {
    ListenAddress listen{"127.0.0.1", 8470};
    std::size_t maxRequest = 4u * 1024 * 1024;  // headers and body; more gets 413 (431 for headers)
    int threads = 0;                             // requests answered at once; 0: one per core, at least 8
    int timeoutSeconds = 10;                     // longest silence while reading or writing
    int requestTimeoutSeconds = 10;              // a whole request, headers and body
    int graceSeconds = 5;                        // on stop, longest wait for accepted requests
    unsigned maxConnections = 1000;              // open connections overall
    unsigned maxPerPeer = 256;                   // open connections from one address
    std::ostream *log = nullptr;                 // one line per request, never a token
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
    // The address bound, with the port that was picked.
    ListenAddress bound() const;
    // Serves until stop(). Then it stops accepting (new connections are
    // refused), finishes the requests it has accepted, and returns within
    // the grace time, closing what is left. False with the reason in `error`
    // when serving cannot start.
    bool serve(std::string &error);
    // May be called from any thread, also before serve().
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace monserver

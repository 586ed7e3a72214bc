// Serves a Server's SOAP requests over HTTP: POST an envelope (text/xml) to
// any path with "Authorization: Bearer TOKEN". Answers:
//   200  a response envelope
//   401  a Fault "NotAuthorized: ..." (no token, unknown token, or a user
//        without the view permission)
//   413  a Fault "RequestTooLarge: ..."
//   500  any other Fault (SOAP 1.1 sends Faults with status 500)
//   404  a Fault, for anything but POST
#pragma once

#include "monserver/server.h"

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

namespace monserver {

struct ListenAddress {
    std::string host;  // without brackets
    int port = 0;
    std::string text() const;  // HOST:PORT, an IPv6 host in brackets
};

// Reads HOST:PORT or [IPV6]:PORT; false with the reason in `error`.
bool parseListenAddress(const std::string &text, ListenAddress &address, std::string &error);

struct HttpOptions {
    ListenAddress listen{"127.0.0.1", 8470};
    std::size_t maxRequest = 4u * 1024 * 1024;  // larger bodies get 413
    int threads = 0;                             // 0: one per core, at least 8
    int timeoutSeconds = 10;                     // for reading a request and writing an answer
    std::ostream *log = nullptr;                 // one line per request, never a token
};

class HttpService {
public:
    HttpService(Server &server, HttpOptions options);
    ~HttpService();
    HttpService(const HttpService &) = delete;
    HttpService &operator=(const HttpService &) = delete;

    // Binds the listening socket; port 0 picks a free port. False with the
    // reason in `error`.
    bool bind(std::string &error);
    // The address bound, with the port that was picked.
    ListenAddress bound() const;
    // Serves until stop(); the requests under way are finished first.
    bool serve();
    // May be called from any thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace monserver

#include "monserver/http.h"

#include "soap/soap.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <ostream>
#include <sys/socket.h>
#include <thread>

namespace monserver {
namespace {

constexpr const char *kXml = "text/xml; charset=utf-8";

// The user a request was answered for, kept for the log line that the
// library writes afterwards on the same thread.
thread_local std::string requestUser;

void sendFault(httplib::Response &res, int status, std::string_view code, std::string_view message) {
    res.status = status;
    res.set_content(soap::faultResponse(code, message), kXml);
}

// The token of an "Authorization: Bearer TOKEN" header; empty when there is none.
std::string bearerToken(const httplib::Request &req) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer";
    if (header.size() <= scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), header.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }) ||
        (header[scheme.size()] != ' ' && header[scheme.size()] != '\t'))
        return {};
    auto begin = header.find_first_not_of(" \t", scheme.size());
    auto end = header.find_last_not_of(" \t");
    return begin == std::string::npos ? std::string() : header.substr(begin, end - begin + 1);
}

}  // namespace

std::string ListenAddress::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool parseListenAddress(const std::string &text, ListenAddress &address, std::string &error) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        error = "expected HOST:PORT, not '" + text + "'";
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') {
            error = "an IPv6 address goes in brackets: [::1]:PORT";
            return false;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        error = "an IPv6 address goes in brackets: [::1]:PORT";
        return false;
    }
    const std::string_view digits(text.data() + colon + 1, text.size() - colon - 1);
    int port = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) {
        error = "the port must be a number from 0 to 65535, not '" + std::string(digits) + "'";
        return false;
    }
    address = {std::move(host), port};
    return true;
}

struct HttpService::Impl {
    Server &server;
    HttpOptions options;
    httplib::Server http;
    ListenAddress bound;
    std::mutex logMutex;
    int listenSocket = -1;

    Impl(Server &s, HttpOptions o) : server(s), options(std::move(o)) {}

    void answer(const httplib::Request &req, httplib::Response &res,
                const httplib::ContentReader &read) {
        // Read the body through our own bound: the library's limit counts
        // the bytes on the wire, not what a compressed body expands to.
        std::string body;
        bool tooLarge = false;
        const bool complete = read([&](const char *data, std::size_t size) {
            if (body.size() + size > options.maxRequest) {
                tooLarge = true;
                return false;
            }
            body.append(data, size);
            return true;
        });
        if (!complete) {
            // What is left of the body cannot be told from a next request.
            res.set_header("Connection", "close");
            if (tooLarge || req.get_header_value<std::uint64_t>("Content-Length") > options.maxRequest)
                sendFault(res, 413, "soap:Client",
                          "RequestTooLarge: the request exceeds " + std::to_string(options.maxRequest) +
                              " bytes");
            else
                sendFault(res, 400, "soap:Client", "MalformedRequest: the request body could not be read");
            return;
        }

        const auto identity = server.authenticate(bearerToken(req));
        switch (identity.status) {
        case Server::Identity::Viewer: break;
        case Server::Identity::DatabaseFault:
            sendFault(res, 500, "soap:Server", "DatabaseUnavailable: " + identity.message);
            return;
        case Server::Identity::NoViewRight:
            requestUser = identity.user;
            res.set_header("WWW-Authenticate", "Bearer realm=\"monserver\"");
            sendFault(res, 401, "soap:Client",
                      "NotAuthorized: user '" + identity.user + "' may not view event destinations");
            return;
        case Server::Identity::Unknown:
            res.set_header("WWW-Authenticate", "Bearer realm=\"monserver\"");
            sendFault(res, 401, "soap:Client",
                      req.has_header("Authorization") ? "NotAuthorized: the access token is not valid"
                                                      : "NotAuthorized: no access token was sent");
            return;
        }
        requestUser = identity.user;
        auto reply = server.answer(body, identity.user);
        res.status = reply.notAuthorized ? 401 : reply.fault ? 500 : 200;
        res.set_content(reply.envelope, kXml);
    }

    void log(const httplib::Request &req, const httplib::Response &res) {
        if (options.log) {
            std::lock_guard lock(logMutex);
            *options.log << "monserver: " << (req.remote_addr.empty() ? "-" : req.remote_addr) << " \""
                         << (req.method.empty() ? "(unreadable request)" : req.method + " " + req.path)
                         << "\" " << res.status << " " << res.body.size() << " user="
                         << (requestUser.empty() ? "-" : requestUser) << std::endl;
        }
        requestUser.clear();
    }
};

HttpService::HttpService(Server &server, HttpOptions options)
    : impl_(std::make_unique<Impl>(server, std::move(options))) {
    auto &http = impl_->http;
    Impl *impl = impl_.get();
    const int threads = impl->options.threads > 0
                            ? impl->options.threads
                            : static_cast<int>(std::max(8u, std::thread::hardware_concurrency()));
    http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    http.set_payload_max_length(impl->options.maxRequest);
    http.set_read_timeout(impl->options.timeoutSeconds);
    http.set_write_timeout(impl->options.timeoutSeconds);
    http.set_keep_alive_timeout(2);
    http.set_socket_options([impl](socket_t sock) {
        httplib::default_socket_options(sock);
        impl->listenSocket = sock;
    });
    http.Post(".*", [impl](const httplib::Request &req, httplib::Response &res,
                           const httplib::ContentReader &read) { impl->answer(req, res, read); });
    // Every refusal the library makes itself still carries a Fault.
    http.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty()) return;
        switch (res.status) {
        case 413: sendFault(res, 413, "soap:Client", "RequestTooLarge: the request is too large"); break;
        case 404:
        case 405: sendFault(res, res.status, "soap:Client", "NotFound: send requests with POST"); break;
        default:
            sendFault(res, res.status, res.status < 500 ? "soap:Client" : "soap:Server",
                      "HttpError: status " + std::to_string(res.status));
        }
    });
    http.set_exception_handler([](const httplib::Request &, httplib::Response &res, const std::exception_ptr &) {
        sendFault(res, 500, "soap:Server", "InternalError: the request could not be answered");
    });
    http.set_logger([impl](const httplib::Request &req, const httplib::Response &res) { impl->log(req, res); });
}

HttpService::~HttpService() = default;

bool HttpService::bind(std::string &error) {
    auto &listen = impl_->options.listen;
    int port = listen.port;
    if (port == 0)
        port = impl_->http.bind_to_any_port(listen.host);
    else if (!impl_->http.bind_to_port(listen.host, port))
        port = -1;
    if (port < 0) {
        error = "cannot listen on " + listen.text() + " (address in use or not available)";
        return false;
    }
    // The library listens with a backlog of 5; a burst of clients beyond it
    // would wait a second or more for the kernel to retry their connection.
    if (impl_->listenSocket >= 0) ::listen(impl_->listenSocket, SOMAXCONN);
    impl_->bound = {listen.host, port};
    return true;
}

ListenAddress HttpService::bound() const { return impl_->bound; }

bool HttpService::serve() { return impl_->http.listen_after_bind(); }

void HttpService::stop() { impl_->http.stop(); }

}  // namespace monserver

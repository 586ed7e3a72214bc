#include "tests/e2e/fakeserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace e2e {
namespace {

// Reads one request (headers and a body of Content-Length bytes).
bool readRequest(int fd, std::string &request) {
    std::string data;
    char buffer[65536];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
        std::size_t end = data.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
            std::size_t length = 0;
            std::size_t at = data.find("Content-Length:");
            if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 15));
            need = end + 4 + length;
        }
    }
    request = std::move(data);
    return true;
}

}  // namespace

Action Action::http(int status, const std::string &body, const char *type) {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body,
            std::chrono::milliseconds(0)};
}

Action Action::kept(int status, const std::string &body) {
    Action a{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/xml\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body,
             std::chrono::milliseconds(0)};
    a.keepOpen = true;
    return a;
}

FakeServer::FakeServer(Script script) : script_(std::move(script)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 64) != 0)
        throw std::runtime_error("fake server cannot listen");
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
    stop_ = true;
    thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
}

std::string FakeServer::lastRequestLine() const {
    std::lock_guard lock(mutex_);
    return lastRequestLine_;
}

// Whether a new connection waits while `fd` is kept open: the peer moved on.
bool FakeServer::newConnectionWaits(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    while (!stop_) {
        if (poll(p, 2, 50) <= 0) continue;
        return (p[1].revents & POLLIN) != 0 && (p[0].revents & POLLIN) == 0;
    }
    return true;
}

void FakeServer::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        for (bool more = true; more && !stop_;) {
            more = false;
            std::string request;
            if (!readRequest(fd, request)) break;
            ++requests_;
            {
                std::lock_guard lock(mutex_);
                lastRequestLine_ = request.substr(0, request.find("\r\n"));
            }
            Ask ask = request.find("CheckAccess") != std::string::npos ? Ask::Access
                      : request.find("<sql>SELECT ID FROM TQCAT.EVNTSERVER</sql>") !=
                              std::string::npos
                          ? Ask::Ids
                          : Ask::Query;
            Action action = script_(ask);
            // Waits in small steps so that the test's end is never held up long.
            auto until = std::chrono::steady_clock::now() + action.delay;
            while (!stop_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::size_t sent = 0;
            while (!stop_ && sent < action.raw.size()) {
                const std::size_t piece = action.drip.count() > 0 ? 1 : action.raw.size() - sent;
                ssize_t n = send(fd, action.raw.data() + sent, piece, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
                sent_ += static_cast<std::size_t>(n);
                if (action.drip.count() > 0) std::this_thread::sleep_for(action.drip);
            }
            if (action.stopListening) {
                close(listenFd_);
                listenFd_ = -1;
            }
            more = action.keepOpen && listenFd_ >= 0 && !newConnectionWaits(fd);
        }
        close(fd);
    }
}

}  // namespace e2e

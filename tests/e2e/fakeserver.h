// A scripted HTTP peer on 127.0.0.1 for the faults a real server rarely
// shows: garbage, cut answers, Faults, slowness, an answer dripped a byte at
// a time, a closed connection, a server gone. Each request is answered
// according to what it asks, then the connection closes unless the answer
// keeps it open.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace e2e {

enum class Ask { Access, Ids, Query };

struct Action {
    std::string raw;                       // bytes to send: status line, headers, body
    std::chrono::milliseconds delay{0};    // before sending
    std::chrono::milliseconds drip{0};     // when set: one byte, then this pause, and so on
    bool keepOpen = false;       // the connection stays open for the next request
    bool stopListening = false;  // after this request, every new connection is refused
    // The whole answer is `raw`; a helper builds a proper one.
    static Action http(int status, const std::string &body, const char *type = "text/xml");
    // An answer that keeps the connection open, as a real server does.
    static Action kept(int status, const std::string &body);
};

class FakeServer {
public:
    using Script = std::function<Action(Ask)>;
    explicit FakeServer(Script script);
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }
    // Bytes of answers that the peer took, over all connections.
    std::size_t bytesSent() const { return sent_; }
    // The first line of the last request ("POST / HTTP/1.1").
    std::string lastRequestLine() const;

private:
    void serve();
    bool newConnectionWaits(int fd) const;
    Script script_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<std::size_t> sent_{0};
    mutable std::mutex mutex_;
    std::string lastRequestLine_;
    std::thread thread_;
};

}  // namespace e2e

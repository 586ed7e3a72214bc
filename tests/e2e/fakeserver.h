// A scripted HTTP peer on 127.0.0.1 for the faults a real server rarely
// shows: garbage, cut answers, Faults, slowness, a closed connection. Each
// request is answered according to what it asks, then the connection closes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace e2e {

enum class Ask { Access, Ids, Query };

struct Action {
    std::string raw;                       // bytes to send: status line, headers, body
    std::chrono::milliseconds delay{0};    // before sending
    // The whole answer is `raw`; a helper builds a proper one.
    static Action http(int status, const std::string &body, const char *type = "text/xml");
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

private:
    void serve();
    Script script_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace e2e

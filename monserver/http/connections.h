// The table of open connections and their deadlines: what each connection
// is doing, which answers wait on their peers past the answers' budget, and
// the sockets the library has closed while the kernel still holds the end
// of their answer. Every call may come from any thread.
#pragma once

#include "monserver/http/budget.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace monserver {

using Clock = std::chrono::steady_clock;

// What a connection is doing, for the deadlines, the answers' budget and a
// graceful stop. Guarded by the table's mutex.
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

class Connections {
public:
    Connections(std::chrono::seconds requestTimeout, std::chrono::seconds answerTimeout, Budget &answers)
        : requestTimeout_(requestTimeout), answerTimeout_(answerTimeout), answers_(answers) {}
    // Resets what still drains.
    ~Connections();
    Connections(const Connections &) = delete;
    Connections &operator=(const Connections &) = delete;

    // A connection accepted and handed to the library, not yet started.
    void handingOver();
    // The library refused it.
    void handOverFailed();
    // The library has started it: its state, owned by the caller until
    // closed().
    std::unique_ptr<ConnectionState> opened(int fd, std::string peer);
    // The library is about to close it. What of its answer still waits in
    // the kernel goes on under the answer's deadline. True when it was cut
    // before a request came in (while not stopping), for the log.
    bool closed(const ConnectionState &state, bool stopping);

    // A whole request is in, its answer under way.
    void markBusy(ConnectionState &state);
    // True when the request has run past its deadline or was cut.
    bool pastDeadline(ConnectionState &state);
    // An answer of `bytes` is queued; past the answers' budget, the
    // connections whose answers have waited longest are cut.
    void answerQueued(ConnectionState &state, std::size_t bytes);
    // The request is done; the connection may be kept for another.
    void requestDone(ConnectionState &state);

    // Cuts the connections whose request or answer is overdue, and ends
    // the drained or overdue sockets the library has closed.
    void sweep();
    // Resets every socket the library has closed whose answer still drains.
    void dropDraining();
    // Open connections: started, handed over and not yet started (so that a
    // stop waits for them too), and closed by the library but draining.
    std::size_t open();

private:
    struct Draining {
        int fd;
        Clock::time_point deadline;
    };
    void makeRoomForAnswers(const ConnectionState *fresh);
    void sweepDraining(Clock::time_point now, bool all);

    const std::chrono::seconds requestTimeout_, answerTimeout_;
    Budget &answers_;
    std::mutex mutex_;
    std::unordered_set<ConnectionState *> connections_;
    // Connections the library has closed while their answer's last bytes
    // still waited in the kernel: a copy of the descriptor keeps each
    // socket ours until the peer has taken them or the answer's deadline
    // has passed.
    std::vector<Draining> draining_;
    std::size_t handedOver_ = 0;
};

}  // namespace monserver

// The table of open connections and their deadlines: which connections the
// accepting thread may hand to the library (the limits overall and per
// address, with room kept for connections that have shown a valid token),
// what each connection is doing, which answers wait on their peers past
// the answers' budget, and the sockets the library has closed while the
// kernel still holds the end of their answer. Every call may come from any
// thread.
#pragma once

#include "monserver/http/budget.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace monserver {

using Clock = std::chrono::steady_clock;

// What a connection is doing, for the deadlines, the limits, the answers'
// budget and a graceful stop. Guarded by the table's mutex.
struct ConnectionState {
    int fd = -1;
    Clock::time_point opened;  // when the library started it
    Clock::time_point admitted;  // when the accepting thread handed it over
    Clock::time_point start;  // when the connection opened or its last answer went out
    bool headersIn = false;   // a request's headers have come in
    bool requestOpen = false; // the headers of a request not yet done are in
    bool proven = false;      // a request of it has shown a valid token
    bool busy = false;        // a whole request is in, its answer under way
    bool answeredOne = false; // a kept-alive connection between requests
    bool cut = false;         // shut down by a deadline, the limits, the answers' budget or the stop
    bool displaced = false;   // cut to make room for a newer connection (logged in a summary)
    bool sending = false;     // an answer is queued and going out
    bool answered = false;    // an answer was queued; its bytes may still wait in the kernel
    Clock::time_point answerSince;
    std::size_t answerBytes = 0;
    std::uint64_t bytesAtRest = 0;  // what the peer had sent when its last request was done
    std::string peer;
};

struct ConnectionLimits {
    unsigned total = 1000;    // open connections overall
    unsigned perPeer = 256;   // from one address
    // Of them, connections started that have not shown a valid token:
    // overall and from one address. Past these, a connection starting
    // takes the place of the oldest one that has not even sent its
    // headers; the rest of each limit stays for connections with a token.
    // At a limit, a new connection takes the place of such a one, started
    // or not.
    unsigned unprovenTotal = 750;
    unsigned unprovenPerPeer = 128;
    std::chrono::seconds requestTimeout{10};  // a whole request, headers and body
    std::chrono::seconds headerTimeout{3};    // the first request's headers, before a token is shown
    std::chrono::seconds answerTimeout{10};   // a whole answer, from when it is queued
};

class Connections {
public:
    Connections(ConnectionLimits limits, Budget &answers) : limits_(limits), answers_(answers) {}
    // Resets what still drains.
    ~Connections();
    Connections(const Connections &) = delete;
    Connections &operator=(const Connections &) = delete;

    enum class Admission { Admitted, AtLimit, AtPeerLimit };
    // A connection accepted from `peer` on `fd`: admitted (and counted as
    // handed over until the library starts it), when need be in the place
    // of an older connection that has shown no token and sent no headers,
    // started or still waiting for an event loop, which is cut; or refused
    // at a limit, to be closed before the library sees it.
    Admission admit(int fd, const std::string &peer);
    // The library refused the connection admitted on `fd` (and closed it).
    void handOverFailed(int fd);
    // The library has started it: its state, owned by the caller until
    // closed(). Past the quota of connections without a token, the oldest
    // started one that has sent no headers is cut, this one if need be.
    std::unique_ptr<ConnectionState> opened(int fd, std::string peer);
    // The library is about to close it. What of its answer still waits in
    // the kernel goes on under the answer's deadline. True when it was cut
    // before a request came in (while not stopping, and not displaced by a
    // newer one), for the log.
    bool closed(const ConnectionState &state, bool stopping);

    // A request's headers are in; `proven` when its token is valid.
    void headersIn(ConnectionState &state);
    void proven(ConnectionState &state);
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
    // On stop: cuts the connections with nothing to finish, which have
    // sent nothing since they opened or since their last answer, for at
    // least `quiet`, and have nothing of an answer left in the kernel.
    void cutIdle(Clock::duration quiet);
    // Waits until a connection closes, at most `most`.
    void waitForAClose(Clock::duration most);
    // Open connections: started, handed over and not yet started (so that a
    // stop waits for them too), and closed by the library but draining.
    std::size_t open();
    // The most the library may ever hold at once, cut connections it has not
    // yet closed included: its own limit must lie above it.
    std::size_t mostInLibrary() const { return 2u * limits_.total; }

    // Connections refused or cut at the limits since the last call.
    struct Refusals {
        std::size_t atLimit = 0, atPeerLimit = 0, displaced = 0;
        bool any() const { return atLimit + atPeerLimit + displaced > 0; }
    };
    Refusals takeRefusals();

private:
    struct Draining {
        int fd;
        Clock::time_point deadline;
    };
    // What one address holds: connections not cut (handed over or
    // started), and of those started the ones without a valid token.
    struct PeerCount {
        unsigned live = 0, unproven = 0;
    };
    // A connection handed over and not yet started. `copy` is a
    // descriptor of its own for the same socket, so that it can be cut
    // before an event loop takes it up, whatever the library does with
    // the descriptor it was given.
    struct HandedOver {
        int fd = -1;
        int copy = -1;
        std::string peer;
        Clock::time_point since;
        bool cut = false;  // displaced before it started
    };
    bool displaceOldestUnproven(const std::string *peer, bool waitingToo);
    void forget(std::deque<HandedOver>::iterator waiting);
    void leave(const std::string &peer, bool unproven);
    void makeRoomForAnswers(const ConnectionState *fresh);
    void sweepDraining(Clock::time_point now, bool all);
    void cutCounted(ConnectionState &state, bool dropUnsent);

    const ConnectionLimits limits_;
    Budget &answers_;
    std::mutex mutex_;
    std::condition_variable closedOne_;
    std::uint64_t closes_ = 0;  // connections closed or forgotten so far
    std::unordered_set<ConnectionState *> connections_;
    // Connections the library has closed while their answer's last bytes
    // still waited in the kernel: a copy of the descriptor keeps each
    // socket ours until the peer has taken them or the answer's deadline
    // has passed.
    std::vector<Draining> draining_;
    // Admitted and not yet started, oldest first; one the library drops
    // unannounced is forgotten after a while.
    std::deque<HandedOver> handedOver_;
    std::unordered_map<std::string, PeerCount> peers_;
    unsigned live_ = 0, unproven_ = 0;  // over all addresses
    std::size_t inLibrary_ = 0;  // handed over or started, cut or not, until closed
    Refusals refusals_;
};

}  // namespace monserver

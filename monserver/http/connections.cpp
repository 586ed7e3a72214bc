#include "monserver/http/connections.h"

#include <algorithm>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace monserver {
namespace {

void reset(int fd) {
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    // A failure leaves the caller's shutdown or close to end the connection.
    (void)::connect(fd, &none, sizeof none);
}

void resetAndClose(int fd) {
    reset(fd);
    ::close(fd);
}

// Shuts the connection down. An answer's cut also drops what of it still
// waits in the kernel: connecting the socket to AF_UNSPEC resets the
// connection at once (the library would otherwise keep the socket open
// while the rest trickles out), and the descriptor stays the library's to
// close.
void cut(ConnectionState &state, bool dropUnsent = false) {
    if (state.fd >= 0) {
        if (dropUnsent) reset(state.fd);
        ::shutdown(state.fd, SHUT_RDWR);
    }
    state.cut = true;
}

// Bytes of an answer that the peer has not yet taken from the kernel.
int unsentBytes(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

}  // namespace

Connections::~Connections() { dropDraining(); }

void Connections::handingOver() {
    std::lock_guard lock(mutex_);
    ++handedOver_;
}

void Connections::handOverFailed() {
    std::lock_guard lock(mutex_);
    if (handedOver_ > 0) --handedOver_;
}

std::unique_ptr<ConnectionState> Connections::opened(int fd, std::string peer) {
    auto state = std::make_unique<ConnectionState>();
    state->fd = fd;
    state->start = Clock::now();
    state->peer = std::move(peer);
    std::lock_guard lock(mutex_);
    connections_.insert(state.get());
    if (handedOver_ > 0) --handedOver_;
    return state;
}

bool Connections::closed(const ConnectionState &state, bool stopping) {
    std::lock_guard lock(mutex_);
    connections_.erase(const_cast<ConnectionState *>(&state));
    if (state.fd >= 0 && !state.cut && state.answered && unsentBytes(state.fd) > 0) {
        const int copy = ::fcntl(state.fd, F_DUPFD_CLOEXEC, 0);
        // Without a copy the socket is closed at once, its rest dropped.
        if (copy < 0) reset(state.fd);
        else draining_.push_back({copy, state.answerSince + answerTimeout_});
    }
    return state.cut && !state.answeredOne && !state.sending && !stopping;
}

void Connections::markBusy(ConnectionState &state) {
    std::lock_guard lock(mutex_);
    state.busy = true;
}

bool Connections::pastDeadline(ConnectionState &state) {
    std::lock_guard lock(mutex_);
    return state.cut || Clock::now() - state.start > requestTimeout_;
}

void Connections::answerQueued(ConnectionState &state, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    state.sending = true;
    state.answered = true;
    state.answerSince = Clock::now();
    state.answerBytes = bytes;
    makeRoomForAnswers(&state);
}

void Connections::requestDone(ConnectionState &state) {
    std::lock_guard lock(mutex_);
    state.busy = false;
    state.sending = false;
    state.answerBytes = 0;
    state.answeredOne = true;
    state.start = Clock::now();
}

// Answers waiting on their peers past the budget: the connections that
// have waited longest are cut, never the one just answered. Their bytes
// come back once the library has closed them. Under the mutex.
void Connections::makeRoomForAnswers(const ConnectionState *fresh) {
    if (answers_.used() <= answers_.cap()) return;
    std::vector<ConnectionState *> waiting;
    std::size_t leaving = 0;  // bytes of connections already cut
    for (ConnectionState *state : connections_) {
        if (!state->sending || state == fresh) continue;
        if (state->cut) leaving += state->answerBytes;
        else waiting.push_back(state);
    }
    std::sort(waiting.begin(), waiting.end(),
              [](const ConnectionState *a, const ConnectionState *b) { return a->answerSince < b->answerSince; });
    std::size_t used = answers_.used() - std::min(leaving, answers_.used());
    for (ConnectionState *state : waiting) {
        if (used <= answers_.cap()) break;
        cut(*state, true);
        used -= std::min(used, state->answerBytes);
    }
}

// Closes the drained copies, and resets those past their deadline (all of
// them with `all`). Under the mutex.
void Connections::sweepDraining(Clock::time_point now, bool all) {
    std::erase_if(draining_, [&](const Draining &left) {
        if (unsentBytes(left.fd) == 0) ::close(left.fd);
        else if (all || now > left.deadline) resetAndClose(left.fd);
        else return false;
        return true;
    });
}

// A kept-alive connection is left alone on stop: its client may already be
// sending the next request, which gets its answer with "Connection: close";
// one that stays idle is closed at the end of the grace time. The library
// closes a socket only after telling closed(), which takes the same lock,
// so every fd seen here is still the connection's own.
void Connections::sweep() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    sweepDraining(now, false);
    for (ConnectionState *state : connections_) {
        if (state->cut || state->fd < 0) continue;
        // An answer is late until the peer has taken its last byte, also
        // from the kernel's buffers once the library is done.
        const bool answerDue = state->sending || (state->answered && !state->busy && unsentBytes(state->fd) > 0);
        if (answerDue && now - state->answerSince > answerTimeout_) cut(*state, true);
        else if (!answerDue && !state->busy && now - state->start > requestTimeout_) cut(*state);
    }
}

void Connections::dropDraining() {
    std::lock_guard lock(mutex_);
    sweepDraining(Clock::now(), true);
}

std::size_t Connections::open() {
    std::lock_guard lock(mutex_);
    return connections_.size() + handedOver_ + draining_.size();
}

}  // namespace monserver

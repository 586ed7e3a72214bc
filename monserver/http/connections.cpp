#include "monserver/http/connections.h"

#include <algorithm>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace monserver {
namespace {

// A connection handed over that the library has not started after this
// long was dropped by it unannounced.
constexpr auto kHandOverForgotten = std::chrono::seconds(5);
// The kernel's TCP_CLOSE state (<netinet/tcp.h> names it, but its
// tcp_info lacks the byte counts of <linux/tcp.h>, and the two clash).
constexpr std::uint8_t kTcpClosed = 7;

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

// Bytes of an answer that the peer has not yet taken from the kernel;
// none once the peer has reset the connection (the kernel then drops the
// queue but may still count it).
int unsentBytes(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == kTcpClosed) return 0;
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

// Bytes the peer has sent that the library has not read yet.
int unreadBytes(int fd) {
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : 0;
}

// Bytes the peer has sent over the connection's life, read or not; the
// most there is when the kernel cannot tell, so that it never looks quiet.
std::uint64_t bytesReceived(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return UINT64_MAX;
    return info.tcpi_bytes_received;
}

}  // namespace

Connections::~Connections() {
    dropDraining();
    for (const HandedOver &waiting : handedOver_)
        if (waiting.copy >= 0) ::close(waiting.copy);
}

Connections::Admission Connections::admit(int fd, const std::string &peer) {
    std::lock_guard lock(mutex_);
    // The kernel gives a descriptor's number again only once it is closed:
    // a connection still waiting under it was dropped by the library
    // unannounced.
    if (const auto stale = std::find_if(handedOver_.begin(), handedOver_.end(),
                                        [&](const HandedOver &waiting) { return waiting.fd == fd; });
        stale != handedOver_.end())
        forget(stale);
    if (inLibrary_ >= mostInLibrary()) {
        ++refusals_.atLimit;
        return Admission::AtLimit;
    }
    // Whether it has a token shows only once the library has read its
    // headers: here the limits count every connection, and the quota of
    // those without a token applies as each one starts (opened()).
    if (peers_[peer].live >= limits_.perPeer && !displaceOldestUnproven(&peer, true)) {
        ++refusals_.atPeerLimit;
        if (peers_[peer].live == 0) peers_.erase(peer);
        return Admission::AtPeerLimit;
    }
    if (live_ >= limits_.total && !displaceOldestUnproven(nullptr, true)) {
        ++refusals_.atLimit;
        if (peers_[peer].live == 0) peers_.erase(peer);
        return Admission::AtLimit;
    }
    ++peers_[peer].live;
    ++live_;
    ++inLibrary_;
    // Without a copy (out of descriptors) it cannot be cut before it starts.
    handedOver_.push_back({fd, ::fcntl(fd, F_DUPFD_CLOEXEC, 0), peer, Clock::now(), false});
    return Admission::Admitted;
}

// Cuts the oldest connection (of `peer`, or of any address) that has shown
// no token and sent no headers yet, to make room for a new one: one the
// library has started, or with `waitingToo` one still waiting for a
// lagging event loop, which then starts to find its socket shut down.
// Oldest by when each was handed over. Under the mutex.
bool Connections::displaceOldestUnproven(const std::string *peer, bool waitingToo) {
    ConnectionState *oldest = nullptr;
    for (ConnectionState *state : connections_) {
        if (state->cut || state->proven || state->headersIn || (peer && state->peer != *peer)) continue;
        if (!oldest || state->admitted < oldest->admitted) oldest = state;
    }
    const auto waiting = std::find_if(handedOver_.begin(), handedOver_.end(), [&](const HandedOver &entry) {
        return waitingToo && !entry.cut && entry.copy >= 0 && (!peer || entry.peer == *peer);
    });
    if (waiting != handedOver_.end() && (!oldest || waiting->since <= oldest->admitted)) {
        ::shutdown(waiting->copy, SHUT_RDWR);
        ::close(waiting->copy);
        waiting->copy = -1;
        waiting->cut = true;
        leave(waiting->peer, false);
    } else if (oldest) {
        cutCounted(*oldest, false);
        oldest->displaced = true;
    } else {
        return false;
    }
    ++refusals_.displaced;
    return true;
}

// A connection handed over no longer waits: the library refused it or
// dropped it unannounced. Under the mutex.
void Connections::forget(std::deque<HandedOver>::iterator waiting) {
    if (!waiting->cut) leave(waiting->peer, false);
    if (waiting->copy >= 0) ::close(waiting->copy);
    if (inLibrary_ > 0) --inLibrary_;
    handedOver_.erase(waiting);
    ++closes_;
    closedOne_.notify_all();
}

// A connection no longer counts against the limits. Under the mutex.
void Connections::leave(const std::string &peer, bool unproven) {
    auto found = peers_.find(peer);
    if (found != peers_.end()) {
        PeerCount &count = found->second;
        if (count.live > 0) --count.live;
        if (unproven && count.unproven > 0) --count.unproven;
        if (count.live == 0) peers_.erase(found);
    }
    if (live_ > 0) --live_;
    if (unproven && unproven_ > 0) --unproven_;
}

void Connections::handOverFailed(int fd) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(handedOver_.begin(), handedOver_.end(),
                                    [&](const HandedOver &waiting) { return waiting.fd == fd; });
    if (found != handedOver_.end()) forget(found);
}

std::unique_ptr<ConnectionState> Connections::opened(int fd, std::string peer) {
    auto state = std::make_unique<ConnectionState>();
    state->fd = fd;
    state->opened = state->start = state->admitted = Clock::now();
    state->peer = std::move(peer);
    std::lock_guard lock(mutex_);
    auto found = std::find_if(handedOver_.begin(), handedOver_.end(),
                              [&](const HandedOver &waiting) { return waiting.fd == fd; });
    if (found == handedOver_.end() && fd < 0)  // no descriptor to tell: one of its address
        found = std::find_if(handedOver_.begin(), handedOver_.end(), [&](const HandedOver &waiting) {
            return !waiting.cut && waiting.peer == state->peer;
        });
    const bool counted = found != handedOver_.end();
    if (counted) {
        state->admitted = found->since;
        // Displaced while it waited: no longer counted, closed at its first read.
        state->cut = state->displaced = found->cut;
        if (found->copy >= 0) ::close(found->copy);
        handedOver_.erase(found);
    }
    connections_.insert(state.get());
    if (state->cut) return state;
    PeerCount &count = peers_[state->peer];
    if (!counted) {  // forgotten meanwhile: counted again
        ++count.live;
        ++live_;
        ++inLibrary_;
    }
    // It has shown no token yet. Past the quota of such connections the
    // oldest silent one is cut, this one if every other has sent its headers.
    ++count.unproven;
    ++unproven_;
    if (count.unproven > limits_.unprovenPerPeer) displaceOldestUnproven(&state->peer, false);
    if (unproven_ > limits_.unprovenTotal) displaceOldestUnproven(nullptr, false);
    return state;
}

bool Connections::closed(const ConnectionState &state, bool stopping) {
    std::lock_guard lock(mutex_);
    connections_.erase(const_cast<ConnectionState *>(&state));
    if (!state.cut) leave(state.peer, !state.proven);
    if (inLibrary_ > 0) --inLibrary_;
    if (state.fd >= 0 && !state.cut && state.answered && unsentBytes(state.fd) > 0) {
        const int copy = ::fcntl(state.fd, F_DUPFD_CLOEXEC, 0);
        // Without a copy the socket is closed at once, its rest dropped.
        if (copy < 0) reset(state.fd);
        else draining_.push_back({copy, state.answerSince + limits_.answerTimeout});
    }
    ++closes_;
    closedOne_.notify_all();
    return state.cut && !state.displaced && !state.answeredOne && !state.sending && !stopping;
}

void Connections::headersIn(ConnectionState &state) {
    std::lock_guard lock(mutex_);
    state.headersIn = true;
    state.requestOpen = true;
}

void Connections::proven(ConnectionState &state) {
    std::lock_guard lock(mutex_);
    if (state.proven) return;
    state.proven = true;
    if (state.cut) return;
    if (auto found = peers_.find(state.peer); found != peers_.end() && found->second.unproven > 0)
        --found->second.unproven;
    if (unproven_ > 0) --unproven_;
}

void Connections::markBusy(ConnectionState &state) {
    std::lock_guard lock(mutex_);
    state.busy = true;
}

bool Connections::pastDeadline(ConnectionState &state) {
    std::lock_guard lock(mutex_);
    return state.cut || Clock::now() - state.start > limits_.requestTimeout;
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
    state.requestOpen = false;
    state.start = Clock::now();
    if (state.fd >= 0) state.bytesAtRest = bytesReceived(state.fd);
}

// Shuts the connection down, and it no longer counts against the limits.
// An answer's cut also drops what of it still waits in the kernel:
// connecting the socket to AF_UNSPEC resets the connection at once (the
// library would otherwise keep the socket open while the rest trickles
// out), and the descriptor stays the library's to close. Under the mutex.
void Connections::cutCounted(ConnectionState &state, bool dropUnsent) {
    if (state.cut) return;
    if (state.fd >= 0) {
        if (dropUnsent) reset(state.fd);
        ::shutdown(state.fd, SHUT_RDWR);
    }
    state.cut = true;
    leave(state.peer, !state.proven);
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
        cutCounted(*state, true);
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

// The deadlines. A stop closes idle connections itself (cutIdle()). The
// library closes a socket only after telling closed(), which takes the
// same lock, so every fd seen here is still the connection's own.
void Connections::sweep() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    sweepDraining(now, false);
    while (!handedOver_.empty() && now - handedOver_.front().since > kHandOverForgotten) forget(handedOver_.begin());
    const auto headerTimeout = std::min(limits_.headerTimeout, limits_.requestTimeout);
    for (ConnectionState *state : connections_) {
        if (state->cut || state->fd < 0) continue;
        // An answer is late until the peer has taken its last byte, also
        // from the kernel's buffers once the library is done.
        const bool answerDue = state->sending || (state->answered && !state->busy && unsentBytes(state->fd) > 0);
        const bool headersLate = !state->proven && !state->headersIn && now - state->opened > headerTimeout;
        const bool requestLate = !answerDue && !state->busy && now - state->start > limits_.requestTimeout;
        if (answerDue && now - state->answerSince > limits_.answerTimeout) cutCounted(*state, true);
        else if (headersLate || requestLate) cutCounted(*state, false);
    }
}

// A connection is quiet when the kernel has had no byte from its peer since
// it opened or since its last request was done: what the library may hold
// of a request only came through the kernel. The quiet time spares a client
// that has just connected, or just had its answer, and is sending.
void Connections::cutIdle(Clock::duration quiet) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (ConnectionState *state : connections_) {
        if (state->cut || state->fd < 0 || state->busy || state->sending || state->requestOpen) continue;
        if (now - (state->answeredOne ? state->start : state->admitted) < quiet) continue;
        if (unreadBytes(state->fd) > 0 || unsentBytes(state->fd) > 0) continue;
        if (bytesReceived(state->fd) != state->bytesAtRest) continue;
        cutCounted(*state, false);
    }
}

void Connections::waitForAClose(Clock::duration most) {
    std::unique_lock lock(mutex_);
    const std::uint64_t seen = closes_;
    closedOne_.wait_for(lock, most, [&] { return closes_ != seen; });
}

void Connections::dropDraining() {
    std::lock_guard lock(mutex_);
    sweepDraining(Clock::now(), true);
}

std::size_t Connections::open() {
    std::lock_guard lock(mutex_);
    return connections_.size() + handedOver_.size() + draining_.size();
}

Connections::Refusals Connections::takeRefusals() {
    std::lock_guard lock(mutex_);
    return std::exchange(refusals_, Refusals{});
}

}  // namespace monserver

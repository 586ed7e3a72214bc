/*
 * Tries many targets at once from the calling thread, with non-blocking sockets and poll, until
 * each has a result or the shared deadline passes. begin() settles a target at once, queues
 * connections for a numeric address, or adds the name to a batch of background lookups. loop()
 * turns finished lookups into queued attempts, opens them as the limit allows and hands poll
 * events to event(), which moves an attempt through its stages to end(). end() folds the attempts'
 * results into the target's State, where decide() keeps the first verdict. finish() then disposes
 * of whatever is still pending.
 */
#include "family/probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace probe {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes read of an answer before it is judged: a greeting or status line
// longer than this is not what a receiver says.
constexpr std::size_t kMaxLine = 512;
// Addresses of one name tried at once.
constexpr std::size_t kAddressesPerName = 4;

// Sole owner of a file descriptor, -1 meaning none. It can be moved but not copied, and a move
// leaves -1 behind, so a descriptor is closed once.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket &operator=(Socket &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Frees the whole list, so whatever is needed from it has to be copied out first, as connectTo
// does.
struct AddrInfoFree {
    void operator()(addrinfo *a) const { ::freeaddrinfo(a); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

// A name lookup handed to getaddrinfo_a. One that cannot be cancelled when
// the time is up may still be written by the C library, so it is kept
// until the process ends.
struct Lookup {
    std::size_t target = 0;
    // These own the text that request points to, as hints is also pointed to. A Lookup must
    // therefore stay at one address while its request is running.
    std::string host, port;
    addrinfo hints{};
    gaicb request{};
};
// Guards the list below, which all runs in the process share, so that runs in different threads
// can add to it.
std::mutex abandonedMutex;
std::vector<std::unique_ptr<Lookup>> &abandoned() {
    static std::vector<std::unique_ptr<Lookup>> lookups;
    return lookups;
}

// One connection to one address of a target.
struct Attempt {
    // Index into both targets_ and states_ of the Run.
    std::size_t target = 0;
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    Socket socket;
    enum Stage { Queued, Connecting, Writing, Reading, Done } stage = Queued;
    std::string out;  // what is left to send
    std::string in;   // what was read
    bool quitting = false;  // mail: QUIT being sent after the greeting
    // Stays Timeout until end() sets it, so an attempt cut short by the deadline needs no extra
    // handling.
    Result result = Result::Timeout;
};

// The verdict on one target, gathered from the attempts on its addresses.
struct State {
    Result result = Result::Timeout;
    bool decided = false;
    long milliseconds = 0;
    // connectTo counts all attempts of a target before the first is started, so ended reaching
    // attempts means that every address has failed.
    std::size_t attempts = 0, ended = 0;
    Result best = Result::Timeout;  // of the attempts that ended
};

// Which of two failures tells more about an address.
int rank(Result r) {
    // Lower tells more. With one address refused (2) and another unreachable (3), the target is
    // reported as refused.
    switch (r) {
    case Result::Ok: return 0;
    case Result::Unexpected: return 1;
    case Result::Refused: return 2;
    case Result::Unreachable: return 3;
    default: return 4;
    }
}

// True for the name "invalid" itself and for names below it, in any case and with any trailing
// dots: "x.INVALID." matches, "notinvalid" does not, because no dot stands before the tail.
bool endsWithInvalid(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    constexpr std::string_view kInvalid = "invalid";
    if (host.size() < kInvalid.size()) return false;
    const std::string_view tail = host.substr(host.size() - kInvalid.size());
    for (std::size_t i = 0; i < tail.size(); ++i)
        if ((tail[i] | 0x20) != kInvalid[i]) return false;
    return host.size() == kInvalid.size() || host[host.size() - kInvalid.size() - 1] == '.';
}

class Run {
public:
    // Keeps a reference to targets, which must outlive the Run. A maxOpen of 0 is raised to 1, as
    // otherwise no queued connection could ever start.
    Run(const std::vector<Target> &targets, std::chrono::milliseconds limit, std::size_t maxOpen)
        : targets_(targets), start_(Clock::now()), deadline_(start_ + limit), maxOpen_(std::max<std::size_t>(maxOpen, 1)),
          states_(targets.size()) {}

    std::vector<Outcome> go() {
        std::vector<gaicb *> batch;
        for (std::size_t i = 0; i < targets_.size(); ++i) begin(i, batch);
        if (!batch.empty() &&
            ::getaddrinfo_a(GAI_NOWAIT, batch.data(), static_cast<int>(batch.size()), nullptr) != 0) {
            for (auto &lookup : lookups_) decide(lookup->target, Result::Unreachable);
            lookups_.clear();
        }
        loop();
        finish();
        std::vector<Outcome> out;
        // A target still undecided here keeps its initial Timeout and is given the time elapsed so
        // far.
        for (std::size_t i = 0; i < states_.size(); ++i)
            out.push_back({states_[i].result, states_[i].decided ? states_[i].milliseconds : elapsed()});
        return out;
    }

private:
    long elapsed() const {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }

    // Only the first call for a target counts; later ones change neither the result nor the time.
    void decide(std::size_t target, Result result) {
        State &s = states_[target];
        if (s.decided) return;
        s.decided = true;
        s.result = result;
        s.milliseconds = elapsed();
    }

    void begin(std::size_t i, std::vector<gaicb *> &batch) {
        const Target &t = targets_[i];
        std::string host = t.host;
        // The brackets belong to the written form and are not part of the address the resolver
        // reads: "[::1]" becomes "::1".
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        std::string port = t.port.empty() ? "0" : t.port;
        // An empty port was made "0" above, so it is treated like "0" or "000": the type's usual
        // port, or NoPort where the type has none.
        if (port.find_first_not_of('0') == std::string::npos) {
            if (t.type == 'M') port = "25";
            else if (t.type == 'W') port = "80";
            else return decide(i, Result::NoPort);
        }
        // Names under .invalid never exist; no lookup is made for them.
        if (host.empty() || endsWithInvalid(host)) return decide(i, Result::NoSuchHost);
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        // With numeric host and service no name server is asked, so this call does not hold up the
        // other targets. If it fails, the host is tried as a name in the background.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo *found = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
            connectTo(i, AddrInfo(found));
            return;
        }
        auto lookup = std::make_unique<Lookup>();
        lookup->target = i;
        lookup->host = std::move(host);
        lookup->port = std::move(port);
        lookup->hints.ai_socktype = SOCK_STREAM;
        lookup->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        // The pointers are taken after host and port have been moved into the Lookup, so they
        // refer to its own strings.
        lookup->request.ar_name = lookup->host.c_str();
        lookup->request.ar_service = lookup->port.c_str();
        lookup->request.ar_request = &lookup->hints;
        batch.push_back(&lookup->request);
        // Moving the unique_ptr leaves the Lookup where it is, so the pointer just put in the
        // batch stays valid.
        lookups_.push_back(std::move(lookup));
    }

    void connectTo(std::size_t target, AddrInfo addresses) {
        std::size_t n = 0;
        for (addrinfo *a = addresses.get(); a != nullptr && n < kAddressesPerName; a = a->ai_next, ++n) {
            // Each attempt is allocated on its own, so the raw pointers in queued_ survive the
            // growth of attempts_.
            auto &attempt = attempts_.emplace_back(std::make_unique<Attempt>());
            attempt->target = target;
            // Copied because the address list is freed when this method returns.
            std::memcpy(&attempt->address, a->ai_addr, a->ai_addrlen);
            attempt->addressLength = a->ai_addrlen;
            queued_.push_back(attempt.get());
            ++states_[target].attempts;
        }
        if (n == 0) decide(target, Result::NoSuchHost);
    }

    // Starts queued connections while fewer than maxOpen are open.
    void startQueued() {
        while (!queued_.empty() && open_ < maxOpen_) {
            Attempt *a = queued_.front();
            queued_.pop_front();
            // Another address has already settled the target, so no socket is opened for this one.
            if (states_[a->target].decided) {
                a->stage = Attempt::Done;
                continue;
            }
            a->socket = Socket(::socket(a->address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            // open_ has not been raised yet, and end() lowers it only for a valid socket, so the
            // count stays right.
            if (a->socket.get() < 0) {
                end(*a, Result::Unreachable);
                continue;
            }
            ++open_;
            a->stage = Attempt::Connecting;
            const int rc = ::connect(a->socket.get(), reinterpret_cast<const sockaddr *>(&a->address), a->addressLength);
            // A non-blocking connect normally reports EINPROGRESS, and poll tells later how it
            // ended; immediate success or failure is handled here.
            if (rc == 0)
                connected(*a);
            else if (errno != EINPROGRESS)
                end(*a, failure(errno));
        }
    }

    static Result failure(int error) {
        if (error == ECONNREFUSED) return Result::Refused;
        if (error == ETIMEDOUT) return Result::Timeout;
        return Result::Unreachable;
    }

    // Picks the next stage by who speaks first: a mail server greets, so the attempt reads; a web
    // server waits for a request, so it writes. For other types the connection itself is the
    // proof.
    void connected(Attempt &a) {
        const Target &t = targets_[a.target];
        if (t.type == 'M') {
            a.stage = Attempt::Reading;
        } else if (t.type == 'W') {
            // HEAD changes nothing on the far side.
            const bool v6 = t.host.find(':') != std::string::npos && t.host.front() != '[';
            a.out = "HEAD / HTTP/1.1\r\nHost: " + (v6 ? "[" + t.host + "]" : t.host) + "\r\nUser-Agent: moncli-testeventdest\r\n"
                    "Connection: close\r\n\r\n";
            a.stage = Attempt::Writing;
        } else {
            end(a, Result::Ok);
        }
    }

    // Judges what was read once a line (or the most a line may be) is in.
    void judge(Attempt &a) {
        const Target &t = targets_[a.target];
        // Without a newline find gives npos, and the line is all that was read.
        const std::string line = a.in.substr(0, a.in.find('\n'));
        if (t.type == 'M') {
            // From here the target will be Ok; sending QUIT only ends the session politely.
            if (line.rfind("220", 0) != 0) return end(a, Result::Unexpected);
            a.out = "QUIT\r\n";
            a.quitting = true;
            a.stage = Attempt::Writing;
            return;
        }
        // The shortest match is 12 characters, such as "HTTP/1.1 404", with the digits at 9 to 11.
        // Their value is not looked at: an error status also shows that a web server answers.
        const bool status = line.size() >= 12 && line.rfind("HTTP/1.", 0) == 0 && line[8] == ' ' &&
                            std::isdigit(static_cast<unsigned char>(line[9])) &&
                            std::isdigit(static_cast<unsigned char>(line[10])) &&
                            std::isdigit(static_cast<unsigned char>(line[11]));
        end(a, status ? Result::Ok : Result::Unexpected);
    }

    // The one place where a started attempt finishes. Returning early for a finished one keeps
    // open_ and ended from being counted twice.
    void end(Attempt &a, Result result) {
        if (a.stage == Attempt::Done) return;
        if (a.socket.get() >= 0) {
            a.socket.reset();
            --open_;
        }
        a.stage = Attempt::Done;
        a.result = result;
        State &s = states_[a.target];
        ++s.ended;
        if (rank(result) < rank(s.best) || s.ended == 1) s.best = result;
        // One success settles the target at once, while a failure waits for the others. With two
        // addresses, a first Refused decides nothing (1 of 2 ended); a second Unreachable does,
        // and the better ranked Refused is reported.
        if (result == Result::Ok) {
            decide(a.target, Result::Ok);
        } else if (s.ended == s.attempts) {
            decide(a.target, s.best);
        }
    }

    void event(Attempt &a, short revents) {
        // An event handled earlier in the same round may have settled the target; this attempt is
        // then just closed.
        if (states_[a.target].decided) return end(a, a.result);
        if (a.stage == Attempt::Connecting) {
            int error = 0;
            socklen_t size = sizeof error;
            // Readiness only says that the connect has finished; SO_ERROR says whether it worked.
            if (::getsockopt(a.socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            if (error != 0) return end(a, failure(error));
            return connected(a);
        }
        if (a.stage == Attempt::Writing) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
            // could end the process.
            const ssize_t n = ::send(a.socket.get(), a.out.data(), a.out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) return;
                // When QUIT cannot be sent the greeting has already been accepted, so the result
                // is still Ok.
                return end(a, a.quitting ? Result::Ok : Result::Unexpected);
            }
            // A send may take only part of the text; the rest goes out at the next event.
            a.out.erase(0, static_cast<std::size_t>(n));
            if (!a.out.empty()) return;
            if (a.quitting) return end(a, Result::Ok);
            a.stage = Attempt::Reading;
            return;
        }
        // Hang-ups and errors are let through as well, so that recv reports them; ignored, they
        // would make poll return again and again.
        if (a.stage == Attempt::Reading && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[kMaxLine];
            const ssize_t n = ::recv(a.socket.get(), buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) return;
                return end(a, Result::Unexpected);
            }
            if (n == 0) return end(a, Result::Unexpected);  // closed without a line
            a.in.append(buffer, static_cast<std::size_t>(n));
            // A line can arrive in pieces, "22" and then "0 ready\n", so nothing is judged before
            // the newline or kMaxLine bytes.
            if (a.in.find('\n') != std::string::npos || a.in.size() >= kMaxLine) judge(a);
        }
    }

    // Moves finished lookups on: connectTo takes over the address list of a successful one, and a
    // failed one settles its target. A Lookup is erased only once its request is no longer in
    // progress.
    void collectLookups() {
        for (auto it = lookups_.begin(); it != lookups_.end();) {
            Lookup &l = **it;
            const int rc = ::gai_error(&l.request);
            if (rc == EAI_INPROGRESS) {
                ++it;
                continue;
            }
            if (rc == 0)
                connectTo(l.target, AddrInfo(l.request.ar_result));
            else
                decide(l.target, Result::NoSuchHost);
            it = lookups_.erase(it);
        }
    }

    // Each round collects lookups before starting connections, so new addresses can be tried in
    // the same round. It ends when nothing is pending, the time is up or poll fails.
    void loop() {
        std::vector<pollfd> fds;
        std::vector<Attempt *> polled;
        for (;;) {
            collectLookups();
            startQueued();
            fds.clear();
            polled.clear();
            for (auto &a : attempts_) {
                if (a->stage == Attempt::Done || a->stage == Attempt::Queued) continue;
                if (states_[a->target].decided) {
                    end(*a, a->result);
                    continue;
                }
                // A finished connect shows as writable, so Connecting waits for POLLOUT just as
                // Writing does.
                const short events = a->stage == Attempt::Reading ? POLLIN : POLLOUT;
                fds.push_back({a->socket.get(), events, 0});
                polled.push_back(a.get());
            }
            if (fds.empty() && lookups_.empty() && queued_.empty()) return;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) return;
            // While names are being looked up, look again every few ms.
            const int wait = static_cast<int>(lookups_.empty() ? left : std::min<long long>(left, 5));
            const int ready = ::poll(fds.data(), fds.size(), wait);
            if (ready < 0 && errno != EINTR) return;
            // fds and polled are filled in step, so index i means the same attempt in both. After
            // an interrupted poll ready is negative and no revents are looked at.
            for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i)
                if (fds[i].revents != 0) event(*polled[i], fds[i].revents);
        }
    }

    void finish() {
        for (auto &lookup : lookups_) {
            const int rc = ::gai_cancel(&lookup->request);
            // The lookup finished after the last collectLookups, so nobody has taken its address
            // list and it is freed here.
            if (rc == EAI_ALLDONE && ::gai_error(&lookup->request) == 0) ::freeaddrinfo(lookup->request.ar_result);
            if (rc == EAI_NOTCANCELED) {
                std::lock_guard lock(abandonedMutex);
                // Moving it out leaves an empty pointer behind, so the clear() below does not free
                // memory that is still in use.
                abandoned().push_back(std::move(lookup));
            }
        }
        lookups_.clear();
        for (auto &a : attempts_) a->socket.reset();
    }

    const std::vector<Target> &targets_;
    // start_ must stay declared before deadline_: members are initialized in this order, and
    // deadline_ is computed from start_.
    Clock::time_point start_, deadline_;
    std::size_t maxOpen_;
    std::size_t open_ = 0;
    std::vector<State> states_;
    std::vector<std::unique_ptr<Lookup>> lookups_;
    std::vector<std::unique_ptr<Attempt>> attempts_;
    std::deque<Attempt *> queued_;
};

}  // namespace

std::vector<Outcome> run(const std::vector<Target> &targets, std::chrono::milliseconds limit, std::size_t maxOpen) {
    return Run(targets, limit, maxOpen).go();
}

const char *name(Result result) {
    switch (result) {
    case Result::Ok: return "ok";
    case Result::Refused: return "refused";
    case Result::Timeout: return "timeout";
    case Result::NoSuchHost: return "no such host";
    case Result::Unexpected: return "unexpected answer";
    case Result::Unreachable: return "unreachable";
    case Result::NoPort: return "no port";
    }
    // Reached only for a value that is none of the enumerators.
    return "timeout";
}

}  // namespace probe

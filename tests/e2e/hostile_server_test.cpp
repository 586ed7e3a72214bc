// monserver serve against hostile peers and careless operators, with the
// real binaries on loopback: sockets held open with a request that trickles
// in, a flood of header lines, a stop under load, a database moved into
// place. The attackers connect from 127.0.0.2, the good client from
// 127.0.0.1, so the per-address cap does not hide what is measured. Each
// trial prints the figure it measures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <zlib.h>

#include "tests/e2e/tools.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A TCP connection from `source` to 127.0.0.1:port; -1 when it fails.
int connectFrom(const char *source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string &text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// True when the peer has closed the connection (end of file or reset),
// waiting up to `limit`.
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char buffer[4096];
    while (Clock::now() < deadline) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// How many of `fds` the peer closes (end of file or reset) by one deadline
// shared by all, `limit` from now. Each socket takes what it has been sent,
// at most `bytesPerRound` a round of 20 ms (0: all of it), so that a slow
// reader stays slow; a reset is seen without reading up to it.
int closedByPeerWithin(const std::vector<int> &fds, std::chrono::milliseconds limit, std::size_t bytesPerRound = 0) {
    const auto deadline = Clock::now() + limit;
    std::vector<bool> closed(fds.size(), false);
    int count = 0;
    static char buffer[1 << 16];
    for (;;) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (closed[i]) continue;
            pollfd watched{fds[i], POLLIN, 0};
            const bool hungUp = ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLERR | POLLHUP)) != 0;
            const std::size_t want = bytesPerRound > 0 ? bytesPerRound : sizeof buffer;
            ssize_t n = ::recv(fds[i], buffer, want, MSG_DONTWAIT);
            while (bytesPerRound == 0 && n > 0) n = ::recv(fds[i], buffer, want, MSG_DONTWAIT);
            if (hungUp || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed[i] = true;
                ++count;
            }
        }
        if (count == static_cast<int>(fds.size()) || Clock::now() >= deadline) return count;
        std::this_thread::sleep_for(20ms);
    }
}

// A server of 1,000 destinations with a viewer's token, and the table that
// the view command shows in-process for a slice of them.
class HostileServer : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.file("events.db");
        makeDatabase(db_, destinations("DEST"));
        const Outcome user = run({kMonserver, "add-user", "--db", db_, "viewer", "--may-view"});
        ASSERT_EQ(user.exitCode, 0) << user.err;
        token_ = dir_.file("token");
        std::ofstream(token_) << user.out;
        ::chmod(token_.c_str(), 0600);
        for (int id = 0; id < 1000; id += 9) ids_.push_back(std::to_string(id));
        const Outcome local = moncli(viewArgs({"--db", db_}));
        ASSERT_EQ(local.exitCode, 0) << local.err;
        expected_ = local.out;
    }

    static std::vector<Destination> destinations(const std::string &prefix) {
        std::vector<Destination> rows;
        for (int id = 0; id < 1000; ++id)
            rows.push_back({id, prefix + "_" + std::to_string(id), "T", "destination " + std::to_string(id),
                            "ev1.example.net,ev2.example.net", "7101,7102", "N"});
        return rows;
    }

    std::vector<std::string> viewArgs(std::vector<std::string> global) const {
        global.insert(global.end(), {"vieweventdest", "-i"});
        global.insert(global.end(), ids_.begin(), ids_.end());
        return global;
    }

    // Starts the server with `extra` options; false when it did not come up.
    bool start(const std::vector<std::string> &extra) {
        std::vector<std::string> args = {kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        // A sanitizer build keeps freed memory aside to catch late uses,
        // which would hide what the server itself holds.
        const char *asan = std::getenv("ASAN_OPTIONS");
        const std::string sanitizer = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
        server_ = std::make_unique<Background>(
            args, std::map<std::string, std::optional<std::string>>{{"ASAN_OPTIONS", sanitizer}}, dir_.file("serve.err"));
        const auto line = server_->firstLine(10s);
        const std::string prefix = "listening on 127.0.0.1:";
        if (!line || line->rfind(prefix, 0) != 0) return false;
        port_ = std::stoi(line->substr(prefix.size()));
        url_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
        return true;
    }

    Outcome remoteView() const { return moncli(viewArgs({"--server", url_, "--token-file", token_})); }

    std::string token() const {
        std::ifstream in(token_);
        std::string text;
        in >> text;
        return text;
    }

    // The head of a POST of `length` bytes from a peer holding `token`.
    static std::string postHead(const std::string &token, std::size_t length, const std::string &extra = "") {
        return "POST / HTTP/1.1\r\nHost: ev1.example.net\r\nAuthorization: Bearer " + token +
               "\r\nContent-Type: text/xml\r\n" + extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    // Watches the server's resident memory while `trial` runs, and after;
    // the most seen, in KiB. The kernel's own high-water mark counts too.
    long peakDuring(const std::function<void()> &trial) {
        std::atomic<bool> going{true};
        std::atomic<long> peak{residentMemoryKiB(server_->pid())};
        std::thread watch([&] {
            while (going) {
                peak = std::max(peak.load(), residentMemoryKiB(server_->pid()));
                std::this_thread::sleep_for(5ms);
            }
        });
        trial();
        going = false;
        watch.join();
        return std::max(peak.load(), peakMemoryKiB(server_->pid()));
    }

    TempDir dir_;
    std::string db_, token_, expected_, url_;
    std::vector<std::string> ids_;
    std::unique_ptr<Background> server_;
    int port_ = 0;
};

TEST_F(HostileServer, TricklingPeersHoldNoWorkerAndAreCutAtTheRequestDeadline) {
    // A long idle timeout, so that only the whole-request deadline can end
    // a connection that sends a byte every 300 ms.
    ASSERT_TRUE(start({"--request-timeout", "3", "--timeout", "60"}));
    constexpr int kSlow = 200;
    std::vector<int> slow;
    for (int i = 0; i < kSlow; ++i) {
        const int fd = connectFrom("127.0.0.2", port_);
        ASSERT_GE(fd, 0) << "connection " << i;
        ASSERT_TRUE(sendAll(fd, "POST / HTTP/1.1\r\nHost: ev1.example.net\r\nX-Slow: "));
        slow.push_back(fd);
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(300ms);
        }
    });
    const auto heldSince = Clock::now();
    std::this_thread::sleep_for(500ms);

    const auto asked = Clock::now();
    const Outcome good = remoteView();
    const double toTable = secondsSince(asked);
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_EQ(good.out, expected_);
    EXPECT_LT(toTable, 2.0) << "the good client waited behind the slow ones";

    // Every trickling connection is cut once its request has taken 3 s.
    const int cut = closedByPeerWithin(slow, 5s);
    const double heldFor = secondsSince(heldSince);
    trickling = false;
    trickle.join();
    for (int fd : slow) ::close(fd);
    EXPECT_EQ(cut, kSlow);
    EXPECT_LT(heldFor, 3.0 + 5.0);
    std::printf("[figure] %d trickling sockets: good client's table in %.3f s; all cut after %.1f s\n", kSlow,
                toTable, heldFor);
    EXPECT_EQ(remoteView().exitCode, 0);
}

TEST_F(HostileServer, AHeaderFloodKeepsTheServerSmall) {
    ASSERT_TRUE(start({}));
    const long before = residentMemoryKiB(server_->pid());
    // 16 peers at once, each trying to send 20 MB of header lines.
    constexpr int kPeers = 16;
    constexpr std::size_t kAttempt = 20u * 1024 * 1024;
    std::atomic<std::size_t> accepted{0};  // by the kernel's buffers, mostly
    std::atomic<int> refusedWith431{0};
    std::atomic<long> peak{0};
    std::atomic<bool> flooding{true};
    std::thread watch([&] {
        while (flooding) {
            peak = std::max(peak.load(), residentMemoryKiB(server_->pid()));
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<std::thread> peers;
    for (int p = 0; p < kPeers; ++p)
        peers.emplace_back([&, p] {
            const int fd = connectFrom("127.0.0.2", port_);
            if (fd < 0) return;
            std::string line = "X-Flood-" + std::to_string(p) + ": " + std::string(1000, 'f') + "\r\n";
            std::size_t sent = 0;
            if (sendAll(fd, "POST / HTTP/1.1\r\nHost: ev1.example.net\r\n"))
                while (sent < kAttempt && sendAll(fd, line)) sent += line.size();
            accepted += sent;
            char head[16] = {};
            if (::recv(fd, head, sizeof head - 1, 0) > 0 && std::string(head).find(" 431") != std::string::npos)
                ++refusedWith431;
            ::close(fd);
        });
    for (auto &peer : peers) peer.join();
    flooding = false;
    watch.join();
    const long peakKiB = std::max(peak.load(), residentMemoryKiB(server_->pid()));
    // Each connection's headers live in a buffer of 64 KiB: 1 MiB for the
    // 16, whatever they send. The bound is over the start, which a
    // sanitizer build makes far larger.
    EXPECT_LT(peakKiB, before + 16 * 1024) << "resident " << peakKiB << " KiB, " << before << " KiB before";
    EXPECT_GT(refusedWith431.load(), 0);
    std::printf("[figure] header flood, %d peers x 20 MB: server resident %.1f MiB before, %.1f MiB peak; "
                "%zu KB sent before the close; %d saw 431\n",
                kPeers, static_cast<double>(before) / 1024, static_cast<double>(peakKiB) / 1024,
                accepted.load() / 1024, refusedWith431.load());
    const Outcome good = remoteView();
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_EQ(good.out, expected_);
}

TEST_F(HostileServer, ConnectionsBeyondThePerPeerCapAreClosed) {
    ASSERT_TRUE(start({"--max-per-peer", "4"}));
    // Five connections from one address that send nothing. Of the cap of 4,
    // a quarter stays for connections that have shown a token, so three are
    // kept and two closed: which ones is the server's choice.
    std::vector<int> sockets;
    for (int i = 0; i < 5; ++i) {
        sockets.push_back(connectFrom("127.0.0.2", port_));
        ASSERT_GE(sockets.back(), 0);
    }
    std::vector<bool> isClosed(sockets.size(), false);
    int closed = 0;
    const auto deadline = Clock::now() + 2s;
    while (closed == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        for (std::size_t i = 0; i < sockets.size(); ++i)
            if (!isClosed[i] && closedByPeer(sockets[i], 1ms)) {
                isClosed[i] = true;
                ++closed;
            }
    }
    std::this_thread::sleep_for(100ms);  // time for a second close, which must not come
    for (std::size_t i = 0; i < sockets.size(); ++i)
        if (!isClosed[i] && closedByPeer(sockets[i], 1ms)) ++closed;
    EXPECT_EQ(closed, 2) << "connections beyond the 3 of 4 from one address kept for those without a token";
    const Outcome good = remoteView();
    EXPECT_EQ(good.exitCode, 0) << good.err;
    for (int fd : sockets) ::close(fd);
}

// SIGTERM while 30 clients run and a slow peer hangs on: each client gets
// its whole table or a refused connection, never a cut answer, and the
// server is gone within its grace time.
TEST_F(HostileServer, AStopUnderLoadFinishesWhatItAcceptedWithinTheGraceTime) {
    ASSERT_TRUE(start({"--grace", "2", "--request-timeout", "30"}));
    const int hanging = connectFrom("127.0.0.2", port_);
    ASSERT_TRUE(sendAll(hanging, "POST / HTTP/1.1\r\nHost: ev1.example.net\r\n"));

    constexpr int kClients = 30;
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < kClients; ++i) {
        auto args = viewArgs({"--server", url_, "--token-file", token_});
        args.insert(args.begin(), {kMoncli, "--config", "/dev/null"});
        commands.push_back(args);
    }
    RunOptions options;
    options.env = {{"XDG_CONFIG_HOME", "/nonexistent-moncli-config"}};
    std::vector<Outcome> outcomes;
    std::thread clients([&] { outcomes = runAll(commands, options); });

    // Stop once some tables have gone out and other requests are under way.
    auto tablesSent = [&] {
        const std::string log = server_->stderrText();
        int tables = 0;
        for (auto at = log.find(" 200 "); at != std::string::npos; at = log.find(" 200 ", at + 1))
            if (std::atol(log.c_str() + at + 5) > 4096) ++tables;  // an access answer is smaller
        return tables;
    };
    const auto waitFrom = Clock::now();
    while (tablesSent() < 5 && secondsSince(waitFrom) < 10) std::this_thread::sleep_for(1ms);
    const auto stopAt = Clock::now();
    server_->signal(SIGTERM);
    const auto status = server_->wait(10s);
    const double stopSeconds = secondsSince(stopAt);
    clients.join();
    ::close(hanging);

    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0) << server_->stderrText();
    EXPECT_LT(stopSeconds, 2.0 + 1.0);
    int whole = 0, refused = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const Outcome &o = outcomes[i];
        if (o.exitCode == 0) {
            EXPECT_EQ(o.out, expected_);
            ++whole;
        } else {
            // Refused at the session's first request (69) or at its query
            // after the session opened (8); either way a refused connect.
            EXPECT_TRUE(o.exitCode == 69 || o.exitCode == 8) << o.exitCode;
            EXPECT_NE(o.err.find("cannot connect"), std::string::npos) << o.err;
            EXPECT_EQ(o.out, "");
            ++refused;
        }
    }
    EXPECT_GT(whole, 0);
    std::printf("[figure] SIGTERM under %d clients and a hanging peer: stopped in %.2f s (grace 2 s); %d whole "
                "tables, %d refused, 0 cut\n",
                kClients, stopSeconds, whole, refused);
}

// An administrator builds a new file and moves it over the served one:
// every request after the move reads the new file.
TEST_F(HostileServer, ADatabaseMovedIntoPlaceIsReadByTheNextRequest) {
    ASSERT_TRUE(start({}));
    ASSERT_EQ(remoteView().out, expected_);

    const std::string fresh = dir_.file("new.db");
    makeDatabase(fresh, destinations("NEWDEST"));
    ASSERT_EQ(execSql(fresh, "ATTACH '" + db_ + "' AS old; INSERT OR REPLACE INTO USERS SELECT * FROM old.USERS; "
                             "INSERT INTO TOKENS SELECT * FROM old.TOKENS"), "");
    const Outcome newLocal = moncli(viewArgs({"--db", fresh}));
    ASSERT_EQ(newLocal.exitCode, 0) << newLocal.err;
    ASSERT_NE(newLocal.out, expected_);
    ASSERT_EQ(::rename(fresh.c_str(), db_.c_str()), 0);

    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < 8; ++i) {
        auto args = viewArgs({"--server", url_, "--token-file", token_});
        args.insert(args.begin(), {kMoncli, "--config", "/dev/null"});
        commands.push_back(args);
    }
    for (const Outcome &o : runAll(commands)) {
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.out, newLocal.out);
    }
}

// The envelope of a query, as moncli sends it.
std::string queryEnvelope(const std::string &sql) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soap:Envelope "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Query "
           "xmlns=\"urn:moncli:eventserver\"><sql>" + sql + "</sql></Query></soap:Body></soap:Envelope>\n";
}

// 200 peers, each announcing a 4 MiB body and sending it short of its last
// byte. With a bad token each is refused from its headers and its body is
// never held; with a good one the bodies held together stay within their
// budget, and the peers past it are refused at once.
TEST_F(HostileServer, BodiesBeforeTheirLastByteCostNoMoreThanTheirBudget) {
    constexpr int kPeers = 200;
    constexpr std::size_t kBody = 4u * 1024 * 1024 - 1024;  // within the request limit
    constexpr long kBudgetMiB = 32;
    ASSERT_TRUE(start({"--max-bodies", std::to_string(kBudgetMiB << 20), "--request-timeout", "30", "--timeout", "30"}));
    const long before = residentMemoryKiB(server_->pid());
    struct Trial {
        const char *name;
        std::string token;
        long boundMiB;
    } trials[] = {
        {"bad token", std::string(64, 'b'), 32},
        {"good token", token(), kBudgetMiB + 32},
    };
    for (const auto &trial : trials) {
        SCOPED_TRACE(trial.name);
        std::atomic<int> refused{0};
        std::vector<int> held(kPeers, -1);
        const std::string chunk(64 * 1024, ' ');
        const long peak = peakDuring([&] {
            std::vector<std::thread> peers;
            for (int p = 0; p < kPeers; ++p)
                peers.emplace_back([&, p] {
                    const int fd = connectFrom("127.0.0.2", port_);
                    if (fd < 0) return;
                    held[p] = fd;
                    std::size_t sent = 0;
                    if (!sendAll(fd, postHead(trial.token, kBody))) return;
                    while (sent + chunk.size() < kBody && sendAll(fd, chunk)) sent += chunk.size();
                    if (sent + chunk.size() >= kBody) sendAll(fd, chunk.substr(0, kBody - sent - 1));
                });
            for (auto &peer : peers) peer.join();
            std::this_thread::sleep_for(300ms);
            for (int fd : held) {
                char head[16] = {};
                if (fd >= 0 && ::recv(fd, head, sizeof head - 1, MSG_DONTWAIT) > 0) ++refused;
            }
        });
        for (int fd : held)
            if (fd >= 0) ::close(fd);
        EXPECT_LT(peak, before + trial.boundMiB * 1024) << "resident " << peak << " KiB";
        EXPECT_GT(refused.load(), 0);
        std::printf("[figure] %d bodies of 4 MiB short of the last byte, %s: server %.1f MiB before, %.1f MiB peak; "
                    "%d answered before the body was in\n",
                    kPeers, trial.name, static_cast<double>(before) / 1024, static_cast<double>(peak) / 1024,
                    refused.load());
        const Outcome good = remoteView();
        EXPECT_EQ(good.exitCode, 0) << good.err;
        EXPECT_EQ(good.out, expected_);
    }
}

// Rows of 3.8 MB that another tool (the sqlite3 shell) stored, read one
// ID at a time by four readers while a writer changes a row every 50 ms:
// a table past one copy's bound is read from the database, so the server
// holds the answers under way, never a copy per change.
TEST_F(HostileServer, LargeRowsStoredByAnotherToolAreNotCopiedPerChange) {
    constexpr int kRows = 12;  // 46 MB of them, past the 16 MiB of one copy
    constexpr int kReaders = 4;
    constexpr int kChanges = 30;
    const Outcome stored = run({"/usr/bin/sqlite3", db_, "UPDATE EVNTSERVER SET TEXT = printf('%.3800000c', 'x') "
                                                        "WHERE ID < " + std::to_string(kRows)});
    ASSERT_EQ(stored.exitCode, 0) << stored.err;
    const Outcome added = run({kMonserver, "add-user", "--db", db_, "editor", "--may-view", "--may-edit"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    const std::string editorToken = dir_.file("editor-token");
    std::ofstream(editorToken) << added.out;
    ::chmod(editorToken.c_str(), 0600);
    ASSERT_TRUE(start({"--request-timeout", "30", "--timeout", "30"}));
    // The readers map the database file (mmap): its pages count as resident
    // but are the kernel's cache, shared and dropped at will. The server's
    // own memory is its anonymous part.
    const auto anonymousKiB = [pid = server_->pid()] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
        return -1L;
    };
    const long before = anonymousKiB();
    const long residentBefore = residentMemoryKiB(server_->pid());

    // One read of one ID over its own connection: the seconds it took, or
    // -1 unless a whole 200 answer with the row came.
    const auto readOne = [&](int id) {
        const auto asked = Clock::now();
        const std::string body = queryEnvelope("SELECT * FROM TQCAT.EVNTSERVER WHERE ID = " + std::to_string(id));
        const int fd = connectFrom("127.0.0.1", port_);
        if (fd < 0 || !sendAll(fd, postHead(token(), body.size(), "Connection: close\r\n") + body)) {
            if (fd >= 0) ::close(fd);
            return -1.0;
        }
        std::string answer;
        char buffer[1 << 16];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return answer.rfind("HTTP/1.1 200", 0) == 0 && answer.size() > 3800000 ? secondsSince(asked) : -1.0;
    };
    std::atomic<int> reads{0}, failed{0};
    std::atomic<double> slowest{0};
    int changed = 0;
    std::atomic<long> peak{before};
    const long residentPeak = peakDuring([&] {
        std::atomic<bool> writing{true};
        std::thread watch([&] {
            while (writing) {
                peak = std::max(peak.load(), anonymousKiB());
                std::this_thread::sleep_for(5ms);
            }
        });
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r)
            readers.emplace_back([&, r] {
                for (int i = 0; writing; ++i) {
                    const double took = readOne((r + i) % kRows);
                    if (took < 0) ++failed;
                    else ++reads;
                    for (double was = slowest; took > was && !slowest.compare_exchange_weak(was, took);) {
                    }
                }
            });
        for (int i = 0; i < kChanges; ++i) {
            const auto began = Clock::now();
            const Outcome made = moncli({"--server", url_, "--token-file", editorToken, "editeventdest", "-i", "990",
                                         "-p", "DESC=change " + std::to_string(i)});
            if (made.exitCode == 0) ++changed;
            std::this_thread::sleep_until(began + 50ms);
        }
        writing = false;
        for (auto &reader : readers) reader.join();
        watch.join();
    });
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(reads.load(), kReaders);
    EXPECT_EQ(changed, kChanges);
    // The copies' budget (64 MiB, whatever is tried and dropped) and four
    // answers of 3.8 MB under way, each as its rows and its envelope; a
    // copy per change would be 46 MB each.
    EXPECT_LT(peak.load(), before + 128 * 1024) << "anonymous " << peak.load() << " KiB";
    std::printf("[figure] %d rows of 3.8 MB stored by the sqlite3 shell, %d readers of one ID and %d changes 50 ms "
                "apart: server's own memory %.1f MiB before, %.1f MiB peak (resident, the mapped file included, "
                "%.1f and %.1f MiB); %d reads, slowest %.3f s\n",
                kRows, kReaders, changed, static_cast<double>(before) / 1024, static_cast<double>(peak.load()) / 1024,
                static_cast<double>(residentBefore) / 1024, static_cast<double>(residentPeak) / 1024, reads.load(),
                slowest.load());
}

// 32 peers send gzip bodies that expand to 32 times the request limit
// each: inflating stops at the limit, the memory with it.
TEST_F(HostileServer, AGzipBombStopsAtTheLimitInMemoryToo) {
    ASSERT_TRUE(start({}));
    const std::string plain(8u * 1024 * 1024, '<');
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string bomb(1u << 20, '\0');
    z.next_out = reinterpret_cast<Bytef *>(bomb.data());
    z.avail_out = static_cast<uInt>(bomb.size());
    for (int i = 0; i < 16; ++i) {  // 16 x 8 MiB
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
        z.avail_in = static_cast<uInt>(plain.size());
        ASSERT_EQ(deflate(&z, i == 15 ? Z_FINISH : Z_NO_FLUSH), i == 15 ? Z_STREAM_END : Z_OK);
    }
    bomb.resize(bomb.size() - z.avail_out);
    deflateEnd(&z);

    const long before = residentMemoryKiB(server_->pid());
    std::atomic<int> tooLarge{0};
    const long peak = peakDuring([&] {
        std::vector<std::thread> peers;
        for (int p = 0; p < 32; ++p)
            peers.emplace_back([&] {
                const int fd = connectFrom("127.0.0.2", port_);
                if (fd < 0) return;
                if (sendAll(fd, postHead(token(), bomb.size(), "Content-Encoding: gzip\r\n"))) sendAll(fd, bomb);
                char head[16] = {};
                if (::recv(fd, head, sizeof head - 1, 0) > 0 && std::string(head).find(" 413") != std::string::npos)
                    ++tooLarge;
                ::close(fd);
            });
        for (auto &peer : peers) peer.join();
    });
    EXPECT_EQ(tooLarge.load(), 32);
    EXPECT_LT(peak, before + 96 * 1024) << "resident " << peak << " KiB";
    std::printf("[figure] 32 gzip bodies of %zu KB expanding to 128 MiB each: server %.1f MiB before, %.1f MiB peak\n",
                bomb.size() / 1024, static_cast<double>(before) / 1024, static_cast<double>(peak) / 1024);
}

// 200 peers ask for the whole table and then read nothing. Their answers
// wait within the answers' budget (the longest waiting are cut past it),
// each is cut at its deadline, and a good client is served meanwhile.
TEST_F(HostileServer, SlowReadersAreBoundInTimeAndMemory) {
    constexpr int kReaders = 200;
    ASSERT_TRUE(start({"--max-answers", std::to_string(16u << 20), "--answer-timeout", "3", "--timeout", "60"}));
    const std::string body = queryEnvelope("SELECT * FROM TQCAT.EVNTSERVER");
    // Closed once answered, so that an answer that did leave in time ends too.
    const std::string request = postHead(token(), body.size(), "Connection: close\r\n") + body;
    const long before = residentMemoryKiB(server_->pid());
    std::vector<int> readers;
    double toTable = 0, heldFor = 0;
    int cut = 0;
    const long peak = peakDuring([&] {
        for (int i = 0; i < kReaders; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
            to.sin_port = htons(static_cast<uint16_t>(port_));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
            ASSERT_TRUE(sendAll(fd, request));
            readers.push_back(fd);
        }
        const auto since = Clock::now();
        std::this_thread::sleep_for(1s);
        const auto asked = Clock::now();
        const Outcome good = remoteView();
        toTable = secondsSince(asked);
        EXPECT_EQ(good.exitCode, 0) << good.err;
        EXPECT_EQ(good.out, expected_);
        // Past the answers' deadline, every one has been cut.
        std::this_thread::sleep_until(since + 3500ms);
        cut = closedByPeerWithin(readers, 3s);
        heldFor = secondsSince(since);
    });
    for (int fd : readers) ::close(fd);
    EXPECT_EQ(cut, kReaders);
    EXPECT_LT(toTable, 2.0) << "the good client waited behind the slow readers";
    EXPECT_LT(heldFor, 3.0 + 4.0);
    EXPECT_LT(peak, before + (16 + 48) * 1024) << "resident " << peak << " KiB";
    std::printf("[figure] %d readers reading nothing of the whole table: good client's table in %.3f s; "
                "server %.1f MiB before, %.1f MiB peak; all cut within %.1f s\n",
                kReaders, toTable, static_cast<double>(before) / 1024, static_cast<double>(peak) / 1024, heldFor);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The most bytes any server-side socket on 127.0.0.1:port has queued to
// send (sent and not yet acknowledged, or not yet sent), from the kernel's
// table of TCP sockets.
// What one connection may leave in the kernel: the server asks for a send
// buffer of 64 KiB, which the kernel doubles and spends partly on its own
// bookkeeping (about 75 KB of an answer); without it, on loopback, the
// kernel takes the whole table (about 190 KB).
constexpr std::size_t kSendBufferBound = 128u * 1024;

std::size_t mostQueuedToPeers(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the titles
    std::size_t most = 0;
    char local[64];
    unsigned long txQueue = 0;
    while (std::getline(table, line)) {
        // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
        if (std::sscanf(line.c_str(), "%*d: %63s %*s %*x %lx:%*x", local, &txQueue) != 2) continue;
        const std::string address(local);
        const auto colon = address.find(':');
        if (colon != std::string::npos && std::stoi(address.substr(colon + 1), nullptr, 16) == port)
            most = std::max<std::size_t>(most, txQueue);
    }
    return most;
}

// 40 peers ask for the whole table (the recent answer shared by all, or
// one answer each), then read 100 bytes a second through a 2 KB receive
// buffer; half keep the connection, half ask for its close. The server's
// side of each answer fits in the kernel's buffers long before the end,
// and the library may close its side meanwhile: each is cut at the
// answer's deadline all the same, and what one connection may leave to the
// kernel stays small.
TEST_F(HostileServer, SlowReadersOfAnAnswerInTheKernelsBuffersAreCutAtTheDeadline) {
    constexpr int kReaders = 40;
    ASSERT_TRUE(start({"--answer-timeout", "2", "--timeout", "1", "--request-timeout", "30"}));
    struct Trial {
        const char *name;
        bool distinct;
    } trials[] = {{"the same statement", false}, {"distinct statements", true}};
    for (const auto &trial : trials) {
        SCOPED_TRACE(trial.name);
        std::vector<int> readers;
        for (int i = 0; i < kReaders; ++i) {
            const std::string sql =
                "SELECT *" + std::string(trial.distinct ? static_cast<std::size_t>(i) + 1 : 1, ' ') + "FROM TQCAT.EVNTSERVER";
            const std::string body = queryEnvelope(sql);
            const std::string request = postHead(token(), body.size(), i % 2 ? "Connection: close\r\n" : "") + body;
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int small = 2048;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
            to.sin_port = htons(static_cast<uint16_t>(port_));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
            ASSERT_TRUE(sendAll(fd, request));
            readers.push_back(fd);
        }
        const auto since = Clock::now();
        std::size_t mostQueued = 0;
        std::thread watch([&] {
            while (secondsSince(since) < 1.5) {
                mostQueued = std::max(mostQueued, mostQueuedToPeers(port_));
                std::this_thread::sleep_for(50ms);
            }
        });
        // 2 bytes a round of 20 ms: 100 bytes a second, which would take
        // more than half an hour over the whole table.
        const int cut = closedByPeerWithin(readers, 2s + 4s, 2);
        watch.join();
        const double heldFor = secondsSince(since);
        for (int fd : readers) ::close(fd);
        EXPECT_EQ(cut, kReaders) << "readers still served past the answer's deadline of 2 s";
        EXPECT_LT(heldFor, 2.0 + 4.0);
        EXPECT_LT(mostQueued, kSendBufferBound) << "bytes left to the kernel by one connection";
        std::printf("[figure] %d readers at 100 B/s of the whole table, %s: %d cut within %.1f s; at most %zu KB "
                    "of one answer in the kernel\n",
                    kReaders, trial.name, cut, heldFor, mostQueued / 1024);
        const Outcome good = remoteView();
        EXPECT_EQ(good.exitCode, 0) << good.err;
        EXPECT_EQ(good.out, expected_);
    }
}

// A viewer's envelope of nothing but empty elements, 4 MiB deflated to a few
// KB, 8 peers at a time: refused before the XML parser builds a tree for it,
// so the server stays near its bodies' size and gives the memory back.
TEST_F(HostileServer, AnEnvelopeOfManyElementsIsRefusedBeforeItIsParsed) {
    ASSERT_TRUE(start({}));
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope "
                             "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>";
    const std::string tail = "</soap:Body></soap:Envelope>";
    std::string envelope = head;
    while (envelope.size() + 4 + tail.size() <= 4u * 1024 * 1024 - 4096) envelope += "<a/>";
    envelope += tail;
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string deflated(deflateBound(&z, static_cast<uLong>(envelope.size())), '\0');
    z.next_in = reinterpret_cast<Bytef *>(envelope.data());
    z.avail_in = static_cast<uInt>(envelope.size());
    z.next_out = reinterpret_cast<Bytef *>(deflated.data());
    z.avail_out = static_cast<uInt>(deflated.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    deflated.resize(deflated.size() - z.avail_out);
    deflateEnd(&z);

    const long before = residentMemoryKiB(server_->pid());
    std::atomic<int> refused{0};
    std::atomic<double> worst{0};
    const long peak = peakDuring([&] {
        std::atomic<bool> attacking{true};
        std::thread good([&] {
            while (attacking) {
                const auto start = Clock::now();
                const Outcome o = remoteView();
                EXPECT_EQ(o.exitCode, 0) << o.err;
                worst = std::max(worst.load(), secondsSince(start));
            }
        });
        for (int round = 0; round < 4; ++round) {
            std::vector<std::thread> peers;
            for (int p = 0; p < 8; ++p)
                peers.emplace_back([&] {
                    const int fd = connectFrom("127.0.0.2", port_);
                    if (fd < 0) return;
                    if (sendAll(fd, postHead(token(), deflated.size(), "Content-Encoding: gzip\r\n")))
                        sendAll(fd, deflated);
                    char answer[16] = {};
                    if (::recv(fd, answer, sizeof answer - 1, 0) > 0 && std::string(answer).find(" 413") != std::string::npos)
                        ++refused;
                    ::close(fd);
                });
            for (auto &peer : peers) peer.join();
        }
        attacking = false;
        good.join();
    });
    std::this_thread::sleep_for(200ms);
    const long after = residentMemoryKiB(server_->pid());
    EXPECT_EQ(refused.load(), 32);
    EXPECT_LT(peak, 128 * 1024) << "resident " << peak << " KiB";
    EXPECT_LT(after, before + 32 * 1024) << "resident after " << after << " KiB";
    std::printf("[figure] 32 envelopes of %.1f MiB of <a/> (%zu KB deflated), 8 at a time: server %.1f MiB before, "
                "%.1f MiB peak, %.1f MiB after; good client's worst %.2f s\n",
                static_cast<double>(envelope.size()) / (1 << 20), deflated.size() / 1024, static_cast<double>(before) / 1024,
                static_cast<double>(peak) / 1024, static_cast<double>(after) / 1024, worst.load());
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The status line's code of GET `path` from 127.0.0.1, or 0 when no answer
// came within `limit`.
int statusOfGet(int port, const std::string &path, std::chrono::milliseconds limit) {
    const int fd = connectFrom("127.0.0.1", port);
    if (fd < 0) return 0;
    const timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char head[16] = {};
    int status = 0;
    if (sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: ev1.example.net\r\nConnection: close\r\n\r\n") &&
        ::recv(fd, head, sizeof head - 1, MSG_WAITALL) >= 12)
        status = std::atoi(head + 9);
    ::close(fd);
    return status;
}

int countLines(const std::string &text, const std::string &part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Bursts of 40 connections from four addresses, each held half a second
// without a byte, against a limit of 8. The server closes those past its
// limit before its HTTP library sees them, so that the library never meets
// a limit of its own; afterwards it answers, it has logged the refusals as
// a few summaries rather than a line each, and SIGTERM ends it within its
// grace time.
TEST_F(HostileServer, ChurnAtTheConnectionLimitNeverLocksTheServer) {
    ASSERT_TRUE(start({"--max-connections", "8", "--grace", "2"}));
    const char *sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    constexpr int kBursts = 30;
    const auto began = Clock::now();
    int bursts = 0;
    for (; bursts < kBursts && secondsSince(began) < 30; ++bursts) {
        std::vector<int> held;
        for (int i = 0; i < 40; ++i)
            if (const int fd = connectFrom(sources[i % 4], port_); fd >= 0) held.push_back(fd);
        std::this_thread::sleep_for(500ms);
        for (int fd : held) ::close(fd);
    }
    const double attackFor = secondsSince(began);

    // The held connections take a moment to close on the server's side.
    int health = 0;
    const auto asked = Clock::now();
    while (health != 200 && secondsSince(asked) < 5) {
        health = statusOfGet(port_, "/healthz", 1000ms);
        if (health != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(health, 200) << "no answer after " << bursts << " bursts";
    const double toHealth = secondsSince(asked);

    const std::string log = server_->stderrText();
    const int summaries = countLines(log, "connection limits:");
    EXPECT_GT(summaries, 0) << log.substr(0, 2000);
    EXPECT_LE(summaries, static_cast<int>(attackFor) + 2) << "more than one summary a second";
    EXPECT_EQ(countLines(log, "reached connection limit"), 0) << "the library met its own limit";

    const auto stopped = Clock::now();
    server_->signal(SIGTERM);
    const auto status = server_->wait(2s + 2s);
    const double toStop = secondsSince(stopped);
    EXPECT_TRUE(status.has_value()) << "SIGTERM did not end the server within its grace time of 2 s";
    std::printf("[figure] %d bursts of 40 held connections against a limit of 8: /healthz in %.2f s after; "
                "%d summary lines in %.1f s; stopped in %.2f s (grace 2 s)\n",
                bursts, toHealth, summaries, attackFor, toStop);
}

// 300 connections from 127.0.0.1, the address every local client shares,
// hold an unfinished request line and are opened again as they are cut.
// Those that have shown no token have a quota of their own and a short
// deadline for their headers, so every local moncli still gets through,
// also while the event loops lag behind the accepting thread.
TEST_F(HostileServer, ConnectionsWithoutATokenCannotLockOutLocalClients) {
    ASSERT_TRUE(start({"--request-timeout", "30", "--timeout", "60"}));
    constexpr int kHeld = 300;
    std::atomic<bool> attacking{true};
    std::atomic<int> opened{0};
    std::thread attacker([&] {
        std::vector<int> held(kHeld, -1);
        const auto until = Clock::now() + 40s;  // bounded, whatever the test does
        while (attacking && Clock::now() < until) {
            for (int &fd : held) {
                if (fd >= 0) {
                    pollfd watched{fd, POLLIN, 0};
                    if (::poll(&watched, 1, 0) == 0) continue;
                    ::close(fd);
                }
                fd = connectFrom("127.0.0.1", port_);
                if (fd >= 0 && sendAll(fd, "POST / HTT")) ++opened;
            }
            std::this_thread::sleep_for(20ms);
        }
        for (int fd : held)
            if (fd >= 0) ::close(fd);
    });
    std::this_thread::sleep_for(1s);
    constexpr int kClients = 20;
    int served = 0;
    std::string lastError;
    double slowest = 0;
    for (int i = 0; i < kClients; ++i) {
        const auto asked = Clock::now();
        const Outcome good = remoteView();
        slowest = std::max(slowest, secondsSince(asked));
        if (good.exitCode == 0 && good.out == expected_) ++served;
        else lastError = good.err;
    }
    attacking = false;
    attacker.join();
    EXPECT_EQ(served, kClients) << lastError;
    EXPECT_GT(opened.load(), kHeld);
    std::printf("[figure] %d local connections holding an unfinished request line (%d opened in all): "
                "%d of %d moncli views served, slowest %.3f s\n",
                kHeld, opened.load(), served, kClients, slowest);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// 21 connections of one viewer announce bodies that together fill the
// bodies' budget, and send one byte each. One user's bodies hold at
// most half of the budget, so an editor's changes meanwhile all go through.
TEST_F(HostileServer, OneUserCannotFillTheBodiesBudgetForEveryone) {
    ASSERT_TRUE(start({"--request-timeout", "30", "--timeout", "60"}));
    const Outcome added = run({kMonserver, "add-user", "--db", db_, "editor", "--may-view", "--may-edit"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    const std::string editorToken = dir_.file("editor-token");
    std::ofstream(editorToken) << added.out;
    ::chmod(editorToken.c_str(), 0600);

    constexpr int kHeld = 21;
    constexpr std::size_t kBody = (64u << 20) / kHeld;  // 21 of them fill the 64 MiB budget to a few bytes
    std::vector<int> held;
    int refused = 0;
    for (int i = 0; i < kHeld; ++i) {
        const int fd = connectFrom("127.0.0.2", port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, postHead(token(), kBody) + "<"));
        held.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    for (int fd : held) {
        char head[16] = {};
        if (::recv(fd, head, sizeof head - 1, MSG_DONTWAIT) > 0 && std::string(head).find(" 503") != std::string::npos)
            ++refused;
    }
    constexpr int kChanges = 10;
    int changed = 0;
    std::string lastError;
    for (int i = 0; i < kChanges; ++i) {
        const Outcome made = moncli({"--server", url_, "--token-file", editorToken, "editeventdest", "-i",
                                     std::to_string(990 + i), "-p", "DESC=changed while the budget is held"});
        if (made.exitCode == 0) ++changed;
        else lastError = made.err;
    }
    for (int fd : held) ::close(fd);
    EXPECT_EQ(changed, kChanges) << lastError;
    // The viewer's bodies past its share were refused at once.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, kHeld);
    std::printf("[figure] one viewer's %d bodies announcing 64 MiB in all: %d refused past its share; "
                "%d of %d editor's changes made\n",
                kHeld, refused, changed, kChanges);
}

}  // namespace
}  // namespace e2e

// monserver serve stopping and starting again: an idle server stops at
// once, and a listening socket handed over by a service manager (socket
// activation, here systemd-socket-activate or a shell that passes it on)
// is served, refused unless it is a listening TCP socket, and left
// listening by a stop, its waiting connections kept for the next server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/e2e/tools.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kActivate = "/usr/bin/systemd-socket-activate";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A TCP connection to 127.0.0.1:port with `request` sent; -1 when it fails.
int connectAndSend(int port, const std::string &request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// The status of the answer on `fd`, 0 when none comes within `limit`.
int statusOn(int fd, std::chrono::milliseconds limit) {
    const timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char head[16] = {};
    return ::recv(fd, head, sizeof head - 1, MSG_WAITALL) >= 12 ? std::atoi(head + 9) : 0;
}

const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: ev1.example.net\r\nConnection: close\r\n\r\n";

int healthStatus(int port) {
    const int fd = connectAndSend(port, kHealth);
    if (fd < 0) return 0;
    const int status = statusOn(fd, 5000ms);
    ::close(fd);
    return status;
}

// A loopback port nobody listens on now.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &size) == 0;
    ::close(fd);
    return bound ? ntohs(at.sin_port) : 0;
}

class Restart : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.file("events.db");
        makeDatabase(db_, {{7, "DEST_7", "T", "seven", "ev1.example.net", "7101", "N"}});
        const Outcome user = run({kMonserver, "add-user", "--db", db_, "viewer", "--may-view"});
        ASSERT_EQ(user.exitCode, 0) << user.err;
        token_ = user.out.substr(0, user.out.find_first_of(" \n"));
    }

    std::unique_ptr<Background> background(const std::vector<std::string> &args) {
        return std::make_unique<Background>(args, std::map<std::string, std::optional<std::string>>{},
                                            dir_.file("serve.err"));
    }

    // The port of a server's "listening on 127.0.0.1:PORT" line, 0 without one.
    static int listeningPort(Background &server) {
        const auto line = server.firstLine(10s);
        const std::string prefix = "listening on 127.0.0.1:";
        return line && line->rfind(prefix, 0) == 0 ? std::stoi(line->substr(prefix.size())) : 0;
    }

    // Sends SIGTERM; the seconds until the server has ended, or -1.
    static double secondsToStop(Background &server) {
        const auto asked = Clock::now();
        server.signal(SIGTERM);
        const auto status = server.wait(10s);
        return status && *status == 0 ? secondsSince(asked) : -1;
    }

    TempDir dir_;
    std::string db_, token_;
};

// What a stopping server has no need to wait for: no connection, one that
// has sent nothing, one kept alive after its answer, an answer whose peer
// is gone. Each stop ends at once
// (an idle stop used to wait for the header deadline or the whole grace
// time).
TEST_F(Restart, AnIdleServerStopsAtOnce) {
    struct Case {
        const char *name;
        std::function<int(int port)> idle;  // a connection left open, or -1
    };
    const std::string badRequest = "POST / HTTP/1.1\r\nHost: ev1.example.net\r\nAuthorization: Bearer " + token_ +
                                   "\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n\r\n<x/>";
    const Case cases[] = {
        {"no connection", [](int) { return -1; }},
        {"a connection that sent nothing", [](int port) { return connectAndSend(port, ""); }},
        {"a kept-alive connection after its answer",
         [&](int port) {
             const int fd = connectAndSend(port, badRequest);
             EXPECT_EQ(statusOn(fd, 5000ms), 400);
             return fd;
         }},
        {"an answer its peer reset before taking all of it",
         [&](int port) {
             const int fd = connectAndSend(port, kHealth);
             EXPECT_EQ(statusOn(fd, 5000ms), 200);
             ::close(fd);  // the rest of the answer unread: the close resets the connection
             return -1;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto server = background({kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0", "--grace", "5"});
        const int port = listeningPort(*server);
        ASSERT_GT(port, 0) << server->stderrText();
        const int held = c.idle(port);
        std::this_thread::sleep_for(400ms);  // idle for a while, as a server between its clients is
        const double took = secondsToStop(*server);
        if (held >= 0) ::close(held);
        EXPECT_GE(took, 0) << server->stderrText();
        EXPECT_LT(took, 0.5);
        std::printf("[figure] idle stop with %s: %.3f s (grace 5 s)\n", c.name, took);
    }
}

// systemd-socket-activate listens, and starts the server with the socket on
// the first connection: that connection is answered, and --listen is left
// unused.
TEST_F(Restart, TheSocketAServiceManagerHandsOverIsServed) {
    const int port = freePort();
    ASSERT_GT(port, 0);
    auto server = background({kActivate, "-l", "127.0.0.1:" + std::to_string(port), "--fdname=monserver", kMonserver,
                              "serve", "--db", db_, "--listen", "127.0.0.1:1"});
    int status = 0;
    for (int i = 0; i < 50 && status == 0; ++i) {
        status = healthStatus(port);
        if (status == 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200) << server->stderrText();
    EXPECT_EQ(listeningPort(*server), port);
    EXPECT_NE(server->stderrText().find("handed over"), std::string::npos) << server->stderrText();
    EXPECT_EQ(healthStatus(port), 200);
    EXPECT_GE(secondsToStop(*server), 0) << server->stderrText();
}

// A socket that is not one listening TCP socket is refused at the start,
// with the reason.
TEST_F(Restart, ASocketThatIsNotOneListeningTcpSocketIsRefused) {
    struct Case {
        const char *name;
        std::vector<std::string> listen;            // systemd-socket-activate's options
        std::function<void(int port)> firstContact;  // what makes it start the server
        const char *reason;
    };
    const std::string unixPath = dir_.file("serve.sock");
    const Case cases[] = {
        {"a datagram socket", {"-d", "-l", "127.0.0.1:PORT"},
         [](int port) {
             const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             sockaddr_in to{};
             to.sin_family = AF_INET;
             to.sin_port = htons(static_cast<uint16_t>(port));
             to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             (void)::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
             ::close(fd);
         },
         "not a listening TCP socket"},
        {"a Unix socket", {"-l", unixPath},
         [&](int) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un to{};
             to.sun_family = AF_UNIX;
             unixPath.copy(to.sun_path, sizeof to.sun_path - 1);
             (void)::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
             ::close(fd);
         },
         "not a listening TCP socket"},
        {"two TCP sockets", {"-l", "127.0.0.1:PORT", "-l", "127.0.0.1:PORT2"},
         [](int port) { ::close(connectAndSend(port, "")); }, "handed over 2 sockets"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int port = freePort();
        ASSERT_GT(port, 0);
        std::vector<std::string> args = {kActivate};
        for (std::string option : c.listen) {
            if (const auto at = option.find("PORT2"); at != std::string::npos) {
                int other = freePort();
                while (other == port) other = freePort();
                option.replace(at, 5, std::to_string(other));
            }
            else if (const auto at1 = option.find("PORT"); at1 != std::string::npos)
                option.replace(at1, 4, std::to_string(port));
            args.push_back(option);
        }
        args.insert(args.end(), {kMonserver, "serve", "--db", db_});
        auto server = background(args);
        std::optional<int> status;
        for (int i = 0; i < 50 && !status; ++i) {
            std::this_thread::sleep_for(100ms);
            c.firstContact(port);
            status = server->wait(100ms);
        }
        ASSERT_TRUE(status.has_value()) << "still running: " << server->stderrText();
        EXPECT_EQ(*status, 1);
        EXPECT_NE(server->stderrText().find(c.reason), std::string::npos) << server->stderrText();
        ::unlink(unixPath.c_str());
    }
}

// The socket stays the service manager's: a stop leaves it listening, a
// connection made between two servers waits in its queue, and the next
// server answers it. Here the test itself keeps the socket and hands it
// over as a service manager does (descriptor 3, LISTEN_PID, LISTEN_FDS).
TEST_F(Restart, AStopLeavesAHandedSocketListeningForTheNextServer) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by the servers
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&at), &size), 0);
    const int port = ntohs(at.sin_port);
    const std::string fd = std::to_string(listener);
    const std::string toThree = listener == 3 ? "" : "exec 3<&" + fd + " " + fd + "<&-; ";
    auto handOver = [&] {
        return background({"/bin/bash", "-c", toThree + "export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" \"$@\"",
                           kMonserver, "serve", "--db", db_});
    };

    auto first = handOver();
    ASSERT_EQ(listeningPort(*first), port) << first->stderrText();
    EXPECT_EQ(healthStatus(port), 200);
    const double took = secondsToStop(*first);
    EXPECT_GE(took, 0) << first->stderrText();

    const int waiting = connectAndSend(port, kHealth);
    ASSERT_GE(waiting, 0) << "the stop closed the socket it was handed";
    auto second = handOver();
    EXPECT_EQ(listeningPort(*second), port) << second->stderrText();
    EXPECT_EQ(statusOn(waiting, 5000ms), 200) << "the connection made between the servers was lost";
    ::close(waiting);
    EXPECT_GE(secondsToStop(*second), 0) << second->stderrText();
    ::close(listener);
    std::printf("[figure] restart on a handed socket: first server stopped in %.3f s; the connection made "
                "meanwhile answered by the next\n",
                took);
}

}  // namespace
}  // namespace e2e

// testeventdest against receivers on loopback: a port that listens, one
// that is closed, one that accepts and says nothing, mail servers that greet
// with 220 and with something else, a web server, a name that cannot exist,
// IPv6; tried by moncli and by the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/e2e/tools.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A listening socket on loopback that answers each connection with `greeting`
// (after reading a request first when `readFirst`), or says nothing when it
// is empty, and keeps the connection open until the end.
class Receiver {
public:
    explicit Receiver(std::string greeting = {}, bool readFirst = false, int family = AF_INET)
        : greeting_(std::move(greeting)), readFirst_(readFirst) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t size = 0;
        if (family == AF_INET6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            size = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof *a;
        }
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(fd_, 512) != 0) {
            ok_ = false;
            return;
        }
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                         : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
        if (!greeting_.empty()) thread_ = std::thread([this] { serve(); });
    }
    ~Receiver() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int c : accepted_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    std::string port() const { return std::to_string(port_); }
    // What the peers sent, all connections together.
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            accepted_.push_back(c);
            if (readFirst_) read(c);
            (void)!::write(c, greeting_.data(), greeting_.size());
            read(c);
        }
    }
    void read(int c) {
        char buffer[512];
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) return;
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        std::lock_guard lock(mutex_);
        if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
    }

    std::string greeting_;
    bool readFirst_;
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = true;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> accepted_;
    std::mutex mutex_;
    std::string received_;
};

// A loopback port that nobody listens on: bound, never listened on.
class ClosedPort {
public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), size);
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &size);
        port_ = ntohs(a.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    std::string port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Rows of csv output without its header: address -> result.
std::map<std::string, std::string> results(const std::string &csv) {
    std::map<std::string, std::string> out;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> cells;
        std::stringstream fields(line);
        std::string cell;
        while (std::getline(fields, cell, ',')) cells.push_back(cell);
        if (cells.size() == 4) out[cells[0] + " " + cells[1]] = cells[2];
    }
    return out;
}

class Probe : public testing::Test {
protected:
    void add(int id, const std::string &type, const std::vector<std::pair<std::string, std::string>> &addresses) {
        std::string hosts, ports;
        for (const auto &[host, port] : addresses) {
            hosts += (hosts.empty() ? "" : ",") + host;
            ports += (ports.empty() ? "" : ",") + port;
        }
        destinations_.push_back({id, "D" + std::to_string(id), type, "", hosts, ports, "N"});
    }
    void make() { makeDatabase(db_, destinations_); }
    Outcome cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--db", db_});
        return moncli(args);
    }

    TempDir dir_;
    std::string db_ = dir_.file("events.db");
    std::vector<Destination> destinations_;
};

TEST_F(Probe, EachAddressIsTriedAsItsTypeAndReportedWithItsResult) {
    Receiver listening, silent, mail("220 mx.test.example ESMTP ready\r\n"), rude("554 no service here\r\n"),
        web("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", true);
    Receiver v6({}, false, AF_INET6);
    ClosedPort closed;
    ASSERT_TRUE(listening.ok() && silent.ok() && mail.ok() && rude.ok() && web.ok());
    const std::string lo = "127.0.0.1";
    add(1, "T", {{lo, listening.port()}, {lo, closed.port()}, {"no-such-host.invalid", "7000"}, {lo, "0"}});
    add(2, "M", {{lo, mail.port()}, {lo, rude.port()}, {lo, silent.port()}, {lo, closed.port()}});
    add(3, "W", {{lo, web.port()}, {lo, mail.port()}, {lo, silent.port()}});
    if (v6.ok()) add(4, "T", {{"::1", v6.port()}});
    make();

    Outcome o = cli({"--format", "csv", "testeventdest", "-i", "1", "2", "3", "4", "--wait", "1.5"});
    EXPECT_EQ(o.exitCode, 12) << o.err;
    std::map<std::string, std::string> expected = {
        {"1 " + lo + ":" + listening.port(), "ok"},
        {"1 " + lo + ":" + closed.port(), "refused"},
        {"1 no-such-host.invalid:7000", "no such host"},
        {"1 " + lo + ":0", "no port"},
        {"2 " + lo + ":" + mail.port(), "ok"},
        {"2 " + lo + ":" + rude.port(), "unexpected answer"},
        {"2 " + lo + ":" + silent.port(), "timeout"},
        {"2 " + lo + ":" + closed.port(), "refused"},
        {"3 " + lo + ":" + web.port(), "ok"},
        {"3 " + lo + ":" + mail.port(), "unexpected answer"},
        {"3 " + lo + ":" + silent.port(), "timeout"},
    };
    if (v6.ok()) expected["4 [::1]:" + v6.port()] = "ok";
    EXPECT_EQ(results(o.out), expected) << o.out;
    EXPECT_NE(o.err.find("064I: 8 of the addresses did not answer."), std::string::npos) << o.err;
    // The mail server was told QUIT; the web server got a HEAD and nothing else.
    EXPECT_NE(mail.received().find("QUIT\r\n"), std::string::npos) << mail.received();
    EXPECT_EQ(web.received().rfind("HEAD / HTTP/1.1\r\n", 0), 0u) << web.received();

    // The server, tried from where it stands, says the same.
    Outcome remote = cli({"--format", "csv", "testeventdest", "-i", "1", "2", "3", "4", "--wait", "1.5", "--from-server"});
    EXPECT_EQ(remote.exitCode, 12) << remote.err;
    EXPECT_EQ(results(remote.out), expected) << remote.out;
}

// An IPv6 address created in brackets is connected to as such, by moncli
// and by the server, a web one with the brackets in its Host header.
TEST_F(Probe, AnIpv6AddressWrittenInBracketsIsTriedOnThatAddress) {
    Receiver plain({}, false, AF_INET6), web("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", true, AF_INET6);
    if (!plain.ok() || !web.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    ClosedPort closed;
    make();
    Outcome o = cli({"createeventdest", "-i", "60", "-p", "NAME=SIX", "TYPE=T", "HOST1=[::1]:" + plain.port(),
                     "HOST2=[0:0:0:0:0:0:0:1]:" + closed.port()});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    o = cli({"createeventdest", "-i", "61", "-p", "NAME=WEB", "TYPE=W", "HOST1=[::1]:" + web.port()});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    // Nothing listens on the IPv6 side of the IPv4 port that is closed.
    const std::map<std::string, std::string> expected = {
        {"60 [::1]:" + plain.port(), "ok"},
        {"60 [0:0:0:0:0:0:0:1]:" + closed.port(), "refused"},
        {"61 [::1]:" + web.port(), "ok"},
    };
    for (const bool fromServer : {false, true}) {
        SCOPED_TRACE(fromServer ? "from the server" : "from moncli");
        std::vector<std::string> args = {"--format", "csv", "testeventdest", "-i", "60", "61", "--wait", "2"};
        if (fromServer) args.push_back("--from-server");
        Outcome tried = cli(args);
        EXPECT_EQ(tried.exitCode, 12) << tried.err;
        EXPECT_EQ(results(tried.out), expected) << tried.out;
    }
    EXPECT_NE(web.received().find("\r\nHost: [::1]\r\n"), std::string::npos) << web.received();
}

TEST_F(Probe, TheExitStatusSaysWhetherEveryAddressSomeOrNoneAnswered) {
    Receiver listening;
    ClosedPort closed;
    add(1, "T", {{"127.0.0.1", listening.port()}});
    add(2, "T", {{"127.0.0.1", closed.port()}});
    make();
    struct Case {
        std::vector<std::string> ids;
        int exitCode;
        const char *message;
    } cases[] = {
        {{"1"}, 0, ""},
        {{"1", "2"}, 12, "064I: 1 of the addresses did not answer.\n"},
        {{"2"}, 13, "065I: None of the 1 addresses answered.\n"},
        {{"1", "7"}, 11, "004I: These server IDs do not exist and are not shown: 7\n"},
        {{"7"}, 3, "006E: None of the requested server IDs exists: 7\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"testeventdest", "-i"};
        args.insert(args.end(), c.ids.begin(), c.ids.end());
        SCOPED_TRACE(testing::PrintToString(args));
        Outcome o = cli(args);
        EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
        EXPECT_EQ(o.err, c.message);
    }
    for (const char *wait : {"0", "61", "x", "nan"}) {
        Outcome o = cli({"testeventdest", "-i", "1", "--wait", wait});
        EXPECT_EQ(o.exitCode, 6) << wait;
        EXPECT_EQ(o.err.rfind("062E: ", 0), 0u) << o.err;
    }
}

TEST_F(Probe, ManyAddressesThatNeverAnswerEndWithinTheWait) {
    // A silent mail server at every address: each connection is taken and
    // never greeted.
    Receiver silent;
    for (int id = 0; id < 60; ++id)
        add(id, "M", std::vector<std::pair<std::string, std::string>>(8, {"127.0.0.1", silent.port()}));
    make();
    std::vector<std::string> args = {"--format", "csv", "testeventdest", "--wait", "1", "-i"};
    for (int id = 0; id < 60; ++id) args.push_back(std::to_string(id));
    const auto start = std::chrono::steady_clock::now();
    Outcome o = cli(args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.exitCode, 13) << o.err;
    EXPECT_EQ(o.err, "065I: None of the 480 addresses answered.\n");
    // The time limit is the whole command's; moncli's start and the
    // database take the rest.
    EXPECT_LT(took, 4s);
    std::istringstream rows(o.out);
    std::string line;
    std::getline(rows, line);
    int timeouts = 0;
    while (std::getline(rows, line)) timeouts += line.find(",timeout,") != std::string::npos;
    EXPECT_EQ(timeouts, 480);
}

TEST_F(Probe, TheServerBoundsTheAddressesAUserHasItTryInAMinute) {
    ClosedPort closed;
    // 31 destinations of 8 addresses: 248, past the 240 a user may have the
    // server try in a minute, in one request or in several.
    for (int id = 0; id < 31; ++id)
        add(id, "T", std::vector<std::pair<std::string, std::string>>(8, {"127.0.0.1", closed.port()}));
    make();
    auto ids = [](int from, int to) {
        std::vector<std::string> args = {"testeventdest", "--from-server", "-i"};
        for (int id = from; id < to; ++id) args.push_back(std::to_string(id));
        return args;
    };
    // A test past the bounds may run a minute later: the server is busy.
    Outcome over = cli(ids(0, 31));
    EXPECT_EQ(over.exitCode, 10) << over.err;
    EXPECT_NE(over.err.find("063E"), std::string::npos) << over.err;
    EXPECT_NE(over.err.find("ServerBusy: user '" + userName() + "' may have the server try 240 addresses a minute"),
              std::string::npos)
        << over.err;

    // Over HTTP the server's count lasts from one request to the next.
    Outcome token = run({kMonserver, "add-user", "--db", db_, "prober", "--may-view"});
    ASSERT_EQ(token.exitCode, 0) << token.err;
    const std::string tokenFile = dir_.file("token");
    std::ofstream(tokenFile) << token.out;
    ASSERT_EQ(::chmod(tokenFile.c_str(), 0600), 0);
    Background server({kMonserver, "serve", "--quiet", "--db", db_, "--listen", "127.0.0.1:0"});
    const std::optional<std::string> line = server.firstLine(10s);
    ASSERT_TRUE(line.has_value());
    const std::string url = "http://" + line->substr(line->find("on ") + 3) + "/";
    auto remote = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--server", url, "--token-file", tokenFile});
        return moncli(args);
    };
    Outcome first = remote(ids(0, 20));  // 160 addresses
    EXPECT_EQ(first.exitCode, 13) << first.err;
    Outcome second = remote(ids(20, 31));  // 88 more
    EXPECT_EQ(second.exitCode, 10) << second.err;
    EXPECT_NE(second.err.find("160 were tried in the last minute"), std::string::npos) << second.err;
    // Tried by moncli itself, nothing is counted.
    Outcome here = remote({"testeventdest", "-i", "20", "21"});
    EXPECT_EQ(here.exitCode, 13) << here.err;
}

}  // namespace
}  // namespace e2e

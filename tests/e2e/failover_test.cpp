// moncli with several --server URLs: real `monserver serve` processes on one
// database, a port that refuses connections, and scripted peers for the
// servers that fail after taking a request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e/fakeserver.h"
#include "tests/e2e/tools.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A loopback port bound but not listening: every connection is refused.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) close(fd_);
    }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

std::string envelope(const std::string &body) {
    return "<?xml version='1.0'?><soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/"
           "envelope/'><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}
const std::string kAccessGranted = envelope(
    "<CheckAccessResponse xmlns='urn:moncli:eventserver'><granted>true</granted>"
    "</CheckAccessResponse>");
const std::string kBusy = envelope(
    "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>ServerBusy: every worker is "
    "taken</faultstring></soap:Fault>");

// One SQLite database served by two `serve` processes, and a user who may
// view and edit.
class Failover : public testing::Test {
protected:
    void SetUp() override {
        makeDatabase(db_, {{3, "ALPHA", "T", "Main events", "a1.example", "7320", "Y"}});
        Outcome added = run({kMonserver, "add-user", "--db", db_, "alice", "--may-view",
                             "--token-file", token_});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        Outcome granted = run({kMonserver, "grant", "--db", db_, "alice", "--edit"});
        ASSERT_EQ(granted.exitCode, 0) << granted.err;
        for (auto *server : {&a_, &b_}) {
            *server = std::make_unique<Background>(
                std::vector<std::string>{kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0"});
            std::optional<std::string> line = (*server)->firstLine(10s);
            ASSERT_TRUE(line && line->rfind("listening on ", 0) == 0) << line.value_or("no line");
            (server == &a_ ? urlA_ : urlB_) = "http://" + line->substr(13) + "/";
        }
    }
    Outcome remote(const std::string &servers, std::vector<std::string> args,
                   const std::string &timeout = "5") {
        args.insert(args.begin(), {"--server", servers, "--timeout", timeout, "--token-file", token_});
        return moncli(args);
    }
    // The destination's name as the database holds it, "" when it is not there.
    std::string nameOf(int id) {
        return test_support::selectValue(db_, "SELECT SRVRNAME FROM EVNTSERVER WHERE ID = " +
                                                  std::to_string(id))
            .value_or("");
    }
    std::vector<std::string> create(int id) {
        return {"createeventdest", "-i", std::to_string(id), "-p", "NAME=FO" + std::to_string(id),
                "TYPE=T", "HOST1=fo.example.net:7320"};
    }

    TempDir dir_;
    std::string db_ = dir_.file("events.db");
    std::string token_ = dir_.file("alice.token");
    std::unique_ptr<Background> a_, b_;
    std::string urlA_, urlB_;
};

// The list may come from the option, its variable or the configuration
// file; a first server that refuses the connection or fails its TLS
// handshake sends reads and changes alike to the next, and the user learns
// which one answered.
TEST_F(Failover, AServerNeverReachedSendsEveryRequestToTheNext) {
    RefusingPort refusing;
    const std::string list = refusing.url() + "," + urlA_;
    const std::string config = dir_.file("config");
    std::ofstream(config) << "server = \"" << list << "\"\n";
    RunOptions viaEnv;
    viaEnv.env["MONCLI_SERVER"] = list;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        RunOptions options;
    } cases[] = {
        {"--server", {"--server", list}, {}},
        {"MONCLI_SERVER", {}, viaEnv},
        {"config key", {"--config", config}, {}},
    };
    int id = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> common = c.args;
        common.insert(common.end(), {"--token-file", token_});
        std::vector<std::string> view = common, change = common;
        view.insert(view.end(), {"vieweventdest", "-i", "3"});
        for (const std::string &word : create(++id)) change.push_back(word);
        for (const auto *args : {&view, &change}) {
            Outcome o = moncli(*args, c.options);
            EXPECT_EQ(o.exitCode, 0) << o.err;
            EXPECT_NE(o.err.find("moncli: answered by server " + urlA_ + " (server " + refusing.url() +
                                 " failed: cannot connect: Connection refused)"),
                      std::string::npos)
                << o.err;
        }
        EXPECT_EQ(nameOf(id), "FO" + std::to_string(id));
    }
    // A TLS handshake that fails (https:// to a plain port) sends nothing:
    // reads and changes alike go on.
    const std::string tls = "https://" + urlB_.substr(7);
    for (const auto &args : {std::vector<std::string>{"vieweventdest", "-i", "3"}, create(++id)}) {
        Outcome o = remote(tls + "," + urlA_, args);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_NE(o.err.find("answered by server " + urlA_ + " (server " + tls + " failed: "), std::string::npos)
            << o.err;
    }
    EXPECT_EQ(nameOf(id), "FO" + std::to_string(id));
    // The first server answering: nothing to tell.
    Outcome o = remote(urlB_ + "," + refusing.url(), {"vieweventdest", "-i", "3"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // None answering: each one's reason, and the status of the last.
    RefusingPort other;
    o = remote(refusing.url() + "," + other.url(), {"vieweventdest", "-i", "3"});
    EXPECT_EQ(o.exitCode, 69) << o.err;
    EXPECT_NE(o.err.find("cannot reach servers " + refusing.url() + ", " + other.url() + ": server " +
                         refusing.url() + " failed: cannot connect"),
              std::string::npos)
        << o.err;
}

// A server that answers 503 ServerBusy: a read is asked again of the next
// server, which answers it; a change is not, since the busy server received
// it and gave its answer.
TEST_F(Failover, AReadGoesOnAfterA503AndAChangeDoesNot) {
    FakeServer busy([](Ask ask) {
        return ask == Ask::Access ? Action::http(200, kAccessGranted) : Action::http(503, kBusy);
    });
    const std::string list = busy.url() + "/," + urlA_;
    Outcome local = moncli({"--db", db_, "vieweventdest", "-i", "3"});
    Outcome read = remote(list, {"vieweventdest", "-i", "3"});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, local.out);
    EXPECT_NE(read.err.find("answered by server " + urlA_ + " (server " + busy.url() +
                            "/ failed: soap:Server: ServerBusy: every worker is taken (HTTP 503"),
              std::string::npos)
        << read.err;

    const int before = busy.requests();
    Outcome change = remote(list, create(20));
    EXPECT_EQ(change.exitCode, 10) << change.err;  // busy: nothing done, try again
    EXPECT_NE(change.err.find("ServerBusy: every worker is taken"), std::string::npos) << change.err;
    EXPECT_EQ(change.err.find("may or may not"), std::string::npos) << change.err;
    EXPECT_EQ(busy.requests(), before + 2) << "the access and the change";
    EXPECT_EQ(nameOf(20), "") << "the change was sent again";
}

// A server that takes the change and closes without a word: the change may
// have been made there, so it goes to no other server, and the user hears
// that its outcome is unknown and where it went, with a status of its own.
TEST_F(Failover, AChangeThatWentOutIsNeverSentAgain) {
    FakeServer hangsUp([](Ask ask) {
        return ask == Ask::Access ? Action::http(200, kAccessGranted) : Action{"", 0ms};
    });
    Outcome o = remote(hangsUp.url() + "/," + urlA_, create(21), "1");
    EXPECT_EQ(o.exitCode, 79) << o.err;
    EXPECT_NE(o.err.find("the change sent to server " + hangsUp.url() + "/ may or may not have been made"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("answered by"), std::string::npos) << o.err;
    EXPECT_EQ(nameOf(21), "") << "the change was sent to the second server";
    // The same read goes on to the second server.
    Outcome read = remote(hangsUp.url() + "/," + urlA_, {"vieweventdest", "-i", "3"}, "3");
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_NE(read.out.find("ALPHA"), std::string::npos) << read.out;
}

// The same after a kept connection: the access check's connection stays
// open, the server takes the change and dies. Sent on that kept connection,
// libcurl would try the change again on a new one, be refused, and the
// change would look as if it had never left and go to the next server.
TEST_F(Failover, AChangeAfterAKeptConnectionIsNeverSentAgain) {
    FakeServer dies([](Ask ask) {
        if (ask == Ask::Access) return Action::kept(200, kAccessGranted);
        Action gone{"", 0ms};
        gone.stopListening = true;
        return gone;
    });
    Outcome o = remote(dies.url() + "/," + urlA_, create(22), "1");
    EXPECT_EQ(o.exitCode, 79) << o.err;
    EXPECT_EQ(nameOf(22), "") << "the change was sent to the second server";
}

// Each URL keeps its own proxy rule: a server elsewhere is reached through
// the environment's proxy, a loopback one never is.
TEST_F(Failover, EachUrlGoesThroughTheProxyOrNotByItsOwnHost) {
    FakeServer proxy([](Ask) { return Action::http(502, "<html>no route</html>", "text/html"); });
    RunOptions options;
    options.env["http_proxy"] = proxy.url();
    options.env["no_proxy"] = std::nullopt;
    options.env["NO_PROXY"] = std::nullopt;
    Outcome o = moncli({"--server", "http://ev1.example.net:7001/soap," + urlA_, "--token-file", token_,
                        "--allow-plain-http", "vieweventdest", "-i", "3"},
                       options);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.out.find("ALPHA"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("answered by server " + urlA_ + " (server http://ev1.example.net:7001/soap failed: HTTP 502"),
              std::string::npos)
        << o.err;
    // Only the first exchange tried the far server; then the one that answered.
    EXPECT_EQ(proxy.requests(), 1);
    EXPECT_EQ(proxy.lastRequestLine(), "POST http://ev1.example.net:7001/soap HTTP/1.1");
}

// --timeout bounds one exchange over all the servers: three that never
// answer in time take it once, not three times.
TEST(FailoverDeadline, TheServersShareOneDeadline) {
    auto slow = [](Ask) {
        Action a = Action::http(200, kAccessGranted);
        a.delay = 8s;
        return a;
    };
    FakeServer first(slow), second(slow), third(slow);
    const std::string list = first.url() + "/," + second.url() + "/," + third.url() + "/";
    const auto start = std::chrono::steady_clock::now();
    Outcome o = moncli({"--server", list, "--timeout", "1.5", "vieweventdest", "-i", "3"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.exitCode, 75) << o.err;
    EXPECT_NE(o.err.find("server " + first.url() + "/ failed: no answer within 1.5 s"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("server " + third.url() + "/ not tried"), std::string::npos) << o.err;
    // 4.5 s if each server had the whole time.
    EXPECT_LT(took, 3500ms) << o.err;
}

// A list that cannot be read, or whose any URL breaks a rule, is refused
// before a connection is made.
TEST(FailoverList, ABadListIsRefusedBeforeAnyConnection) {
    FakeServer watched([](Ask) { return Action::http(200, kAccessGranted); });
    TempDir dir;
    const std::string token = dir.file("token");
    std::ofstream(token) << std::string(64, 'a') << "\n";
    chmod(token.c_str(), 0600);
    const std::string good = watched.url() + "/";
    struct Case {
        std::string list;
        const char *says;
    } cases[] = {
        {good + ",", "has no URL at position 2"},
        {"," + good, "has no URL at position 1"},
        {good + ",,http://127.0.0.1:2/", "has no URL at position 2"},
        {good + "," + good, " twice"},
        {good + ",ftp://127.0.0.1:2/", "server URL ftp://127.0.0.1:2/ does not start with http://"},
        {good + ",http://127.0.0.1:99999/", "has an invalid port"},
        {good + ",http://mon.example.net:8470/", "refusing to send the access token over plain HTTP"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        Outcome o = moncli({"--server", c.list, "--token-file", token, "vieweventdest", "-i", "3"});
        EXPECT_EQ(o.exitCode, 64) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
    EXPECT_EQ(watched.requests(), 0);
}

}  // namespace
}  // namespace e2e

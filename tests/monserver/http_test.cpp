// The monserver executable: init, add-user and serve, driven as a process
// and over HTTP on the loopback interface.
#include "fixture.h"
#include "monserver/server.h"
#include "process.h"
#include "soap/soap.h"
#include "tests/soap/table.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <thread>

namespace {

using testing_support::Outcome;
using testing_support::Process;
using testing_support::readFile;
using testing_support::runToEnd;
using testing_support::TempDir;

const std::string kMonserver = MONSERVER_PATH;
const std::string kViewQuery =
    "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM TQCAT.EVNTSERVER WHERE (ID = 1 OR ID = 3 OR ID = 7)";

bool isToken(const std::string &text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A database with a viewer "carol" and a user "dan" without the view
// permission, each with a token, served by a monserver on 127.0.0.1:0.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = testing_support::makeSmallDatabase(dir_);
        carol_ = addUser("carol", true);
        dan_ = addUser("dan", false);
        before_ = readFile(db_);
        server_ = start({"--max-request", "65536"});
        ASSERT_TRUE(server_);
    }

    void TearDown() override {
        if (server_) {
            server_->signal(SIGTERM);
            const auto status = server_->wait();
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                << status.value_or(-1) << "\n" << server_->stderrText();
        }
        EXPECT_EQ(readFile(db_), before_) << "serving changed the database";
    }

    std::string addUser(const std::string &name, bool mayView) {
        std::vector<std::string> args = {kMonserver, "add-user", "--db", db_, name};
        if (mayView) args.push_back("--may-view");
        const Outcome added = runToEnd(args, dir_.file("add-user.err"));
        EXPECT_EQ(added.exitCode, 0) << added.err;
        EXPECT_TRUE(added.out.size() == 65 && added.out.back() == '\n') << added.out;
        const std::string token = added.out.substr(0, 64);
        EXPECT_TRUE(isToken(token)) << added.out;
        EXPECT_EQ(added.err.find(token), std::string::npos) << "the token went to standard error";
        return token;
    }

    // Starts `monserver serve` and reads the port from its first line.
    std::unique_ptr<Process> start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto child = std::make_unique<Process>(args, dir_.file("serve.err"));
        const auto line = child->readLine();
        const std::string prefix = "listening on 127.0.0.1:";
        if (!line || line->rfind(prefix, 0) != 0) {
            ADD_FAILURE() << "first line: " << line.value_or("(none)") << "\n" << child->stderrText();
            return nullptr;
        }
        port_ = std::stoi(line->substr(prefix.size()));
        EXPECT_GT(port_, 0);
        return child;
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(5);
        c.set_read_timeout(20);
        return c;
    }

    httplib::Result post(const std::string &body, const std::string &token, bool compress = false) const {
        auto c = client();
        c.set_compress(compress);
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        return c.Post("/", headers, body, "text/xml; charset=utf-8");
    }

    static soap::Error faultOf(const httplib::Result &res) {
        if (!res) return {soap::Error::Malformed, "", "no response"};
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=utf-8");
        auto parsed = soaptest::readTable(res->body);
        if (!std::holds_alternative<soap::Error>(parsed)) return {soap::Error::Shape, "", "not a Fault"};
        return std::get<soap::Error>(parsed);
    }

    TempDir dir_;
    std::string db_, carol_, dan_, before_;
    int port_ = 0;
    std::unique_ptr<Process> server_;
};

TEST_F(ServeTest, AValidTokenGetsTheTable) {
    auto res = post(soap::queryRequest(kViewQuery), carol_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto table = soaptest::readTable(res->body);
    ASSERT_TRUE(std::holds_alternative<soaptest::Table>(table)) << res->body;
    const auto &rows = std::get<soaptest::Table>(table);
    EXPECT_EQ(rows.columns.size(), 7u);
    EXPECT_EQ(rows.values, (std::vector<std::string>{"1", "ALPHA", "T", "first", "a1,a2", "80,81", "Y", "3",
                                                      "GAMMA", "M", "it's <special> & \"quoted\"", "", "", ""}));

    auto access = post(soap::accessRequest("view"), carol_);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->status, 200);
    EXPECT_EQ(access->body, soap::accessResponse(true));
}

TEST_F(ServeTest, NoValidTokenNoData) {
    struct Case {
        const char *name;
        std::string authorization;  // the whole header; empty: none
        const char *reason;
    } cases[] = {
        {"no header", "", "NotAuthorized: no access token was sent"},
        {"empty bearer", "Bearer ", "NotAuthorized: the access token is not valid"},
        {"wrong token", "Bearer " + std::string(64, 'a'), "NotAuthorized: the access token is not valid"},
        {"shortened token", "Bearer " + carol_.substr(0, 63), "NotAuthorized: the access token is not valid"},
        {"token in upper case", "Bearer " + [&] {
             std::string upper = carol_;
             for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         }(),
         "NotAuthorized: the access token is not valid"},
        {"other scheme", "Basic " + carol_, "NotAuthorized: the access token is not valid"},
        {"token without scheme", carol_, "NotAuthorized: the access token is not valid"},
        {"user without the view permission", "Bearer " + dan_,
         "NotAuthorized: user 'dan' may not view event destinations"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &request : {soap::queryRequest(kViewQuery), soap::accessRequest("view")}) {
            auto cl = client();
            httplib::Headers headers;
            if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
            auto res = cl.Post("/", headers, request, "text/xml");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 401);
            EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer realm=\"monserver\"");
            const auto fault = faultOf(res);
            EXPECT_EQ(fault.kind, soap::Error::Fault);
            EXPECT_EQ(fault.code, "soap:Client");
            EXPECT_EQ(fault.message, c.reason);
            EXPECT_EQ(res->body.find("ALPHA"), std::string::npos);
        }
    }
    const std::string log = server_->stderrText();
    EXPECT_EQ(log.find(carol_.substr(0, 16)), std::string::npos) << "a token reached the log";
    EXPECT_EQ(log.find(dan_.substr(0, 16)), std::string::npos) << "a token reached the log";
    EXPECT_NE(log.find("401"), std::string::npos) << log;
}

TEST_F(ServeTest, OversizedAndMalformedRequestsGetFaults) {
    const std::string big = soap::queryRequest(kViewQuery + std::string(70000, ' '));
    struct Case {
        const char *name;
        std::string body;
        bool compress;
        int status;
        const char *word;
    } cases[] = {
        {"too large", big, false, 413, "RequestTooLarge: "},
        {"too large once expanded", big, true, 413, "RequestTooLarge: "},
        {"not XML", "SELECT * FROM TQCAT.EVNTSERVER", false, 500, "MalformedRequest: "},
        {"truncated", soap::queryRequest(kViewQuery).substr(0, 150), false, 500, "MalformedRequest: "},
        {"empty", "", false, 500, "MalformedRequest: "},
        {"unsupported SQL", soap::queryRequest("SELECT NAME FROM TQCAT.USERS"), false, 500, "UnsupportedSQL: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto res = post(c.body, carol_, c.compress);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        const auto fault = faultOf(res);
        EXPECT_EQ(fault.kind, soap::Error::Fault);
        EXPECT_EQ(fault.code, "soap:Client");
        EXPECT_EQ(fault.message.rfind(c.word, 0), 0u) << fault.message;
    }
    auto get = client().Get("/");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 404);
    EXPECT_EQ(faultOf(get).kind, soap::Error::Fault);

    auto after = post(soap::queryRequest(kViewQuery), carol_);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST_F(ServeTest, ConcurrentClientsEachGetTheWholeTable) {
    const std::string request = soap::queryRequest(kViewQuery);
    auto first = post(request, carol_);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    const std::string expected = first->body;

    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 24; ++t)
        threads.emplace_back([&, t] {
            auto c = client();
            httplib::Headers headers{{"Authorization", "Bearer " + (t % 4 == 3 ? dan_ : carol_)}};
            for (int i = 0; i < 20; ++i) {
                auto res = c.Post("/", headers, request, "text/xml");
                const bool viewer = t % 4 != 3;
                if (res && res->status == (viewer ? 200 : 401) && (!viewer || res->body == expected))
                    ++good;
                else
                    ++bad;
            }
        });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(good.load(), 24 * 20);
}

// Sends half a request on a raw socket, stops the server, then sends the
// rest: the answer must still come whole, and the server then exit cleanly.
TEST_F(ServeTest, StopsOnSigtermAfterFinishingRequestsUnderWay) {
    const std::string body = soap::queryRequest(kViewQuery);
    const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + carol_ +
                             "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const std::string part = head + body.substr(0, body.size() / 2);
    ASSERT_EQ(::send(sock, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    server_->signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(server_->wait(std::chrono::milliseconds(0))) << "exited with a request under way";
    const std::string rest = body.substr(body.size() / 2);
    ASSERT_EQ(::send(sock, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));

    std::string answer;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(sock, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
    ::close(sock);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("<ID>3</ID>"), std::string::npos) << answer;

    const auto status = server_->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    server_.reset();
    EXPECT_FALSE(client().Post("/", soap::accessRequest("view"), "text/xml")) << "still accepting";
}

TEST_F(ServeTest, StopsOnSigintRightAfterStarting) {
    auto second = start();
    ASSERT_TRUE(second);
    second->signal(SIGINT);
    const auto status = second->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(ServeCommand, ReportsWhatKeepsItFromServing) {
    TempDir dir;
    const std::string db = testing_support::makeSmallDatabase(dir);
    testing_support::writeFile(dir.file("text.db"), "not a database");

    // A port that is taken for as long as the test runs.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(taken, reinterpret_cast<sockaddr *>(&addr), &len);
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char *reason;
    } cases[] = {
        {{"--db", dir.file("missing.db")}, 1, "No such file or directory"},
        {{"--db", dir.file("text.db")}, 1, "not a usable event-server database"},
        {{"--db", db, "--listen", busy}, 1, "cannot listen on"},
        {{"--db", db, "--listen", "127.0.0.1"}, 2, "expected HOST:PORT"},
        {{"--db", db, "--listen", "127.0.0.1:65536"}, 2, "from 0 to 65535"},
        {{"--db", db, "--listen", "::1:80"}, 2, "in brackets"},
        {{"--db", db, "--threads", "-1"}, 2, "threads"},
        {{"--listen", "127.0.0.1:0"}, 2, "--db"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {kMonserver, "serve"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        const Outcome outcome = runToEnd(args, dir.file("serve.err"));
        EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
        EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    ::close(taken);
}

TEST(InitCommand, CreatesOnceAndGrantsTheCurrentUser) {
    TempDir dir;
    const std::string db = dir.file("new.db");
    const std::string err = dir.file("init.err");
    const Outcome created = runToEnd({kMonserver, "init", "--db", db, "--sample"}, err);
    EXPECT_EQ(created.exitCode, 0) << created.err;
    const std::string bytes = readFile(db);
    EXPECT_FALSE(bytes.empty());

    const Outcome again = runToEnd({kMonserver, "init", "--db", db}, err);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(readFile(db), bytes);

    EXPECT_EQ(runToEnd({kMonserver, "init"}, err).exitCode, 2);
    EXPECT_EQ(runToEnd({kMonserver, "frobnicate"}, err).exitCode, 2);

    // The user who ran init may view, in-process.
    std::string error;
    auto server = monserver::Server::open(db, error);
    ASSERT_TRUE(server) << error;
    const passwd *me = ::getpwuid(::geteuid());
    ASSERT_TRUE(me);
    auto access = soap::parseAccess(server->handle(soap::accessRequest("view"), me->pw_name));
    ASSERT_TRUE(std::holds_alternative<bool>(access));
    EXPECT_TRUE(std::get<bool>(access));
    auto table = soaptest::readTable(server->handle(soap::queryRequest("SELECT ID FROM TQCAT.EVNTSERVER"), me->pw_name));
    ASSERT_TRUE(std::holds_alternative<soaptest::Table>(table));
    EXPECT_EQ(std::get<soaptest::Table>(table).rowCount, monserver::sampleDestinations().size());
}

TEST(AddUserCommand, PrintsNothingWhenItFails) {
    TempDir dir;
    const Outcome missing = runToEnd({kMonserver, "add-user", "--db", dir.file("missing.db"), "erin"}, dir.file("err"));
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_FALSE(missing.err.empty());
    EXPECT_EQ(runToEnd({kMonserver, "add-user", "--db", dir.file("missing.db")}, dir.file("err")).exitCode, 2);
}

}  // namespace

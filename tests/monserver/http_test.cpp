// monserver serve, driven as a process and over HTTP on the loopback
// interface.
#include "fixture.h"
#include "monserver/server.h"
#include "tests/e2e/process.h"
#include "soap/soap.h"
#include "tests/soap/table.h"
#include "tests/support/sqlite.h"

#include <httplib.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>
#include <atomic>
#include <sstream>
#include <sys/stat.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using e2e::Background;
using e2e::Outcome;
using testing_support::readFile;
using testing_support::TempDir;

Outcome runToEnd(const std::vector<std::string> &args) { return e2e::run(args); }

const std::string kMonserver = MONSERVER_PATH;
const std::string kViewQuery =
    "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM TQCAT.EVNTSERVER WHERE (ID = 1 OR ID = 3 OR ID = 7)";

const std::string kEveToken(64, 'e');

// A socket connected to the server on 127.0.0.1:PORT, or -1.
int connectTo(int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock >= 0 && ::connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return sock;
    if (sock >= 0) ::close(sock);
    return -1;
}

bool isToken(const std::string &text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A log line's time, RFC 3339 in UTC to the millisecond, and the rest.
// Nothing when it has no stamp.
std::optional<std::pair<std::string, std::string>> splitStamp(const std::string &line) {
    // 2027-01-02T03:16:05.123Z
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
    if (line.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return std::nullopt;
    return std::pair(line.substr(0, shape.size() - 1), line.substr(shape.size()));
}

// A database with a viewer "carol" and a user "dan" without the view
// permission, each with a token, served by a monserver on 127.0.0.1:0.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = testing_support::makeSmallDatabase(dir_);
        carol_ = addUser("carol", true);
        dan_ = addUser("dan", false);
        // A user whose name, written by another tool, would forge a log line.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO USERS (NAME, MAY_VIEW, TOKEN_HASH) VALUES (?1, 1, ?2)", -1, &insert, nullptr);
        const std::string forger = "eve\nmonserver: 10.0.0.9 \"POST /\" 200 1 user=root\x1b[2J";
        const auto hash = monserver::hashToken(kEveToken);
        sqlite3_bind_text(insert, 1, forger.data(), static_cast<int>(forger.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_finalize(insert);
        sqlite3_close(db);
        before_ = stored(db_);
        server_ = start({"--max-request", "65536"});
        ASSERT_TRUE(server_);
    }

    void TearDown() override {
        if (server_) {
            server_->signal(SIGTERM);
            const auto status = server_->wait(20s);
            EXPECT_EQ(status, std::optional<int>(0)) << server_->stderrText();
        }
        EXPECT_EQ(stored(db_), before_) << "serving changed the database";
    }

    // What the database holds, apart from when each token was last used,
    // which serving records.
    static std::string stored(const std::string &db) {
        std::string out;
        for (const char *sql : {"SELECT * FROM EVNTSERVER ORDER BY ID", "SELECT * FROM USERS ORDER BY NAME",
                                "SELECT * FROM AUDIT ORDER BY SEQ",
                                "SELECT HASH, NAME, MADE, EXPIRES, ENDS FROM TOKENS ORDER BY HASH"})
            for (const auto &row : test_support::selectRows(db, sql)) {
                for (const auto &value : row) out += value ? *value + "|" : "NULL|";
                out += '\n';
            }
        return out;
    }

    std::string addUser(const std::string &name, bool mayView) {
        std::vector<std::string> args = {kMonserver, "add-user", "--db", db_, name};
        if (mayView) args.push_back("--may-view");
        const Outcome added = runToEnd(args);
        EXPECT_EQ(added.exitCode, 0) << added.err;
        EXPECT_TRUE(added.out.size() == 65 && added.out.back() == '\n') << added.out;
        const std::string token = added.out.substr(0, 64);
        EXPECT_TRUE(isToken(token)) << added.out;
        EXPECT_EQ(added.err.find(token), std::string::npos) << "the token went to standard error";
        return token;
    }

    // Starts `monserver serve` and reads the port from its first line.
    std::unique_ptr<Background> start(std::vector<std::string> extra = {}, const std::string &errName = "serve.err") {
        std::vector<std::string> args = {kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto child = std::make_unique<Background>(args, std::map<std::string, std::optional<std::string>>{},
                                                  dir_.file(errName));
        const auto line = child->firstLine(20s);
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
    std::unique_ptr<Background> server_;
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

// The server keeps recent answers: the same request by a user who may not
// view is still refused, and a change or a new right counts at once.
TEST_F(ServeTest, RecentAnswersFollowTheTableAndTheRights) {
    const std::string request = soap::queryRequest(kViewQuery);
    const auto refusal = [&](const std::string &user) {
        return "NotAuthorized: user '" + user + "' may not view event destinations; monserver grant --db " + db_ +
               " " + user + " --view grants it";
    };
    auto first = post(request, carol_);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    for (int i = 0; i < 3; ++i) {
        auto refused = post(request, dan_);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        EXPECT_EQ(faultOf(refused).message, refusal("dan"));
        auto again = post(request, carol_);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->body, first->body);
    }

    EXPECT_EQ(test_support::execSql(db_, "UPDATE EVNTSERVER SET TEXT = 'seen at once' WHERE ID = 1"), "");
    auto changed = post(request, carol_);
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->body.find("<TEXT>seen at once</TEXT>"), std::string::npos) << changed->body;

    std::string error;
    ASSERT_TRUE(monserver::setRights(db_, "dan", true, std::nullopt, error)) << error;
    ASSERT_TRUE(monserver::setRights(db_, "carol", false, std::nullopt, error)) << error;
    auto granted = post(request, dan_);
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->status, 200);
    EXPECT_EQ(granted->body, changed->body);
    auto revoked = post(request, carol_);
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->status, 401);
    EXPECT_EQ(faultOf(revoked).message, refusal("carol"));
    before_ = stored(db_);  // changed on purpose
}

TEST_F(ServeTest, NoValidTokenNoData) {
    const std::string danRefused =
        "NotAuthorized: user 'dan' may not view event destinations; monserver grant --db " + db_ + " dan --view grants it";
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
         danRefused.c_str()},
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
        {"not XML", "SELECT * FROM TQCAT.EVNTSERVER", false, 400, "MalformedRequest: "},
        {"truncated", soap::queryRequest(kViewQuery).substr(0, 150), false, 400, "MalformedRequest: "},
        {"empty", "", false, 400, "MalformedRequest: "},
        {"unsupported SQL", soap::queryRequest("SELECT NAME FROM TQCAT.USERS"), false, 400, "UnsupportedSQL: "},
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
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->get_header_value("Allow"), "POST");
    EXPECT_EQ(faultOf(get).kind, soap::Error::Fault);

    auto after = post(soap::queryRequest(kViewQuery), carol_);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// A refusal of what the caller asked is a 4xx with a soap:Client Fault, so
// that a count of 5xx answers counts only the server's own failures; the
// Fault body is the same whatever the status.
TEST_F(ServeTest, TheCallersFaultsAre4xxWithTheirFault) {
    const Outcome editor = runToEnd({kMonserver, "add-user", "--db", db_, "ed", "--may-view", "--may-edit"});
    ASSERT_EQ(editor.exitCode, 0) << editor.err;
    const std::string ed = editor.out.substr(0, 64);
    const std::string insert = "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT) VALUES ";
    struct Case {
        const char *name;
        std::string sql;
        int status;
        const char *word;
    } cases[] = {
        {"create of an ID taken", insert + "(1, 'N', 'T', 'h', '1')", 409, "Exists: "},
        {"edit of a missing ID", "UPDATE TQCAT.EVNTSERVER SET SRVRNAME = 'X' WHERE ID = 8", 404, "NotFound: "},
        {"delete of missing IDs", "DELETE FROM TQCAT.EVNTSERVER WHERE ID = 8 OR ID = 9", 404, "NotFound: "},
        {"a bad value", insert + "(7, 'N', 'X', 'h', '1')", 400, "InvalidValue: "},
        {"unsupported SQL", "SELECT NAME FROM TQCAT.USERS", 400, "UnsupportedSQL: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto res = post(soap::queryRequest(c.sql), ed);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_FALSE(res->has_header("Retry-After"));
        const auto fault = faultOf(res);
        EXPECT_EQ(fault.kind, soap::Error::Fault);
        EXPECT_EQ(fault.code, "soap:Client");
        EXPECT_EQ(fault.message.rfind(c.word, 0), 0u) << fault.message;
    }
    // As curl, a monitoring probe's usual client, sees it.
    const Outcome curl = e2e::run({"/usr/bin/curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                   "-H", "Authorization: Bearer " + ed, "-H", "Content-Type: text/xml",
                                   "--data-binary", soap::queryRequest(cases[0].sql),
                                   "http://127.0.0.1:" + std::to_string(port_) + "/"});
    EXPECT_EQ(curl.exitCode, 0) << curl.err;
    EXPECT_EQ(curl.out, "409");
    before_ = stored(db_);  // ed was added; the refusals changed nothing else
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
    const int sock = connectTo(port_);
    ASSERT_GE(sock, 0);
    const std::string part = head + body.substr(0, body.size() / 2);
    ASSERT_EQ(::send(sock, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    server_->signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(server_->wait(0ms)) << "exited with a request under way";
    const std::string rest = body.substr(body.size() / 2);
    ASSERT_EQ(::send(sock, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));

    std::string answer;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(sock, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
    ::close(sock);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("<ID>3</ID>"), std::string::npos) << answer;

    EXPECT_EQ(server_->wait(20s), std::optional<int>(0));
    server_.reset();
    EXPECT_FALSE(client().Post("/", soap::accessRequest("view"), "text/xml")) << "still accepting";
}

TEST_F(ServeTest, StopsOnSigintRightAfterStarting) {
    auto second = start({}, "second.err");
    ASSERT_TRUE(second);
    second->signal(SIGINT);
    EXPECT_EQ(second->wait(20s), std::optional<int>(0));
}

TEST_F(ServeTest, ASecondServerOnItsPortIsRefused) {
    const Outcome second = runToEnd({kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:" + std::to_string(port_)});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("address in use"), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "");
    auto res = post(soap::accessRequest("view"), carol_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// Outside text in a log line is escaped: the decoded path, the user name
// from the database. Every line is one of the server's own.
TEST_F(ServeTest, LogLinesCannotBeForged) {
    auto get = client().Get("/a%0amonserver: 10.0.0.9 \"POST /\" 200 1 user=root%1b[2J");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    auto eve = post(soap::accessRequest("view"), kEveToken);
    ASSERT_TRUE(eve);
    EXPECT_EQ(eve->status, 200);
    server_->signal(SIGTERM);
    ASSERT_EQ(server_->wait(20s), std::optional<int>(0));
    const std::string log = server_->stderrText();
    server_.reset();

    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find("\n10.0.0.9"), std::string::npos) << log;
    std::istringstream lines(log);
    std::string line;
    int requests = 0;
    while (std::getline(lines, line)) {
        // Standard error is a file here, not the journal: each line has its time.
        const auto stamped = splitStamp(line);
        ASSERT_TRUE(stamped) << line;
        EXPECT_EQ(stamped->second.rfind("monserver: ", 0), 0u) << line;
        if (line.find("user=") != std::string::npos) ++requests;
    }
    EXPECT_EQ(requests, 2) << log;
    EXPECT_NE(log.find("\"GET /a\\x0amonserver: 10.0.0.9 \\\"POST /\\\" 200 1 user=root\\x1b[2J\" 405"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("user=eve\\x0amonserver: 10.0.0.9"), std::string::npos) << log;
}

// Headers count within the request limit: headers alone over it get 431,
// headers and body together 413, each with a Fault.
TEST_F(ServeTest, HeadersCountWithinTheRequestLimit) {
    auto small = start({"--max-request", "8192"}, "small.err");
    ASSERT_TRUE(small);
    const std::string body = soap::queryRequest(kViewQuery + std::string(2000, ' '));
    struct Case {
        const char *name;
        std::size_t headerBytes;
        int status;
    } cases[] = {
        {"headers and body within", 4000, 200},
        {"headers and body over", 8192 - body.size() / 2, 413},
        {"headers alone over", 9000, 431},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto cl = client();
        httplib::Headers headers{{"Authorization", "Bearer " + carol_}, {"X-Padding", std::string(c.headerBytes, 'p')}};
        auto res = cl.Post("/", headers, body, "text/xml");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(faultOf(res).message.rfind("RequestTooLarge: ", 0), 0u) << res->body;
        }
    }
    small->signal(SIGTERM);
    EXPECT_EQ(small->wait(20s), std::optional<int>(0));
}

// The deadline covers a whole request: a peer that keeps sending, slowly
// enough, through the headers or through the body is cut when the request
// has taken longer, although it is never silent for long.
TEST_F(ServeTest, ARequestPastItsDeadlineIsCutHoweverSteadilyItTrickles) {
    auto strict = start({"--request-timeout", "1", "--timeout", "30"}, "strict.err");
    ASSERT_TRUE(strict);
    const std::string body = soap::accessRequest("view");
    const std::string head = "POST / HTTP/1.1\r\nHost: ev1.example.net\r\nAuthorization: Bearer " + carol_ +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        const char *name;
        std::string start, drip;
    } cases[] = {
        {"headers", head, "X"},
        {"body", head + "\r\n", " "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int sock = connectTo(port_);
        ASSERT_GE(sock, 0);
        ASSERT_EQ(::send(sock, c.start.data(), c.start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.start.size()));
        const auto began = std::chrono::steady_clock::now();
        bool cut = false;
        while (!cut && std::chrono::steady_clock::now() - began < 5s) {
            std::this_thread::sleep_for(100ms);
            char buffer[256];
            const ssize_t n = ::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
            cut = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                  ::send(sock, c.drip.data(), 1, MSG_NOSIGNAL) < 0;
        }
        const auto took = std::chrono::steady_clock::now() - began;
        ::close(sock);
        EXPECT_TRUE(cut);
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 3s);
    }
    strict->signal(SIGTERM);
    ASSERT_EQ(strict->wait(20s), std::optional<int>(0));
    EXPECT_NE(strict->stderrText().find("(request not received in time)"), std::string::npos) << strict->stderrText();
}

// A writer holding the lock: the request waits its bounded time and gets
// the busy Fault, as in-process, in a 503 to retry; add-user says busy and
// changes nothing.
TEST_F(ServeTest, ALockedDatabaseIsBusyOverHttpAndForAddUser) {
    test_support::ForeignLock writer(db_, "BEGIN EXCLUSIVE; UPDATE EVNTSERVER SET TEXT = 'changing'");
    ASSERT_TRUE(writer.held()) << writer.error();
    auto res = post(soap::queryRequest(kViewQuery), carol_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("Retry-After"), "1");
    const auto fault = faultOf(res);
    EXPECT_EQ(fault.code, "soap:Server");
    EXPECT_EQ(fault.message, "DatabaseBusy: the database is locked by another process (waited 2000 ms)");

    const Outcome added = runToEnd({kMonserver, "add-user", "--db", db_, "carol", "--may-view"});
    EXPECT_EQ(added.exitCode, 1);
    EXPECT_NE(added.err.find("is busy"), std::string::npos) << added.err;
    EXPECT_EQ(added.out, "");
    writer.release();
    auto after = post(soap::queryRequest(kViewQuery), carol_);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << "the old token stopped working";
}

// Sends `request` whole on a raw socket and reads until the server closes
// it or `limit` passes; what came back.
std::string exchangeRaw(int port, const std::string &request, std::chrono::milliseconds limit = 5000ms) {
    const int sock = connectTo(port);
    if (sock < 0) return "";
    ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) answer.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        else std::this_thread::sleep_for(5ms);
    }
    ::close(sock);
    return answer;
}

// Reads Prometheus text with Debian's parser and prints each sample as
// NAME{LABEL="VALUE",...} VALUE, labels sorted, each value in full.
const char *kPrometheusReader = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(s.labels.items()))
        print("%s{%s} %r" % (s.name, labels, s.value))
)";

std::map<std::string, double> readMetrics(const std::string &text) {
    e2e::RunOptions options;
    options.input = text;
    const Outcome parsed = e2e::run({"/usr/bin/python3", "-c", kPrometheusReader}, options);
    EXPECT_EQ(parsed.exitCode, 0) << parsed.err << text;
    std::map<std::string, double> samples;
    std::istringstream lines(parsed.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// A request's log line, read into its fields:
// [TIME ]monserver: PEER "WHAT" STATUS BYTES user=NAME TIMEms[ op=OP][ ids=LIST]
//     [ right="R"][ granted=yes|no][ change=N][ fault="TEXT"]
struct LogLine {
    std::string stamp, peer, what, status, bytes, user, took;
    std::map<std::string, std::string> fields;  // op, ids, right, granted, change, fault
    std::string field(const std::string &name) const {
        const auto found = fields.find(name);
        return found == fields.end() ? "" : found->second;
    }
};

std::optional<LogLine> readLogLine(const std::string &whole) {
    LogLine out;
    std::string line = whole;
    if (auto stamped = splitStamp(whole)) std::tie(out.stamp, line) = *stamped;
    const std::string prefix = "monserver: ";
    if (line.rfind(prefix, 0) != 0) return std::nullopt;
    std::size_t at = prefix.size();
    const auto word = [&](char end) {
        const std::size_t stop = line.find(end, at);
        if (stop == std::string::npos) return std::optional<std::string>();
        std::string text = line.substr(at, stop - at);
        at = stop + 1;
        return std::optional<std::string>(text);
    };
    auto peer = word(' ');
    if (!peer || at >= line.size() || line[at] != '"') return std::nullopt;
    ++at;
    auto what = word('"');
    if (!what || at >= line.size() || line[at] != ' ') return std::nullopt;
    ++at;
    auto status = word(' ');
    // An answer the peer did not wait for is marked "(cut off)" or "(timed out)".
    if (status && line.compare(at, 1, "(") == 0) {
        const std::size_t close = line.find(") ", at);
        if (close == std::string::npos) return std::nullopt;
        *status += ' ';
        status->append(line, at, close + 1 - at);
        at = close + 2;
    }
    auto bytes = word(' ');
    if (!status || !bytes || line.compare(at, 5, "user=") != 0) return std::nullopt;
    at += 5;
    auto user = word(' ');
    std::size_t end = line.find(' ', at);
    std::string took = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (took.size() < 5 || took.compare(took.size() - 2, 2, "ms") != 0 ||
        took.find_first_not_of("0123456789.") != took.size() - 2 || took[took.size() - 4] != '.')
        return std::nullopt;
    out.peer = *peer;
    out.what = *what;
    out.status = *status;
    out.bytes = *bytes;
    out.user = user.value_or("");
    out.took = took;
    // The fields after the time: NAME=VALUE or NAME="VALUE" (with \" and \\).
    static const std::vector<std::string> order = {"op", "ids", "right", "granted", "change", "fault"};
    std::size_t next = 0;
    while (end != std::string::npos) {
        at = end + 1;
        const std::size_t equals = line.find('=', at);
        if (equals == std::string::npos) return std::nullopt;
        const std::string name = line.substr(at, equals - at);
        while (next < order.size() && order[next] != name) ++next;
        if (next == order.size()) return std::nullopt;  // unknown, repeated or out of order
        std::string value;
        if (line.compare(equals + 1, 1, "\"") == 0) {
            std::size_t i = equals + 2;
            for (; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                value += line[i];
            }
            if (i == line.size()) return std::nullopt;
            end = i + 1 == line.size() ? std::string::npos : i + 1;
            if (end != std::string::npos && line[end] != ' ') return std::nullopt;
        } else {
            end = line.find(' ', equals);
            value = line.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
            if (value.empty()) return std::nullopt;
        }
        out.fields[name] = value;
        ++next;
    }
    return out;
}

std::vector<LogLine> requestLines(const std::string &log) {
    std::vector<LogLine> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (auto read = readLogLine(line)) lines.push_back(*read);
    return lines;
}

// Health and metrics need no token. The health check reads the database,
// so a locked one is 503; the metrics count what was answered.
TEST_F(ServeTest, HealthAndMetricsAnswerWithoutAToken) {
    auto healthy = client().Get("/healthz");
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->status, 200);
    EXPECT_EQ(healthy->body, "ok\n");
    // HEAD answers as GET does, without the body.
    const Outcome head = e2e::run({"/usr/bin/curl", "-sS", "--max-time", "10", "-I",
                                   "http://127.0.0.1:" + std::to_string(port_) + "/healthz"});
    EXPECT_EQ(head.exitCode, 0) << head.err;
    EXPECT_EQ(head.out.rfind("HTTP/1.1 200 ", 0), 0u) << head.out;
    EXPECT_NE(head.out.find("Content-Length: 3\r\n"), std::string::npos) << head.out;
    auto wrongMethod = client().Delete("/healthz");
    ASSERT_TRUE(wrongMethod);
    EXPECT_EQ(wrongMethod->status, 405);
    EXPECT_EQ(wrongMethod->get_header_value("Allow"), "GET, HEAD");

    ASSERT_EQ(post(soap::queryRequest(kViewQuery), carol_)->status, 200);
    ASSERT_EQ(post(soap::queryRequest(kViewQuery), std::string(64, 'a'))->status, 401);
    test_support::ForeignLock writer(db_, "BEGIN EXCLUSIVE; UPDATE EVNTSERVER SET TEXT = 'changing'");
    ASSERT_TRUE(writer.held()) << writer.error();
    auto locked = client().Get("/healthz");
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 503);
    EXPECT_EQ(locked->body.rfind("DatabaseBusy: ", 0), 0u) << locked->body;
    writer.release();

    // A request is counted once its answer has gone out, just before its log
    // line is written; the client may have its answer before that.
    const auto counted = [&] {
        const auto lines = requestLines(server_->stderrText());
        return std::count_if(lines.begin(), lines.end(), [](const LogLine &l) { return l.status == "503"; }) > 0;
    };
    for (auto until = std::chrono::steady_clock::now() + 5s; !counted() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);

    auto res = client().Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    auto metrics = readMetrics(res->body);
    EXPECT_EQ(metrics["monserver_requests_total{kind=\"read\",status=\"200\"}"], 1);
    EXPECT_EQ(metrics["monserver_requests_total{kind=\"other\",status=\"401\"}"], 1);
    EXPECT_EQ(metrics["monserver_requests_total{kind=\"healthz\",status=\"200\"}"], 2);
    EXPECT_EQ(metrics["monserver_requests_total{kind=\"healthz\",status=\"503\"}"], 1);
    EXPECT_EQ(metrics["monserver_requests_total{kind=\"other\",status=\"405\"}"], 1);
    EXPECT_EQ(metrics["monserver_database_busy_total{}"], 1);
    EXPECT_EQ(metrics["monserver_request_duration_seconds_count{}"], 6);
    EXPECT_EQ(metrics["monserver_request_duration_seconds_bucket{le=\"+Inf\"}"], 6);
    // The bounds as written: the shortest decimal of each.
    EXPECT_NE(res->body.find("monserver_request_duration_seconds_bucket{le=\"0.0025\"} "), std::string::npos) << res->body;
    // The version built, and the process series under their usual names.
    EXPECT_EQ(metrics["monserver_build_info{version=\"" MONSERVER_VERSION "\"}"], 1) << res->body;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(metrics["process_start_time_seconds{}"], now - 600) << res->body;
    EXPECT_LE(metrics["process_start_time_seconds{}"], now + 1) << res->body;
    EXPECT_GT(metrics["process_resident_memory_bytes{}"], 1 << 20);
    EXPECT_GE(metrics["process_virtual_memory_bytes{}"], metrics["process_resident_memory_bytes{}"]);
    EXPECT_GT(metrics["process_cpu_seconds_total{}"], 0);
    EXPECT_GE(metrics["process_open_fds{}"], 4);  // standard streams, the listening socket, ...
    EXPECT_GE(metrics["process_max_fds{}"], metrics["process_open_fds{}"]);
    EXPECT_GE(metrics["monserver_request_duration_seconds_sum{}"], 1.9) << "the busy wait is counted";
    EXPECT_EQ(metrics.count("monserver_changes_total{}"), 1u);
    EXPECT_GE(metrics["monserver_open_connections{}"], 1);
}

// The token is checked from the headers: a peer without a valid one gets
// its 401 before it has sent a byte of its body, which is never read.
TEST_F(ServeTest, ABadTokenIsRefusedBeforeTheBody) {
    for (const std::string &authorization : {std::string(), "Authorization: Bearer " + std::string(64, 'b') + "\r\n"}) {
        SCOPED_TRACE(authorization);
        const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization +
                                 "Content-Type: text/xml\r\nContent-Length: 60000\r\n\r\n";
        const std::string answer = exchangeRaw(port_, head, 3000ms);
        EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
        EXPECT_NE(answer.find("NotAuthorized: "), std::string::npos) << answer;
    }
}

// What a refused or failed request's log line says: the Fault's words and
// the time taken, besides status, size and user.
TEST_F(ServeTest, TheLogLineNamesTheFaultAndTheTimeTaken) {
    ASSERT_EQ(post(soap::queryRequest("SELECT NAME FROM TQCAT.USERS"), carol_)->status, 400);
    ASSERT_EQ(post(soap::queryRequest(kViewQuery), std::string(64, 'a'))->status, 401);
    ASSERT_EQ(post(soap::queryRequest(kViewQuery), carol_)->status, 200);
    server_->signal(SIGTERM);
    ASSERT_EQ(server_->wait(20s), std::optional<int>(0));
    const std::string log = server_->stderrText();
    server_.reset();
    struct Expected {
        const char *status, *user, *fault;
    } expected[] = {
        {"400", "carol", "UnsupportedSQL: "},
        {"401", "-", "NotAuthorized: the access token is not valid"},
        {"200", "carol", ""},
    };
    // Each line is written when its answer has gone out, so not always in
    // the order of the requests.
    const auto lines = requestLines(log);
    ASSERT_EQ(lines.size(), 3u) << log;
    for (const auto &e : expected) {
        SCOPED_TRACE(e.status);
        // A refusal sent while the body still comes may be marked cut off.
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [&](const LogLine &l) { return l.status.substr(0, 3) == e.status; });
        ASSERT_NE(line, lines.end()) << log;
        EXPECT_EQ(line->peer, "127.0.0.1");
        EXPECT_EQ(line->what, "POST /");
        EXPECT_EQ(line->user, e.user);
        EXPECT_EQ(line->field("fault").rfind(e.fault, 0), 0u) << line->field("fault");
        EXPECT_EQ(line->field("fault").empty(), *e.fault == '\0');
    }
}

// Each line names what its request asked: the operation and the IDs it
// names (a long list cut short, with the count), an access check's right
// and answer, so that a read, a change and a refused edit each show as
// such; a request that could not be read names none.
TEST_F(ServeTest, TheLogLineNamesTheOperationAndItsIds) {
    const Outcome editor = runToEnd({kMonserver, "add-user", "--db", db_, "ed", "--may-view", "--may-edit"});
    ASSERT_EQ(editor.exitCode, 0) << editor.err;
    const std::string ed = editor.out.substr(0, 64);
    std::string plan;
    for (int id = 100; id < 120; ++id) plan += "DELETE FROM TQCAT.EVNTSERVER WHERE ID = " + std::to_string(id) + "; ";
    struct Case {
        std::string body;
        const std::string &token;
        int status;
        std::map<std::string, std::string> fields;  // "fault": its start
    } cases[] = {
        {soap::queryRequest(kViewQuery), carol_, 200, {{"op", "query"}, {"ids", "1,3,7"}}},
        {soap::queryRequest("SELECT ID FROM TQCAT.EVNTSERVER WHERE TEXT = 'x' OR ID = 2"), carol_, 200, {{"op", "query"}}},
        {soap::queryRequest("INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT) VALUES "
                            "(7, 'N', 'T', 'h', '1')"),
         ed, 200, {{"op", "create"}, {"ids", "7"}}},
        {soap::queryRequest("UPDATE TQCAT.EVNTSERVER SET SRVRNAME = 'X' WHERE ID = 8"), ed, 404,
         {{"op", "edit"}, {"ids", "8"}, {"fault", "NotFound: "}}},
        {soap::queryRequest("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 7 OR ID = 42"), ed, 200,
         {{"op", "delete"}, {"ids", "7,42"}}},
        {soap::queryRequest(plan), ed, 409,
         {{"op", "apply"}, {"ids", "100,101,102,103,104,105,106,107,108,109,110,111,112,113,114,115...(20)"},
          {"fault", "Conflict: "}}},
        {soap::queryRequest("HISTORY TQCAT.EVNTSERVER WHERE ID = 3"), carol_, 200, {{"op", "history"}, {"ids", "3"}}},
        {soap::queryRequest("REVERT CHANGE 9999"), ed, 404, {{"op", "revert"}, {"change", "9999"}, {"fault", "NotFound: "}}},
        // The refusal an edit by a viewer meets: the answer is no.
        {soap::accessRequest("edit"), carol_, 200, {{"op", "access"}, {"right", "edit"}, {"granted", "no"}}},
        {soap::accessRequest("view"), carol_, 200, {{"op", "access"}, {"right", "view"}, {"granted", "yes"}}},
        {soap::accessRequest("a\"b"), carol_, 400, {{"op", "access"}, {"right", "a\"b"}, {"fault", "UnknownRight: "}}},
        {"<not an envelope", carol_, 400, {{"fault", "MalformedRequest: "}}},
    };
    for (const auto &c : cases) {
        auto res = post(c.body, c.token);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.body;
    }
    server_->signal(SIGTERM);
    ASSERT_EQ(server_->wait(20s), std::optional<int>(0));
    const std::string log = server_->stderrText();
    server_.reset();
    const auto lines = requestLines(log);
    ASSERT_EQ(lines.size(), std::size(cases)) << log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body.substr(0, 300));
        // Lines are written as answers go out: found by their fields.
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const LogLine &l) {
            if (l.fields.size() != c.fields.size()) return false;
            for (const auto &[name, value] : c.fields)
                if (name == "fault" ? l.field(name).rfind(value, 0) != 0 : l.field(name) != value) return false;
            return true;
        });
        ASSERT_NE(line, lines.end()) << log;
        EXPECT_EQ(line->status, std::to_string(c.status));
        EXPECT_EQ(line->what, "POST /");
        EXPECT_FALSE(line->stamp.empty());
    }
    before_ = stored(db_);  // ed, and the create and delete
}

// Under the journal, which stamps each line itself, the lines carry no
// time: JOURNAL_STREAM names standard error's device and inode. Naming
// another file's is not the journal.
TEST_F(ServeTest, LinesAreStampedUnlessStandardErrorIsTheJournal) {
    const std::string errPath = dir_.file("journal.err"), otherPath = dir_.file("other");
    testing_support::writeFile(errPath, "");
    testing_support::writeFile(otherPath, "");
    const auto deviceAndInode = [](const std::string &path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    struct Case {
        const char *name;
        std::optional<std::string> journal;
        bool stamped;
    } cases[] = {
        {"the journal", deviceAndInode(errPath), false},
        {"another file's", deviceAndInode(otherPath), true},
        {"garbled", deviceAndInode(errPath) + "x", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Background server({kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0"}, {{"JOURNAL_STREAM", c.journal}},
                          errPath);
        const auto line = server.firstLine(20s);
        ASSERT_TRUE(line) << server.stderrText();
        server.signal(SIGTERM);
        ASSERT_EQ(server.wait(20s), std::optional<int>(0));
        const std::string log = server.stderrText();
        const std::string stopped = c.stamped ? "Z monserver: stopped\n" : "monserver: stopped\n";
        EXPECT_EQ(log.rfind(stopped), log.size() - stopped.size()) << log;
        EXPECT_EQ(splitStamp(log).has_value(), c.stamped) << log;
    }
}

std::size_t countOf(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A TLS connection whose handshake fails names its peer and why; one whose
// handshake is done and a plain-HTTP server's connections never do.
TEST_F(ServeTest, AFailedTlsHandshakeNamesThePeerAndWhy) {
    const std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem");
    const Outcome made = e2e::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                                   "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ::chmod(key.c_str(), 0600);
    const int plainPort = port_;
    auto tls = start({"--tls-cert", cert, "--tls-key", key}, "tls.err");
    ASSERT_TRUE(tls);
    const std::string base = "https://127.0.0.1:" + std::to_string(port_) + "/healthz";
    const auto curl = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "10"});
        return e2e::run(args);
    };
    // Plain HTTP to the TLS port, then a client that does not trust the
    // certificate (over TLS 1.2 its alert is read), then one that does.
    EXPECT_EQ(exchangeRaw(port_, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2000ms).rfind("HTTP/", 0),
              std::string::npos);
    EXPECT_NE(curl({"--tlsv1.2", "--tls-max", "1.2", base}).exitCode, 0);
    // Twice: the first one's end must leave the server serving.
    for (int round = 0; round < 2; ++round) {
        const Outcome trusted = curl({"--cacert", cert, base});
        EXPECT_EQ(trusted.exitCode, 0) << trusted.err;
        EXPECT_EQ(trusted.out, "ok\n");
    }
    tls->signal(SIGTERM);
    ASSERT_EQ(tls->wait(20s), std::optional<int>(0));
    const std::string log = tls->stderrText();
    EXPECT_NE(log.find(" monserver: 127.0.0.1 \"(TLS handshake failed: no TLS hello: plain HTTP to the TLS port"),
              std::string::npos)
        << log;
    // The second's reason depends on how far its handshake came (usually
    // the peer's alert, "CA is unknown"); each names the peer.
    EXPECT_EQ(countOf(log, " monserver: 127.0.0.1 \"(TLS handshake failed: "), 2u) << log;
    EXPECT_EQ(log.find("handshake message out of context"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;  // the two failures, the health checks, the stop

    // A plain-HTTP connection that closes before a request is no handshake.
    EXPECT_EQ(exchangeRaw(plainPort, "", 300ms), "");
    server_->signal(SIGTERM);
    ASSERT_EQ(server_->wait(20s), std::optional<int>(0));
    EXPECT_EQ(server_->stderrText().find("TLS"), std::string::npos) << server_->stderrText();
    server_.reset();
}

// Stops under a stream of requests: each stop ends with status 0 (the
// library's own way to stop accepting once aborted about one stop in a
// hundred here), and the stop's own lines and the requests' lines are each
// written whole.
TEST_F(ServeTest, LogLinesAreNeverTornByAStop) {
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        auto server = start({}, "torn" + std::to_string(round) + ".err");
        ASSERT_TRUE(server);
        std::atomic<bool> going{true};
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t)
            clients.emplace_back([&] {
                while (going) post(soap::accessRequest("view"), carol_);
            });
        std::this_thread::sleep_for(50ms);
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(20s), std::optional<int>(0));
        going = false;
        for (auto &client : clients) client.join();
        std::istringstream lines(server->stderrText());
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            const auto request = readLogLine(line);
            const std::string text = splitStamp(line).value_or(std::pair(std::string(), line)).second;
            EXPECT_TRUE(text == "monserver: stopping on signal 15, finishing the requests accepted" ||
                        text == "monserver: stopped" ||
                        (request && request->user == "carol" && request->status.size() == 3 && request->field("fault").empty()))
                << line;
            ++count;
        }
        EXPECT_GE(count, 3);
    }
}

// The header limit counts the request line and every header line with
// their line ends and the empty line after them: headers of exactly the
// limit leave no room for a body, one byte more is refused alone.
TEST_F(ServeTest, TheHeaderLimitIsExact) {
    constexpr std::size_t kLimit = 4096;
    auto small = start({"--max-request", std::to_string(kLimit)}, "exact.err");
    ASSERT_TRUE(small);
    const auto requestWithHeaders = [&](std::size_t headerBytes, const std::string &body) {
        std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + carol_ +
                           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Padding: ";
        const std::size_t fixed = head.size() + 2 + 2;  // the padding line's CRLF, the empty line
        head += std::string(headerBytes - fixed, 'p') + "\r\n\r\n";
        EXPECT_EQ(head.size(), headerBytes);
        return head + body;
    };
    struct Case {
        std::size_t headers;
        std::string body;
        const char *status;
    } cases[] = {
        {kLimit - 1, "x", "HTTP/1.1 400"},  // within: read, and refused as not XML
        {kLimit, "", "HTTP/1.1 400"},
        {kLimit, "x", "HTTP/1.1 413"},
        {kLimit + 1, "", "HTTP/1.1 431"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.headers) + " header bytes, body of " + std::to_string(c.body.size()));
        const std::string answer = exchangeRaw(port_, requestWithHeaders(c.headers, c.body), 3000ms);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 200);
        const char *word = answer.rfind("HTTP/1.1 400", 0) == 0 ? "MalformedRequest: " : "RequestTooLarge: ";
        EXPECT_NE(answer.find(word), std::string::npos) << answer;
    }
    small->signal(SIGTERM);
    EXPECT_EQ(small->wait(20s), std::optional<int>(0));
}

// Changes waiting for the write lock run on workers of their own: a view
// meanwhile is answered at once, however many changes wait.
TEST_F(ServeTest, ReadsNeverWaitBehindChanges) {
    const Outcome editor = runToEnd({kMonserver, "add-user", "--db", db_, "ed", "--may-view", "--may-edit"});
    ASSERT_EQ(editor.exitCode, 0) << editor.err;
    const std::string edToken = editor.out.substr(0, 64);
    auto served = start({"--threads", "8", "--max-per-user", "8"}, "changes.err");
    ASSERT_TRUE(served);
    test_support::ForeignLock writer(db_, "PRAGMA journal_mode = WAL; BEGIN IMMEDIATE; UPDATE EVNTSERVER SET TEXT = 'held'");
    ASSERT_TRUE(writer.held()) << writer.error();
    std::vector<std::thread> changes;
    for (int i = 0; i < 16; ++i)
        changes.emplace_back([&, i] {
            post(soap::queryRequest("INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT) VALUES (" +
                                    std::to_string(500 + i) + ", 'N', 'T', 'h', '1')"),
                 edToken);
        });
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    auto view = post(soap::queryRequest(kViewQuery), carol_);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(view && view->status == 200);
    EXPECT_LT(took, 1s) << "the view waited behind the changes";
    writer.release();
    for (auto &change : changes) change.join();
    served->signal(SIGTERM);
    EXPECT_EQ(served->wait(20s), std::optional<int>(0));
    before_ = stored(db_);  // the changes that got through are the test's own
}

// A key that others may read is refused as a token file is; a plain-HTTP
// listener on an address other than loopback needs --allow-plain-http.
TEST_F(ServeTest, TlsKeysAndPlainHttpAreCheckedBeforeListening) {
    const std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem");
    const Outcome made = e2e::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                                   "-keyout", key, "-out", cert});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Any right of others on the key, or the group's right to write it,
    // refuses it (the group's right to read it is the server's group's).
    for (const mode_t mode : {0644, 0604, 0602, 0601, 0620, 0660, 0622, 0630}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(key.c_str(), mode), 0);
        // A server that took the key would serve: cut it short.
        e2e::RunOptions shortRun;
        shortRun.limit = 5s;
        const Outcome refused = e2e::run(
            {kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key}, shortRun);
        EXPECT_EQ(refused.exitCode, 1) << refused.err;
        EXPECT_NE(refused.err.find("chmod 640 " + key), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out, "");
    }
    ::chmod(key.c_str(), 0644);
    const std::string junkCert = dir_.file("junk-cert.pem"), junkKey = dir_.file("junk-key.pem");
    testing_support::writeFile(junkCert, "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
    testing_support::writeFile(junkKey, "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
    ::chmod(junkKey.c_str(), 0600);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char *reason;
    } cases[] = {
        {{"--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key}, 1, "chmod 640 " },
        {{"--listen", "127.0.0.1:0", "--tls-cert", cert}, 2, "both --tls-cert and --tls-key"},
        {{"--listen", "0.0.0.0:0"}, 2, "--allow-plain-http"},
        {{"--listen", "[::]:0"}, 2, "--allow-plain-http"},
        // Past the check, an address of no interface here cannot be bound.
        {{"--listen", "192.0.2.1:0", "--allow-plain-http"}, 1, "cannot listen on 192.0.2.1:0"},
        // Bound, but the TLS library refuses the files: nothing was ever
        // served, so "listening on" was never said.
        {{"--listen", "127.0.0.1:0", "--tls-cert", junkCert, "--tls-key", junkKey}, 1, "was not accepted"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {kMonserver, "serve", "--db", db_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[1]);
        const Outcome outcome = runToEnd(args);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
        EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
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
        {{"--db", db, "--listen", busy}, 1, "address in use"},
        {{"--db", db, "--listen", "127.0.0.1"}, 2, "expected HOST:PORT"},
        {{"--db", db, "--listen", "127.0.0.1:65536"}, 2, "from 0 to 65535"},
        {{"--db", db, "--listen", "::1:80"}, 2, "in brackets"},
        {{"--db", db, "--threads", "-1"}, 2, "threads"},
        // Without --db, MONSERVER_DB names the database.
        {{"--listen", "127.0.0.1:0"}, 1, "env-missing.db"},
    };
    e2e::RunOptions options;
    options.env["MONSERVER_DB"] = dir.file("env-missing.db");
    for (const auto &c : cases) {
        std::vector<std::string> args = {kMonserver, "serve"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        const Outcome outcome = e2e::run(args, options);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
        EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    ::close(taken);
}

// The service runs as its own user with no capability in any set and no
// way to gain one: it serves all the same, and once it says "listening on"
// the first request is answered.
TEST(ServeCommand, ServesWithoutAnyPrivilege) {
    TempDir dir;
    ::chmod(dir.file("").c_str(), 0755);
    const std::string db = testing_support::makeSmallDatabase(dir);
    ::chmod(db.c_str(), 0644);
    std::vector<std::string> args = {"/usr/bin/setpriv"};
    if (::geteuid() == 0) args.insert(args.end(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    args.insert(args.end(), {"--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all", "--no-new-privs",
                             kMonserver, "serve", "--db", db, "--listen", "127.0.0.1:0", "--grace", "1"});
    Background served(args, {}, dir.file("serve.err"));
    const auto line = served.firstLine(20s);
    const std::string prefix = "listening on 127.0.0.1:";
    ASSERT_TRUE(line && line->rfind(prefix, 0) == 0) << line.value_or("(none)") << "\n" << served.stderrText();
    httplib::Client client("127.0.0.1", std::stoi(line->substr(prefix.size())));
    client.set_connection_timeout(5);
    const auto health = client.Get("/healthz");
    ASSERT_TRUE(health) << served.stderrText();
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");
    served.signal(SIGTERM);
    EXPECT_EQ(served.wait(20s), std::optional<int>(0)) << served.stderrText();
}

// A file the server may not read, and a WAL database in a folder it may not
// write, each get a message naming the cause. As root the server runs as
// nobody, since root may read and write anything.
TEST(ServeCommand, NamesWhyItCannotReadTheFile) {
    TempDir dir;
    ::chmod(dir.file("").c_str(), 0755);
    const std::string locked = testing_support::makeSmallDatabase(dir, "unreadable.db");
    ::chmod(locked.c_str(), 0600);
    const std::string walFolder = dir.file("wal");
    ::mkdir(walFolder.c_str(), 0755);
    TempDir scratch;
    const std::string wal = testing_support::makeSmallDatabase(scratch, "wal.db");
    ASSERT_EQ(test_support::execSql(wal, "PRAGMA journal_mode = WAL"), "");
    const std::string walDb = walFolder + "/events.db";
    testing_support::writeFile(walDb, readFile(wal));
    ::chmod(walDb.c_str(), 0644);

    std::vector<std::string> asOther;
    if (::geteuid() == 0) {
        asOther = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    } else {
        ::chmod(locked.c_str(), 0);
        ::chmod(walFolder.c_str(), 0555);
    }
    struct Case {
        std::string db;
        const char *reason;
    } cases[] = {
        {locked, "permission denied"},
        {walDb, "is in WAL mode and its folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.db);
        std::vector<std::string> args = asOther;
        args.insert(args.end(), {kMonserver, "serve", "--db", c.db, "--listen", "127.0.0.1:0"});
        const Outcome outcome = e2e::run(args);
        EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
        EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find("unable to open"), std::string::npos) << outcome.err;
    }
    ::chmod(walFolder.c_str(), 0755);
}

// No byte of a request's path that a terminal acts on reaches the log raw:
// each is written \xHH, DEL and the bytes of a C1 control included.
TEST_F(ServeTest, TheLogWritesNoControlByteRaw) {
    const struct {
        const char *path, *logged;
    } cases[] = {
        {"/del%7f", "/del\\x7f"},
        {"/esc%1b[2J", "/esc\\x1b[2J"},
        {"/c1%c2%9b31m", "/c1\\xc2\\x9b31m"},
        {"/bell%07", "/bell\\x07"},
    };
    for (const auto &c : cases) {
        auto get = client().Get(c.path);
        ASSERT_TRUE(get) << c.path;
    }
    server_->signal(SIGTERM);
    ASSERT_EQ(server_->wait(20s), std::optional<int>(0));
    const std::string log = server_->stderrText();
    server_.reset();
    for (const auto &c : cases) EXPECT_NE(log.find(std::string("\"GET ") + c.logged + "\""), std::string::npos) << log;
    for (const char raw : {'\x7f', '\x1b', '\x07', '\x9b'}) EXPECT_EQ(log.find(raw), std::string::npos) << log;
}

}  // namespace

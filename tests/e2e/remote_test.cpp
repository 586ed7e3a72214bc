// moncli against a monitoring server over HTTP: a real `monserver serve` on
// 127.0.0.1 port 0, and scripted peers for the faults.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <ostream>

#include "tests/e2e/fakeserver.h"
#include "tests/e2e/tools.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The ids 3 and 40 are the ones the tests ask for and the scripted answers list. The second
// description holds & and <, which XML has to escape.
const std::vector<Destination> kDestinations = {
    {3, "ALPHA", "T", "Main events", "a1.example,a2.example", "7320,7321", "Y"},
    {40, "BETA", "W", "Web & <hooks>", "hook.example", "443", "N"},
};

// The temporary stream is destroyed at the end of its statement, so the token is written and the
// file closed before the mode changes. The path comes back so that a caller can create the file
// and keep its name in one step.
std::string writeToken(const std::string &path, const std::string &token, mode_t mode = 0600) {
    std::ofstream(path) << token << "\n";
    chmod(path.c_str(), mode);
    return path;
}

// A database with a user who may view (alice) and one who may not (bob),
// served by monserver for the whole test.
class Remote : public testing::Test {
protected:
    // The order matters: the database must exist before users are added to it, and both are in
    // place before the server starts. Port 0 lets the system choose a free port, so the address is
    // known only from the line the server prints.
    void SetUp() override {
        makeDatabase(db_, kDestinations);
        alice_ = addUser("alice", true);
        bob_ = addUser("bob", false);
        server_ = std::make_unique<Background>(
            std::vector<std::string>{kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0"});
        std::optional<std::string> line = server_->firstLine(10s);
        ASSERT_TRUE(line.has_value()) << "monserver serve did not start";
        ASSERT_EQ(line->rfind("listening on 127.0.0.1:", 0), 0u) << *line;
        url_ = "http://" + line->substr(13);
    }
    // Returns the path of the token file, not the token. The token is the first line that add-user
    // prints. A failure is recorded with EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    std::string addUser(const std::string &name, bool mayView) {
        std::vector<std::string> argv = {kMonserver, "add-user", "--db", db_, name};
        if (mayView) argv.push_back("--may-view");
        Outcome o = run(argv);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        std::string token = o.out.substr(0, o.out.find('\n'));
        return writeToken(dir_.file(name + ".token"), token);
    }
    // Puts the connection options before the command's own arguments. An empty tokenFile leaves
    // the option out altogether, which is how a test makes a request without a token.
    Outcome remote(const std::vector<std::string> &args, const std::string &tokenFile) {
        std::vector<std::string> full = {"--server", url_, "--timeout", "5"};
        if (!tokenFile.empty()) {
            full.push_back("--token-file");
            full.push_back(tokenFile);
        }
        full.insert(full.end(), args.begin(), args.end());
        return moncli(full);
    }
    // Must stay the first member: db_ is initialised from it. Members go in reverse order, so
    // server_ stops its process while the directory object still exists.
    TempDir dir_;
    std::string db_ = dir_.file("events.db");
    std::string alice_, bob_, url_;
    std::unique_ptr<Background> server_;
};

// The in-process run is the reference, made with the same arguments against the same database.
// Looking for ALPHA as well keeps two equally empty outputs from passing as a match.
TEST_F(Remote, ShowsTheSameTableAsTheInProcessServer) {
    for (const char *format : {"table", "json"}) {
        Outcome local = moncli({"--db", db_, "--format", format, "vieweventdest", "-i", "40", "3"});
        Outcome o = remote({"--format", format, "vieweventdest", "-i", "40", "3"}, alice_);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, local.out);
        EXPECT_NE(o.out.find("ALPHA"), std::string::npos);
    }
    // Destination 8 is not in kDestinations, so one of the two ids asked for cannot be found; that
    // has an exit status and a message of its own.
    Outcome missing = remote({"vieweventdest", "-i", "3", "8"}, alice_);
    EXPECT_EQ(missing.exitCode, 11);
    EXPECT_NE(missing.err.find("004I: "), std::string::npos);
}

// All three cases must look alike to the user, with the same status and the same messages. Bob's
// token is genuine, but he was added without --may-view, so a valid token alone is not enough.
TEST_F(Remote, NoValidTokenNoData) {
    const std::string wrong = writeToken(dir_.file("wrong.token"), std::string(64, 'a'));
    struct Case { const char *name; std::string tokenFile; };
    const Case cases[] = {{"no token", ""}, {"wrong token", wrong}, {"no permission", bob_}};
    for (const Case &c : cases) {
        Outcome o = remote({"vieweventdest", "-i", "3"}, c.tokenFile);
        EXPECT_EQ(o.exitCode, 2) << c.name << ": " << o.err;
        EXPECT_NE(o.err.find("refused access: HTTP 401"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("001E: You are not authorized"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "") << c.name;
        std::ifstream token(c.tokenFile);
        std::string secret;
        // The leak check needs the secret, so it runs only for a case whose token file can be
        // read. It searches standard error, the only stream with text in it here.
        if (token >> secret) {
            EXPECT_EQ(o.err.find(secret), std::string::npos) << "token shown";
        }
    }
}

// Uses alice's working token, so the mode is the only thing wrong. Status 77, where a refusal by
// the server gives 2, shows that the client itself turned the file down.
TEST_F(Remote, ATokenFileOthersCanReadIsRefusedBeforeAnyRequest) {
    chmod(alice_.c_str(), 0644);
    Outcome o = remote({"vieweventdest", "-i", "3"}, alice_);
    EXPECT_EQ(o.exitCode, 77);
    EXPECT_NE(o.err.find("readable by group or others (mode 0644)"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("chmod 600"), std::string::npos);
    EXPECT_EQ(o.out, "");
}

// A writer holding the database: after the server's bounded wait, moncli
// says the database is locked, in-process and over HTTP alike, and shows no
// table.
TEST_F(Remote, ALockedDatabaseIsReportedInProcessAndOverHttp) {
    test_support::ForeignLock writer(db_, "BEGIN EXCLUSIVE");
    // If the lock were not held, both runs below would simply succeed and their failures would
    // mislead, so the test stops here.
    ASSERT_TRUE(writer.held()) << writer.error();
    Outcome local = moncli({"--db", db_, "vieweventdest", "-i", "3"});
    Outcome o = remote({"vieweventdest", "-i", "3"}, alice_);
    // Held across both runs and released only after the second, so that both meet the same lock.
    // The results are already stored and can be checked afterwards.
    writer.release();
    for (const Outcome *run : {&local, &o}) {
        EXPECT_EQ(run->exitCode, 69) << run->err;
        EXPECT_NE(run->err.find("locked"), std::string::npos) << run->err;
        EXPECT_EQ(run->out, "");
    }
}

TEST_F(Remote, AStoppedServerIsUnreachable) {
    // stop() returns -1 when the process had to be killed or died from the signal, so 0 proves an
    // orderly exit. It also reaps the process, so nothing listens on the port when the request
    // below is made.
    EXPECT_EQ(server_->stop(), 0) << "monserver did not stop cleanly on SIGTERM";
    Outcome o = remote({"vieweventdest", "-i", "3"}, alice_);
    EXPECT_EQ(o.exitCode, 69) << o.err;
    EXPECT_NE(o.err.find("cannot reach server " + url_), std::string::npos) << o.err;
    // A server that cannot be reached must not be reported as missing authorization.
    EXPECT_EQ(o.err.find("001E"), std::string::npos);
}

// Answers the way monserver does, until the script says otherwise.
std::string idsAnswer() {
    return "<?xml version='1.0'?><soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/"
           "envelope/'><soap:Body><QueryResponse xmlns='urn:moncli:eventserver'>"
           "<row><ID>3</ID></row><row><ID>40</ID></row></QueryResponse></soap:Body>"
           "</soap:Envelope>";
}
std::string accessAnswer() {
    return "<?xml version='1.0'?><soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/"
           "envelope/'><soap:Body><CheckAccessResponse xmlns='urn:moncli:eventserver'>"
           "<granted>true</granted></CheckAccessResponse></soap:Body></soap:Envelope>";
}
// The rows go in as they are, without escaping, so the caller supplies finished XML. An empty
// string gives a valid envelope with no rows.
std::string rowsAnswer(const std::string &rows) {
    return "<?xml version='1.0'?><soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/"
           "envelope/'><soap:Body><QueryResponse xmlns='urn:moncli:eventserver'>" +
           rows + "</QueryResponse></soap:Body></soap:Envelope>";
}
// Neither argument is escaped, so both must be free of markup. monserver's reasons have the form
// "Name: words", and the tests look for that text in moncli's message.
std::string faultAnswer(const std::string &code, const std::string &text) {
    return "<?xml version='1.0'?><soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/"
           "envelope/'><soap:Body><soap:Fault><faultcode>" + code + "</faultcode><faultstring>" +
           text + "</faultstring></soap:Fault></soap:Body></soap:Envelope>";
}
// Has all seven columns; the wrongWidth case below differs from it by sending only two.
const std::string kGoodRow =
    "<row><ID>3</ID><SRVRNAME>ALPHA</SRVRNAME><SRVRTYPE>T</SRVRTYPE><TEXT>t</TEXT>"
    "<HOSTNAME>h</HOSTNAME><PORT>1</PORT><DFLTSRVR>Y</DFLTSRVR></row>";

// One scripted fault and what moncli must make of it. The same fault can call for different
// statuses depending on the request it meets: a slow answer gives 75 at Access but 8 at Query.
struct FaultCase {
    const char *name;
    Ask at;          // the request that gets the fault; the others are answered well
    Action action;
    int exitCode;
    const char *message;  // expected in standard error
    std::vector<std::string> options{};  // moncli's, besides --server and --timeout 0.5
};
// A failing case is named in gtest's output by its name, not its bytes.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }


class FaultyServer : public testing::TestWithParam<FaultCase> {};

// Only the request named by c.at gets the fault. The others are answered well, so moncli gets as
// far as that request and the status can be put down to this fault alone.
TEST_P(FaultyServer, EachFaultHasItsStatusAndNeverAWrongTable) {
    const FaultCase &c = GetParam();
    FakeServer fake([&](Ask ask) {
        if (ask == c.at) return c.action;
        switch (ask) {
        case Ask::Access: return Action::http(200, accessAnswer());
        case Ask::Ids: return Action::http(200, idsAnswer());
        // Leaves the switch for the good row below it, so the lambda returns an action on every
        // path.
        case Ask::Query: break;
        }
        return Action::http(200, rowsAnswer(kGoodRow));
    });
    std::vector<std::string> args = {"--server", fake.url(), "--timeout", "0.5"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"vieweventdest", "-i", "3"});
    // The 20 s limit is for the whole process and lies far above the client's own 0.5 s. A client
    // that hangs is killed and reports -1, which no case expects.
    Outcome o = moncli(args, RunOptions{{}, "", false, 20s});
    EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // Standard output must stay empty even when part of a table had already arrived, as in the
    // cutConnection case.
    EXPECT_EQ(o.out, "") << "a table despite the fault";
    EXPECT_EQ(o.signal, 0);
}

// Three seconds is six times the client's timeout of 0.5 s, so a busy machine does not blur the
// result.
Action slow(Action a) {
    a.delay = 3s;
    return a;
}
// Every byte arrives well within the timeout, the whole answer long after it.
Action drip(Action a) {
    // Each pause is a fifth of the 0.5 s timeout. A limit that started again with every byte would
    // never run out, so these cases pass only if the limit covers the whole answer.
    a.drip = 100ms;
    return a;
}
// An answer of no announced length, ended by closing the connection.
Action unannounced(const std::string &body) {
    // With no Content-Length the client cannot refuse the size from the header; it has to count
    // the bytes as they come in.
    return {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n" + body, 0ms};
}
// One kGoodRow is 141 bytes, so manyRows(40) holds 5640 bytes of rows, well over the 2048 that the
// tooLargeUnannounced case allows.
std::string manyRows(int count) {
    std::string rows;
    for (int i = 0; i < count; ++i) rows += kGoodRow;
    return rowsAnswer(rows);
}
// Announces 100 bytes more than the body has, so a client that trusts the header waits for the
// rest and finds the connection ended.
Action cut(const std::string &body) {  // promises more than it sends
    return {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                std::to_string(body.size() + 100) + "\r\n\r\n" + body,
            0ms};
}

// The statuses follow the stage reached. At Access, a busy database gives 69, a timeout 75, and an
// answer that is unusable, too large or redirected 76. Later, a failed request gives 8, while an
// answer that arrives with status 200 as XML but holds no usable table gives 6. In truncatedXml
// the cut at 200 characters falls inside the row and leaves its elements open. In tooLargeAtOpen
// the 2000 added spaces alone exceed the limit of 1k.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultyServer,
    testing::Values(
        FaultCase{"garbageAtOpen", Ask::Access, Action::http(200, "hello, world", "text/plain"),
                  76, "gave no usable answer"},
        FaultCase{"notHttpAtOpen", Ask::Access, Action{"SSH-2.0-OpenSSH_9.2\r\n", 0ms}, 76,
                  "cut off or is not HTTP"},
        FaultCase{"slowAtOpen", Ask::Access, slow(Action::http(200, accessAnswer())), 75,
                  "did not answer in time: no answer within 0.5 s"},
        FaultCase{"notFoundAtOpen", Ask::Access, Action::http(404, "<html/>", "text/html"), 76,
                  "HTTP 404"},
        FaultCase{"faultForTheIds", Ask::Ids,
                  Action::http(500, faultAnswer("soap:Server", "DatabaseBusy: locked")), 8,
                  "099E: The request to the monitoring server failed."},
        // Only the table's reader reads the answer: the command finds no rows.
        FaultCase{"truncatedXml", Ask::Query,
                  Action::http(200, rowsAnswer(kGoodRow).substr(0, 200)), 6,
                  "not a usable SOAP envelope"},
        FaultCase{"cutConnection", Ask::Query, cut(rowsAnswer(kGoodRow)), 8,
                  "cut off or is not HTTP"},
        FaultCase{"faultForTheQuery", Ask::Query,
                  Action::http(500, faultAnswer("soap:Server", "DatabaseBusy: locked")), 8,
                  "refused the request: soap:Server: DatabaseBusy: locked"},
        FaultCase{"slowQuery", Ask::Query, slow(Action::http(200, rowsAnswer(kGoodRow))), 8,
                  "no answer within 0.5 s"},
        FaultCase{"serviceUnavailable", Ask::Query, Action::http(503, "busy", "text/plain"), 8,
                  "HTTP 503"},
        FaultCase{"tokenRevokedMidRun", Ask::Query,
                  Action::http(401, faultAnswer("soap:Client", "NotAuthorized: revoked")), 8,
                  "HTTP 401 Unauthorized (NotAuthorized: revoked)"},
        FaultCase{"noRows", Ask::Query, Action::http(200, rowsAnswer("")), 6,
                  "002E: The monitoring server returned no event destinations"},
        FaultCase{"wrongWidth", Ask::Query,
                  Action::http(200, rowsAnswer("<row><ID>3</ID><SRVRNAME>A</SRVRNAME></row>")), 6,
                  "002E: "},
        FaultCase{"otherAnswer", Ask::Query, Action::http(200, accessAnswer()), 6, "002E: "},
        FaultCase{"dripAtOpen", Ask::Access, drip(Action::http(200, accessAnswer())), 75,
                  "did not answer in time: no answer within 0.5 s"},
        FaultCase{"dripQuery", Ask::Query, drip(Action::http(200, rowsAnswer(kGoodRow))), 8,
                  "no answer within 0.5 s"},
        FaultCase{"tooLargeAtOpen", Ask::Access,
                  Action::http(200, accessAnswer() + std::string(2000, ' ')), 76,
                  "is larger than 1024 bytes (see --max-answer)", {"--max-answer", "1k"}},
        FaultCase{"tooLargeUnannounced", Ask::Query, unannounced(manyRows(40)), 8,
                  "is larger than 2048 bytes (see --max-answer)", {"--max-answer", "2KiB"}},
        FaultCase{"busyAtOpen", Ask::Access,
                  Action::http(500, faultAnswer("soap:Server", "DatabaseBusy: locked by a writer")),
                  69, "could not answer: soap:Server: DatabaseBusy: locked by a writer"},
        FaultCase{"redirectAtOpen", Ask::Access,
                  Action{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n"},
                  76, "HTTP 302"},
        FaultCase{"htmlForTheQuery", Ask::Query, Action::http(200, "<html/>", "text/html"), 8,
                  "is text/html, not XML"}),
    [](const testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

// A server that never stops sending: moncli hangs up once the answer passes
// its bound, rather than taking in (and holding) all of it.
TEST(MoncliOverHttp, AnEndlessAnswerIsCutOffAtTheBound) {
    // 32 MiB of blanks, 512 times the 64 KiB bound given below. Declared before the server, whose
    // handler refers to it and must not outlive it.
    const std::string endless = rowsAnswer(std::string(32u << 20, ' '));
    FakeServer fake([&](Ask ask) {
        if (ask == Ask::Query) return unannounced(endless);
        return Action::http(200, ask == Ask::Access ? accessAnswer() : idsAnswer());
    });
    Outcome o = moncli({"--server", fake.url(), "--max-answer", "64k", "vieweventdest", "-i", "3"},
                       RunOptions{{}, "", false, 20s});
    EXPECT_EQ(o.exitCode, 8) << o.err;
    EXPECT_NE(o.err.find("is larger than 65536 bytes"), std::string::npos) << o.err;
    // A quarter is about 8 MiB, not 64 KiB, because the server can send more than moncli reads:
    // socket buffers take bytes before the hang-up is noticed.
    EXPECT_LT(fake.bytesSent(), endless.size() / 4) << "moncli read on past its bound";
}

// libcurl's proxy variables are honoured: the request goes to the proxy,
// naming the server in its first line.
TEST(MoncliOverHttp, TheProxyOfTheEnvironmentCarriesTheRequests) {
    FakeServer proxy([](Ask ask) {
        switch (ask) {
        case Ask::Access: return Action::http(200, accessAnswer());
        case Ask::Ids: return Action::http(200, idsAnswer());
        case Ask::Query: break;
        }
        return Action::http(200, rowsAnswer(kGoodRow));
    });
    RunOptions options;
    options.env["http_proxy"] = proxy.url();
    // Removed rather than set, since a value inherited from the machine that runs the tests could
    // exempt the host and bypass the proxy.
    options.env["no_proxy"] = std::nullopt;
    options.env["NO_PROXY"] = std::nullopt;
    // The host need not exist: for plain HTTP through a proxy the client connects to the proxy and
    // leaves the name to it.
    Outcome o = moncli({"--server", "http://ev1.example.net:7001/soap", "vieweventdest", "-i", "3"},
                       options);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.out.find("ALPHA"), std::string::npos) << o.out;
    // A request line with the full URL is the form meant for a proxy; sent directly, it would hold
    // only the path "/soap".
    EXPECT_EQ(proxy.lastRequestLine(), "POST http://ev1.example.net:7001/soap HTTP/1.1");
}

// A proxy that forbids the request answers 403 with a page of its own: the
// user is told they are not authorized, not that the server is broken, and
// sees no table.
TEST(MoncliOverHttp, AProxysForbiddenIsNotAuthorized) {
    // Answers every request alike, so the refusal already meets the first one.
    FakeServer proxy([](Ask) { return Action::http(403, "<html><body>Access denied by policy</body></html>", "text/html"); });
    RunOptions options;
    options.env["http_proxy"] = proxy.url();
    options.env["no_proxy"] = std::nullopt;
    options.env["NO_PROXY"] = std::nullopt;
    Outcome o = moncli({"--server", "http://ev1.example.net:7001/soap", "vieweventdest", "-i", "3"}, options);
    // The same status and 001E message as for a 401 from monserver; only the HTTP number in the
    // text differs.
    EXPECT_EQ(o.exitCode, 2) << o.err;
    EXPECT_NE(o.err.find("refused access: HTTP 403"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("001E: You are not authorized"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    // Shows that the 403 came from the proxy on a request meant for the other host.
    EXPECT_EQ(proxy.lastRequestLine(), "POST http://ev1.example.net:7001/soap HTTP/1.1");
}

// A request over the server's limit: moncli's message keeps the Fault's
// words, not just the status.
TEST_F(Remote, TheWordsOfARefusalReachTheUser) {
    // Inserts the destinations 100 to 399, 300 in all: the recursion adds one while i is below
    // 399. Every id asked for below therefore exists, and only the size of the request can be the
    // reason for the refusal.
    ASSERT_EQ(execSql(db_, "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 399) "
                           "INSERT INTO EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT, DFLTSRVR) "
                           "SELECT i, 'D' || i, 'T', 'h.example', '1', 'N' FROM n"),
              "");
    // A second server on the same database, beside the fixture's own, so the low limit of 4096
    // bytes affects this test alone. Alice's token works here too because the users are kept in
    // the database.
    Background small({kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0", "--max-request", "4096"});
    std::optional<std::string> line = small.firstLine(10s);
    ASSERT_TRUE(line.has_value());
    std::vector<std::string> args = {"--server", "http://" + line->substr(13), "--token-file", alice_,
                                     "vieweventdest", "-i"};
    // The ids alone make 900 digits; with the rest of the request around them, the 300 ids exceed
    // the limit.
    for (int id = 100; id < 400; ++id) args.push_back(std::to_string(id));
    Outcome o = moncli(args);
    EXPECT_EQ(o.exitCode, 8) << o.err;
    EXPECT_NE(o.err.find("RequestTooLarge: the request exceeds 4096 bytes"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
}

// A token goes in clear only to loopback, unless the user says otherwise.
// Refused hosts are refused before any connection is tried.
TEST_F(Remote, ATokenIsNotSentInClearBeyondLoopback) {
    // A private address, an ordinary name, an IPv6 address that is not loopback, and two names
    // that merely contain "localhost". The last two pass only if the whole host name is compared,
    // not its beginning or a part of it.
    for (const char *url : {"http://10.0.0.1:8470/", "http://mon.example.net/", "http://[2001:db8::1]:8470/",
                            "http://mon.localhost.attacker.example:8470/", "http://localhost.attacker.example/"}) {
        SCOPED_TRACE(url);
        Outcome o = moncli({"--server", url, "--token-file", alice_, "vieweventdest", "-i", "3"});
        // Status 64 marks a usage error, unlike the 69 for a server that cannot be reached, and
        // the message names the option that lifts the refusal.
        EXPECT_EQ(o.exitCode, 64) << o.err;
        EXPECT_NE(o.err.find("refusing to send the access token over plain HTTP"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("--allow-plain-http"), std::string::npos) << o.err;
    }
    // Loopback under any of its names is served as before.
    const std::string port = url_.substr(url_.rfind(':'));
    for (const std::string &url : {"http://localhost" + port, "http://127.0.0.1" + port}) {
        Outcome o = moncli({"--server", url, "--token-file", alice_, "vieweventdest", "-i", "3"});
        EXPECT_EQ(o.exitCode, 0) << url << ": " << o.err;
    }
}

// A loopback server is reached directly, however the proxy variables are
// set: the proxy, which may be on any host, never sees the token. A server
// elsewhere still goes through it.
TEST_F(Remote, ALoopbackServerIsNeverReachedThroughAProxy) {
    // Answers everything with 502, so a request that went astray to this proxy could not produce
    // the table expected below.
    FakeServer proxy([](Ask) { return Action::http(502, "<proxied/>"); });
    RunOptions options;
    // libcurl reads http_proxy in lower case only, and the others in both cases. all_proxy is the
    // fallback for schemes without a variable of their own.
    for (const char *variable : {"http_proxy", "HTTPS_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"})
        options.env[variable] = proxy.url();
    options.env["no_proxy"] = std::nullopt;
    options.env["NO_PROXY"] = std::nullopt;
    const std::string port = url_.substr(url_.rfind(':'));
    // Host names do not depend on case, so "LocalHost" has to count as loopback as well.
    for (const std::string &url : {url_, "http://localhost" + port + "/soap", "http://LocalHost" + port}) {
        SCOPED_TRACE(url);
        Outcome o = moncli({"--server", url, "--token-file", alice_, "vieweventdest", "-i", "3"}, options);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_NE(o.out.find("ALPHA"), std::string::npos) << o.out;
    }
    // Must come before the request to the other host, which does go through the proxy and would
    // raise the count.
    EXPECT_EQ(proxy.requests(), 0) << proxy.lastRequestLine();
    // The counter-check, with the same options: the proxy does receive this request, so the zero
    // above is not due to variables that had no effect.
    Outcome elsewhere = moncli({"--server", "http://ev2.example.net:7002/", "vieweventdest", "-i", "3"}, options);
    EXPECT_EQ(elsewhere.exitCode, 76) << elsewhere.err;
    EXPECT_EQ(proxy.lastRequestLine(), "POST http://ev2.example.net:7002/ HTTP/1.1");
}

// HTTPS with a certificate made here: verified against the CA that
// --ca-file (or its variable, or its config key) names, refused without it.
TEST_F(Remote, HttpsIsVerifiedAgainstThePrivateCa) {
    const std::string ca = dir_.file("ca.pem"), caKey = dir_.file("ca.key");
    const std::string cert = dir_.file("server.pem"), key = dir_.file("server.key"), csr = dir_.file("server.csr");
    const std::string ext = dir_.file("san.ext");
    std::ofstream(ext) << "subjectAltName = IP:127.0.0.1\n";
    // Each step uses files from the earlier ones: first the CA's certificate and key, then the
    // server's key and signing request, and last the certificate the CA signs from that request.
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "1", "-subj", "/CN=Test CA", "-keyout", caKey, "-out", ca},
        {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
         "/CN=127.0.0.1", "-keyout", key, "-out", csr},
        {"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-days", "1",
         "-extfile", ext, "-out", cert},
    };
    for (const auto &step : steps) {
        Outcome made = run(step);
        // Stops at the first failure, since the later steps and the server could not work without
        // the files.
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    chmod(key.c_str(), 0600);
    Background tls({kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key});
    std::optional<std::string> line = tls.firstLine(10s);
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->rfind("listening on 127.0.0.1:", 0), 0u) << *line;
    const std::string url = "https://" + line->substr(13);
    // The in-process table is the reference for all three ways of naming the CA.
    Outcome local = moncli({"--db", db_, "vieweventdest", "-i", "40", "3"});

    const std::string config = dir_.file("config");
    std::ofstream(config) << "ca-file = \"" << ca << "\"\n";
    RunOptions viaEnv;
    viaEnv.env["MONCLI_CA_FILE"] = ca;
    // Each case names the CA in just one way, so none can pass on the strength of another.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        RunOptions options;
    } cases[] = {
        {"--ca-file", {"--ca-file", ca}, {}},
        {"MONCLI_CA_FILE", {}, viaEnv},
        {"config key", {"--config", config}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--server", url, "--token-file", alice_, "vieweventdest", "-i", "40", "3"});
        Outcome o = moncli(args, c.options);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.out, local.out);
    }
    // Names no CA at all. The failure has to mention the certificate, so that a server that merely
    // did not answer cannot pass for a refused one.
    Outcome unverified = moncli({"--server", url, "--token-file", alice_, "vieweventdest", "-i", "3"});
    EXPECT_EQ(unverified.exitCode, 69) << unverified.err;
    EXPECT_NE(unverified.err.find("certificate"), std::string::npos) << unverified.err;
    EXPECT_EQ(unverified.out, "");
    EXPECT_EQ(tls.stop(), 0);
}

// A hostile server's answer of one row of millions of empty elements (60 MiB)
// is refused before moncli builds anything for it: moncli holds the answer
// once and little more. A Fault of 60 MB is shown cut to a few KB with a note.
TEST(MoncliOverHttp, AnAnswerOfMoreElementsThanItsColumnsIsRefusedAndAHugeFaultIsCut) {
    // Each "<a/>" takes 4 bytes, so 15.7 million of them make 62.8 million bytes, just under 60
    // MiB. The room is reserved first, so the string does not grow by repeated copying.
    std::string row = "<row><ID>3</ID>";
    const std::size_t empties = 15'700'000;
    row.reserve(row.size() + empties * 4 + 8);
    for (std::size_t i = 0; i < empties; ++i) row += "<a/>";
    row += "</row>";
    const std::string wide = rowsAnswer(row);
    row = std::string();
    const std::string huge = faultAnswer("soap:Server", "Busy: " + std::string(60'000'000, 'x'));
    // The answers are held by reference, which avoids copying 60 MB and lets the checks below
    // recognise a case by its address. Both strings are declared earlier and outlive the table.
    struct Case {
        const char *name;
        const std::string &answer;
        int status, exitCode;
        const char *says;
    } cases[] = {
        {"wide row", wide, 200, 6, "elements"},
        {"huge fault", huge, 500, 8, "more bytes not shown]"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer fake([&](Ask ask) {
            if (ask == Ask::Query) return Action::http(c.status, c.answer);
            return Action::http(200, ask == Ask::Access ? accessAnswer() : idsAnswer());
        });
        // Watched while it runs: the peak (VmHWM) of its own image, read until it ends.
        Background tool({kMoncli, "--config", "/dev/null", "--server", fake.url(), "vieweventdest", "-i", "3"},
                        {{"XDG_CONFIG_HOME", "/nonexistent-moncli-config"}}, dir.file(std::string(c.name) + ".err"));
        // Stays 0 if the process ends before a first reading. The -1 for a process whose figures
        // cannot be read never wins against it in std::max.
        long peak = 0;
        std::optional<int> status;
        // At most 12000 waits of 5 ms, about a minute. The assignment inside the condition ends
        // the loop as soon as there is a status, so memory is read only after a wait that found
        // the process running.
        for (int polls = 0; polls < 12000 && !(status = tool.wait(5ms)); ++polls)
            peak = std::max(peak, peakMemoryKiB(tool.pid()));
        ASSERT_TRUE(status.has_value()) << "moncli did not end";
        // Read after the process has ended, so the text is complete. The failure messages show
        // only its first 2000 characters, in case the cut did not work.
        const std::string err = tool.stderrText();
        EXPECT_EQ(*status, c.exitCode) << err.substr(0, 2000);
        EXPECT_NE(err.find(c.says), std::string::npos) << err.substr(0, 2000);
        // 16 KiB leaves room for a few KB of the Fault and the note, and is far below the 60 MB
        // sent.
        EXPECT_LT(err.size(), 16u * 1024) << "standard error holds " << err.size() << " bytes";
        // Only the wide row has a memory bound: 61328 KiB for the answer plus 65536 KiB, about 124
        // MiB.
        if (&c.answer == &wide) {
            // The answer's size and 64 MiB for the process itself, which the
            // sanitizer build makes larger: the refused answer once took 2 GiB.
            EXPECT_LT(peak, static_cast<long>(wide.size() / 1024) + 64 * 1024) << "moncli peak " << peak << " KiB";
        }
        // Says "or more" because the peak is sampled: a rise after the last reading is missed. The
        // shift by 20 rounds down to whole MiB, so the wide row is printed as 59.
        std::printf("[figure] moncli against %s (%zu MiB): peak %.1f MiB or more\n",
                    &c.answer == &wide ? "one row of 15.7 million empty elements" : "a Fault of 60 MB",
                    c.answer.size() >> 20, static_cast<double>(peak) / 1024);
    }
}

// An edit that meets a Conflict, reads the record again and then succeeds
// says only that it succeeded: the refusal it handled is not shown.
TEST(MoncliOverHttp, AnEditThatSucceedsAfterAConflictShowsOnlyTheOutcome) {
    // The handler runs while the test's own thread waits for moncli, so the count is shared
    // between threads.
    std::atomic<int> queries{0};
    FakeServer fake([&](Ask ask) {
        switch (ask) {
        case Ask::Access: return Action::http(200, accessAnswer());
        case Ask::Ids: return Action::http(200, idsAnswer());
        case Ask::Query: break;
        }
        // Read, UPDATE refused as a Conflict, read again, UPDATE done.
        switch (queries++) {
        // queries++ yields the count before the increase: 0 and 2 are the two reads, which get the
        // good row by default, while 1 and 3 are the updates.
        case 1: return Action::http(409, faultAnswer("soap:Client", "Conflict: destination 3 changed meanwhile"));
        // The answer to an update is not a destination but a single row of results: one record
        // changed, with the id 3.
        case 3: return Action::http(200, rowsAnswer("<row><CHANGED>1</CHANGED><IDS>3</IDS><CLEARED></CLEARED></row>"));
        default: return Action::http(200, rowsAnswer(kGoodRow));
        }
    });
    Outcome o = moncli({"--server", fake.url(), "editeventdest", "-i", "3", "-p", "HOST2=h2.example.net:7002"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    // Exactly read, update, read, update. Fewer would mean that the record was not read again
    // after the Conflict, more that moncli went on after its success.
    EXPECT_EQ(queries.load(), 4);
    // Compares all of standard error, not a part of it, so any trace of the Conflict makes the
    // test fail.
    EXPECT_EQ(o.err, "042I: Event destination 3 was changed.\n");
}

}  // namespace
}  // namespace e2e

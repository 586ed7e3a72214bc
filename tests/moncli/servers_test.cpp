// The --server list: its syntax, which requests are reads, and where a
// server list sends each exchange, over scripted servers and a clock that
// only they move.
#include "moncli/servers.h"

#include <gtest/gtest.h>

#include <deque>

#include "moncli/session.h"
#include "soap/soap.h"

namespace {

using moncli::Exchange;
using moncli::RequestKind;
using namespace std::chrono_literals;

TEST(ServerListSyntax, SplitsOnCommasAndRefusesEmptyOrRepeatedEntries) {
    struct Case {
        const char *text;
        std::vector<std::string> urls;  // empty: refused
        // A fragment the error must contain. Accepted lists leave it empty, since their branch
        // checks the URLs and not the text.
        const char *says = "";
    } cases[] = {
        {"http://a:1", {"http://a:1"}},
        {"http://a:1,https://b:2/soap", {"http://a:1", "https://b:2/soap"}},
        {" http://a:1 ,\thttp://b:2 ", {"http://a:1", "http://b:2"}},
        {"", {}, "has no URL at position 1"},
        {"http://a:1,", {}, "has no URL at position 2"},
        {",http://a:1", {}, "has no URL at position 1"},
        {"http://a:1,, http://b:2", {}, "has no URL at position 2"},
        {"http://a:1, ,http://b:2", {}, "has no URL at position 2"},
        {"http://a:1,http://b:2,http://a:1", {}, "names http://a:1 twice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto urls = moncli::splitServerList(c.text, error);
        if (c.urls.empty()) {
            EXPECT_FALSE(urls);
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        } else {
            // ASSERT and not EXPECT, because the next line dereferences the result. It leaves the
            // whole test, so later cases do not run after such a failure.
            ASSERT_TRUE(urls) << error;
            EXPECT_EQ(*urls, c.urls);
        }
    }
}

// Doubt falls on the side of Change, because a read may be repeated on another server and a change
// that was sent may not. A leading comment, a quoted identifier or a second statement is enough to
// make a SELECT a Change. A semicolon inside a string literal or at the very end does not count as
// a second statement, and SELECTED shows that the keyword must match as a whole word.
TEST(ServerListSyntax, OnlyOneReadingStatementIsARead) {
    struct Case {
        const char *sql;
        RequestKind kind;
    } cases[] = {
        {"SELECT ID FROM TQCAT.EVNTSERVER", RequestKind::Read},
        {"  select * from TQCAT.EVNTSERVER where ID = 3;", RequestKind::Read},
        {"HISTORY TQCAT.EVNTSERVER WHERE ID = 4 SINCE '2026-01-01'", RequestKind::Read},
        {"TEST TQCAT.EVNTSERVER WHERE ID = 4 WITHIN 500", RequestKind::Read},
        {"SELECT * FROM TQCAT.EVNTSERVER WHERE SRVRNAME = 'a;b'", RequestKind::Read},
        {"INSERT INTO TQCAT.EVNTSERVER (ID) VALUES (3)", RequestKind::Change},
        {"UPDATE TQCAT.EVNTSERVER SET TEXT = 'x' WHERE ID = 3", RequestKind::Change},
        {"DELETE FROM TQCAT.EVNTSERVER WHERE ID = 3", RequestKind::Change},
        {"REVERT CHANGE 12", RequestKind::Change},
        {"SELECT ID FROM TQCAT.EVNTSERVER; DELETE FROM TQCAT.EVNTSERVER WHERE ID = 3;",
         RequestKind::Change},
        {"-- note\nSELECT ID FROM TQCAT.EVNTSERVER", RequestKind::Change},
        {"SELECT \"ID\" FROM TQCAT.EVNTSERVER", RequestKind::Change},
        {"SELECTED", RequestKind::Change},
        {"", RequestKind::Change},
    };
    for (const Case &c : cases) EXPECT_EQ(moncli::requestKindOf(c.sql), c.kind) << c.sql;
}

// What a scripted server does with one request.
struct Step {
    Exchange reply;
    std::chrono::milliseconds takes{0};  // the clock moves this much
};

// Time starts at the clock's epoch and moves by advance() alone, so the seconds a server is given
// come out exact: with 2.0 s to spend and a first step taking 100 ms, the next server gets 1.90.
class Clock {
public:
    std::chrono::steady_clock::time_point now() const { return now_; }
    void advance(std::chrono::milliseconds d) { now_ += d; }

private:
    std::chrono::steady_clock::time_point now_{};
};

// One server of the list: plays its steps in order and records what it got.
class ScriptedServer final : public moncli::Transport {
public:
    // The clock and the log are held by reference and shared by the servers of one list. That is
    // what puts the calls to A and B into one sequence, and it means both objects must outlive the
    // server.
    ScriptedServer(std::string name, std::deque<Step> steps, Clock &clock, std::vector<std::string> &log)
        : name_(std::move(name)), steps_(std::move(steps)), clock_(clock), log_(log) {}
    // A call without a time limit is logged as "-1.00". No expected log holds that, so a list that
    // used this path would fail wherever whole log entries are compared.
    Exchange exchange(const std::string &envelope) override {
        return exchangeWithin(envelope, -1, RequestKind::Change);
    }
    // The envelope and the kind are ignored: the script alone decides the reply. Whether a change
    // may go on to the next server is therefore the list's decision, never the scripted server's.
    Exchange exchangeWithin(const std::string &, double seconds, RequestKind) override {
        // Two decimals hide floating-point noise in the time left, so 2.0 less 0.1 is compared as
        // the text "1.90".
        char given[32];
        std::snprintf(given, sizeof given, "%.2f", seconds);
        // Logged before the script is looked at, so a call to a server with no steps left still
        // shows up in the log.
        log_.push_back(name_ + " " + given);
        // A server past its script looks like one that refused the connection. The last value is
        // false, which says the request never left, so even a change may go on from here.
        if (steps_.empty()) return {moncli::kSoapUnreachable, {}, "script ended", false, false};
        Step step = std::move(steps_.front());
        steps_.pop_front();
        // The clock moves before the reply is handed back, so the list already sees this step's
        // time as spent when it works out what the next server may have.
        clock_.advance(step.takes);
        return step.reply;
    }
    std::string describe() const override { return "server " + name_; }

private:
    std::string name_;
    std::deque<Step> steps_;
    Clock &clock_;
    std::vector<std::string> &log_;
};

// The body is a granted access check, so the same reply can also serve as the first answer a
// session needs in order to open.
Exchange ok() { return {moncli::kSoapOk, soap::accessResponse(true), {}}; }
// The status is kSoapOk although the error text says HTTP 500: the exchange itself worked, and the
// fourth value marks the body as a Fault. To tell a busy server from a real answer the list has to
// look at the Fault's words.
Exchange fault(const char *code, const char *text) {
    return {moncli::kSoapOk, soap::faultResponse(code, text), "HTTP 500", true};
}
// The last value separates this failure from the two below: false here, as nothing was sent, and
// true for a cut or late answer, where the server may have acted on the request.
Exchange refused() { return {moncli::kSoapUnreachable, {}, "cannot connect: Connection refused", false, false}; }
Exchange lost() { return {moncli::kSoapGarbled, {}, "the answer was cut off", false, true}; }
// The error text does not move the clock. A case that wants the timeout to cost time gives the
// step a duration as well, such as 1500ms.
Exchange late() { return {moncli::kSoapTimeout, {}, "no answer within 1 s", false, true}; }

struct RouteCase {
    const char *name;
    RequestKind kind;
    std::deque<Step> a, b;
    std::vector<std::string> tried;  // "server seconds-given", in order
    moncli::SoapStatus status;
    const char *describe;            // after the exchange
    const char *told;                // what the user was told, "" nothing
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RouteCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }

class ServerRoute : public testing::TestWithParam<RouteCase> {};

TEST_P(ServerRoute, AReadGoesOnAfterAnyFailureAChangeOnlyWhileUnsent) {
    const RouteCase &c = GetParam();
    // The clock, the log and the told lines are declared before the list, so they are destroyed
    // after it. The servers and the callbacks keep references to them.
    Clock clock;
    std::vector<std::string> log, told;
    std::vector<moncli::ServerList::Server> servers;
    servers.push_back({"A", std::make_unique<ScriptedServer>("A", c.a, clock, log)});
    servers.push_back({"B", std::make_unique<ScriptedServer>("B", c.b, clock, log)});
    // The 2.0 seconds cover the whole send, not each server: after a timeout that took 1500 ms on
    // A, B is given 0.50.
    moncli::ServerList list(std::move(servers), 2.0, [&](const std::string &t) { told.push_back(t); },
                            [&] { return clock.now(); });
    const Exchange reply = list.send("<envelope/>", c.kind);
    EXPECT_EQ(log, c.tried);
    EXPECT_EQ(reply.status, c.status) << reply.error;
    EXPECT_EQ(list.describe(), c.describe);
    // At most one line may be told. A line that was told but empty fails too, since the count
    // would be 1 where an empty text demands 0.
    const std::string said = told.empty() ? "" : told.front();
    EXPECT_EQ(told.size(), said.empty() ? 0u : 1u);
    if (*c.told == '\0') EXPECT_EQ(said, "");
    else EXPECT_NE(said.find(c.told), std::string::npos) << said;
}

// Some outcomes are easy to misread. In bothBusy the last server's Fault is handed on as the
// reply, so the status is kSoapOk and B counts as having answered. In noTimeLeftForTheNext A uses
// up the 2 seconds, so B is never asked, yet the description names both. When no server answers
// nothing is told, as the returned failure speaks for itself.
const RouteCase kRoutes[] = {
    {"firstAnswers", RequestKind::Read, {{ok()}}, {}, {"A 2.00"}, moncli::kSoapOk, "server A", ""},
    {"readAfterRefusal", RequestKind::Read, {{refused(), 100ms}}, {{ok()}}, {"A 2.00", "B 1.90"},
     moncli::kSoapOk, "server B",
     "answered by server B (server A failed: cannot connect: Connection refused)"},
    {"readAfterCut", RequestKind::Read, {{lost()}}, {{ok()}}, {"A 2.00", "B 2.00"}, moncli::kSoapOk,
     "server B", "answered by server B (server A failed: the answer was cut off)"},
    {"readAfterTimeout", RequestKind::Read, {{late(), 1500ms}}, {{ok()}}, {"A 2.00", "B 0.50"},
     moncli::kSoapOk, "server B", "server A failed: no answer within 1 s"},
    {"readAfterServerBusy", RequestKind::Read, {{fault("soap:Server", "ServerBusy: too many")}},
     {{ok()}}, {"A 2.00", "B 2.00"}, moncli::kSoapOk, "server B",
     "server A failed: soap:Server: ServerBusy: too many"},
    {"readAfterDatabaseUnavailable", RequestKind::Read,
     {{fault("soap:Server", "DatabaseUnavailable: no primary")}}, {{ok()}}, {"A 2.00", "B 2.00"},
     moncli::kSoapOk, "server B", "DatabaseUnavailable: no primary"},
    {"notFoundIsAnAnswer", RequestKind::Read, {{fault("soap:Client", "NotFound: 7")}}, {{ok()}},
     {"A 2.00"}, moncli::kSoapOk, "server A", ""},
    {"refusedRightIsAnAnswer", RequestKind::Read,
     {{{moncli::kSoapNotAuthorized, {}, "HTTP 403 Forbidden"}}}, {{ok()}}, {"A 2.00"},
     moncli::kSoapNotAuthorized, "server A", ""},
    {"bothFail", RequestKind::Read, {{refused()}}, {{late()}}, {"A 2.00", "B 2.00"},
     moncli::kSoapTimeout, "servers A, B", ""},
    {"bothBusy", RequestKind::Read, {{fault("soap:Server", "ServerBusy: a")}},
     {{fault("soap:Server", "ServerBusy: b")}}, {"A 2.00", "B 2.00"}, moncli::kSoapOk, "server B",
     "server A failed: soap:Server: ServerBusy: a"},
    {"noTimeLeftForTheNext", RequestKind::Read, {{late(), 2000ms}}, {{ok()}}, {"A 2.00"},
     moncli::kSoapTimeout, "servers A, B", ""},
    {"changeAfterRefusal", RequestKind::Change, {{refused()}}, {{ok()}}, {"A 2.00", "B 2.00"},
     moncli::kSoapOk, "server B", "answered by server B (server A failed: cannot connect"},
    {"changeNotResentAfterCut", RequestKind::Change, {{lost()}}, {{ok()}}, {"A 2.00"},
     moncli::kSoapGarbled, "server A", ""},
    {"changeNotResentAfterTimeout", RequestKind::Change, {{late(), 2000ms}}, {{ok()}}, {"A 2.00"},
     moncli::kSoapTimeout, "server A", ""},
    {"changeNotResentAfterServerBusy", RequestKind::Change,
     {{fault("soap:Server", "ServerBusy: too many")}}, {{ok()}}, {"A 2.00"}, moncli::kSoapOk,
     "server A", ""},
    {"changeNeverSentAnywhere", RequestKind::Change, {{refused()}}, {{refused()}},
     {"A 2.00", "B 2.00"}, moncli::kSoapUnreachable, "servers A, B", ""},
};
// The case name becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Routes, ServerRoute, testing::ValuesIn(kRoutes),
                         [](const testing::TestParamInfo<RouteCase> &info) { return info.param.name; });

// Within a run the server that answered is asked first, and named once.
TEST(ServerList, KeepsToTheServerThatAnsweredAndTellsItOnce) {
    // No step here takes time, so each server is offered the full 1.00 second on each send.
    Clock clock;
    std::vector<std::string> log, told;
    std::vector<moncli::ServerList::Server> servers;
    // A has one step. When it is asked again in the third send its script has run out, which gives
    // the same unreachable status as a refusal.
    servers.push_back({"A", std::make_unique<ScriptedServer>("A", std::deque<Step>{{refused()}}, clock, log)});
    servers.push_back({"B", std::make_unique<ScriptedServer>("B", std::deque<Step>{{ok()}, {ok()}, {refused()}}, clock, log)});
    moncli::ServerList list(std::move(servers), 1.0, [&](const std::string &t) { told.push_back(t); },
                            [&] { return clock.now(); });
    EXPECT_EQ(list.send("<r/>", RequestKind::Read).status, moncli::kSoapOk);
    EXPECT_EQ(list.send("<r/>", RequestKind::Change).status, moncli::kSoapOk);
    // B is gone now; A, refused before, is tried again and is gone too.
    EXPECT_EQ(list.send("<r/>", RequestKind::Read).status, moncli::kSoapUnreachable);
    // By send: A then B, B alone, B then A. The last one starts at the server that answered before
    // and wraps round to the front of the list.
    EXPECT_EQ(log, (std::vector<std::string>{"A 1.00", "B 1.00", "B 1.00", "B 1.00", "A 1.00"}));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("answered by server B"), std::string::npos) << told[0];
}

// A change that went out to a server and got no answer is in doubt; the
// session says so and names that server. One that never left is a plain
// failure.
TEST(ServerList, AChangeWithoutAnAnswerIsInDoubtAndNamesItsServer) {
    struct Case {
        const char *name;
        // What A replies to the change. The access check that opens the session comes before it
        // and succeeds.
        Exchange first;
        bool doubt;
        const char *says;
    } cases[] = {
        {"cut", lost(), true, "the change sent to server A may or may not have been made: the answer was cut off"},
        {"timeout", late(), true, "the change sent to server A may or may not have been made: no answer within 1 s"},
        {"neverSent", refused(), false, "request to servers A, B failed: server A failed: cannot connect"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Clock clock;
        std::vector<std::string> log;
        std::vector<moncli::ServerList::Server> servers;
        servers.push_back({"A", std::make_unique<ScriptedServer>("A", std::deque<Step>{{ok()}, {c.first}}, clock, log)});
        // Without steps B refuses any request. That completes the neverSent case, and in the other
        // two a change wrongly passed on would leave B as the last log entry.
        servers.push_back({"B", std::make_unique<ScriptedServer>("B", std::deque<Step>{}, clock, log)});
        // No callback for told lines is given: this test reads what the user learns from the
        // session's notes.
        auto opened = moncli::Session::open(
            std::make_unique<moncli::ServerList>(std::move(servers), 1.0, nullptr, [&] { return clock.now(); }));
        auto &session = *std::get<std::unique_ptr<moncli::Session>>(opened);
        const char *response = nullptr;
        EXPECT_NE(session.query("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 3", &response), moncli::kSoapOk);
        EXPECT_EQ(session.outcomeUnknown(), c.doubt);
        ASSERT_EQ(session.notes().size(), 1u);
        EXPECT_NE(session.notes()[0].find(c.says), std::string::npos) << session.notes()[0];
        // A change that may have arrived at A went nowhere else.
        EXPECT_EQ(log.back().substr(0, 1), c.doubt ? "A" : "B");
    }
}

}  // namespace

// Sessions and the request services over a scripted transport.
#include "moncli/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include "host/vieweventdest.h"
#include "moncli/host.h"
#include "moncli/http.h"
#include "monserver/reply.h"
#include "soap/soap.h"
#include "tests/soap/table.h"

namespace {

// Answers with the scripted replies in order and records the envelopes.
class ScriptedTransport final : public moncli::Transport {
public:
    // The list of sent envelopes belongs to the test, which reads it after the session has taken
    // the transport. It must outlive that session.
    ScriptedTransport(std::deque<moncli::Exchange> replies, std::vector<std::string> *sent)
        : replies_(std::move(replies)), sent_(sent) {}
    moncli::Exchange exchange(const std::string &envelope) override {
        // Recorded before the script is consulted, so a request too many is counted even though no
        // reply was planned for it.
        sent_->push_back(envelope);
        if (replies_.empty()) return {moncli::kSoapUnreachable, {}, "script ended"};
        moncli::Exchange r = std::move(replies_.front());
        replies_.pop_front();
        return r;
    }
    std::string describe() const override { return "scripted server"; }

private:
    std::deque<moncli::Exchange> replies_;
    std::vector<std::string> *sent_;
};

// The Fault flag stays unset even if the body is a Fault. Some cases use this on purpose, to see
// that the reader of the body recognises it without the transport's help.
moncli::Exchange answer(std::string body) { return {moncli::kSoapOk, std::move(body), {}}; }
// An answer that the transport says is a Fault.
moncli::Exchange faulted(std::string body) { return {moncli::kSoapOk, std::move(body), {}, true}; }

// A <QueryResponse> of whole rows, as the server writes it.
std::string tableOf(const std::vector<std::string> &columns, const std::vector<std::string> &values) {
    // The values are given flat, row after row, and must make up whole rows: with two columns,
    // four values give two rows. The row buffer only views the strings, which stay alive in the
    // caller's vector while the writer reads them.
    soap::TableWriter writer(columns);
    std::vector<std::string_view> row(columns.size());
    for (std::size_t i = 0; i < values.size(); i += columns.size()) {
        for (std::size_t c = 0; c < columns.size(); ++c) row[c] = values[i + c];
        writer.row(row.data());
    }
    return writer.finish();
}
// The table with one more row, as written.
std::string withRow(std::string table, const std::string &row) {
    // The row is inserted unescaped just before the closing tag, so a case can add a value that
    // the writer itself would not produce. The table must contain that tag, or insert() throws.
    return table.insert(table.find("</QueryResponse>"), row);
}
moncli::Exchange failure(moncli::SoapStatus s) { return {s, {}, "scripted failure"}; }

struct OpenCase {
    const char *name;
    moncli::Exchange reply;
    // Zero selects the branch where a session is expected; mayView is looked at only there.
    int exitCode;   // 0: the session opens
    bool mayView;
};

class SessionOpen : public testing::TestWithParam<OpenCase> {};

// A refusal is an answer: the session opens without the right to view. This holds for a denied
// check, a NotAuthorized Fault and a token the server turned away. Anything that leaves the
// question open gives a failure with an exit code instead.
TEST_P(SessionOpen, TellsRefusalFromFailure) {
    const OpenCase &c = GetParam();
    std::vector<std::string> sent;
    auto opened = moncli::Session::open(
        std::make_unique<ScriptedTransport>(std::deque{c.reply}, &sent));
    // Opening costs exactly one request, the access check. Other tests rely on this when they
    // script or count requests.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("CheckAccess"), std::string::npos);
    if (c.exitCode == 0) {
        // get_if gives null for the wrong alternative, so a bad outcome fails the check below
        // instead of throwing.
        auto *session = std::get_if<std::unique_ptr<moncli::Session>>(&opened);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ((*session)->hasRight(), c.mayView);
    } else {
        auto *failure = std::get_if<moncli::Session::OpenFailure>(&opened);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->exitCode, c.exitCode);
        EXPECT_NE(failure->message.find("scripted server"), std::string::npos) << failure->message;
    }
}

// Faults arrive here without the transport's flag, so opening has to find them in the body.
// Well-formed XML that is no known answer ends with the same protocol exit code as bytes that are
// not XML at all, while a database Fault counts as the service being unavailable.
INSTANTIATE_TEST_SUITE_P(
    Answers, SessionOpen,
    testing::Values(
        OpenCase{"granted", answer(soap::accessResponse(true)), 0, true},
        OpenCase{"denied", answer(soap::accessResponse(false)), 0, false},
        OpenCase{"notAuthorizedFault",
                 answer(soap::faultResponse("soap:Client", "NotAuthorized: no such user")), 0,
                 false},
        OpenCase{"tokenRefused", failure(moncli::kSoapNotAuthorized), 0, false},
        OpenCase{"databaseFault", answer(soap::faultResponse("soap:Server", "disk I/O error")),
                 moncli::kExitUnavailable, false},
        OpenCase{"unreachable", failure(moncli::kSoapUnreachable), moncli::kExitUnavailable,
                 false},
        OpenCase{"timeout", failure(moncli::kSoapTimeout), moncli::kExitTimeout, false},
        OpenCase{"httpError", failure(moncli::kSoapHttpError), moncli::kExitProtocol, false},
        OpenCase{"garbage", answer("<html>hello</html>"), moncli::kExitProtocol, false},
        OpenCase{"notXml", answer("\x01\x02 binary"), moncli::kExitProtocol, false}),
    [](const testing::TestParamInfo<OpenCase> &info) { return info.param.name; });

// The request services with a session opened on a scripted transport.
class RequestServices : public testing::Test {
protected:
    // Puts a granted access check in front of the script, so the replies passed in begin with the
    // test's own first request. It may be called again within a test: the old session is replaced
    // and its notes go with it, but the record of sent envelopes keeps growing.
    void open(std::deque<moncli::Exchange> afterAccess) {
        afterAccess.push_front(answer(soap::accessResponse(true)));
        auto opened = moncli::Session::open(
            std::make_unique<ScriptedTransport>(std::move(afterAccess), &sent_));
        session_ = std::move(std::get<std::unique_ptr<moncli::Session>>(opened));
        // The host state holds a plain pointer while the fixture owns the session, so the pointer
        // is renewed with each new session.
        moncli::hostState().session = session_.get();
    }
    void TearDown() override {
        moncli::hostState().endCommand();
        // Cleared before the fixture destroys the session, so that the global state does not keep
        // a dangling pointer for the next test.
        moncli::hostState().session = nullptr;
    }
    int request(const char *sql, char **response) {
        return issueSoapRequest(session_.get(), sql, nullptr, response, nullptr);
    }
    // Declared before the session and so destroyed after it; the session's transport writes
    // through a pointer to this vector.
    std::vector<std::string> sent_;
    std::unique_ptr<moncli::Session> session_;
};

TEST_F(RequestServices, AuthorizationIsTheSessionsAnswer) {
    EXPECT_FALSE(getUserAuthorization()) << "no session, no access";
    open({});
    EXPECT_TRUE(getUserAuthorization());
}

// The ampersand must be escaped in the envelope, while the answer comes back byte for byte as the
// server wrote it. The first answer's pointer is read again after a second request, so answers may
// not share one buffer.
TEST_F(RequestServices, IssueSoapRequestWrapsTheSqlAndKeepsTheAnswer) {
    std::string table = tableOf({"ID"}, {"3"});
    open({answer(table), answer(table)});
    char *response = nullptr;
    ASSERT_EQ(request("SELECT ID FROM TQCAT.EVNTSERVER WHERE (ID = 3 & 4)", &response), 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(std::string(response), table);
    EXPECT_NE(sent_.back().find("<sql>SELECT ID FROM TQCAT.EVNTSERVER WHERE (ID = 3 &amp; 4)</sql>"),
              std::string::npos)
        << sent_.back();
    char *second = nullptr;
    ASSERT_EQ(request("SELECT ID FROM TQCAT.EVNTSERVER", &second), 0);
    EXPECT_EQ(std::string(response), table) << "an earlier answer must stay valid";
}

TEST_F(RequestServices, IssueSoapRequestStatusesAreDistinct) {
    // The last field says whether the caller gets the body. It does for a Fault, and even for a
    // garbled one, but not when the transport failed.
    struct Case { moncli::Exchange reply; int status; bool answered; };
    // The status comes from the first word of the Fault's text, matched as a whole: ExistsNot is
    // not Exists. The faultcode does not settle it, since DatabaseBusy and DatabaseCorrupt share
    // soap:Server and only the first is worth another try. The two "<unclosed" cases differ by the
    // transport's flag alone: flagged as a Fault the body is read and found garbled, unflagged it
    // is passed on with kSoapOk.
    const Case cases[] = {
        {faulted(soap::faultResponse("soap:Client", "Unsupported: DELETE")), moncli::kSoapFault, true},
        {faulted(soap::faultResponse("soap:Client", "NotAuthorized: no")), moncli::kSoapNotAuthorized, true},
        // The words that tell a changing command what became of its change.
        {faulted(soap::faultResponse("soap:Client", "Exists: 12")), moncli::kSoapExists, true},
        {faulted(soap::faultResponse("soap:Client", "NotFound: 8")), moncli::kSoapNotFound, true},
        {faulted(soap::faultResponse("soap:Client", "Conflict: changed")), moncli::kSoapConflict, true},
        {faulted(soap::faultResponse("soap:Client", "ExistsNot: 12")), moncli::kSoapFault, true},
        // A value the rules refuse, and the refusals worth trying again.
        {faulted(soap::faultResponse("soap:Client", "InvalidValue: HOST1")), moncli::kSoapInvalidValue, true},
        {faulted(soap::faultResponse("soap:Server", "DatabaseBusy: locked")), moncli::kSoapBusy, true},
        {faulted(soap::faultResponse("soap:Server", "ServerBusy: 256 tries")), moncli::kSoapBusy, true},
        {faulted(soap::faultResponse("soap:Server", "DatabaseCorrupt: page 3")), moncli::kSoapFault, true},
        // A Fault whose text XML cannot carry is read as any other.
        {faulted(soap::faultResponse("soap:Client", std::string("Exists: \x01 id 12"))), moncli::kSoapExists, true},
        {failure(moncli::kSoapNotAuthorized), moncli::kSoapNotAuthorized, false},
        {failure(moncli::kSoapUnreachable), moncli::kSoapUnreachable, false},
        {failure(moncli::kSoapTimeout), moncli::kSoapTimeout, false},
        {failure(moncli::kSoapHttpError), moncli::kSoapHttpError, false},
        {faulted("<unclosed"), moncli::kSoapGarbled, true},
        // An answer that is not a Fault is not read here: its reader reports it.
        {answer("<unclosed"), moncli::kSoapOk, true},
        {answer(soap::accessResponse(true)), moncli::kSoapOk, true},
    };
    for (const Case &c : cases) {
        // A new session for each case, so the notes checked below come from this one request.
        open({c.reply});
        // Starts as a bad pointer, so a failure that forgets to set it to null is caught.
        char *response = reinterpret_cast<char *>(0x1);
        EXPECT_EQ(request("SELECT ID FROM TQCAT.EVNTSERVER", &response), c.status)
            << c.reply.body;
        EXPECT_EQ(response != nullptr, c.answered) << c.reply.body;
        // A change's fate is the command's to tell; every other failure is noted.
        const bool fate = c.status == moncli::kSoapExists || c.status == moncli::kSoapNotFound ||
                          c.status == moncli::kSoapConflict;
        if (c.status != moncli::kSoapOk) {
            // Expects notes exactly when the status is not one of the three fates, so a fate that
            // was noted as well would fail here too.
            EXPECT_EQ(session_->notes().empty(), fate) << c.reply.body;
        }
    }
}

// Every Fault word as the server sends it reaches a command as the status the
// word's table names, with the HTTP status and faultcode the table names;
// the sentence after the word plays no part.
TEST_F(RequestServices, EveryFaultWordMeansTheSameToServerAndHost) {
    // Goes through the shared table itself, so a word added there is tested without a change here.
    // Each word takes the whole way: the server's refusal, its HTTP status and faultcode, then the
    // status a command receives.
    for (const soap::FaultWord &w : soap::kFaultWords) {
        SCOPED_TRACE(std::string(w.word));
        const monserver::Reply reply = monserver::Reply::refuse(w.word, "words for people only");
        EXPECT_TRUE(reply.isFault());
        EXPECT_EQ(monserver::httpStatus(reply), w.httpStatus);
        // The caller's faults are 4xx, the server's 5xx.
        EXPECT_EQ(w.httpStatus / 100, w.client ? 4u : 5u);
        EXPECT_EQ(reply.kind == monserver::Reply::Kind::ClientFault ||
                      reply.kind == monserver::Reply::Kind::NotAuthorized,
                  w.client);
        EXPECT_EQ(soap::parseFault(reply.envelope).code, w.client ? "soap:Client" : "soap:Server");
        open({faulted(reply.envelope)});
        char *response = nullptr;
        EXPECT_EQ(request("SELECT ID FROM TQCAT.EVNTSERVER", &response), w.hostStatus);
        // Among all the words only NotAuthorized leaves a refusal on the session.
        EXPECT_EQ(session_->refusal() != nullptr, w.word == soap::word::kNotAuthorized);
    }
    // A word missing from the table is treated as the server's own fault, with HTTP status 500.
    const monserver::Reply unknown = monserver::Reply::refuse("Sunspots", "x");
    EXPECT_EQ(monserver::httpStatus(unknown), 500u);
    EXPECT_EQ(unknown.kind, monserver::Reply::Kind::ServerFault);
    EXPECT_EQ(monserver::httpStatus(monserver::Reply::answer(soap::accessResponse(true))), 200u);
}

TEST_F(RequestServices, RefusesASessionItDidNotHandOut) {
    open({});
    char *response = nullptr;
    // The session is passed as an untyped pointer. An int cannot be read as a session, so the call
    // must reject it by its address, before looking at what it points to.
    int other = 0;
    EXPECT_EQ(issueSoapRequest(&other, "SELECT", nullptr, &response, nullptr),
              moncli::kSoapBadCall);
    // A real session does not excuse a null statement or a null place for the answer; both are
    // refused before anything is sent.
    EXPECT_EQ(issueSoapRequest(session_.get(), nullptr, nullptr, &response, nullptr),
              moncli::kSoapBadCall);
    EXPECT_EQ(issueSoapRequest(session_.get(), "SELECT", nullptr, nullptr, nullptr),
              moncli::kSoapBadCall);
    std::list<std::string> ids;
    EXPECT_EQ(GetEventID(&ids, &other), moncli::kSoapBadCall);
    EXPECT_EQ(GetEventID(nullptr, session_.get()), moncli::kSoapBadCall);
    EXPECT_EQ(sent_.size(), 1u) << "only the session's own access check went out";
}

TEST_F(RequestServices, AnAnswerParsesTheSameEveryTime) {
    // Each parse reads the answer's text and hands out copies of its own.
    open({answer(tableOf({"ID", "TEXT"}, {"1", "a &amp; b", "2", ""}))});
    char *response = nullptr;
    ASSERT_EQ(request("SELECT ID, TEXT FROM TQCAT.EVNTSERVER", &response), 0);
    // The writer escapes the text "a &amp; b" once more, so one decoding gives it back unchanged.
    // A parser that decoded inside the answer's own buffer would return "a & b" in the second
    // round.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int rows = 0;
        char **values = nullptr;
        ASSERT_EQ(parseSoapResponseIntoArray(response, &rows, 2, &values), 0);
        ASSERT_EQ(rows, 2);
        std::vector<std::string> got;
        // Two rows of two columns make four cells, each released on its own before the array.
        for (int i = 0; i < 4; ++i) {
            got.emplace_back(values[i]);
            std::free(values[i]);
        }
        std::free(values);
        EXPECT_EQ(got, (std::vector<std::string>{"1", "a &amp; b", "2", ""}));
    }
}

// The list is appended to and not replaced, so the entry already there stays in front. An ID of 0
// is as valid as any other.
TEST_F(RequestServices, GetEventIdAppendsTheIdsAsText) {
    open({answer(tableOf({"ID"}, {"0", "12", "999"}))});
    std::list<std::string> ids = {"kept"};
    ASSERT_EQ(GetEventID(&ids, session_.get()), 0);
    EXPECT_EQ(ids, (std::list<std::string>{"kept", "0", "12", "999"}));
    EXPECT_NE(sent_.back().find("<sql>SELECT ID FROM TQCAT.EVNTSERVER</sql>"), std::string::npos);
}

TEST_F(RequestServices, GetEventIdFailsOnAnythingButAOneColumnTable) {
    // An unflagged Fault and an access response both travel as good exchanges, so the request
    // alone cannot turn them down; the failure has to come from reading the body as a table of one
    // column. In the last case the IDs 1 and 2 are read before the bad value, and the list must
    // still stay empty: all IDs are added or none.
    const moncli::Exchange replies[] = {
        failure(moncli::kSoapTimeout),
        faulted(soap::faultResponse("soap:Server", "locked")),
        answer(soap::faultResponse("soap:Server", "locked")),
        answer("<unclosed"),
        answer(tableOf({"ID", "SRVRNAME"}, {"1", "x"})),
        answer(soap::accessResponse(true)),
        // An ID that cannot be read after others were: none is appended.
        answer(withRow(tableOf({"ID"}, {"1", "2"}), "<row><ID enc=\"base64\">!!</ID></row>")),
    };
    for (const moncli::Exchange &r : replies) {
        open({r});
        std::list<std::string> ids;
        EXPECT_NE(GetEventID(&ids, session_.get()), 0) << r.body;
        EXPECT_TRUE(ids.empty());
    }
}

// A transport that reaches its server without an envelope hands the IDs
// over directly; its Fault is read as a Query's.
class DirectTransport final : public moncli::Transport {
public:
    // Takes the reply that eventIds() will give. It is handed out as a copy and not used up,
    // unlike the scripted replies above.
    DirectTransport(std::optional<moncli::Exchange> ids, std::vector<std::string> *sent)
        : ids_(std::move(ids)), sent_(sent) {}
    // Grants whatever it is asked and records the envelope, so an unwanted Query would show as a
    // second entry.
    moncli::Exchange exchange(const std::string &envelope) override {
        sent_->push_back(envelope);
        return answer(soap::accessResponse(true));
    }
    std::optional<moncli::Exchange> eventIds(std::list<std::string> &ids) override {
        // IDs are added only together with a good reply. With a Fault the list is left alone,
        // which is what the failing cases check through "kept".
        if (ids_ && !ids_->fault) ids.insert(ids.end(), {"3", "40"});
        return ids_;
    }
    std::string describe() const override { return "direct server"; }

private:
    std::optional<moncli::Exchange> ids_;
    std::vector<std::string> *sent_;
};

TEST(GetEventIdDirect, TakesTheIdsWithoutAQuery) {
    struct Case {
        std::optional<moncli::Exchange> reply;
        int status;
        std::list<std::string> ids;
    };
    const Case cases[] = {
        {answer(""), moncli::kSoapOk, {"kept", "3", "40"}},
        {faulted(soap::faultResponse("soap:Client", "NotAuthorized: alice may not view")),
         moncli::kSoapNotAuthorized, {"kept"}},
        {faulted(soap::faultResponse("soap:Server", "DatabaseBusy: locked")), moncli::kSoapBusy, {"kept"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> sent;
        auto opened = moncli::Session::open(std::make_unique<DirectTransport>(c.reply, &sent));
        auto &session = std::get<std::unique_ptr<moncli::Session>>(opened);
        // There is no fixture here, so the host is pointed at the session by hand. It is cleared
        // again before the session ends with this round of the loop.
        moncli::hostState().session = session.get();
        std::list<std::string> ids = {"kept"};
        EXPECT_EQ(GetEventID(&ids, session.get()), c.status) << c.reply->body;
        moncli::hostState().endCommand();
        moncli::hostState().session = nullptr;
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(sent.size(), 1u) << "only the session's access check is an envelope";
        if (c.status != moncli::kSoapOk) {
            // ASSERT, as back() on an empty list of notes is undefined.
            ASSERT_FALSE(session->notes().empty());
            EXPECT_NE(session->notes().back().find(c.status == moncli::kSoapBusy ? "DatabaseBusy" : "NotAuthorized"),
                      std::string::npos);
        }
    }
}

// A URL without a path gets "/", and the origin keeps scheme, host and port without a trailing
// slash. Ports 0 and 65536 lie just outside the range accepted. A missing or foreign scheme, an
// empty host, a user name, a blank and a query are refused as well.
TEST(ServerUrl, AcceptsHttpUrlsOnly) {
    struct Case { const char *url; const char *origin; const char *path; };
    const Case good[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "/"},
        {"http://localhost:1/soap/v1", "http://localhost:1", "/soap/v1"},
        {"https://mon.example.net", "https://mon.example.net", "/"},
        {"http://[::1]:9000/", "http://[::1]:9000", "/"},
    };
    for (const Case &c : good) {
        std::string error;
        auto target = moncli::parseServerUrl(c.url, error);
        ASSERT_TRUE(target.has_value()) << c.url << ": " << error;
        EXPECT_EQ(target->origin, c.origin);
        EXPECT_EQ(target->path, c.path);
    }
    for (const char *url : {"127.0.0.1:8080", "ftp://host", "http://", "http://host:0",
                            "http://host:65536", "http://host:port", "http://user@host:80",
                            "http://host/a b", "http://host/?q=1"}) {
        std::string error;
        EXPECT_FALSE(moncli::parseServerUrl(url, error).has_value()) << url;
        // The error quotes the URL as it was given, so the user can see which one was refused.
        EXPECT_NE(error.find(url), std::string::npos) << error;
    }
}

// Which hosts count as loopback: they alone get a token over plain HTTP
// and bypass the proxy. A name only containing a loopback name is not one.
TEST(ServerUrl, KnowsWhichHostsAreLoopback) {
    // The whole 127 range counts, as do names ending in ".localhost", whatever their case. A label
    // must stand before that dot, so ".localhost" and "xlocalhost" do not count. Other spellings
    // of the same address, such as the IPv4-mapped form or 0x7f000001, are treated as ordinary
    // hosts, which errs towards withholding the token.
    const std::pair<const char *, bool> cases[] = {
        {"http://127.0.0.1:8470", true},          {"http://127.200.3.4/", true},
        {"http://[::1]:8470/", true},             {"http://localhost", true},
        {"http://LOCALHOST:1/", true},            {"http://mon.localhost:8470", true},
        {"http://mon.localhost.attacker.example/", false},
        {"http://localhost.attacker.example/", false},
        {"http://127.0.0.1.attacker.example/", false},
        {"http://xlocalhost/", false},            {"http://.localhost/", false},
        {"http://128.0.0.1/", false},             {"http://[::2]/", false},
        {"http://[::ffff:127.0.0.1]/", false},    {"http://0x7f000001/", false},
    };
    for (const auto &[url, loopback] : cases) {
        std::string error;
        auto target = moncli::parseServerUrl(url, error);
        // The hosts that are not loopback are still valid URLs; they must parse, and only the flag
        // differs.
        ASSERT_TRUE(target.has_value()) << url << ": " << error;
        EXPECT_EQ(target->loopback, loopback) << url;
    }
}

}  // namespace

// Access tokens over both engines: rotation with an overlap, expiry, when
// each token was last used, and a store of the previous schema read as it
// is and upgraded without losing a user, a right, a token or an audit row.
#include "monserver/database.h"
#include "monserver/reply.h"
#include "monserver/server.h"
#include "monserver/tokenuse.h"
#include "soap/soap.h"
#include "tests/monserver/engines.h"
#include "tests/monserver/fixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using testing_support::Engine;
using Identity = monserver::Server::Identity;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

class Tokens : public testing_support::EngineTest {
protected:
    // Runs SQL on the store apart from the code under test.
    void sql(const std::string &at, const std::string &text) {
        std::string error;
        if (engine() == Engine::Sqlite) error = test_support::execSql(at, text);
        else if (!testing_support::PgCluster::execute(at, text, error)) ADD_FAILURE() << text << ": " << error;
        EXPECT_EQ(error, "") << text;
    }
    Rows select(const std::string &at, const std::string &text) {
        if (engine() == Engine::Postgres) return testing_support::pgSelect(at, text);
        Rows out;
        for (auto &row : test_support::selectRows(at, text)) out.push_back(row);
        return out;
    }
    static std::string token(const std::string &at, const std::string &name, const monserver::TokenLife &life) {
        std::string out, error;
        EXPECT_TRUE(monserver::rotateToken(at, name, life,
                                           [&](std::string_view t, std::string &) {
                                               out = t;
                                               return true;
                                           },
                                           error))
            << error;
        return out;
    }
    static std::vector<monserver::TokenShown> tokensOf(const std::string &at, const std::string &name) {
        std::vector<monserver::UserRights> users;
        std::string error;
        EXPECT_TRUE(monserver::listUsers(at, users, error)) << error;
        for (const auto &user : users)
            if (user.name == name) return user.tokens;
        return {};
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, Tokens, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         testing_support::engineName);

// A rotation keeps the rights; both tokens work during the overlap, the old
// one is refused once it is over, an expired one is refused with its time,
// and a rotation without an overlap stops the old tokens at once.
TEST_P(Tokens, ARotationKeepsTheRightsAndTheOldTokenWorksForTheOverlap) {
    const std::string at = smallStore();
    std::string first, error;
    ASSERT_TRUE(monserver::setRights(at, "carol", true, true, error)) << error;
    first = token(at, "carol", {});
    const std::string second = token(at, "carol", {std::nullopt, std::nullopt, 3600});
    auto server = monserver::Server::open(at, error);
    ASSERT_TRUE(server) << error;
    for (const std::string &t : {first, second}) {
        const Identity identity = server->authenticate(t);
        EXPECT_EQ(identity.status, Identity::Viewer);
        EXPECT_EQ(identity.user, "carol");
    }
    auto shown = tokensOf(at, "carol");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_FALSE(shown[0].ends);  // the new one first
    ASSERT_TRUE(shown[1].ends);
    EXPECT_TRUE(shown[0].made && shown[1].made);

    // The overlap over, and the new token past its expiry.
    sql(at, "UPDATE TOKENS SET ENDS = '2001-01-01T00:00:00.000Z' WHERE ENDS IS NOT NULL");
    sql(at, "UPDATE TOKENS SET EXPIRES = '2002-02-02T00:00:00.000Z' WHERE ENDS IS NULL");
    struct Case {
        const std::string &token;
        const char *says;
    } cases[] = {
        {first, "the access token of user 'carol' was replaced; it stopped working at 2001-01-01T00:00:00.000Z"},
        {second, "the access token of user 'carol' expired at 2002-02-02T00:00:00.000Z"},
    };
    for (const Case &c : cases) {
        const Identity identity = server->authenticate(c.token);
        EXPECT_EQ(identity.status, Identity::Expired);
        EXPECT_EQ(identity.user, "carol");
        const monserver::Reply reply = monserver::Server::refuse(identity, true);
        EXPECT_EQ(reply.kind, monserver::Reply::Kind::NotAuthorized);
        EXPECT_NE(reply.envelope.find(c.says), std::string::npos) << reply.envelope;
        EXPECT_EQ(reply.envelope.find(c.token), std::string::npos);
    }
    shown = tokensOf(at, "carol");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].state, monserver::TokenShown::Expired);
    EXPECT_EQ(shown[1].state, monserver::TokenShown::Ended);

    // No overlap: what worked before stops now, and the dead ones go.
    sql(at, "UPDATE TOKENS SET EXPIRES = NULL");
    const std::string third = token(at, "carol", {});
    EXPECT_EQ(server->authenticate(second).status, Identity::Unknown);
    EXPECT_EQ(server->authenticate(third).status, Identity::Viewer);
    EXPECT_EQ(tokensOf(at, "carol").size(), 1u);
    EXPECT_EQ(server->answer(soap::accessRequest("edit"), "carol").envelope.find("Fault"), std::string::npos);

    // A user that does not exist gets no token.
    EXPECT_FALSE(monserver::rotateToken(at, "carl", {}, [](std::string_view, std::string &) { return true; }, error));
    EXPECT_NE(error.find("no user carl"), std::string::npos) << error;
}

// A token's use is written at most once an interval; one the store cannot
// take (locked, gone) is dropped without refusing the request.
TEST_P(Tokens, LastUseIsWrittenAtMostOnceAMinuteAndNeverRefusesARequest) {
    const std::string at = smallStore();
    std::string t, error;
    ASSERT_TRUE(monserver::addUser(at, "carol", true, t, error)) << error;
    const auto hash = monserver::hashToken(t);
    const std::string used = "SELECT USED FROM TOKENS";
    monserver::TokenUse use(std::chrono::minutes(1));
    const auto t0 = monserver::TokenUse::Clock::now();
    EXPECT_TRUE(use.note(at, hash, t0));
    ASSERT_EQ(select(at, used).size(), 1u);
    EXPECT_TRUE(select(at, used)[0][0]);
    sql(at, "UPDATE TOKENS SET USED = NULL");
    EXPECT_FALSE(use.note(at, hash, t0 + std::chrono::seconds(30)));
    EXPECT_FALSE(select(at, used)[0][0]);
    EXPECT_TRUE(use.note(at, hash, t0 + std::chrono::seconds(61)));
    EXPECT_TRUE(select(at, used)[0][0]);

    // The server records it as it checks a token.
    sql(at, "UPDATE TOKENS SET USED = NULL");
    auto server = monserver::Server::open(at, error);
    ASSERT_TRUE(server) << error;
    EXPECT_EQ(server->authenticate(t).status, Identity::Viewer);
    EXPECT_TRUE(select(at, used)[0][0]);
    ASSERT_FALSE(tokensOf(at, "carol").empty());
    EXPECT_TRUE(tokensOf(at, "carol")[0].used);

    if (engine() == Engine::Sqlite) {
        // Another writer holds the lock: the token still works.
        test_support::ForeignLock writer(at, "BEGIN IMMEDIATE; UPDATE EVNTSERVER SET TEXT = TEXT");
        ASSERT_TRUE(writer.held()) << writer.error();
        EXPECT_FALSE(use.note(at, hash, t0 + std::chrono::minutes(5)));
        EXPECT_FALSE(monserver::TokenUse().note(dir_.file("gone.db"), hash));
    }
}

// A store of the previous schema (one token a user in USERS) is read as it
// is, then upgraded by the first admin command that writes: every user,
// right, token and audit row kept.
TEST_P(Tokens, AStoreOfThePreviousSchemaIsReadAsItIsAndUpgradedWithNothingLost) {
    const std::string at = smallStore();
    const std::string kept(64, 'k');
    std::string hex;
    for (unsigned char b : monserver::hashToken(kept)) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    std::string error;
    ASSERT_TRUE(monserver::setRights(at, "dave", true, false, error)) << error;
    // Back to the previous schema, with carol's token where it kept it.
    if (engine() == Engine::Sqlite)
        sql(at, "DROP TABLE TOKENS; PRAGMA user_version = 2; INSERT INTO USERS (NAME, MAY_VIEW, MAY_EDIT, TOKEN_HASH) "
                "VALUES ('carol', 1, 1, X'" + hex + "')");
    else
        sql(at, "DROP TABLE tokens; UPDATE monserver_state SET schema_version = 2; INSERT INTO users (name, may_view, "
                "may_edit, token_hash) VALUES ('carol'::bytea, 1, 1, '\\x" + hex + "'::bytea)");
    const std::string users = "SELECT NAME, MAY_VIEW, MAY_EDIT FROM USERS ORDER BY NAME";
    const std::string audit = "SELECT SEQ, USER, COMMAND, BEFORE, AFTER FROM AUDIT ORDER BY SEQ";
    const Rows usersBefore = select(at, users), auditBefore = select(at, audit);
    ASSERT_EQ(usersBefore.size(), 3u);
    ASSERT_FALSE(auditBefore.empty());
    const std::string before = contents(at);

    {
        auto server = monserver::Server::open(at, error);
        ASSERT_TRUE(server) << error;
        EXPECT_EQ(server->authenticate(kept).user, "carol");
        const auto shown = tokensOf(at, "carol");
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_FALSE(shown[0].made);
        EXPECT_EQ(contents(at), before) << "reading changed the store";
        // A change made by the server as it serves the file (whose editor
        // may upgrade it) leaves the tokens working.
        sql(at, "INSERT INTO USERS (NAME, MAY_VIEW, MAY_EDIT) VALUES ('erin', 1, 1)");
        const auto reply = server->answer(soap::queryRequest("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 42"), "erin");
        EXPECT_FALSE(reply.isFault()) << reply.envelope;
        EXPECT_EQ(server->authenticate(kept).user, "carol");
    }

    const std::string fresh = token(at, "carol", {std::nullopt, std::nullopt, 600});
    EXPECT_EQ(select(at, engine() == Engine::Sqlite ? "PRAGMA user_version" : "SELECT schema_version FROM monserver_state"),
              (Rows{{"3"}}));
    Rows usersAfter = select(at, users);
    ASSERT_EQ(usersAfter.size(), 4u);
    EXPECT_EQ(usersAfter.back()[0], "erin");
    usersAfter.pop_back();
    EXPECT_EQ(usersAfter, usersBefore);
    // The old rows, then the change's and the rotation's.
    const Rows auditAfter = select(at, audit);
    ASSERT_EQ(auditAfter.size(), auditBefore.size() + 2);
    EXPECT_EQ(Rows(auditAfter.begin(), auditAfter.begin() + static_cast<long>(auditBefore.size())), auditBefore);
    EXPECT_EQ(select(at, "SELECT NAME FROM USERS WHERE TOKEN_HASH IS NOT NULL"), Rows{});
    auto server = monserver::Server::open(at, error);
    ASSERT_TRUE(server) << error;
    EXPECT_EQ(server->authenticate(kept).status, Identity::Viewer);  // in its overlap
    EXPECT_EQ(server->authenticate(fresh).status, Identity::Viewer);
}

}  // namespace

// monserver init, run as a process.
#include "tests/monserver/commands.h"

#include "monserver/database.h"
#include "monserver/server.h"
#include "soap/soap.h"
#include "tests/monserver/fixture.h"
#include "tests/soap/table.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using e2e::Outcome;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::kMonserver;
using testing_support::runToEnd;

TEST(InitCommand, CreatesOnceAndGrantsTheCurrentUser) {
    TempDir dir;
    const std::string db = dir.file("new.db");
    const std::string err = dir.file("init.err");
    const Outcome created = runToEnd({kMonserver, "init", "--db", db, "--sample"});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    const std::string bytes = readFile(db);
    EXPECT_FALSE(bytes.empty());

    const Outcome again = runToEnd({kMonserver, "init", "--db", db});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(readFile(db), bytes);

    e2e::RunOptions fromEnv;  // without --db, MONSERVER_DB names it
    fromEnv.env["MONSERVER_DB"] = dir.file("from-env.db");
    EXPECT_EQ(e2e::run({kMonserver, "init"}, fromEnv).exitCode, 0);
    EXPECT_FALSE(readFile(dir.file("from-env.db")).empty());
    EXPECT_EQ(runToEnd({kMonserver, "frobnicate"}).exitCode, 2);

    // The user who ran init may view, in-process.
    std::string error;
    auto server = monserver::Server::open(db, error);
    ASSERT_TRUE(server) << error;
    const passwd *me = ::getpwuid(::geteuid());
    ASSERT_TRUE(me);
    auto access = soap::parseAccess(server->answer(soap::accessRequest("view"), me->pw_name).envelope);
    ASSERT_TRUE(std::holds_alternative<bool>(access));
    EXPECT_TRUE(std::get<bool>(access));
    auto table = soaptest::readTable(server->answer(soap::queryRequest("SELECT ID FROM TQCAT.EVNTSERVER"), me->pw_name).envelope);
    ASSERT_TRUE(std::holds_alternative<soaptest::Table>(table));
    EXPECT_EQ(std::get<soaptest::Table>(table).rowCount, monserver::sampleDestinations().size());
}

}  // namespace

// The admin commands, run as processes, on either engine: the same exit
// statuses and the same words, whether --db names a file or a PostgreSQL
// database.
#include "tests/monserver/commands.h"
#include "tests/monserver/engines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing_support::Engine;
using testing_support::kMonserver;
using testing_support::runToEnd;

// Drives the monserver executable through one ordered script of admin commands, once for each
// engine, and checks every exit status and a fragment of what was printed. The steps share the
// databases they build, so each relies on those before it: bob is added, loses his view right,
// gets a new token and is removed, and only then is the database backed up and copied. Moving or
// dropping a step changes what later ones should find.
class EngineCommands : public testing_support::EngineTest {};

// engineName supplies the last part of each test's name, so a failure shows which engine it came
// from.
INSTANTIATE_TEST_SUITE_P(Engines, EngineCommands, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         testing_support::engineName);

TEST_P(EngineCommands, EveryCommandTakesTheLocationAndExitsAlike) {
    // token and copy come from dir_.file on both engines, so the backup of a PostgreSQL database
    // is also checked and listed from there.
    const std::string db = location(), other = location("other.db"), token = dir_.file("bob.token"),
                      copy = dir_.file("backup.db");
    // Expected to hold both rights and no token right after init, with no add-user step; with dave
    // it makes the 2 users that copy reports, bob being gone by then.
    const std::string user = monserver::currentUser();
    struct Step {
        std::vector<std::string> args;
        int status;
        // Only a fragment: "bob\tedit\tcurrent\t20" stops after the century, so a time that
        // differs with each run still matches.
        std::string says;  // in standard output or error
    } steps[] = {
        {{"init", "--db", db, "--sample"}, 0, "with 12 destinations"},
        {{"init", "--db", db}, 1, "never overwrites"},
        {{"add-user", "--db", db, "bob", "--may-view", "--token-file", token}, 0, "user bob may view"},
        {{"add-user", "--db", db, "bob", "--may-edit"}, 1, "rotate-token bob gives it a new token and keeps its rights"},
        {{"grant", "--db", db, "bob", "--edit"}, 0, ""},
        {{"revoke", "--db", db, "bob", "--view"}, 0, ""},
        {{"grant", "--db", db, "nobody", "--view"}, 1, "no user nobody"},
        {{"users", "--db", db}, 0, "\n" + user + "\tview,edit\tnone\t-\t-\t-\n"},
        {{"users", "--db", db}, 0, "bob\tedit\tcurrent\t20"},
        {{"audit", "--db", db}, 0, "\trights\t-\t{\"NAME\":\"bob\",\"MAY_VIEW\":1,\"MAY_EDIT\":1,\"TOKEN\":1}\t{\"NAME\":\"bob\",\"MAY_VIEW\":0"},
        {{"audit", "--db", db, "--since", "not a time"}, 2, "is not a date or time"},
        // A rotation keeps the rights; the old token works for the overlap.
        {{"rotate-token", "--db", db, "bob", "--overlap", "1h", "--expires", "30d", "--token-file", token}, 0,
         "the old one works until 20"},
        {{"users", "--db", db}, 0, "\tprevious\t"},
        {{"users", "--db", db}, 0, "bob\tedit\tcurrent\t20"},
        {{"audit", "--db", db}, 0, "\trotate-token\t-\t{\"NAME\":\"bob\",\"MAY_VIEW\":0,\"MAY_EDIT\":1,\"TOKEN\":1}\t"},
        {{"rotate-token", "--db", db, "carol"}, 1, "no user carol"},
        {{"rotate-token", "--db", db, "bob", "--overlap", "soon"}, 2, "is not a duration"},
        {{"rotate-token", "--db", db, "bob", "--expires", "2001-01-01"}, 1, "is in the past"},
        {{"rotate-token", "--db", db, "bob", "--expires", "someday"}, 1, "neither a time"},
        {{"check", "--db", db}, 0, ": ok"},
        {{"remove-user", "--db", db, "bob"}, 0, "removed"},
        {{"remove-user", "--db", db, "bob"}, 1, "no user bob"},
        {{"add-user", "--db", db, "dave", "--may-view", "--expires", "2099-01-01"}, 0, "user dave may view"},
        {{"backup", "--db", db, "--to", copy}, 0, "backed up"},
        {{"check", "--db", copy}, 0, ": ok"},
        {{"users", "--db", copy}, 0, "dave\tview\tcurrent\t20"},
        {{"copy", "--from", db, "--to", other}, 0, "copied 12 destinations, 2 users"},
        {{"copy", "--from", db, "--to", other}, 1, "nothing was copied"},
        {{"users", "--db", other}, 0, user + "\tview,edit\tnone\t-\t-\t-\n"},
        // The token moved with its times.
        {{"users", "--db", other}, 0, "dave\tview\tcurrent\t20"},
        {{"users", "--db", other}, 0, "\t-\t2099-01-01T00:00:00Z\n"},
        {{"users", "--db", db, "extra"}, 2, ""},
    };
    // The checks do not stop the loop, so one failed step can make later ones fail too; read the
    // first failure first.
    for (const Step &step : steps) {
        std::string line;
        for (const auto &arg : step.args) line += arg + " ";
        SCOPED_TRACE(line);
        std::vector<std::string> args = {kMonserver};
        args.insert(args.end(), step.args.begin(), step.args.end());
        const auto outcome = runToEnd(args);
        EXPECT_EQ(outcome.exitCode, step.status) << outcome.err;
        EXPECT_NE((outcome.out + outcome.err).find(step.says), std::string::npos) << outcome.out << outcome.err;
    }
    // The audit trail moved with the table.
    const auto audit = runToEnd({kMonserver, "audit", "--db", other});
    EXPECT_EQ(audit.exitCode, 0) << audit.err;
    // No remove-user was run on other, so this entry can only have come with the copy.
    EXPECT_NE(audit.out.find("remove-user"), std::string::npos) << audit.out;
}

}  // namespace

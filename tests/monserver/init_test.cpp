// monserver init, run as a process.
#include "tests/monserver/commands.h"

#include "monserver/database.h"
#include "monserver/server.h"
#include "soap/soap.h"
#include "tests/monserver/fixture.h"
#include "tests/soap/table.h"


#include <gtest/gtest.h>

#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using e2e::Outcome;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::kMonserver;
using testing_support::runToEnd;

// The child process creates the database and this process then opens the same file, so the later
// checks read what init really wrote.
TEST(InitCommand, CreatesOnceAndGrantsTheCurrentUser) {
    TempDir dir;
    const std::string db = dir.file("new.db");
    const std::string err = dir.file("init.err");
    const Outcome created = runToEnd({kMonserver, "init", "--db", db, "--sample"});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    // Kept to compare after the second run: a refused init must leave the existing file as it was,
    // byte for byte.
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
    // An unknown command exits with 2, apart from the 1 that init gives when the database already
    // exists.
    EXPECT_EQ(runToEnd({kMonserver, "frobnicate"}).exitCode, 2);

    // The user who ran init may view, in-process.
    std::string error;
    auto server = monserver::Server::open(db, error);
    ASSERT_TRUE(server) << error;
    // The result points to static storage that a later getpwuid call may overwrite, so no other
    // lookup belongs between here and the last use of me.
    const passwd *me = ::getpwuid(::geteuid());
    ASSERT_TRUE(me);
    auto access = soap::parseAccess(server->answer(soap::accessRequest("view"), me->pw_name).envelope);
    ASSERT_TRUE(std::holds_alternative<bool>(access));
    EXPECT_TRUE(std::get<bool>(access));
    auto table = soaptest::readTable(server->answer(soap::queryRequest("SELECT ID FROM TQCAT.EVNTSERVER"), me->pw_name).envelope);
    ASSERT_TRUE(std::holds_alternative<soaptest::Table>(table));
    EXPECT_EQ(std::get<soaptest::Table>(table).rowCount, monserver::sampleDestinations().size());
}

// The database and the -wal and -shm files the first change makes beside it
// are its owner's alone whatever the umask, or its group's too with
// --group; an unknown group is refused.
TEST(InitCommand, TheFilesAreTheOwnersAloneOrItsGroups) {
    TempDir dir;
    const std::string user = monserver::currentUser();
    const group *own = ::getgrgid(::getgid());
    ASSERT_TRUE(own);
    struct Case {
        std::vector<std::string> extra;
        unsigned mode;
    } cases[] = {{{}, 0600}, {{"--group", own->gr_name}, 0640}};
    int n = 0;
    for (const auto &c : cases) {
        // Each case needs a new name because init refuses a file that exists: events1.db, then
        // events2.db.
        const std::string db = dir.file("events" + std::to_string(++n) + ".db");
        // With umask 000 the shell masks no permission bits, so the database's mode is init's own
        // doing. The words after the script become $0, the program, and $1, the database; exec
        // makes the exit code the program's. The extra arguments are joined unquoted, so a space
        // in one would split it.
        std::string line = "umask 000; exec \"$0\" init --db \"$1\"";
        for (const auto &arg : c.extra) line += " " + arg;
        SCOPED_TRACE(line);
        const Outcome created = e2e::run({"/bin/sh", "-c", line, kMonserver, db});
        ASSERT_EQ(created.exitCode, 0) << created.err;
        std::string error;
        auto server = monserver::Server::open(db, error);
        ASSERT_TRUE(server) << error;
        // The server must stay open until the files are checked, since SQLite normally removes
        // -wal and -shm when the last connection closes.
        auto reply = server->answer(
            soap::queryRequest("INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT) "
                               "VALUES (1, 'N', 'T', 'h', '1')"),
            user);
        ASSERT_FALSE(reply.isFault()) << reply.envelope;
        for (const std::string &file : {db, db + "-wal", db + "-shm"}) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            // The mask drops the file type bits: a regular file's 0100640 compares as 0640.
            EXPECT_EQ(st.st_mode & 0777, c.mode) << file;
            EXPECT_EQ(st.st_gid, ::getgid()) << file;
        }
    }
    // The group is refused with no database left behind, so a corrected second try does not meet
    // an existing file.
    const Outcome unknown = runToEnd({kMonserver, "init", "--db", dir.file("x.db"), "--group", "no-such-group-x"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("no group no-such-group-x"), std::string::npos) << unknown.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.db")));
}

}  // namespace

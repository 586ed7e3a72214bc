// monserver add-user, run as a process.
#include "tests/monserver/commands.h"

#include "monserver/database.h"
#include "monserver/server.h"
#include "soap/soap.h"
#include "tests/monserver/fixture.h"
#include "tests/soap/table.h"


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

// Runs a shell command line with $0 the monserver and $1 the database.
Outcome shell(const std::string &line, const std::string &db, const e2e::RunOptions &options = {}) {
    // After the command line, sh -c takes its operands as $0 and $1, so both paths arrive as
    // arguments and the quoted "$0" and "$1" survive blanks in them.
    return e2e::run({"/bin/sh", "-c", line, kMonserver, db}, options);
}

// The new token is in the user's hands before the old one stops working;
// when it cannot be delivered, nothing changes and the exit status says so.
// add-user never replaces an existing user (whose rights it would reset).
TEST(AddUserCommand, NeverLosesACredential) {
    TempDir dir;
    const std::string db = testing_support::makeSmallDatabase(dir);
    const Outcome first = runToEnd({kMonserver, "add-user", "--db", db, "carol", "--may-view"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // The first 64 characters of the output are the token; whatever follows is cut off so that
    // authenticate gets the bare token.
    const std::string old = first.out.substr(0, 64);
    const std::string existing = dir.file("existing-token");
    testing_support::writeFile(existing, "keep me\n");
    // With no reader left on the pipe, the command's write must fail as an error it can report:
    // exit code 1 is expected, not death by SIGPIPE.
    e2e::RunOptions unread;
    unread.closeStdout = true;

    struct Case {
        const char *name;
        // exec puts monserver in the shell's place, so the exit code is its own and the
        // redirection applies to it directly.
        std::string line;
        e2e::RunOptions options;
        const char *reason;
    } cases[] = {
        {"full disk", "exec \"$0\" rotate-token --db \"$1\" carol >/dev/full", {}, "No space left"},
        {"closed stdout", "exec \"$0\" rotate-token --db \"$1\" carol >&-", {}, "Bad file descriptor"},
        {"broken pipe", "exec \"$0\" rotate-token --db \"$1\" carol", unread, "Broken pipe"},
        {"new user, full disk", "exec \"$0\" add-user --db \"$1\" dave >/dev/full", {}, "No space left"},
        {"existing token file", "exec \"$0\" add-user --db \"$1\" dave --may-view --token-file " + existing, {},
         "already exists"},
        {"existing user", "exec \"$0\" add-user --db \"$1\" carol", {}, "rotate-token carol"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so the snapshot is taken anew each time. The second case
        // for dave relies on the first having created no such user.
        const std::string before = readFile(db);
        const Outcome outcome = shell(c.line, db, c.options);
        EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
        EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("nothing was changed"), std::string::npos) << outcome.err;
        EXPECT_EQ(readFile(db), before);
    }
    // The refusal must come before the file is opened for truncation, or its old content would be
    // gone.
    EXPECT_EQ(readFile(existing), "keep me\n");

    std::string error;
    {
        // The inner scope closes this server before another process rotates the token.
        auto server = monserver::Server::open(db, error);
        ASSERT_TRUE(server) << error;
        EXPECT_EQ(server->authenticate(old).status, monserver::Server::Identity::Viewer);
    }

    // Into a new file, mode 0600 whatever the umask; then the old token is gone.
    const std::string tokenFile = dir.file("carol-token");
    const Outcome written = shell("umask 000; exec \"$0\" rotate-token --db \"$1\" carol --token-file " +
                                      tokenFile, db);
    ASSERT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(written.out, "");
    struct stat st {};
    ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
    // The mask drops the file type bits. Under umask 000 a requested 0666 would stay 0666, so 0600
    // must come from the command itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string fresh = readFile(tokenFile);
    // 64 characters of token and one more, which substr leaves out below.
    ASSERT_EQ(fresh.size(), 65u);
    auto server = monserver::Server::open(db, error);
    ASSERT_TRUE(server) << error;
    // Viewer again shows that rotation keeps the rights given by --may-view.
    EXPECT_EQ(server->authenticate(fresh.substr(0, 64)).status, monserver::Server::Identity::Viewer);
    EXPECT_EQ(server->authenticate(old).status, monserver::Server::Identity::Unknown);
}

TEST(AddUserCommand, PrintsNothingWhenItFails) {
    TempDir dir;
    const Outcome missing = runToEnd({kMonserver, "add-user", "--db", dir.file("missing.db"), "erin"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_FALSE(missing.err.empty());
    // Without a user name it is a usage error, 2 instead of 1, although the database is missing
    // here too.
    EXPECT_EQ(runToEnd({kMonserver, "add-user", "--db", dir.file("missing.db")}).exitCode, 2);
}

}  // namespace

// monserver check, run as a process, and serve refusing what it finds.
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

// Builds a database big enough for many pages, for the damage cases.
std::string makeBigDatabase(const TempDir &dir, const std::string &name) {
    std::vector<monserver::Destination> many;
    static const std::string text(300, 't');
    for (int id = 0; id < 1000; ++id) many.push_back({id, "NAME", "T", text.c_str(), "h", "1", "N"});
    std::string error;
    if (!monserver::createDatabase(dir.file(name), many, "alice", error)) ADD_FAILURE() << error;
    return dir.file(name);
}

TEST(CheckCommand, SaysWhatItFoundAndServeRefusesADamagedFile) {
    TempDir dir;
    const std::string good = makeBigDatabase(dir, "good.db");
    const std::string damaged = makeBigDatabase(dir, "damaged.db");
    std::string bytes = readFile(damaged);
    // Another leaf page's bytes: every page still looks like a page.
    std::copy(bytes.begin() + 4096 * 30, bytes.begin() + 4096 * 31, bytes.begin() + 4096 * 20);
    testing_support::writeFile(damaged, bytes);
    const std::string textId = dir.file("textid.db");
    ASSERT_EQ(test_support::execSql(
                  textId, "CREATE TABLE EVNTSERVER (ID TEXT PRIMARY KEY, SRVRNAME TEXT, SRVRTYPE TEXT, TEXT TEXT,"
                          " HOSTNAME TEXT, PORT TEXT, DFLTSRVR TEXT);"
                          "CREATE TABLE USERS (NAME TEXT PRIMARY KEY, MAY_VIEW INTEGER, TOKEN_HASH BLOB);"
                          "INSERT INTO EVNTSERVER (ID, SRVRNAME) VALUES ('7', 'SEVEN'), ('x', 'NOT A NUMBER')"),
              "");
    struct Case {
        std::string db;
        int exitCode;
        const char *check, *serve;
    } cases[] = {
        {good, 0, ": ok", nullptr},
        {damaged, 1, "out of order", "is damaged"},
        {textId, 1, "column EVNTSERVER.ID is declared 'TEXT PRIMARY KEY', not INTEGER PRIMARY KEY",
         "not INTEGER PRIMARY KEY"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.db);
        const Outcome checked = runToEnd({kMonserver, "check", "--db", c.db});
        EXPECT_EQ(checked.exitCode, c.exitCode) << checked.err;
        EXPECT_NE(checked.out.find(c.check), std::string::npos) << checked.out;
        if (c.exitCode != 0) {
            EXPECT_NE(checked.out.find(": damaged\n"), std::string::npos) << checked.out;
        }
        if (!c.serve) continue;
        const Outcome served = runToEnd({kMonserver, "serve", "--db", c.db, "--listen", "127.0.0.1:0"});
        EXPECT_EQ(served.exitCode, 1);
        EXPECT_NE(served.err.find(c.serve), std::string::npos) << served.err;
        EXPECT_EQ(served.out, "");
    }
    // A sound file whose rows another tool wrote against the rules: each
    // such row named, and the server still serves it.
    const std::string invalid = testing_support::makeSmallDatabase(dir, "invalid.db");
    ASSERT_EQ(test_support::execSql(invalid, "UPDATE EVNTSERVER SET SRVRTYPE = 'X' WHERE ID = 2; "
                                             "UPDATE EVNTSERVER SET PORT = '80' WHERE ID = 1"),
              "");
    const Outcome checked = runToEnd({kMonserver, "check", "--db", invalid});
    EXPECT_EQ(checked.exitCode, 1) << checked.err;
    EXPECT_EQ(checked.out, invalid + ": invalid destinations\n"
                                     "  destination 1: PORT holds 1 ports for 2 hosts; they pair up by position\n"
                                     "  destination 2: SRVRTYPE is 'T', 'W' or 'M', not 'X'\n"
                                     "  destination 3: HOSTNAME is empty\n");

    const Outcome missing = runToEnd({kMonserver, "check", "--db", dir.file("missing.db")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_FALSE(missing.err.empty());
}

}  // namespace

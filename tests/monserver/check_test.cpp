// monserver check, run as a process, serve refusing what it finds, and
// backup refusing to report a damaged copy as good.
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

#include <algorithm>
#include <filesystem>

namespace {

using e2e::Outcome;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::kMonserver;
using testing_support::runToEnd;

// Builds a database big enough for many pages, for the damage cases.
std::string makeBigDatabase(const TempDir &dir, const std::string &name) {
    std::vector<monserver::Destination> many;
    // The rows are given pointers into this string, so it has to outlive them. A thousand rows of
    // 300 bytes come to at least 300,000 bytes, which is well past the 126,976 that the damage
    // cases below reach into the file.
    static const std::string text(300, 't');
    for (int id = 0; id < 1000; ++id) many.push_back({id, "NAME", "T", text.c_str(), "h", "1", "N"});
    std::string error;
    // ADD_FAILURE records the error and goes on; the ASSERT macros return without a value, which a
    // function returning a string cannot do.
    if (!monserver::createDatabase(dir.file(name), many, "alice", error)) ADD_FAILURE() << error;
    return dir.file(name);
}

TEST(CheckCommand, SaysWhatItFoundAndServeRefusesADamagedFile) {
    TempDir dir;
    const std::string good = makeBigDatabase(dir, "good.db");
    const std::string damaged = makeBigDatabase(dir, "damaged.db");
    // The damage works in blocks of 4096 bytes: block 30 (bytes 122880 to 126975) overwrites block
    // 20 (from byte 81920). The file keeps its size, but the rows now found there have IDs that do
    // not fit between their neighbours, hence "out of order" below.
    std::string bytes = readFile(damaged);
    // Another leaf page's bytes: every page still looks like a page.
    std::copy(bytes.begin() + 4096 * 30, bytes.begin() + 4096 * 31, bytes.begin() + 4096 * 20);
    testing_support::writeFile(damaged, bytes);
    // This file is sound as SQLite sees it and has the expected column names; only the declared
    // type of ID is wrong. A TEXT key can hold 'x', which no integer ID could match, so the schema
    // has to be checked apart from the pages.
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
        // Texts to find in the output of each command. A null serve skips the serve run, since a
        // server that accepts its database would keep running instead of ending with an exit code.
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
        // check writes its findings to stdout, whereas serve gives its reason for refusing on
        // stderr.
        EXPECT_NE(checked.out.find(c.check), std::string::npos) << checked.out;
        if (c.exitCode != 0) {
            EXPECT_NE(checked.out.find(": damaged\n"), std::string::npos) << checked.out;
        }
        if (!c.serve) continue;
        // Port 0 lets the system pick a free port, so a port already in use cannot be the cause of
        // the failure.
        const Outcome served = runToEnd({kMonserver, "serve", "--db", c.db, "--listen", "127.0.0.1:0"});
        EXPECT_EQ(served.exitCode, 1);
        EXPECT_NE(served.err.find(c.serve), std::string::npos) << served.err;
        // Empty stdout shows that the refusal came before any address was announced.
        EXPECT_EQ(served.out, "");
    }
    // A sound file whose rows another tool wrote against the rules: each
    // such row named, and the server still serves it.
    const std::string invalid = testing_support::makeSmallDatabase(dir, "invalid.db");
    // Destination 1 has two hosts, so the single port '80' leaves one without a partner.
    // Destination 3 is not touched here: its empty HOSTNAME comes from makeSmallDatabase.
    ASSERT_EQ(test_support::execSql(invalid, "UPDATE EVNTSERVER SET SRVRTYPE = 'X' WHERE ID = 2; "
                                             "UPDATE EVNTSERVER SET PORT = '80' WHERE ID = 1"),
              "");
    const Outcome checked = runToEnd({kMonserver, "check", "--db", invalid});
    EXPECT_EQ(checked.exitCode, 1) << checked.err;
    // The whole output is compared, so an extra or missing row fails too. Rows come in ID order
    // although 2 was changed before 1, and the verdict is "invalid destinations", not "damaged",
    // with the same exit code 1.
    EXPECT_EQ(checked.out, invalid + ": invalid destinations\n"
                                     "  destination 1: PORT holds 1 ports for 2 hosts; they pair up by position\n"
                                     "  destination 2: SRVRTYPE is 'T', 'W' or 'M', not 'X'\n"
                                     "  destination 3: HOSTNAME is empty\n");

    const Outcome missing = runToEnd({kMonserver, "check", "--db", dir.file("missing.db")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_FALSE(missing.err.empty());
}

// Rows stored by hand against every rule the commands keep, the bounds of
// a column among them: check names each row (its first broken rule), and a
// row that keeps them is not named.
TEST(CheckCommand, FindsEveryRowThatBreaksARule) {
    TempDir dir;
    const std::string db = testing_support::makeSmallDatabase(dir, "handmade.db");
    // The DELETE leaves only the rows listed here. Rows 19 and 22 are the valid ones: 19 sits on
    // the bounds, with 1024 bytes of TEXT and ports 0 and 65535, and 22 has its IPv6 addresses in
    // brackets, unlike 21. The cast from a blob puts a NUL inside a text, char() supplies the
    // unprintable characters, and printf with a precision and %c repeats one character that many
    // times.
    ASSERT_EQ(test_support::execSql(db,
                               "DELETE FROM EVNTSERVER;"
                               "INSERT INTO EVNTSERVER (ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR) VALUES"
                               " (10, 'SPACES', 'T', '', 'a b,c d', '1,2', 'N'),"
                               " (11, 'COLONS', 'T', '', ':80,h:1', '80,1', 'N'),"
                               " (12, ' ', 'T', '', 'h', '1', 'N'),"
                               " (13, 'ZEROS', 'T', '', 'h', '00080', 'N'),"
                               " (14, CAST(X'6E756C0068696464656E' AS TEXT), 'T', '', 'h', '1', 'N'),"
                               " (15, 'ESCAPE', 'T', '', 'h' || char(27) || '[2J', '1', 'N'),"
                               " (16, 'BIDI', 'T', '', 'h,' || char(8238) || 'h', '1,2', 'N'),"
                               " (17, 'LONG', 'T', printf('%.2000c', 'd'), 'h', '1', 'N'),"
                               " (18, printf('%.100000c', 'n'), 'T', '', 'h', '1', 'N'),"
                               " (19, 'FINE', 'W', printf('%.1024c', 'd'), 'h,k', '0,65535', 'Y'),"
                               " (20, 'SEMICOLON', 'T', '', 'h,a;b', '1,2', 'N'),"
                               " (21, 'BARE6', 'T', '', '2001:db8::1', '80', 'N'),"
                               " (22, 'SIX', 'T', '', '[2001:db8::1],[::1]', '80,0', 'N')"),
              "");
    const Outcome checked = runToEnd({kMonserver, "check", "--db", db});
    EXPECT_EQ(checked.exitCode, 1) << checked.err;
    EXPECT_EQ(checked.out, db + ": invalid destinations\n"
                                "  destination 10: HOSTNAME host 1 'a b' holds a blank\n"
                                "  destination 11: HOSTNAME host 1 ':80' holds ':'\n"
                                "  destination 12: SRVRNAME is only blanks\n"
                                "  destination 13: PORT 1 is '00080', not a port (0 to 65535, in digits without a leading zero)\n"
                                "  destination 14: SRVRNAME holds a NUL\n"
                                "  destination 15: HOSTNAME host 1 'h\\x1b[2J' holds a control character\n"
                                "  destination 16: HOSTNAME host 2 '\\u202eh' holds an invisible or bidirectional mark\n"
                                "  destination 17: TEXT is 2000 bytes long, more than 1024\n"
                                "  destination 18: SRVRNAME is 100000 bytes long, more than 64\n"
                                "  destination 20: HOSTNAME host 2 'a;b' holds ';', which no host name holds\n"
                                "  destination 21: HOSTNAME host 1 '2001:db8::1' holds ':'\n");
}

// A copy is only reported good when SQLite's integrity check of it passes:
// the pages of a damaged file copy faithfully into a damaged copy, which is
// removed and reported, never taken for a backup.
TEST(BackupCommand, ADamagedCopyIsReportedAndRemoved) {
    TempDir dir;
    const std::string good = makeBigDatabase(dir, "good.db");
    const std::string damaged = makeBigDatabase(dir, "damaged.db");
    std::string bytes = readFile(damaged);
    // Another leaf page's bytes: every page still looks like a page.
    std::copy(bytes.begin() + 4096 * 30, bytes.begin() + 4096 * 31, bytes.begin() + 4096 * 20);
    testing_support::writeFile(damaged, bytes);

    const Outcome refused = runToEnd({kMonserver, "backup", "--db", damaged, "--to", dir.file("damaged-copy.db")});
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    // The success wording must be absent as well as the failure present, since a script or a
    // person may look only for "integrity check ok".
    EXPECT_EQ(refused.err.find("integrity check ok"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("fails SQLite's integrity check"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("no copy was made"), std::string::npos) << refused.err;
    // The failed copy must not stay under the requested name, where it could later be restored
    // from.
    EXPECT_FALSE(std::filesystem::exists(dir.file("damaged-copy.db")));

    const Outcome copied = runToEnd({kMonserver, "backup", "--db", good, "--to", dir.file("good-copy.db")});
    EXPECT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_NE(copied.err.find("(integrity check ok)"), std::string::npos) << copied.err;
    // Only the sizes are compared, so a copy with the same number of pages passes even if some
    // bytes, such as those of the header, differ.
    EXPECT_EQ(readFile(dir.file("good-copy.db")).size(), readFile(good).size());
}

}  // namespace

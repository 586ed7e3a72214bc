// listeventdest, createeventdest, editeventdest and deleteeventdest as a
// user runs them: moncli processes against an in-process server, and over
// HTTP against monserver serve.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "soap/soap.h"
#include "tests/e2e/tools.h"
#include "tests/family/dbread.h"
#include "tests/family/post.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::vector<Destination> kDestinations = {
    {3, "ALPHA", "T", "Main events", "a1.example,a2.example", "7320,7321", "Y"},
    {40, "BETA", "W", "Web hooks", "hook.example", "7443", "N"},
    {7, "GAMMA", "M", std::nullopt, std::nullopt, std::nullopt, "N"},
};

class Family : public testing::Test {
protected:
    void SetUp() override { makeDatabase(db_, kDestinations); }
    Outcome cli(std::vector<std::string> args, RunOptions options = {}) {
        args.insert(args.begin(), {"--db", db_});
        return moncli(args, std::move(options));
    }
    // The table and its audit trail, to show that a refusal changed nothing.
    std::string state() {
        return family_test::dump(db_, "SELECT * FROM EVNTSERVER ORDER BY ID") +
               family_test::dump(db_, "SELECT count(*) FROM AUDIT");
    }
    std::vector<std::string> record(int id) {
        return family_test::row(db_, "SELECT SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM "
                                     "EVNTSERVER WHERE ID = " + std::to_string(id));
    }
    TempDir dir_;
    std::string db_ = dir_.file("events.db");
};

TEST_F(Family, CreateEditListAndDeleteADestination) {
    Outcome created = cli({"createeventdest", "-i", "12", "-p", "NAME=EVENTS_NORTH", "TYPE=tcp SOCKET",
                           "DESC=North site", "HOST1=n1.example.net:7320", "HOST2=n2.example.net",
                           "HOST3=n3.example.net:7322", "HOST4=n4.example.net:7323", "HOST5=n5.example.net:7324",
                           "HOST6=n6.example.net:7325", "HOST7=n7.example.net:7326", "HOST8=n8.example.net:7327"});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(created.err, "040I: Event destination 12 was created.\n");
    EXPECT_EQ(record(12), (std::vector<std::string>{
                              "EVENTS_NORTH", "T", "North site",
                              "n1.example.net,n2.example.net,n3.example.net,n4.example.net,n5.example.net,"
                              "n6.example.net,n7.example.net,n8.example.net",
                              "7320,0,7322,7323,7324,7325,7326,7327", "N"}));

    // Only what is named changes; an empty HOSTn drops that host.
    Outcome edited = cli({"editeventdest", "--ID", "12", "--property", "servername=EVENTS_N", "HOST8=",
                          "HOST2=m2.example.net:7400", "TYPE=w"});
    EXPECT_EQ(edited.exitCode, 0) << edited.err;
    EXPECT_EQ(edited.err, "042I: Event destination 12 was changed.\n");
    EXPECT_EQ(record(12), (std::vector<std::string>{
                              "EVENTS_N", "W", "North site",
                              "n1.example.net,m2.example.net,n3.example.net,n4.example.net,n5.example.net,"
                              "n6.example.net,n7.example.net",
                              "7320,7400,7322,7323,7324,7325,7326", "N"}));

    Outcome listed = cli({"--format", "csv", "listeventdest"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "Server ID,Server name,Type,Default server,Addresses\r\n"
              "3,ALPHA,TCP socket,Y,2\r\n"
              "7,GAMMA,Mail,N,0\r\n"
              "12,EVENTS_N,Web service,N,7\r\n"
              "40,BETA,Web service,N,1\r\n");

    Outcome deleted = cli({"deleteeventdest", "-i", "12", "40", "--force"});
    EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
    EXPECT_EQ(deleted.err, "043I: Event destinations deleted: 12,40\n");
    EXPECT_TRUE(record(12).empty());
    EXPECT_TRUE(record(40).empty());
}

TEST_F(Family, TheDefaultMovesAndTheMessageSaysWhoLostIt) {
    Outcome o = cli({"createeventdest", "-i", "5", "-p", "NAME=NEW", "TYPE=M", "HOST1=mx.example.net:25",
                     "DEFAULT=y"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.err.find("041I: Event destination 5 is now the default server; 3 no longer is.\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(record(3)[5], "N");
    o = cli({"editeventdest", "-i", "40", "-p", "DEFAULTSERVER=Y"});
    EXPECT_NE(o.err.find("041I: Event destination 40 is now the default server; 5 no longer is.\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(family_test::dump(db_, "SELECT ID FROM EVNTSERVER WHERE DFLTSRVR = 'Y'"), "40\n");
}

TEST_F(Family, EveryRefusalHasItsMessageAndChangesNothing) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int exitCode;
        const char *key;
    } cases[] = {
        {"id out of range", {"createeventdest", "-i", "1000", "-p", "NAME=a", "TYPE=T", "HOST1=h"}, 6, "003E"},
        {"id not a number", {"createeventdest", "-i", "x1", "-p", "NAME=a", "TYPE=T", "HOST1=h"}, 6, "003E"},
        {"no id", {"createeventdest", "-p", "NAME=a", "TYPE=T", "HOST1=h"}, 6, "029E"},
        {"two ids", {"createeventdest", "-i", "1", "2", "-p", "NAME=a", "TYPE=T", "HOST1=h"}, 6, "029E"},
        {"id exists", {"createeventdest", "-i", "3", "-p", "NAME=a", "TYPE=T", "HOST1=h"}, 5, "021E"},
        {"malformed", {"createeventdest", "-i", "1", "-p", "NAME=a", "==", "TYPE=T", "HOST1=h"}, 7, "007E"},
        {"unknown property", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST9=h"}, 7, "008E"},
        {"given twice", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=h", "SERVERNAME=b"}, 7, "023E"},
        {"empty name", {"createeventdest", "-i", "1", "-p", "NAME=", "TYPE=T", "HOST1=h"}, 7, "024E"},
        {"empty host", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=h", "HOST2="}, 7, "024E"},
        {"no type", {"createeventdest", "-i", "1", "-p", "NAME=a", "HOST1=h"}, 7, "031E"},
        {"no host", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T"}, 7, "031E"},
        {"no properties", {"createeventdest", "-i", "1"}, 7, "031E"},
        {"port too large", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=h:65536"}, 7, "025E"},
        {"port not numeric", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=h:web"}, 7, "025E"},
        {"port with trailing text", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=h:80x"}, 7, "025E"},
        {"comma in host", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=a,b:80"}, 7, "025E"},
        // The shared routine would read ":80" as the host 80.
        {"port without host", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=:80"}, 7, "025E"},
        // ::80 is an IPv6 address as well, and fe80::1 would be fe80 port 1.
        {"colons without host", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=::80"}, 7, "075E"},
        {"bare IPv6", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=fe80::1"}, 7, "075E"},
        {"bare IPv6 with a port", {"editeventdest", "-i", "3", "-p", "HOST2=2001:db8::1:80"}, 7, "075E"},
        {"unclosed bracket", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=[2001:db8::1:80"}, 7, "025E"},
        {"text after the bracket", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=[::1]80"}, 7, "025E"},
        {"IPv4 in brackets", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=[192.0.2.1]:80"}, 7, "025E"},
        {"not an address in brackets", {"editeventdest", "-i", "3", "-p", "HOST2=[a.example]:80"}, 7, "025E"},
        {"bad port after brackets", {"editeventdest", "-i", "3", "-p", "HOST2=[::1]:65536"}, 7, "025E"},
        {"two ports", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=h:80:90"}, 7, "025E"},
        // Names that no resolver takes.
        {"semicolon in host", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=a;b"}, 7, "025E"},
        {"host like an option", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=-x"}, 7, "025E"},
        {"label ends with -", {"editeventdest", "-i", "3", "-p", "HOST2=a-.example:80"}, 7, "025E"},
        {"empty label", {"editeventdest", "-i", "3", "-p", "HOST2=a..example"}, 7, "025E"},
        {"underscore", {"editeventdest", "-i", "3", "-p", "HOST2=a_b.example"}, 7, "025E"},
        {"label of 64", {"editeventdest", "-i", "3", "-p", "HOST2=" + std::string(64, 'l') + ".example"}, 7, "025E"},
        {"edit port without host", {"editeventdest", "-i", "3", "-p", "HOST2=:7400"}, 7, "025E"},
        // A value is read whole, so what follows a second '=' is no longer dropped.
        {"type with more after =", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T=x", "HOST1=h"}, 7, "027E"},
        {"default with more after =", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=h", "DEFAULT=Y=N"}, 7, "028E"},
        {"gap in hosts", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=h", "HOST3=k"}, 7, "026E"},
        {"unknown type", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=SNMP", "HOST1=h"}, 7, "027E"},
        {"bad default", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=h", "DEFAULT=yes"}, 7, "028E"},
        {"unknown option", {"createeventdest", "-i", "1", "-x", "-p", "NAME=a", "TYPE=T", "HOST1=h"}, 6, "030E"},
        {"-p twice", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "-p", "HOST1=h"}, 6, "034E"},
        {"edit missing id", {"editeventdest", "-i", "8", "-p", "NAME=a"}, 3, "022E"},
        {"edit nothing", {"editeventdest", "-i", "3"}, 6, "032E"},
        {"edit empties host1", {"editeventdest", "-i", "3", "-p", "HOST1="}, 7, "024E"},
        {"edit leaves a gap", {"editeventdest", "-i", "3", "-p", "HOST4=d.example"}, 7, "026E"},
        {"edit bad host", {"editeventdest", "-i", "3", "-p", "HOST2=h:0x50"}, 7, "025E"},
        // What the server refuses, refused before anything is sent.
        {"blank in host", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=a b:80"}, 7, "025E"},
        {"ESC in host", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=h\x1b[2J:80"}, 7, "025E"},
        {"BEL in host", {"editeventdest", "-i", "3", "-p", "HOST2=h\a.example"}, 7, "025E"},
        {"bidi override in host", {"editeventdest", "-i", "3", "-p", "HOST2=\u202eelpmaxe.h"}, 7, "025E"},
        {"zero-width space in host", {"editeventdest", "-i", "3", "-p", "HOST2=a\u200b.example"}, 7, "025E"},
        {"host too long", {"editeventdest", "-i", "3", "-p", "HOST2=" + std::string(254, 'h')}, 7, "025E"},
        {"port with leading zeros", {"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=h:00080"}, 7, "025E"},
        {"name of one blank", {"createeventdest", "-i", "1", "-p", "NAME= ", "TYPE=T", "HOST1=h"}, 7, "036E"},
        {"name too long", {"editeventdest", "-i", "3", "-p", "NAME=" + std::string(65, 'n')}, 7, "036E"},
        {"description too long", {"editeventdest", "-i", "3", "-p", "DESC=" + std::string(1025, 'd')}, 7, "036E"},
        {"delete no ids", {"deleteeventdest", "-f"}, 6, "005E"},
        {"delete id not a number", {"deleteeventdest", "-i", "3", "x", "-f"}, 6, "003E"},
        {"delete bad id", {"deleteeventdest", "-i", "3", "-3", "-f"}, 6, "030E"},
        {"delete none exists", {"deleteeventdest", "-i", "8", "9", "-f"}, 3, "006E"},
        {"list takes no options", {"listeventdest", "-i", "3"}, 6, "030E"},
    };
    const std::string before = state();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = cli(c.args);
        EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
        EXPECT_EQ(o.err.rfind(std::string(c.key) + ": ", 0), 0u) << o.err;
        EXPECT_EQ(o.err.find("(no text"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(state(), before);
    // The bounds themselves are stored.
    const std::string label(63, 'h'), longest = label + "." + label + "." + label + "." + std::string(61, 'h');
    Outcome o = cli({"editeventdest", "-i", "3", "-p", "NAME=" + std::string(64, 'n'), "DESC=" + std::string(1024, 'd'),
                     "HOST2=" + longest + ":65535"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
}

// An IPv6 address is written in brackets, with or without its port; the
// record keeps the brackets in HOSTNAME and the port apart, so that the view,
// which joins host, ':' and port, shows the address as it was written, and
// the server's check finds nothing wrong.
TEST_F(Family, AnIpv6AddressInBracketsIsStoredSoThatTheViewReadsIt) {
    Outcome o = cli({"createeventdest", "-i", "20", "-p", "NAME=SIX", "TYPE=T", "HOST1=[2001:db8::1]:7320",
                     "HOST2=[::1]", "HOST3=v4.example.net:80"});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(record(20)[3], "[2001:db8::1],[::1],v4.example.net");
    EXPECT_EQ(record(20)[4], "7320,0,80");
    o = cli({"editeventdest", "-i", "20", "-p", "HOST2=[::ffff:192.0.2.1]:7321"});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(record(20)[3], "[2001:db8::1],[::ffff:192.0.2.1],v4.example.net");
    EXPECT_EQ(record(20)[4], "7320,7321,80");

    Outcome view = cli({"--format", "csv", "vieweventdest", "-i", "20"});
    EXPECT_EQ(view.exitCode, 0) << view.err;
    EXPECT_NE(view.out.find(",[2001:db8::1]:7320,[::ffff:192.0.2.1]:7321,v4.example.net:80,-,"), std::string::npos)
        << view.out;
    Outcome exported = cli({"exporteventdest", "-i", "20"});
    EXPECT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_NE(exported.out.find(R"({"host": "[2001:db8::1]", "port": 7320})"), std::string::npos) << exported.out;
    // GAMMA of the fixture has no hosts; destination 20 keeps every rule.
    const Outcome checked = run({kMonserver, "check", "--db", db_});
    EXPECT_NE(checked.out.find("destination 7: HOSTNAME is empty"), std::string::npos) << checked.out;
    EXPECT_EQ(checked.out.find("destination 20"), std::string::npos) << checked.out;
}

TEST_F(Family, WithoutTheEditRightOnlyListingAndViewingWork) {
    ASSERT_EQ(run({kMonserver, "revoke", "--db", db_, userName(), "--edit"}).exitCode, 0);
    const std::string before = state();
    for (std::vector<std::string> args :
         {std::vector<std::string>{"createeventdest", "-i", "1", "-p", "NAME=a", "TYPE=T", "HOST1=h"},
          {"editeventdest", "-i", "3", "-p", "NAME=b"},
          {"deleteeventdest", "-i", "3", "-f"}}) {
        SCOPED_TRACE(args.front());
        Outcome o = cli(args);
        EXPECT_EQ(o.exitCode, 2);
        EXPECT_EQ(o.err, "020E: You are not authorized to change event destinations.\n"
                         "moncli: user " + userName() + " may not change the event destinations of " + db_ +
                             "; the right is granted with: monserver grant --db " + db_ + " " + userName() +
                             " --view --edit\n");
    }
    EXPECT_EQ(state(), before);
    EXPECT_EQ(cli({"listeventdest"}).exitCode, 0);
    EXPECT_EQ(cli({"vieweventdest", "-i", "3"}).exitCode, 0);
    ASSERT_EQ(run({kMonserver, "grant", "--db", db_, userName(), "--edit"}).exitCode, 0);
    EXPECT_EQ(cli({"editeventdest", "-i", "3", "-p", "NAME=b"}).exitCode, 0);
}

TEST_F(Family, DeleteAsksOnceAndAnythingButYesDeletesNothing) {
    struct Case {
        const char *name, *input;
        int exitCode;
        bool deleted;
        const char *shown;
    } cases[] = {
        {"no", "n\n", 4, false, "044I: Nothing was deleted.\n"},
        {"end of input", "", 4, false, "044I: Nothing was deleted.\n"},
        {"invalid, then end", "x", 4, false, "x is not a valid answer"},
        // On a pipe the prompt discards all that is buffered after an
        // invalid answer, the Y included, and then meets the end of input.
        {"invalid, then yes in one write", "maybe\nY\n", 4, false, "m is not a valid answer"},
        {"yes", "yes\n", 11, true, "043I: Event destinations deleted: 3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        db_ = dir.file("events.db");
        makeDatabase(db_, kDestinations);
        RunOptions options;
        options.input = c.input;
        Outcome o = cli({"deleteeventdest", "-i", "3", "8"}, options);
        EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
        EXPECT_EQ(o.err.rfind("Delete the event destinations 3 (ALPHA)? Answer Y or N:\n", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(c.shown), std::string::npos) << o.err;
        EXPECT_EQ(record(3).empty(), c.deleted);
        if (c.deleted) {
            EXPECT_NE(o.err.find("047I: These server IDs do not exist and were not deleted: 8\n"), std::string::npos);
            // ALPHA was the default.
            EXPECT_NE(o.err.find("048I: Event destination 3 was the default server; no default server remains.\n"),
                      std::string::npos)
                << o.err;
        }
    }
}

// The question names each destination; only the default's deletion says
// that no default remains.
TEST_F(Family, TheDeleteQuestionNamesEachDestination) {
    RunOptions yes;
    yes.input = "y\n";
    Outcome o = cli({"deleteeventdest", "-i", "40", "7"}, yes);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.err, "Delete the event destinations 40 (BETA), 7 (GAMMA)? Answer Y or N:\n"
                     "043I: Event destinations deleted: 40,7\n");
    o = cli({"deleteeventdest", "-i", "3", "--force"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.err, "043I: Event destinations deleted: 3\n"
                     "048I: Event destination 3 was the default server; no default server remains.\n");
    EXPECT_EQ(family_test::dump(db_, "SELECT count(*) FROM EVNTSERVER"), "0\n");
}

// For scripts, a change prints what it changed on standard output in csv
// and json; the messages stay on standard error, and a table says nothing.
TEST_F(Family, ChangesReportWhatTheyChangedInCsvAndJson) {
    Outcome o = cli({"--format", "json", "createeventdest", "-i", "5", "-p", "NAME=N", "TYPE=T", "HOST1=h",
                     "DEFAULT=Y"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "[\n  {\"id\": 5, \"change\": \"create\"},\n  {\"id\": 3, \"change\": \"clear-default\"}\n]\n");
    EXPECT_EQ(o.err, "040I: Event destination 5 was created.\n"
                     "041I: Event destination 5 is now the default server; 3 no longer is.\n");
    o = cli({"editeventdest", "-i", "40", "-p", "DESC=x", "--format", "csv"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "Server ID,Change\r\n40,edit\r\n");
    o = cli({"deleteeventdest", "-i", "40", "7", "8", "-f", "--format", "json"});
    EXPECT_EQ(o.exitCode, 11) << o.err;
    EXPECT_EQ(o.out, "[\n  {\"id\": 40, \"change\": \"delete\"},\n  {\"id\": 7, \"change\": \"delete\"}\n]\n");
    // Nothing changed: an empty array; and nothing at all in a table.
    o = cli({"--format", "json", "createeventdest", "-i", "5", "-p", "NAME=N", "TYPE=T", "HOST1=h"});
    EXPECT_EQ(o.exitCode, 5) << o.err;
    EXPECT_EQ(o.out, "[]\n");
    o = cli({"createeventdest", "-i", "6", "-p", "NAME=N", "TYPE=T", "HOST1=h"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "");
}

TEST_F(Family, MonserverAuditShowsTheChangesSinceATime) {
    ASSERT_EQ(cli({"editeventdest", "-i", "40", "-p", "DESC=Hooks"}).exitCode, 0);
    ASSERT_EQ(cli({"deleteeventdest", "-i", "7", "-f"}).exitCode, 0);
    Outcome all = run({kMonserver, "audit", "--db", db_});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    std::istringstream lines(all.out);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        auto &row = rows.emplace_back();
        for (std::string field; std::getline(fields, field, '\t');) row.push_back(field);
    }
    ASSERT_EQ(rows.size(), 2u) << all.out;
    EXPECT_EQ(std::vector<std::string>(rows[0].begin() + 1, rows[0].begin() + 4),
              (std::vector<std::string>{userName(), "edit", "40"}));
    EXPECT_NE(rows[0][4].find("\"TEXT\":\"Web hooks\""), std::string::npos) << rows[0][4];
    EXPECT_NE(rows[0][5].find("\"TEXT\":\"Hooks\""), std::string::npos) << rows[0][5];
    EXPECT_EQ(std::vector<std::string>(rows[1].begin() + 1, rows[1].begin() + 4),
              (std::vector<std::string>{userName(), "delete", "7"}));
    EXPECT_EQ(rows[1][5], "-");

    // Since the second change: only it.
    Outcome since = run({kMonserver, "audit", "--db", db_, "--since", rows[1][0]});
    EXPECT_EQ(since.exitCode, 0) << since.err;
    EXPECT_EQ(std::count(since.out.begin(), since.out.end(), '\n'), 1) << since.out;
    EXPECT_EQ(run({kMonserver, "audit", "--db", db_, "--since", "2999-01-01"}).out, "");
    Outcome bad = run({kMonserver, "audit", "--db", db_, "--since", "yesterday"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("not a date"), std::string::npos) << bad.err;
}

TEST_F(Family, EachModuleNamesItselfAndHelpShowsItsUsage) {
    Outcome version = moncli({"--version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    Outcome help = moncli({"help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    for (const char *command : {"listeventdest", "createeventdest", "editeventdest", "deleteeventdest"}) {
        SCOPED_TRACE(command);
        // Its own build record, not the one of vieweventdest.so that it links.
        EXPECT_NE(version.out.find("module " + std::string(command) + " 1."), std::string::npos) << version.out;
        EXPECT_NE(help.out.find("\n  " + std::string(command)), std::string::npos) << help.out;
        Outcome usage = moncli({"help", command});
        EXPECT_EQ(usage.exitCode, 0) << usage.err;
        EXPECT_EQ(usage.out.rfind(command, 0), 0u) << usage.out;
    }
    EXPECT_NE(moncli({"help", "createeventdest"}).out.find("HOST1 ... HOST8"), std::string::npos);
    // What becomes of a value with '=' in it, as the command stores it.
    EXPECT_NE(moncli({"createeventdest", "--help"}).out.find("DESC=url=http://x?a=b stores url=http://x?a=b"),
              std::string::npos);
    Outcome unknown = moncli({"help", "renameeventdest"});
    EXPECT_EQ(unknown.exitCode, 64);
    EXPECT_NE(unknown.err.find("unknown command 'renameeventdest'"), std::string::npos) << unknown.err;
}

// DEFAULT=N on a destination that is not the default is no change of the
// default: the one there is stays it, and no message says otherwise.
TEST_F(Family, DefaultNOnAnotherDestinationLeavesTheDefaultAlone) {
    const std::vector<std::vector<std::string>> commands = {
        {"editeventdest", "-i", "40", "-p", "DEFAULT=N"},
        {"editeventdest", "-i", "7", "-p", "DEFAULTSERVER=n", "DESC=still not the default"},
        {"createeventdest", "-i", "5", "-p", "NAME=NEW", "TYPE=M", "HOST1=mx.example.net:25", "DEFAULT=N"},
    };
    for (const auto &command : commands) {
        SCOPED_TRACE(command[0] + " " + command[2]);
        const Outcome o = cli(command);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.err.find("041I"), std::string::npos) << o.err;
        EXPECT_EQ(family_test::dump(db_, "SELECT ID FROM EVNTSERVER WHERE DFLTSRVR = 'Y'"), "3\n");
    }
}

// What the server refuses has a status of its own: a writer holding the
// database makes a change busy (10, worth trying again) and a row that the
// rules refuse makes it invalid (7), each with its message, and neither
// changes anything.
TEST_F(Family, TheServersRefusalsHaveStatusesOfTheirOwn) {
    // Stored by another tool, past the rules: the server checks the whole
    // host list an edit of the hosts writes.
    ASSERT_EQ(test_support::execSql(db_, "UPDATE EVNTSERVER SET HOSTNAME = 'a1 example' WHERE ID = 40"), "");
    const std::string before = state();
    Outcome invalid = cli({"editeventdest", "-i", "40", "-p", "HOST2=b.example:80"});
    EXPECT_EQ(invalid.exitCode, 7) << invalid.err;
    EXPECT_NE(invalid.err.find("073E: "), std::string::npos) << invalid.err;
    EXPECT_NE(invalid.err.find("InvalidValue: "), std::string::npos) << invalid.err;

    // Readers go on; every writer waits its bounded time, then gives up.
    test_support::ForeignLock writer(db_, "BEGIN IMMEDIATE");
    ASSERT_TRUE(writer.held()) << writer.error();
    const std::vector<std::vector<std::string>> changes = {
        {"createeventdest", "-i", "12", "-p", "NAME=N", "TYPE=T", "HOST1=h"},
        {"editeventdest", "-i", "3", "-p", "NAME=B"},
        {"deleteeventdest", "-i", "7", "-f"},
    };
    std::vector<std::vector<std::string>> runs;
    for (const auto &change : changes) {
        runs.push_back({kMoncli, "--config", "/dev/null", "--db", db_});
        runs.back().insert(runs.back().end(), change.begin(), change.end());
    }
    const std::vector<Outcome> busy = runAll(runs);
    EXPECT_EQ(cli({"listeventdest"}).exitCode, 0);
    writer.release();
    for (std::size_t i = 0; i < busy.size(); ++i) {
        SCOPED_TRACE(changes[i].front());
        EXPECT_EQ(busy[i].exitCode, 10) << busy[i].err;
        EXPECT_NE(busy[i].err.find("074E: "), std::string::npos) << busy[i].err;
        EXPECT_NE(busy[i].err.find("DatabaseBusy: "), std::string::npos) << busy[i].err;
    }
    EXPECT_EQ(state(), before);
    // Tried again, it goes through.
    EXPECT_EQ(cli(changes[1]).exitCode, 0);
}

// A change whose COMMIT fails (here: the file size limit is reached while the
// change is written to the log) is reported as failed and leaves the table
// and its audit trail as they were; the same command without the limit then
// works, so the limit alone made the difference.
TEST_F(Family, AChangeThatCannotBeWrittenIsNotReportedDone) {
    // A reader that keeps the write-ahead log and its index open, so that the
    // limited process needs to write only the change itself.
    test_support::ForeignLock reader(db_, "PRAGMA journal_mode = WAL; BEGIN; SELECT count(*) FROM EVNTSERVER");
    ASSERT_TRUE(reader.held()) << reader.error();
    const std::string before = state();
    const std::vector<std::string> edit = {"editeventdest", "-i", "40", "-p", "DESC=" + std::string(1000, 'd')};
    // SIGXFSZ ignored: the write past the limit fails with EFBIG instead of
    // killing the process.
    std::vector<std::string> limited = {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 4; exec \"$@\"", "bash",
                                        kMoncli,     "--config", "/dev/null", "--db", db_};
    limited.insert(limited.end(), edit.begin(), edit.end());
    RunOptions options;
    for (const char *name : {"MONCLI_DB", "MONCLI_SERVER", "MONCLI_FORMAT", "MONCLI_TRACE"})
        options.env[name] = std::nullopt;
    const Outcome failed = run(limited, options);
    EXPECT_NE(failed.exitCode, 0) << failed.err;
    EXPECT_EQ(failed.signal, 0) << "killed by the file size limit";
    EXPECT_EQ(failed.err.find("042I"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err, "");
    reader.release();
    EXPECT_EQ(state(), before);

    const Outcome done = cli(edit);
    EXPECT_EQ(done.exitCode, 0) << done.err;
    EXPECT_EQ(done.err, "042I: Event destination 40 was changed.\n");
    EXPECT_EQ(record(40)[2], std::string(1000, 'd'));
}

TEST_F(Family, AnEmptyTableIsAMessage) {
    ASSERT_EQ(cli({"deleteeventdest", "-i", "3", "40", "7", "-f"}).exitCode, 0);
    for (const char *format : {"table", "json"}) {
        Outcome o = cli({"--format", format, "listeventdest"});
        EXPECT_EQ(o.exitCode, 0) << o.err;
        // json is one array in every case, an empty one here.
        EXPECT_EQ(o.out, std::string(format) == "json" ? "[]\n" : "");
        EXPECT_EQ(o.err, "046I: There are no event destinations.\n");
    }
}

// The classic injections, through every property a text reaches, are
// stored as they were typed.
TEST_F(Family, PropertyTextsAreStoredByteForByte) {
    const std::vector<std::string> texts = {
        "x' OR 'a' LIKE 'a", "'); DELETE FROM EVNTSERVER; --", "a;b;;", "/* c */", "-- d",
        "back\\slash\\'", "ünï ✓ 事件", "\"q\" `b` [c] <d> &e;", std::string(60, 'L') + "'z",
        "tab\there\x01ctl\x1b[2Jesc\x7f",
        // Every '=' after the first: the value is taken whole.
        "url=http://x?a=b", "k=v==w=",
    };
    int id = 100;
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        ++id;
        // A host is a host name, which holds none of these; the text goes
        // into the name and the description.
        std::string host = "h";
        host += std::to_string(id);
        host += ".example";
        Outcome o = cli({"createeventdest", "-i", std::to_string(id), "-p", "NAME=" + text, "DESC=" + text,
                         "TYPE=T", "HOST1=" + host + ":7001"});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(record(id), (std::vector<std::string>{text, "T", text, host, "7001", "N"}));
        o = cli({"editeventdest", "-i", std::to_string(id), "-p", "NAME=" + text + "2", "DESCRIPTION=" + text + "3",
                 "HOST2=" + host + "4"});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(record(id), (std::vector<std::string>{text + "2", "T", text + "3", host + "," + host + "4",
                                                        "7001,0", "N"}));
    }
    EXPECT_EQ(family_test::dump(db_, "SELECT count(*) FROM EVNTSERVER"), "15\n");
}

TEST_F(Family, OfTwoConcurrentCreatesOfOneIdExactlyOneWins) {
    for (int id = 200; id < 205; ++id) {
        std::vector<std::vector<std::string>> runs;
        for (const char *name : {"FIRST", "SECOND"})
            runs.push_back({kMoncli, "--config", "/dev/null", "--db", db_, "createeventdest", "-i",
                            std::to_string(id), "-p", std::string("NAME=") + name, "TYPE=T", "HOST1=h"});
        std::vector<Outcome> outcomes = runAll(runs);
        const int winner = outcomes[0].exitCode == 0 ? 0 : 1;
        EXPECT_EQ(outcomes[winner].exitCode, 0) << outcomes[winner].err;
        EXPECT_EQ(outcomes[1 - winner].exitCode, 5) << outcomes[1 - winner].err;
        EXPECT_NE(outcomes[1 - winner].err.find("021E: "), std::string::npos) << outcomes[1 - winner].err;
        EXPECT_EQ(record(id)[0], winner == 0 ? "FIRST" : "SECOND");
    }
}

// Fifty edits of one destination at once, each of one property: every one
// lands, one after the other, and none undoes another; a reader meanwhile
// sees every record whole.
TEST_F(Family, ConcurrentEditsOfOneDestinationAllLand) {
    ASSERT_EQ(cli({"createeventdest", "-i", "20", "-p", "NAME=N", "DESC=D", "TYPE=T", "HOST1=h1:7001",
                   "HOST2=h2:7002", "HOST3=h3:7003", "HOST4=h4:7004", "HOST5=h5:7005", "HOST6=h6:7006",
                   "HOST7=h7:7007", "HOST8=h8:7008"})
                  .exitCode,
              0);
    const std::vector<std::string> properties = {"NAME", "DESC", "HOST1", "HOST2", "HOST3",
                                                 "HOST4", "HOST5", "HOST6", "HOST7", "HOST8"};
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < 50; ++i) {
        const std::string &p = properties[static_cast<std::size_t>(i) % properties.size()];
        std::string value(1, p.rfind("HOST", 0) == 0 ? 'e' : 'v');
        value += std::to_string(i);
        if (value.front() == 'e') value.append(":").append(std::to_string(7100 + i));
        runs.push_back({kMoncli, "--config", "/dev/null", "--db", db_, "editeventdest", "-i", "20", "-p",
                        p + "=" + value});
    }
    std::atomic<bool> editing{true};
    std::vector<std::string> halfSeen;
    int reads = 0;
    std::thread reader([&] {
        while (editing || reads == 0) {
            ++reads;
            Outcome o = cli({"--format", "csv", "vieweventdest", "-i", "20"});
            // Eight addresses, each HOST:PORT, whatever the edits did so far.
            std::istringstream lines(o.out);
            std::string header, row;
            std::getline(lines, header);
            std::getline(lines, row);
            int addresses = 0;
            std::istringstream cells(row);
            for (std::string cell; std::getline(cells, cell, ',');) addresses += cell.find(':') != std::string::npos;
            if (o.exitCode != 0 || addresses != 8) halfSeen.push_back(o.out + o.err);
        }
    });
    std::vector<Outcome> outcomes = runAll(runs);
    editing = false;
    reader.join();
    for (const Outcome &o : outcomes) EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_TRUE(halfSeen.empty()) << halfSeen.front();
    EXPECT_GT(reads, 0);

    // The audit trail is one chain: each edit starts from the record the one
    // before it left, and changes only what it named.
    const auto rows = family_test::rows(db_, "SELECT BEFORE, AFTER FROM AUDIT WHERE COMMAND = 'edit' ORDER BY SEQ");
    ASSERT_EQ(rows.size(), 50u);
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], rows[i - 1][1]) << i;
    EXPECT_EQ(family_test::dump(db_, "SELECT json_object('SRVRNAME', SRVRNAME, 'SRVRTYPE', SRVRTYPE, 'TEXT', "
                                     "TEXT, 'HOSTNAME', HOSTNAME, 'PORT', PORT, 'DFLTSRVR', DFLTSRVR) FROM "
                                     "EVNTSERVER WHERE ID = 20"),
              rows.back()[1] + "\n");
    // Each edit changed exactly one property: the name, the description, or
    // the host and port at one position.
    const auto fields = family_test::rows(
        db_, "SELECT json_extract(BEFORE, '$.SRVRNAME'), json_extract(AFTER, '$.SRVRNAME'), "
             "json_extract(BEFORE, '$.TEXT'), json_extract(AFTER, '$.TEXT'), json_extract(BEFORE, '$.HOSTNAME'), "
             "json_extract(AFTER, '$.HOSTNAME'), json_extract(BEFORE, '$.PORT'), json_extract(AFTER, '$.PORT') "
             "FROM AUDIT WHERE COMMAND = 'edit' ORDER BY SEQ");
    auto split = [](const std::string &list) {
        std::vector<std::string> parts;
        std::istringstream in(list);
        for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
        return parts;
    };
    for (const auto &f : fields) {
        int properties = (f[0] != f[1]) + (f[2] != f[3]);
        const auto hostsBefore = split(f[4]), hostsAfter = split(f[5]), portsBefore = split(f[6]),
                   portsAfter = split(f[7]);
        ASSERT_EQ(hostsAfter.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i)
            properties += hostsBefore[i] != hostsAfter[i] || portsBefore[i] != portsAfter[i];
        EXPECT_EQ(properties, 1) << f[4] << " -> " << f[5];
    }
    // Every property ends with the value of one of its own edits.
    const std::vector<std::string> r = record(20);
    EXPECT_EQ(r[0].front(), 'v');
    EXPECT_EQ(r[2].front(), 'v');
    EXPECT_EQ(r[3].find("h"), std::string::npos) << r[3];
}

// ------------------------------------------------------------- over HTTP ----

std::string writeToken(const std::string &path, const std::string &token) {
    std::ofstream(path) << token << "\n";
    chmod(path.c_str(), 0600);
    return path;
}

class FamilyRemote : public Family {
protected:
    void SetUp() override {
        Family::SetUp();
        editor_ = addUser("erin", {"--may-view", "--may-edit"});
        viewer_ = addUser("vic", {"--may-view"});
        server_ = std::make_unique<Background>(
            std::vector<std::string>{kMonserver, "serve", "--quiet", "--db", db_, "--listen", "127.0.0.1:0"});
        std::optional<std::string> line = server_->firstLine(10s);
        ASSERT_TRUE(line.has_value()) << "monserver serve did not start";
        address_ = line->substr(13);
        port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
    }
    std::string addUser(const std::string &name, std::vector<std::string> rights) {
        std::vector<std::string> argv = {kMonserver, "add-user", "--db", db_, name};
        argv.insert(argv.end(), rights.begin(), rights.end());
        Outcome o = run(argv);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        tokens_[name] = o.out.substr(0, o.out.find('\n'));
        return writeToken(dir_.file(name + ".token"), tokens_[name]);
    }
    Outcome remote(std::vector<std::string> args, const std::string &tokenFile, RunOptions options = {}) {
        args.insert(args.begin(), {"--server", "http://" + address_, "--timeout", "5", "--token-file", tokenFile});
        return moncli(args, std::move(options));
    }
    std::unique_ptr<Background> server_;
    std::string address_;
    int port_ = 0;
    std::string editor_, viewer_;
    std::map<std::string, std::string> tokens_;
};

TEST_F(FamilyRemote, TheCommandsWorkOverHttpForAnEditor) {
    Outcome o = remote({"createeventdest", "-i", "9", "-p", "NAME=REMOTE", "TYPE=Web service", "HOST1=r.example:7009"},
                       editor_);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    o = remote({"editeventdest", "-i", "9", "-p", "HOST2=s.example:7010"}, editor_);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(record(9), (std::vector<std::string>{"REMOTE", "W", "", "r.example,s.example", "7009,7010", "N"}));
    o = remote({"listeventdest"}, viewer_);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.out.find("REMOTE"), std::string::npos);
    RunOptions yes;
    yes.input = "y\n";
    o = remote({"deleteeventdest", "-i", "9"}, editor_, yes);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_TRUE(record(9).empty());
    EXPECT_EQ(family_test::dump(db_, "SELECT USER, COMMAND, ID FROM AUDIT WHERE ID >= 0 ORDER BY SEQ"),
              "erin|create|9\nerin|edit|9\nerin|delete|9\n");
}

// The server's refusals of a change come in 4xx answers; each command
// reads them as it reads them in-process: the same status and message.
TEST_F(FamilyRemote, TheServersRefusalsReadAsTheyDoInProcess) {
    const std::vector<std::vector<std::string>> cases = {
        {"createeventdest", "-i", "3", "-p", "NAME=a", "TYPE=T", "HOST1=h"},  // Exists
        {"editeventdest", "-i", "8", "-p", "NAME=a"},                          // NotFound
        {"deleteeventdest", "-i", "8", "9", "-f"},                              // NotFound
    };
    const std::string before = state();
    for (const auto &args : cases) {
        SCOPED_TRACE(args.front());
        const Outcome local = cli(args);
        const Outcome over = remote(args, editor_);
        EXPECT_NE(local.exitCode, 0) << local.err;
        EXPECT_EQ(over.exitCode, local.exitCode) << over.err;
        EXPECT_EQ(over.err, local.err);
        EXPECT_EQ(over.out, local.out);
    }
    EXPECT_EQ(state(), before);
}

TEST_F(FamilyRemote, AViewerChangesNothingEvenWhenSkippingTheHostsCheck) {
    const std::string before = state();
    Outcome o = remote({"editeventdest", "-i", "3", "-p", "NAME=VIC"}, viewer_);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_EQ(o.err, "020E: You are not authorized to change event destinations.\n"
                     "moncli: the server's administrator grants the right with: monserver grant --db DATABASE "
                     "NAME --view --edit, NAME being the user of the token in " + viewer_ + "\n");
    const std::string answer =
        family_test::post(port_, tokens_["vic"], soap::queryRequest("UPDATE TQCAT.EVNTSERVER SET SRVRNAME = 'VIC' WHERE ID = 3"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    EXPECT_NE(answer.find("NotAuthorized: user 'vic' may not edit"), std::string::npos) << answer;
    EXPECT_EQ(state(), before);
    // The same request with the editor's token goes through.
    const std::string done =
        family_test::post(port_, tokens_["erin"], soap::queryRequest("UPDATE TQCAT.EVNTSERVER SET SRVRNAME = 'ERIN' WHERE ID = 3"));
    EXPECT_EQ(done.rfind("HTTP/1.1 200", 0), 0u) << done;
    EXPECT_EQ(record(3)[0], "ERIN");
}

}  // namespace
}  // namespace e2e

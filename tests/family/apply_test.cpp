// exporteventdest and applyeventdest as a user runs them: a file exported
// from one server and applied to another, the plan, its refusals, and a
// record that changes between the plan and its application.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/tools.h"
#include "tests/family/dbread.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Values that a copy through JSON could lose: a description of "-", an
// empty one, quotes and a backslash, a port of 0, a host that is an IPv4
// address, bytes that are not UTF-8, a control character. (A port with a
// leading zero or a host with a ':' breaks the destination rules, which
// the server keeps.)
const std::vector<Destination> kSource = {
    {0, "EVENTS_HUB", "T", "Hub for the \"north\" agents \\ rack 2", "hub1.example.org,hub2.example.org", "7320,0",
     "Y"},
    {4, "DASH", "W", "-", "dash.example.org", "8080", "N"},
    {17, "MAILROOM", "M", "", "192.0.2.25,mx.example.org", "2525,25", "N"},
    {640, "RAW\xff\xfe", "T", "tab\there\x1b[0m", "raw.example.org", "7001", "N"},
};

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeAll(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Drops the last destination of an exported file (640, of the highest ID).
void dropLast(std::string &text) {
    const auto last = text.rfind(",\n    {\"id\"");
    ASSERT_NE(last, std::string::npos);
    text.erase(last, text.find('\n', last + 2) - last);
}

class Apply : public testing::Test {
protected:
    void SetUp() override {
        makeDatabase(source_, kSource);
        makeDatabase(target_, {});
    }
    Outcome on(const std::string &db, std::vector<std::string> args, RunOptions options = {}) {
        args.insert(args.begin(), {"--db", db});
        return moncli(args, std::move(options));
    }
    // The table and its audit trail.
    std::string state(const std::string &db) {
        return family_test::dump(db, "SELECT * FROM EVNTSERVER ORDER BY ID") +
               family_test::dump(db, "SELECT count(*) FROM AUDIT");
    }
    std::string exported(const std::string &db) {
        Outcome o = on(db, {"exporteventdest"});
        EXPECT_EQ(o.exitCode, 0) << o.err;
        return o.out;
    }
    std::string writeFile(const std::string &name, const std::string &text) {
        const std::string path = dir_.file(name);
        writeAll(path, text);
        return path;
    }

    TempDir dir_;
    std::string source_ = dir_.file("a.db"), target_ = dir_.file("b.db");
};

TEST_F(Apply, AnExportAppliedToAnEmptyServerMakesItTheSameByteForByte) {
    const std::string file = writeFile("a.json", exported(source_));
    Outcome applied = on(target_, {"--format", "csv", "applyeventdest", "-f", file});
    ASSERT_EQ(applied.exitCode, 0) << applied.err;
    EXPECT_EQ(applied.out,
              "Server ID,Change,Field,Old value,New value\r\n0,create,,,\r\n4,create,,,\r\n17,create,,,\r\n"
              "640,create,,,\r\n");
    EXPECT_EQ(applied.err, "051I: The plan was applied: 4 created, 0 changed, 0 deleted.\n");
    EXPECT_EQ(family_test::dump(target_, "SELECT * FROM EVNTSERVER ORDER BY ID"),
              family_test::dump(source_, "SELECT * FROM EVNTSERVER ORDER BY ID"));
    EXPECT_EQ(exported(target_), readAll(file));
    for (const char *format : {"table", "csv", "json"}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(on(target_, {"--format", format, "listeventdest"}).out,
                  on(source_, {"--format", format, "listeventdest"}).out);
        EXPECT_EQ(on(target_, {"--format", format, "vieweventdest", "-i", "0", "4", "17", "640"}).out,
                  on(source_, {"--format", format, "vieweventdest", "-i", "0", "4", "17", "640"}).out);
    }
    EXPECT_EQ(family_test::dump(target_, "SELECT COMMAND, ID FROM AUDIT WHERE ID >= 0 ORDER BY SEQ"),
              "create|0\ncreate|4\ncreate|17\ncreate|640\n");

    // Again: nothing to do, nothing written, not even an audit row.
    const std::string before = state(target_);
    Outcome again = on(target_, {"--format", "json", "applyeventdest", "-f", file, "--prune"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "[]\n");
    EXPECT_EQ(again.err, "050I: The server already holds what the file says; nothing to change.\n");
    EXPECT_EQ(state(target_), before);
}

TEST_F(Apply, ThePlanNamesEachChangedFieldAndADryRunChangesNothing) {
    std::string text = exported(source_);
    auto replace = [&text](const std::string &from, const std::string &to) {
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace("\"description\": \"-\"", "\"description\": \"dashes - and more\"");
    replace("{\"host\": \"192.0.2.25\", \"port\": 2525}, ", "");
    replace("\"id\": 0, \"name\": \"EVENTS_HUB\", \"type\": \"T\"", "\"id\": 0, \"name\": \"EVENTS_HUB\", \"type\": \"W\"");
    // 17 becomes the default, which 0 is now.
    replace("\"default\": \"Y\"", "\"default\": \"N\"");
    replace("\"id\": 17, \"name\": \"MAILROOM\", \"type\": \"M\", \"description\": \"\", \"default\": \"N\"",
            "\"id\": 17, \"name\": \"MAILROOM\", \"type\": \"M\", \"description\": \"\", \"default\": \"Y\"");
    // 640 goes, 30 comes.
    dropLast(text);
    replace("{\"id\": 4,", "{\"id\": 30, \"name\": \"FRESH\", \"type\": \"M\", \"addresses\": [{\"host\": "
                           "\"mx9.example.org\"}]},\n    {\"id\": 4,");
    const std::string file = writeFile("b.json", text);

    const std::string before = state(source_);
    const std::string plan =
        "Server ID,Change,Field,Old value,New value\r\n"
        "0,edit,type,T,W\r\n"
        "0,edit,default,Y,N\r\n"
        "4,edit,description,-,dashes - and more\r\n"
        "17,edit,default,N,Y\r\n"
        "17,edit,address1,192.0.2.25:2525,mx.example.org:25\r\n"
        "17,edit,address2,mx.example.org:25,\r\n"
        "30,create,,,\r\n"
        "640,delete,,,\r\n";
    Outcome dry = on(source_, {"--format", "csv", "applyeventdest", "-f", file, "--prune", "--dry-run"});
    EXPECT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_EQ(dry.out, plan);
    EXPECT_EQ(dry.err, "052I: Dry run: nothing was changed.\n");
    EXPECT_EQ(state(source_), before);

    // Without --prune, 640 stays; the rest is the same plan.
    Outcome kept = on(source_, {"--format", "csv", "applyeventdest", "-f", file, "--dry-run"});
    EXPECT_EQ(kept.out, plan.substr(0, plan.rfind("640,delete")));

    // A plan that deletes asks first; N (or the end of input) changes nothing.
    for (const char *answer : {"N\n", ""}) {
        RunOptions options;
        options.input = answer;
        Outcome no = on(source_, {"applyeventdest", "-f", file, "--prune"}, options);
        EXPECT_EQ(no.exitCode, 4) << no.err;
        EXPECT_NE(no.err.find("The plan deletes the event destinations 640. Apply it? Answer Y or N:"),
                  std::string::npos)
            << no.err;
        EXPECT_NE(no.err.find("057I: Nothing was changed.\n"), std::string::npos) << no.err;
        EXPECT_EQ(state(source_), before);
    }
    // From standard input the question cannot be asked: --yes it is.
    RunOptions piped;
    piped.input = text;
    Outcome unasked = on(source_, {"applyeventdest", "--prune"}, piped);
    EXPECT_EQ(unasked.exitCode, 6) << unasked.err;
    EXPECT_NE(unasked.err.find("058E"), std::string::npos) << unasked.err;
    EXPECT_EQ(state(source_), before);

    Outcome yes = on(source_, {"applyeventdest", "-f", "-", "--prune", "--yes"}, piped);
    EXPECT_EQ(yes.exitCode, 0) << yes.err;
    EXPECT_NE(yes.err.find("051I: The plan was applied: 1 created, 3 changed, 1 deleted.\n"), std::string::npos)
        << yes.err;
    EXPECT_EQ(family_test::dump(source_, "SELECT ID, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM EVNTSERVER ORDER BY ID"),
              "0|W|Hub for the \"north\" agents \\ rack 2|hub1.example.org,hub2.example.org|7320,0|N\n"
              "4|W|dashes - and more|dash.example.org|8080|N\n"
              "17|M||mx.example.org|25|Y\n"
              "30|M||mx9.example.org|0|N\n");
    // One audit row per change, and no clear-default: the plan moved the flag itself.
    EXPECT_EQ(family_test::dump(source_, "SELECT COMMAND, ID FROM AUDIT WHERE ID >= 0 ORDER BY SEQ"),
              "delete|640\nedit|0\nedit|4\nedit|17\ncreate|30\n");
    Outcome again = on(source_, {"applyeventdest", "-f", file, "--prune"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err, "050I: The server already holds what the file says; nothing to change.\n");
}

TEST_F(Apply, AFileThatIsNotValidIsRefusedNamingTheIdAndFieldBeforeAnythingIsSent) {
    auto file = [](const std::string &destinations) {
        return "{\"format\": 1, \"destinations\": [" + destinations + "]}";
    };
    const std::string good = R"("name": "N", "type": "T", "addresses": [{"host": "h.example.org", "port": 1}])";
    struct Case {
        const char *name;
        std::string text;
        const char *says;
    } cases[] = {
        {"not JSON", "{\"format\": 1, \"destinations\": [", "not valid JSON"},
        {"not UTF-8", file("{\"id\": 1, \"name\": \"\xff\", \"type\": \"T\", \"addresses\": []}"), "not valid JSON"},
        {"no format", "{\"destinations\": []}", "\"format\" is missing"},
        {"another format", "{\"format\": 2, \"destinations\": []}", "format 2 is not one"},
        {"unknown top-level field", "{\"format\": 1, \"destinations\": [], \"extra\": 1}", "unknown field \"extra\""},
        {"unknown field", file("{\"id\": 5, " + good + ", \"colour\": \"red\"}"),
         "destination 5: unknown field \"colour\""},
        {"unknown address field", file(R"({"id": 5, "name": "N", "type": "T", "addresses": [{"host": "h", "weight": 2}]})"),
         "destination 5, field \"address1\": unknown field \"weight\""},
        {"a field twice", file("{\"id\": 5, " + good + ", \"name\": \"M\"}"), "\"name\" is given twice"},
        {"ID out of range", file("{\"id\": 1000, " + good + "}"), "field \"id\": 1000 is not a server ID"},
        {"ID as text", file("{\"id\": \"5\", " + good + "}"), "field \"id\": \"5\" is not a server ID"},
        {"no ID", file("{" + good + "}"), "destination number 1 of the list has no \"id\""},
        {"same ID twice", file("{\"id\": 5, " + good + "}, {\"id\": 5, " + good + "}"), "destination 5 is given twice"},
        {"empty name", file(R"({"id": 5, "name": "", "type": "T", "addresses": [{"host": "h"}]})"),
         "destination 5, field \"name\": is empty"},
        {"bad type", file(R"({"id": 5, "name": "N", "type": "Q", "addresses": [{"host": "h"}]})"),
         "destination 5, field \"type\": \"Q\" is not a server type"},
        {"bad default", file(R"({"id": 5, "name": "N", "type": "T", "default": "yes", "addresses": [{"host": "h"}]})"),
         "destination 5, field \"default\""},
        {"two defaults", file(R"({"id": 5, "name": "N", "type": "T", "default": "Y", "addresses": [{"host": "h"}]},
                                {"id": 6, "name": "N", "type": "T", "default": "Y", "addresses": [{"host": "h"}]})"),
         "destination 6, field \"default\": a second default server"},
        {"no address", file(R"({"id": 5, "name": "N", "type": "T", "addresses": []})"), "destination 5, field \"addresses\""},
        {"nine addresses", file(R"({"id": 5, "name": "N", "type": "T", "addresses": [{"host": "h"}, {"host": "h"},
            {"host": "h"}, {"host": "h"}, {"host": "h"}, {"host": "h"}, {"host": "h"}, {"host": "h"}, {"host": "h"}]})"),
         "destination 5, field \"addresses\""},
        {"port out of range", file(R"({"id": 5, "name": "N", "type": "T", "addresses": [{"host": "h", "port": 65536}]})"),
         "destination 5, field \"address1\": the port 65536"},
        {"comma in a host", file(R"({"id": 5, "name": "N", "type": "T", "addresses": [{"host": "a,b"}]})"),
         "destination 5, field \"address1\": the host \"a,b\""},
    };
    const std::string before = state(source_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile("bad.json", c.text);
        // Even with --prune and --yes nothing is sent.
        Outcome o = on(source_, {"applyeventdest", "-f", path, "--prune", "--yes"});
        EXPECT_EQ(o.exitCode, 7) << o.err;
        EXPECT_EQ(o.err.rfind("054E: The destinations file is refused and nothing was sent: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(state(source_), before);
    }
    Outcome missing = on(source_, {"applyeventdest", "-f", dir_.file("none.json")});
    EXPECT_EQ(missing.exitCode, 6);
    EXPECT_NE(missing.err.find("053E: The destinations file cannot be read: " + dir_.file("none.json") +
                               ": No such file or directory"),
              std::string::npos)
        << missing.err;
}

TEST_F(Apply, ARecordChangedBetweenThePlanAndItsApplicationIsAConflictAndNothingChanges) {
    // The plan edits 4 and deletes 640; while moncli asks whether to apply
    // it, another user edits 4.
    std::string text = exported(source_);
    text.replace(text.find("\"description\": \"-\""), 18, "\"description\": \"planned\"");
    dropLast(text);
    const std::string file = writeFile("plan.json", text);
    const std::string fifo = dir_.file("answer");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string errors = dir_.file("stderr");
    Background apply({"/bin/sh", "-c",
                      "exec \"$0\" --config /dev/null --db \"$1\" applyeventdest -f \"$2\" --prune < \"$3\"", kMoncli,
                      source_, file, fifo},
                     {}, errors);
    const int answer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(answer, 0);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (apply.stderrText().find("Apply it?") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(apply.stderrText().find("Apply it?"), std::string::npos) << apply.stderrText();

    Outcome meanwhile = on(source_, {"editeventdest", "-i", "4", "-p", "DESC=someone else's"});
    ASSERT_EQ(meanwhile.exitCode, 0) << meanwhile.err;
    const std::string after = state(source_);
    ASSERT_EQ(::write(answer, "Y\n", 2), 2);
    ::close(answer);
    EXPECT_EQ(apply.wait(20s), 9);
    EXPECT_NE(apply.stderrText().find("055E: The event destination 4 changed since the plan was read; nothing "
                                      "was changed."),
              std::string::npos)
        << apply.stderrText();
    EXPECT_EQ(state(source_), after);
}

}  // namespace
}  // namespace e2e

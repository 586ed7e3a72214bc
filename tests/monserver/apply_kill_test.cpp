// A server killed (SIGKILL) while it applies a plan of 1,000 changes: once
// it is started again, the table and the audit trail are both as they were
// before the plan or both as the whole plan left them, never in between,
// and the store passes `monserver check`. On either engine. And the case
// such a kill found: an SQLite file left with a hot rollback journal is
// served as it was before the killed change.
#include "monserver/audit.h"
#include "monserver/database.h"
#include "monserver/server.h"
#include "soap/soap.h"
#include "tests/e2e/process.h"
#include "tests/monserver/engines.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::Engine;
using Clock = std::chrono::steady_clock;

const std::string kMonserver = MONSERVER_PATH;

// IDs 0-499 are there before the plan; it deletes 250-499, edits 0-249 and
// creates 500-999. Long descriptions make the changes outgrow SQLite's page
// cache, so that pages reach the write-ahead log before the commit.
constexpr int kBefore = 500, kEdits = 250, kCreates = 500;
constexpr int kChanges = kEdits + (kBefore - kEdits) + kCreates;

std::string description(int id, char fill) { return "rack " + std::to_string(id) + " " + std::string(960, fill); }

std::string quoted(const std::string &text) { return "'" + text + "'"; }

struct Row {
    int id;
    std::string name, text, host;
};
Row original(int id) {
    return {id, "D" + std::to_string(id), description(id, 'a'), "relay" + std::to_string(id) + ".example.test"};
}

// "AND col = value ..." of a row as it is before the plan.
std::string expecting(const Row &r) {
    return " AND SRVRNAME = " + quoted(r.name) + " AND SRVRTYPE = 'T' AND TEXT = " + quoted(r.text) +
           " AND HOSTNAME = " + quoted(r.host) + " AND PORT = '7320' AND DFLTSRVR = 'N'";
}

// The plan as applyeventdest sends it: deletes, edits, creates.
std::string plan() {
    std::string out;
    for (int id = kEdits; id < kBefore; ++id)
        out += "DELETE FROM TQCAT.EVNTSERVER WHERE ID = " + std::to_string(id) + expecting(original(id)) + ";\n";
    for (int id = 0; id < kEdits; ++id)
        out += "UPDATE TQCAT.EVNTSERVER SET TEXT = " + quoted(description(id, 'e')) + " WHERE ID = " +
               std::to_string(id) + expecting(original(id)) + ";\n";
    for (int id = kBefore; id < kBefore + kCreates; ++id)
        out += "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR) VALUES (" +
               std::to_string(id) + ", 'N" + std::to_string(id) + "', 'W', " + quoted(description(id, 'c')) +
               ", 'web" + std::to_string(id) + ".example.test', '8080', 'N');\n";
    return out;
}

// What the audit command printed, one entry a line.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class ApplyKill : public testing_support::EngineTest {
protected:
    // A store of the rows before the plan, with a user who may edit.
    std::string store() {
        const std::string at = location("events" + std::to_string(++made_) + ".db");
        std::vector<std::string> keep;
        keep.reserve(3 * kBefore);
        std::vector<monserver::Destination> rows;
        for (int id = 0; id < kBefore; ++id) {
            const Row r = original(id);
            const char *name = keep.emplace_back(r.name).c_str();
            const char *text = keep.emplace_back(r.text).c_str();
            const char *host = keep.emplace_back(r.host).c_str();
            rows.push_back({id, name, "T", text, host, "7320", "N"});
        }
        std::string error;
        EXPECT_TRUE(monserver::createDatabase(at, rows, "", error)) << error;
        const monserver::TokenDelivery deliver = [this](std::string_view token, std::string &) {
            token_ = std::string(token);
            return true;
        };
        EXPECT_TRUE(monserver::addUser(at, "edna", true, deliver, error, true)) << error;
        return at;
    }

    // Starts `monserver serve` on the store; its port, 0 when it did not start.
    int serve(const std::string &at) {
        server_ = std::make_unique<e2e::Background>(
            std::vector<std::string>{kMonserver, "serve", "--db", at, "--listen", "127.0.0.1:0", "--quiet"},
            std::map<std::string, std::optional<std::string>>{}, dir_.file("serve.err"));
        const auto line = server_->firstLine(20s);
        const std::string prefix = "listening on 127.0.0.1:";
        if (!line || line->rfind(prefix, 0) != 0) {
            ADD_FAILURE() << line.value_or("(no line)") << server_->stderrText();
            return 0;
        }
        return std::stoi(line->substr(prefix.size()));
    }

    // The answer's body, or nothing when there was none (the server went).
    std::optional<std::string> post(int port, const std::string &sql) const {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60);
        client.set_write_timeout(60);
        const auto res = client.Post("/", {{"Authorization", "Bearer " + token_}}, soap::queryRequest(sql),
                                     "text/xml; charset=utf-8");
        if (!res) return std::nullopt;
        return res->body;
    }

    std::string table(int port) const {
        return post(port, "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM TQCAT.EVNTSERVER")
            .value_or("(no answer)");
    }
    // The audit trail as `monserver audit` prints it.
    static std::vector<std::string> audit(const std::string &at) {
        std::ostringstream out;
        std::string error;
        bool usage = false;
        EXPECT_TRUE(monserver::showAudit(at, {}, monserver::AuditFormat::Text, out,
                                         [](std::string_view s) { return std::string(s); }, error, usage))
            << error;
        return lines(out.str());
    }

    std::unique_ptr<e2e::Background> server_;
    std::string token_;
    int made_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Engines, ApplyKill, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         testing_support::engineName);

TEST_P(ApplyKill, AServerKilledDuringAnApplyKeepsEveryChangeOrNone) {
    const std::string changes = plan();

    // A plan applied whole, timed: what "after" looks like, and how long
    // the kills below have to land in.
    std::string after;
    std::chrono::microseconds took{};
    {
        const std::string at = store();
        const int port = serve(at);
        ASSERT_NE(port, 0);
        const auto start = Clock::now();
        const auto answer = post(port, changes);
        took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        ASSERT_TRUE(answer);
        ASSERT_NE(answer->find(std::to_string(kChanges)), std::string::npos) << answer->substr(0, 2000);
        after = table(port);
        ASSERT_NE(after.find("web999.example.test"), std::string::npos);
        ASSERT_EQ(after.find("relay499.example.test"), std::string::npos);
    }

    // Killed at several moments across that time, from the request's start.
    int whole = 0, none = 0;
    for (const double at : {0.2, 0.4, 0.55, 0.7, 0.85, 1.0}) {
        SCOPED_TRACE("killed at " + std::to_string(at) + " of " + std::to_string(took.count()) + " us");
        const std::string db = store();
        int port = serve(db);
        ASSERT_NE(port, 0);
        const std::string before = table(port);
        const std::vector<std::string> trail = audit(db);

        std::optional<std::string> answer;
        const auto start = Clock::now();
        std::thread apply([&] { answer = post(port, changes); });
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(took * at));
        server_->signal(SIGKILL);
        apply.join();
        ASSERT_TRUE(server_->wait(10s).has_value());

        port = serve(db);
        ASSERT_NE(port, 0);
        const std::string now = table(port);
        ASSERT_EQ(server_->stop(), 0) << server_->stderrText();
        const std::vector<std::string> trailNow = audit(db);
        if (now == before) {
            ++none;
            EXPECT_EQ(trailNow, trail) << "the table is as before the plan, the audit is not";
        } else {
            ++whole;
            EXPECT_TRUE(now == after) << "the table holds part of the plan";
            ASSERT_EQ(trailNow.size(), trail.size() + kChanges) << "the table holds the plan, the audit not all";
            // One row a change, each ID once, with the change made to it.
            std::map<std::string, int> kinds;
            std::set<int> ids;
            for (std::size_t i = trail.size(); i < trailNow.size(); ++i) {
                std::vector<std::string> f;
                std::istringstream fields(trailNow[i]);
                for (std::string cell; std::getline(fields, cell, '\t');) f.push_back(cell);
                ASSERT_GE(f.size(), 6u) << trailNow[i];
                ++kinds[f[2]];
                const int id = std::stoi(f[3]);
                ids.insert(id);
                const char *kind = id < kEdits ? "edit" : id < kBefore ? "delete" : "create";
                EXPECT_EQ(f[2], kind) << trailNow[i].substr(0, 200);
            }
            EXPECT_EQ(ids.size(), static_cast<std::size_t>(kChanges));
        }
        const e2e::Outcome check = e2e::run({kMonserver, "check", "--db", db});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
        EXPECT_NE((check.out + check.err).find(": ok"), std::string::npos) << check.out << check.err;
        // The client of a server killed before its answer gets none.
        if (answer) {
            EXPECT_TRUE(now == after) << "answered, yet the plan is not in the store";
        }
    }
    std::printf("[figure] plan of %d changes applied in %.1f ms; of 6 kills across it, %d left the whole plan, %d "
                "none of it\n",
                kChanges, static_cast<double>(took.count()) / 1000, whole, none);
}

// A change in rollback-journal mode (the switch to WAL is one) killed after
// it wrote pages into the file leaves a journal that only a writer may roll
// back; the server, which reads through read-only connections, refused to
// start ("attempt to write a readonly database") until a writer came.
TEST(KilledWriter, AFileWithAHotJournalIsServedAsItWasBeforeTheChange) {
    testing_support::TempDir dir;
    const std::string at = dir.file("events.db");
    std::vector<std::string> texts;
    for (int id = 0; id < 200; ++id) texts.push_back(description(id, 'a'));
    std::vector<monserver::Destination> rows;
    for (int id = 0; id < 200; ++id)
        rows.push_back({id, "D", "T", texts[static_cast<std::size_t>(id)].c_str(), "h", "1", "N"});
    std::string error;
    ASSERT_TRUE(monserver::createDatabase(at, rows, "edna", error)) << error;

    // The writer: a cache of a few pages spills the change into the file
    // before the commit that never comes.
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(at.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
            sqlite3_exec(db, "PRAGMA cache_size = 2; BEGIN; UPDATE EVNTSERVER SET TEXT = 'lost';", nullptr, nullptr,
                         nullptr);
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status));
    struct stat journal {};
    ASSERT_EQ(::stat((at + "-journal").c_str(), &journal), 0) << "no journal was left";
    ASSERT_GT(journal.st_size, 0);

    monserver::Server::Options options;
    options.quickCheck = true;
    auto server = monserver::Server::open(at, options, error);
    ASSERT_TRUE(server) << error;
    const auto reply = server->answer(soap::queryRequest("SELECT TEXT FROM TQCAT.EVNTSERVER WHERE ID = 7"), "edna");
    ASSERT_FALSE(reply.isFault()) << reply.fault.message;
    EXPECT_NE(std::string(reply.text()).find(texts[7]), std::string::npos) << reply.text();
    server.reset();
    const e2e::Outcome check = e2e::run({kMonserver, "check", "--db", at});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

}  // namespace

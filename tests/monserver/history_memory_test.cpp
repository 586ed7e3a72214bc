// What one destination's history and a late revert cost `monserver serve`
// in memory when the audit trail is large: about what the answer holds,
// not what the audit holds. On either engine.
#include "monserver/database.h"
#include "soap/soap.h"
#include "tests/e2e/process.h"
#include "tests/monserver/engines.h"
#include "tests/monserver/fixture.h"
#include "tests/soap/table.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::Engine;

const std::string kMonserver = MONSERVER_PATH;

// 20,000 rows of about 1 KB each, spread over the IDs 0-999: 20 a destination.
constexpr int kRows = 20000;

class HistoryMemory : public testing_support::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        at_ = location();
        std::string error;
        ASSERT_TRUE(monserver::createDatabase(at_, testing_support::smallTable(), "", error)) << error;
        const e2e::Outcome added = e2e::run({kMonserver, "add-user", "--db", at_, "edna", "--may-view", "--may-edit"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        token_ = added.out.substr(0, 64);
        fill();
        // A sanitizer build keeps freed memory aside to catch late uses,
        // which would hide what the server itself holds.
        const char *asan = std::getenv("ASAN_OPTIONS");
        const std::string sanitizer =
            std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
        server_ = std::make_unique<e2e::Background>(
            std::vector<std::string>{kMonserver, "serve", "--db", at_, "--listen", "127.0.0.1:0", "--quiet"},
            std::map<std::string, std::optional<std::string>>{{"ASAN_OPTIONS", sanitizer}}, dir_.file("serve.err"));
        const auto line = server_->firstLine(20s);
        const std::string prefix = "listening on 127.0.0.1:";
        ASSERT_TRUE(line && line->rfind(prefix, 0) == 0) << line.value_or("(none)") << server_->stderrText();
        port_ = std::stoi(line->substr(prefix.size()));
    }

    // The audit rows, written straight into the store.
    void fill() {
        if (engine() == Engine::Sqlite) {
            ASSERT_EQ(test_support::execSql(
                          at_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                   std::to_string(kRows) +
                                   ") INSERT INTO AUDIT (TIME, USER, COMMAND, ID, BEFORE, AFTER) "
                                   "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' seconds'), "
                                   "'loader', 'edit', i % 1000, "
                                   "json_object('SRVRNAME', 'OLD', 'SRVRTYPE', 'T', 'TEXT', "
                                   "replace(hex(zeroblob(250)), '00', 'ab'), 'HOSTNAME', 'h', 'PORT', '1', "
                                   "'DFLTSRVR', 'N'), "
                                   "json_object('SRVRNAME', 'NEW', 'SRVRTYPE', 'T', 'TEXT', "
                                   "replace(hex(zeroblob(250)), '00', 'cd'), 'HOSTNAME', 'h', 'PORT', '1', "
                                   "'DFLTSRVR', 'N') FROM n"),
                      "");
        } else {
            std::string error;
            ASSERT_TRUE(testing_support::PgCluster::execute(
                at_,
                "INSERT INTO audit (time, \"user\", command, id, before, after) "
                "SELECT to_char(timestamp '2026-01-01' + i * interval '1 second', "
                "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), 'loader'::bytea, 'edit', i % 1000, "
                "convert_to('{\"SRVRNAME\":\"OLD\",\"SRVRTYPE\":\"T\",\"TEXT\":\"' || repeat('ab', 250) || "
                "'\",\"HOSTNAME\":\"h\",\"PORT\":\"1\",\"DFLTSRVR\":\"N\"}', 'UTF8'), "
                "convert_to('{\"SRVRNAME\":\"NEW\",\"SRVRTYPE\":\"T\",\"TEXT\":\"' || repeat('cd', 250) || "
                "'\",\"HOSTNAME\":\"h\",\"PORT\":\"1\",\"DFLTSRVR\":\"N\"}', 'UTF8') "
                "FROM generate_series(1, " + std::to_string(kRows) + ") AS i",
                error))
                << error;
        }
    }

    // The first column of each row, or the Fault's "word: message".
    std::vector<std::string> ask(const std::string &sql) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(30);
        const auto res = client.Post("/", {{"Authorization", "Bearer " + token_}}, soap::queryRequest(sql),
                                     "text/xml; charset=utf-8");
        if (!res) return {"(no answer)"};
        return soaptest::firstColumn(res->body);
    }

    long peakKiB() const { return e2e::peakMemoryKiB(server_->pid()); }

    std::string at_, token_;
    std::unique_ptr<e2e::Background> server_;
    int port_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Engines, HistoryMemory, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         testing_support::engineName);

// Read whole, the audit took its 20 MB into the server (PostgreSQL's result
// of every row) for each history and twice for a revert.
TEST_P(HistoryMemory, OneDestinationsHistoryAndARevertCostWhatTheirAnswerHolds) {
    ASSERT_EQ(ask("HISTORY TQCAT.EVNTSERVER WHERE ID = 2").size(), kRows / 1000u);
    const long before = peakKiB();

    const auto changes = ask("HISTORY TQCAT.EVNTSERVER WHERE ID = 42");
    ASSERT_EQ(changes.size(), kRows / 1000u) << changes.front();
    EXPECT_EQ(ask("HISTORY TQCAT.EVNTSERVER WHERE ID = 42 SINCE '2026-01-01T03:00:00Z'").size(), 9u);
    EXPECT_EQ(ask("HISTORY CHANGE " + changes[1]), std::vector<std::string>(changes.begin() + 1, changes.end()));
    // 42 is no longer what its first change left: the revert names the last.
    const auto refused = ask("REVERT CHANGE " + changes.front());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("Conflict: destination 42 was changed by change " + changes.back() + " after change " +
                              changes.front() + "; nothing was reverted"),
              std::string::npos)
        << refused[0];

    const long peak = peakKiB();
    EXPECT_LT(peak, before + 8 * 1024) << "peak " << peak << " KiB, " << before << " KiB before";
    std::printf("[figure] history and revert in an audit of %d rows (%s): server peak %.1f MiB, %.1f MiB before\n",
                kRows, engine() == Engine::Sqlite ? "sqlite" : "postgres", static_cast<double>(peak) / 1024,
                static_cast<double>(before) / 1024);
}

}  // namespace

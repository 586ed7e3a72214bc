// What heavy conditions cost `monserver serve` in memory, over HTTP on the
// loopback interface: a chain of ORs over IDs of any length is answered
// holding about one value per distinct ID, and a condition past the bound
// on comparisons is refused as it is read.
#include "fixture.h"
#include "monserver/sql/statement.h"
#include "soap/soap.h"
#include "tests/e2e/process.h"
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
using testing_support::TempDir;

const std::string kMonserver = MONSERVER_PATH;

// "SELECT ... WHERE (ID = a OR ID = b ...)" over `count` IDs, as the view
// command sends it.
std::string idChain(int count, int (*id)(int)) {
    std::string sql = "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM TQCAT.EVNTSERVER WHERE (";
    for (int i = 0; i < count; ++i) sql.append(i ? " OR ID = " : "ID = ").append(std::to_string(id(i)));
    return sql + ")";
}

class QueryMemory : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = testing_support::makeSmallDatabase(dir_);
        const e2e::Outcome added = e2e::run({kMonserver, "add-user", "--db", db_, "vera", "--may-view"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        token_ = added.out.substr(0, 64);
        // A sanitizer build keeps freed memory aside to catch late uses,
        // which would hide what the server itself holds.
        const char *asan = std::getenv("ASAN_OPTIONS");
        const std::string sanitizer =
            std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
        server_ = std::make_unique<e2e::Background>(
            std::vector<std::string>{kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0", "--quiet"},
            std::map<std::string, std::optional<std::string>>{{"ASAN_OPTIONS", sanitizer}}, dir_.file("serve.err"));
        const auto line = server_->firstLine(20s);
        const std::string prefix = "listening on 127.0.0.1:";
        ASSERT_TRUE(line && line->rfind(prefix, 0) == 0) << line.value_or("(none)") << server_->stderrText();
        port_ = std::stoi(line->substr(prefix.size()));
    }

    // The rows' IDs, or the Fault's "word: message".
    std::vector<std::string> ask(const std::string &sql) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(30);
        const auto res = client.Post("/", {{"Authorization", "Bearer " + token_}}, soap::queryRequest(sql),
                                     "text/xml; charset=utf-8");
        if (!res) return {"(no answer)"};
        return soaptest::firstColumn(res->body);
    }

    long peakKiB() const { return e2e::peakMemoryKiB(server_->pid()); }

    TempDir dir_;
    std::string db_, token_;
    std::unique_ptr<e2e::Background> server_;
    int port_ = 0;
};

// The largest chains a 4 MiB body holds: 250,000 distinct IDs (3.6 MB), and
// the view command's repeats, 300,000 times one ID. Held as a tree of one
// node per comparison, the distinct IDs alone took about 60 MiB.
TEST_F(QueryMemory, AHugeChainOfIdsIsAnsweredInBoundedMemory) {
    ASSERT_EQ(ask(idChain(3, [](int i) { return i; })), (std::vector<std::string>{"1", "2"}));
    const long before = peakKiB();
    EXPECT_EQ(ask(idChain(250000, [](int i) { return 249999 - i; })),
              (std::vector<std::string>{"1", "2", "3", "42", "999"}));
    EXPECT_EQ(ask(idChain(300000, [](int) { return 42; })), (std::vector<std::string>{"42"}));
    const long peak = peakKiB();
    EXPECT_LT(peak, before + 32 * 1024) << "peak " << peak << " KiB, " << before << " KiB before";
    std::printf("[figure] 250,000 distinct IDs and 300,000 repeats of one: server peak %.1f MiB, %.1f MiB before\n",
                static_cast<double>(peak) / 1024, static_cast<double>(before) / 1024);
}

// A condition past the bound is refused where the reader passes it: the
// rest of a 3.5 MB condition costs no memory.
TEST_F(QueryMemory, AConditionPastTheBoundIsRefusedBeforeItIsAllRead) {
    ASSERT_EQ(ask(idChain(3, [](int i) { return i; })), (std::vector<std::string>{"1", "2"}));
    const long before = peakKiB();
    std::string pinned = "SELECT ID FROM TQCAT.EVNTSERVER WHERE (ID = 0 AND SRVRNAME = 'NONE' AND SRVRTYPE = 'T')";
    for (int i = 1; pinned.size() < 3500000; ++i)
        pinned += " OR (ID = " + std::to_string(i % 1000) + " AND SRVRNAME = 'NONE_" + std::to_string(i) +
                  "' AND SRVRTYPE = 'T')";
    const auto refused = ask(pinned);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rfind("QueryTooComplex: the condition holds more than " +
                                   std::to_string(monserver::sql::kMaxComparisons) + " comparisons",
                               0),
              0u)
        << refused[0];
    const long peak = peakKiB();
    EXPECT_LT(peak, before + 24 * 1024) << "peak " << peak << " KiB, " << before << " KiB before";
}

}  // namespace

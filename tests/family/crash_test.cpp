// Changes from concurrent clients while the server is killed with SIGKILL at
// random moments and started again: afterwards the database passes the
// integrity check, holds every change that moncli reported done, and none
// that was refused. Bounded: a few seconds of storm.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "tests/e2e/tools.h"
#include "soap/soap.h"
#include "tests/family/dbread.h"
#include "tests/family/post.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using State = std::optional<std::string>;  // a destination's name, or none

constexpr int kClients = 4;
constexpr int kIdsPerClient = 6;
constexpr auto kStorm = 5s;

// What a client knows of one ID: the states it may be in, given the
// outcomes moncli reported.
struct Knowledge {
    std::set<State> possible{State()};

    // `apply` maps a state to the state after the change, or to itself when
    // the change does not apply there.
    template <class Apply>
    void record(int exitCode, bool refused, Apply apply) {
        std::set<State> after;
        for (const State &s : possible) {
            if (exitCode == 0) {
                after.insert(apply(s));
            } else if (refused) {
                after.insert(s);
            } else {  // no answer: it may or may not have happened
                after.insert(s);
                after.insert(apply(s));
            }
        }
        possible = std::move(after);
    }
};

class CrashStorm : public testing::Test {
protected:
    void SetUp() override {
        makeDatabase(db_, {});
        Outcome o = run({kMonserver, "add-user", "--db", db_, "storm", "--may-view", "--may-edit"});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        std::ofstream(token_) << o.out;
        chmod(token_.c_str(), 0600);
        Outcome viewer = run({kMonserver, "add-user", "--db", db_, "peek", "--may-view"});
        ASSERT_EQ(viewer.exitCode, 0) << viewer.err;
        viewerToken_ = viewer.out.substr(0, viewer.out.find('\n'));
        start();
    }
    void start() {
        server_ = std::make_unique<Background>(
            std::vector<std::string>{kMonserver, "serve", "--quiet", "--db", db_, "--listen", "127.0.0.1:0"});
        std::optional<std::string> line = server_->firstLine(10s);
        ASSERT_TRUE(line.has_value()) << "monserver serve did not start";
        std::lock_guard lock(mutex_);
        url_ = "http://" + line->substr(13);
    }
    int port() {
        const std::string u = url();
        return std::stoi(u.substr(u.rfind(':') + 1));
    }
    std::string url() {
        std::lock_guard lock(mutex_);
        return url_;
    }
    Outcome change(std::vector<std::string> args) {
        args.insert(args.begin(), {"--server", url(), "--timeout", "2", "--token-file", token_});
        RunOptions options;
        options.limit = 10s;
        return moncli(args, options);
    }

    TempDir dir_;
    std::string db_ = dir_.file("events.db"), token_ = dir_.file("storm.token");
    std::string viewerToken_;
    std::unique_ptr<Background> server_;
    std::mutex mutex_;
    std::string url_;
};

TEST_F(CrashStorm, EveryReportedChangeSurvivesAndNoRefusedOneAppears) {
    std::atomic<bool> storming{true};
    std::vector<std::map<int, Knowledge>> known(kClients);
    std::vector<int> done(kClients, 0);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int step = 0; storming; ++step) {
                const int id = 300 + c * kIdsPerClient + step % kIdsPerClient;
                const std::string ids = std::to_string(id);
                const std::string tag = std::to_string(c) + "_" + std::to_string(step);
                Knowledge &k = known[static_cast<std::size_t>(c)][id];
                Outcome o;
                switch ((step / kIdsPerClient) % 4) {
                case 0:  // create
                    o = change({"createeventdest", "-i", ids, "-p", "NAME=c" + tag, "TYPE=T", "HOST1=h:7001"});
                    k.record(o.exitCode, o.err.find("021E") != std::string::npos,
                             [&](const State &s) { return s ? s : State("c" + tag); });
                    break;
                case 1:  // a create of an ID that is there is refused
                    o = change({"createeventdest", "-i", ids, "-p", "NAME=r" + tag, "TYPE=T", "HOST1=h:7001"});
                    k.record(o.exitCode, o.err.find("021E") != std::string::npos,
                             [&](const State &s) { return s ? s : State("r" + tag); });
                    break;
                case 2:  // edit
                    o = change({"editeventdest", "-i", ids, "-p", "NAME=e" + tag});
                    k.record(o.exitCode, o.err.find("022E") != std::string::npos,
                             [&](const State &s) { return s ? State("e" + tag) : s; });
                    break;
                default:  // delete
                    o = change({"deleteeventdest", "-i", ids, "-f"});
                    k.record(o.exitCode, o.err.find("006E") != std::string::npos,
                             [](const State &) { return State(); });
                    break;
                }
                done[static_cast<std::size_t>(c)] += o.exitCode == 0;
            }
        });
    }

    // A viewer's changes, sent past moncli's check: each is refused, so none
    // may ever be found, whether or not its answer came back.
    int refusedPosts = 0;
    clients.emplace_back([&] {
        for (int n = 0; storming; ++n) {
            const int id = 300 + n % (kClients * kIdsPerClient);
            const std::string answer = family_test::post(
                port(), viewerToken_,
                soap::queryRequest("UPDATE TQCAT.EVNTSERVER SET SRVRNAME = 'peek" + std::to_string(n) +
                                   "' WHERE ID = " + std::to_string(id)));
            refusedPosts += answer.rfind("HTTP/1.1 401", 0) == 0;
            EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 401", 0) == 0) << answer.substr(0, 200);
        }
    });

    std::mt19937 random(20261230);
    std::uniform_int_distribution<int> pause(50, 400);
    int kills = 0;
    const auto end = std::chrono::steady_clock::now() + kStorm;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        kill(server_->pid(), SIGKILL);
        server_.reset();  // reaps it
        ++kills;
        start();
    }
    storming = false;
    for (std::thread &t : clients) t.join();
    server_->stop();

    int reported = 0;
    for (int n : done) reported += n;
    RecordProperty("kills", kills);
    RecordProperty("changes_done", reported);
    EXPECT_GE(kills, 5);
    EXPECT_GT(refusedPosts, 0);
    EXPECT_EQ(family_test::dump(db_, "SELECT count(*) FROM EVNTSERVER WHERE SRVRNAME LIKE 'peek%'"), "0\n");
    for (int c = 0; c < kClients; ++c) EXPECT_GT(done[static_cast<std::size_t>(c)], 0) << "client " << c;
    EXPECT_EQ(family_test::dump(db_, "PRAGMA integrity_check"), "ok\n");
    Outcome check = run({kMonserver, "check", "--db", db_});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    for (const auto &client : known) {
        for (const auto &[id, knowledge] : client) {
            const auto row = family_test::row(db_, "SELECT SRVRNAME FROM EVNTSERVER WHERE ID = " + std::to_string(id));
            const State actual = row.empty() ? State() : State(row.front());
            EXPECT_TRUE(knowledge.possible.count(actual))
                << "destination " << id << " is " << actual.value_or("(none)") << ", which no reported outcome explains";
        }
    }
}

}  // namespace
}  // namespace e2e

// What an operator does to a running server: reload it (SIGHUP), and, with
// the database, back it up, stop it and use it as its owner.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "tests/e2e/tools.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::vector<Destination> kDestinations = {
    {3, "ALPHA", "T", "Main events", "a1.example", "7320", "Y"},
    {40, "BETA", "W", "Hooks", "hook.example", "443", "N"},
};

// A database that the user running the test may view, served on loopback.
class Served : public testing::Test {
protected:
    void SetUp() override {
        makeDatabase(db_, kDestinations);
        Outcome o = run({kMonserver, "add-user", "--db", db_, "--token-file", token_, userName(),
                         "--may-view", "--may-edit"});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        server_ = std::make_unique<Background>(
            std::vector<std::string>{kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0"},
            std::map<std::string, std::optional<std::string>>{}, log_);
        std::optional<std::string> line = server_->firstLine(10s);
        ASSERT_TRUE(line.has_value()) << "monserver serve did not start";
        url_ = "http://" + line->substr(std::string("listening on ").size());
    }
    Outcome remote(const std::vector<std::string> &args) {
        std::vector<std::string> full = {"--server", url_, "--token-file", token_, "--timeout", "5"};
        full.insert(full.end(), args.begin(), args.end());
        return moncli(full);
    }
    TempDir dir_;
    std::string db_ = dir_.file("events.db"), token_ = dir_.file("token"), log_ = dir_.file("log");
    std::unique_ptr<Background> server_;
    std::string url_;
};

TEST_F(Served, SighupNeverStopsTheServer) {
    for (int i = 0; i < 3; ++i) {
        server_->signal(SIGHUP);
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(server_->running()) << "SIGHUP " << i + 1 << " stopped the server";
        Outcome o = remote({"vieweventdest", "-i", "3"});
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_NE(o.out.find("ALPHA"), std::string::npos) << o.out;
    }
    EXPECT_EQ(server_->stop(), 0);
    const std::string log = server_->stderrText();
    std::size_t reloads = 0;
    for (std::size_t at = log.find("reloading on SIGHUP"); at != std::string::npos;
         at = log.find("reloading on SIGHUP", at + 1))
        ++reloads;
    EXPECT_EQ(reloads, 3u) << log;
}

}  // namespace
}  // namespace e2e

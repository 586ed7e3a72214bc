// Many moncli runs at once against one monserver on loopback: every one must
// get the exact table and status. Bounded in count and time; prints the
// throughput and the server's peak memory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "tests/e2e/tools.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kRuns = 200;

TEST(Load, ConcurrentRunsAllGetTheExactTable) {
    TempDir dir;
    const std::string db = dir.file("events.db");
    std::vector<Destination> destinations;
    for (int id = 0; id < 1000; ++id) {
        std::string hosts, ports;
        for (int h = 1; h <= 8; ++h) {
            // Appended piece by piece: GCC 12 at -O3 misreads "literal" +
            // std::string as an overlapping copy (-Wrestrict).
            hosts.append(h > 1 ? "," : "").append("host").append(std::to_string(h)).append("-");
            hosts.append(std::to_string(id));
            ports.append(h > 1 ? "," : "").append(std::to_string(5528 + h));
        }
        destinations.push_back({id, "SERVER_" + std::to_string(id), "T", "destination", hosts,
                                ports, "N"});
    }
    makeDatabase(db, destinations);
    Outcome user = run({kMonserver, "add-user", "--db", db, "loader", "--may-view"});
    ASSERT_EQ(user.exitCode, 0) << user.err;
    const std::string tokenFile = dir.file("token");
    std::ofstream(tokenFile) << user.out;
    chmod(tokenFile.c_str(), 0600);

    // Each run asks for a different slice of 20 IDs, so that a mixed-up
    // answer cannot pass for the right one.
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> expected;
    for (int i = 0; i < kRuns; ++i) {
        std::vector<std::string> args = {"--db", db, "vieweventdest", "-i"};
        for (int k = 0; k < 20; ++k) args.push_back(std::to_string((i * 37 + k * 7) % 1000));
        Outcome local = moncli(args);
        ASSERT_EQ(local.exitCode, 0) << local.err;
        expected.push_back(local.out);
        commands.push_back(args);
    }

    Background server({kMonserver, "serve", "--db", db, "--listen", "127.0.0.1:0"});
    std::optional<std::string> line = server.firstLine(10s);
    ASSERT_TRUE(line.has_value());
    const std::string url = "http://" + line->substr(13);
    for (auto &args : commands) {
        args.erase(args.begin(), args.begin() + 2);  // no --db: the server has it
        args.insert(args.begin(), {kMoncli, "--config", "/dev/null", "--server", url,
                                   "--token-file", tokenFile, "--timeout", "30"});
    }

    const auto started = std::chrono::steady_clock::now();
    std::vector<Outcome> outcomes = runAll(commands, RunOptions{{}, "", false, 120s});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long peakKiB = peakMemoryKiB(server.pid());
    EXPECT_EQ(server.stop(), 0);

    int good = 0;
    for (int i = 0; i < kRuns; ++i) {
        const Outcome &o = outcomes[static_cast<std::size_t>(i)];
        EXPECT_EQ(o.exitCode, 0) << "run " << i << ": " << o.err;
        EXPECT_EQ(o.out, expected[static_cast<std::size_t>(i)]) << "run " << i;
        good += o.exitCode == 0 && o.out == expected[static_cast<std::size_t>(i)];
    }
    std::printf("load: %d of %d concurrent runs exact in %.2f s (%.0f runs/s); "
                "server peak memory %ld KiB\n",
                good, kRuns, seconds, kRuns / seconds, peakKiB);
    RecordProperty("runs_per_second", static_cast<int>(kRuns / seconds));
    RecordProperty("server_peak_kib", static_cast<int>(peakKiB));
}

}  // namespace
}  // namespace e2e

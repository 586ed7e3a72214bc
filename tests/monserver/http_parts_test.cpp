// The pieces of the HTTP layer that can be tried alone: the workers' turns,
// the inflater's stop, the loopback test behind the plain-HTTP refusal, the
// duration histogram's buckets.
#include "monserver/http/address.h"
#include "monserver/http/inflater.h"
#include "monserver/http/metrics.h"
#include "monserver/http/workers.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One key's jobs, more than there are threads, all blocked: another key's
// job still runs, and the blocked key never runs more than its share.
TEST(HttpWorkers, OneKeyNeverHoldsEveryThread) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int running = 0, most = 0;
    std::atomic<bool> otherRan{false};
    {
        monserver::Workers workers(4, 2);
        for (int i = 0; i < 10; ++i)
            workers.submit("heavy", [&] {
                std::unique_lock lock(mutex);
                most = std::max(most, ++running);
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
                --running;
            });
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return running == 2; }));
        }
        workers.submit("light", [&] {
            otherRan = true;
            changed.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return otherRan.load(); })) << "waited behind another key";
            EXPECT_EQ(running, 2);
            release = true;
        }
        changed.notify_all();
        workers.finish();  // runs the eight held back too
    }
    EXPECT_EQ(most, 2);
    EXPECT_EQ(running, 0);
}

TEST(HttpWorkers, FinishRunsEveryJobSubmitted) {
    std::atomic<int> done{0};
    {
        monserver::Workers workers(3, 1);
        for (int i = 0; i < 50; ++i) workers.submit("key " + std::to_string(i % 4), [&] { ++done; });
    }
    EXPECT_EQ(done.load(), 50);
}

// A job submitted once the pool has finished (a request whose body came in
// while the server stopped) runs on the caller's thread, so that its
// connection is never left waiting for a thread that is gone.
TEST(HttpWorkers, AJobSubmittedAfterTheFinishStillRuns) {
    monserver::Workers workers(2, 1);
    workers.finish();
    std::thread::id ranOn;
    workers.submit("late", [&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// A body that expands far past what the sink takes: inflating stops at the
// sink's word, without expanding the rest.
TEST(HttpInflater, StopsWhenTheSinkSaysSo) {
    const std::string plain(16u * 1024 * 1024, 'z');
    uLongf size = compressBound(plain.size());
    std::string packed(size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(plain.data()),
                        plain.size(), 9),
              Z_OK);
    packed.resize(size);

    monserver::Inflater whole;
    ASSERT_TRUE(whole.start());
    std::size_t all = 0;
    EXPECT_EQ(whole.feed(packed.data(), packed.size(), [&](std::string_view piece) { return all += piece.size(), true; }),
              monserver::Inflater::Fed::Ok);
    EXPECT_EQ(all, plain.size());

    monserver::Inflater bounded;
    ASSERT_TRUE(bounded.start());
    std::size_t taken = 0;
    EXPECT_EQ(bounded.feed(packed.data(), packed.size(),
                           [&](std::string_view piece) {
                               taken += piece.size();
                               return taken < 100000;
                           }),
              monserver::Inflater::Fed::Stopped);
    EXPECT_LT(taken, 100000u + 16384u);

    monserver::Inflater broken;
    ASSERT_TRUE(broken.start());
    EXPECT_EQ(broken.feed("not zlib at all", 15, [](std::string_view) { return true; }), monserver::Inflater::Fed::Broken);
}

TEST(HttpAddress, LoopbackIsTheLoopbackInterfaceOnly) {
    struct Case {
        const char *host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true},         {"localhost", true},
        {"::ffff:127.0.0.1", true}, {"0.0.0.0", false}, {"::", false},   {"10.0.0.1", false},
        {"128.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"mon.example.net", false}, {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(monserver::isLoopback(c.host), c.loopback) << c.host;
}

// A histogram bucket counts the durations up to and including its bound:
// one exactly on a bound is in that bucket, not the next.
TEST(HttpMetrics, ADurationOnABoundIsCountedInThatBucket) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        double firstBound;  // the smallest bound whose bucket counts it
    } cases[] = {
        {0, 0.001},  {0.001, 0.001}, {0.0010001, 0.0025}, {0.005, 0.005},
        {0.25, 0.25}, {1, 1},         {10, 10},             {10.001, inf},
    };
    const std::vector<double> bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10, inf};
    // Each bound written as its shortest decimal, as people write it.
    const std::vector<std::string> labels = {"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
                                             "0.25",  "0.5",    "1",     "2.5",  "10",    "+Inf"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        monserver::Metrics metrics;
        metrics.request(monserver::Metrics::Kind::Read, 200, c.seconds, "");
        std::istringstream text(metrics.text());
        std::size_t seen = 0;
        for (std::string line; std::getline(text, line);) {
            const std::string prefix = "monserver_request_duration_seconds_bucket{le=\"";
            if (line.rfind(prefix, 0) != 0) continue;
            const std::string label = line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size());
            const double bound = label == "+Inf" ? inf : std::stod(label);
            ASSERT_LT(seen, bounds.size());
            EXPECT_EQ(label, labels[seen]);
            EXPECT_EQ(bound, bounds[seen++]) << line;
            EXPECT_EQ(line.substr(line.rfind(' ') + 1), bound >= c.firstBound ? "1" : "0") << line;
        }
        EXPECT_EQ(seen, bounds.size());
    }
}

}  // namespace

// Time of the view command and of the result table, through the fake host
// kept quiet: it records nothing, so what is timed is the module plus the
// least a host has to do.
//
// ViewCommand/N: N requested IDs against 1,000 existing ones, half of them
// found; per_id is the time per requested ID and should stay flat as N grows.
// DisplayInfo/R: R rows with eight host:port addresses each; per_100_rows is
// the time per hundred rows and allocs_per_cell the module's allocations per
// cell of the table.
#include <benchmark/benchmark.h>

#include <list>
#include <string>
#include <vector>

#include "host/vieweventdest.h"
#include "tests/fakehost/failalloc.h"
#include "tests/fakehost/fakehost.h"
#include "tests/fakehost/module.h"

namespace {

// The fake host with nothing recorded.
fakehost::Host &quietHost() {
    fakehost::reset();
    fakehost::host().recording = fakehost::Recording::Off;
    return fakehost::host();
}

void BM_ViewCommand(benchmark::State &state) {
    const int requested = static_cast<int>(state.range(0));
    fakehost::Host &host = quietHost();
    std::list<std::string> existing;
    for (int id = 0; id < 1000; ++id) existing.push_back(std::to_string(id));
    host.parseRows = {{"5", "server", "T", "description", "hostA,hostB", "80,81", "Y"}};

    // IDs 0..1999 in turn: 0..999 exist, 1000..1999 do not. The last one is
    // range-tested and so lies in 0..999.
    std::vector<std::string> texts = {"moncli", "vieweventdest", "-i"};
    for (int i = 0; i < requested - 1; ++i) texts.push_back(std::to_string((i * 7) % 2000));
    texts.push_back("5");
    std::vector<char *> argv;
    for (std::string &t : texts) argv.push_back(t.data());

    std::vector<char> buffer(CNT1_MESSAGE_BUFFER_SIZE);
    char *messageBuffer = buffer.data();
    char yes, no;
    auto vieweventdest = fakehost::module().vieweventdest;
    long moduleAllocations = 0;
    while (state.KeepRunning()) {
        state.PauseTiming();
        host.existingIdNodes = existing;  // the host's part, untimed; moved in whole
        state.ResumeTiming();
        long before = failalloc::allocations();
        int result = vieweventdest(static_cast<int>(argv.size()), argv.data(), &messageBuffer,
                                   nullptr, 0, nullptr, &yes, &no, nullptr);
        moduleAllocations += failalloc::allocations() - before;
        benchmark::DoNotOptimize(result);
        if (result != 11) state.SkipWithError("unexpected result");
    }
    const double ids = static_cast<double>(requested);
    state.counters["per_id"] = benchmark::Counter(
        ids, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_id"] = benchmark::Counter(
        static_cast<double>(moduleAllocations) / ids,
        benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ViewCommand)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_DisplayInfo(benchmark::State &state) {
    const int rows = static_cast<int>(state.range(0));
    fakehost::Host &host = quietHost();
    const std::string hosts =
        "alpha.example.com,beta.example.com,gamma.example.com,delta.example.com,"
        "epsilon.example.com,zeta.example.com,eta.example.com,theta.example.com";
    host.parseRows.assign(static_cast<std::size_t>(rows),
                          {"42", "server42", "T", "event server for the data centre", hosts,
                           "7320,7321,7322,7323,7324,7325,7326,7327", "Y"});
    std::vector<char> buffer(CNT1_MESSAGE_BUFFER_SIZE);
    char *messageBuffer = buffer.data();
    auto displayInfo = fakehost::module().displayInfo;
    long before = failalloc::allocations();
    while (state.KeepRunning()) {
        int result = displayInfo(&messageBuffer, "<answer/>");
        benchmark::DoNotOptimize(result);
        if (result != 0) state.SkipWithError("table not printed");
    }
    state.counters["per_100_rows"] = benchmark::Counter(
        rows / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_cell"] = benchmark::Counter(
        static_cast<double>(failalloc::allocations() - before) / (rows * 13.0),
        benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DisplayInfo)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// What the kernel charges for memory touched for the first time, the cost
// behind most of the difference between moncli and the sqlite3 shell: one
// write to each of 1,024 fresh pages, against the same pages written again.
//   cmake --build BUILD --target fresh_pages_bench && BUILD/bench/fresh_pages_bench
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace {

constexpr std::size_t kPages = 1024;

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

void touch(char *memory, std::size_t page) {
    for (std::size_t i = 0; i < kPages; ++i) memory[i * page] = 1;
    benchmark::ClobberMemory();
}

// kPages fresh pages, or null with the benchmark marked failed.
char *mapPages(benchmark::State &state, std::size_t page) {
    void *mapped = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) return static_cast<char *>(mapped);
    state.SkipWithError("mmap failed");
    return nullptr;
}

void BM_FirstTouch(benchmark::State &state) {
    const std::size_t page = pageSize();
    while (state.KeepRunning()) {
        char *memory = mapPages(state, page);
        if (memory == nullptr) return;
        touch(memory, page);
        state.PauseTiming();
        munmap(memory, kPages * page);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations() * kPages));  // pages
}
BENCHMARK(BM_FirstTouch)->Unit(benchmark::kMicrosecond);

void BM_TouchAgain(benchmark::State &state) {
    const std::size_t page = pageSize();
    char *memory = mapPages(state, page);
    if (memory == nullptr) return;
    touch(memory, page);
    while (state.KeepRunning()) touch(memory, page);
    munmap(memory, kPages * page);
    state.SetItemsProcessed(static_cast<long>(state.iterations() * kPages));
}
BENCHMARK(BM_TouchAgain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

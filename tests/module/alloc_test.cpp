// The view command when memory runs out at any one of its allocations: it
// must neither crash nor let an exception into the host, must release what
// it holds, and must not print a partial table.
//
// The host here is a small one of its own rather than the recording fake:
// its services allocate nothing that could fail, so every failure injected
// is one the module has to deal with.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <ostream>
#include <string>
#include <vector>

#include "host/cnt1.h"
#include "host/module.h"
#include "host/ras1.h"
#include "tests/fakehost/failalloc.h"

namespace {

struct MiniHost {
    int outputs = 0;
    bool nullCell = false;
} g_host;

const char *const kRows[][7] = {
    {"5", "srv5", "T", "text", "hostA,hostB", "80,81", "Y"},
    {"7", "srv7", "W", "text", "hostC", "90", "N"},
};
constexpr int kRowCount = 2;

}  // namespace

extern "C" {

unsigned RAS1_Sync(RAS1_Descriptor *d) {
    d->flags = RAS1_DETAIL | RAS1_FLOW | RAS1_ERROR;  // every trace path runs
    d->stamp = *d->syncCounter;
    return d->flags;
}

void RAS1_Event(RAS1_Descriptor *, int, int, ...) {}

void RAS1_Printf(RAS1_Descriptor *, int, const char *format, ...) {
    failalloc::HostScope scope;
    static char line[8192];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
}

int pymcnmnt(const CNT1_ModuleContents *, void *) { return 0; }
int pymcnt1h(void) { return 0; }
bool getUserAuthorization(void) { return true; }

int GetEventID(std::list<std::string> *existingIds, void *) {
    failalloc::HostScope scope;
    existingIds->push_back("5");
    existingIds->push_back("7");
    return 0;
}

int issueSoapRequest(void *, const char *, void *, char **response, void *) {
    static char answer[] = "<answer/>";
    *response = answer;
    return 0;
}

int parseSoapResponseIntoArray(const char *, int *rowCount, int columnCount, char ***values) {
    failalloc::HostScope scope;
    const std::size_t n = static_cast<std::size_t>(kRowCount) * columnCount;
    auto **array = static_cast<char **>(std::malloc(n * sizeof(char *)));
    for (int r = 0; r < kRowCount; ++r)
        for (int c = 0; c < columnCount; ++c) array[r * columnCount + c] = strdup(kRows[r][c]);
    *rowCount = kRowCount;
    *values = array;
    return 0;
}

const char *displayMsg(const char *key, char **, const char *, int, int, int) { return key; }

int vOutputResourceData(char ***headerKeys, const char *, int rowCount, int columnCount,
                        char ***cells, int) {
    ++g_host.outputs;
    for (int c = 0; c < columnCount; ++c) g_host.nullCell |= (*headerKeys)[c] == nullptr;
    for (int i = 0; i < rowCount * columnCount; ++i) g_host.nullCell |= (*cells)[i] == nullptr;
    return 0;
}

}  // extern "C"

namespace {

decltype(&::vieweventdest) loadCommand() {
    static void *module = dlopen(VED_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        ADD_FAILURE() << dlerror();
        return nullptr;
    }
    return reinterpret_cast<decltype(&::vieweventdest)>(dlsym(module, "vieweventdest"));
}

struct Outcome {
    int result;
    std::string message;
};

struct Scenario {
    const char *name;
    std::vector<std::string> args;
    Outcome normal;                 // when nothing fails
    std::vector<Outcome> degraded;  // what a failed allocation may turn it into
};

const Scenario kScenarios[] = {
    {"AllFound",
     {"-i", "5", "7"},
     {0, ""},
     {{8, "099E@S"}, {6, "005E@S"}, {1, ""}}},
    {"SomeMissing",
     {"-i", "5", "8", "7"},
     {11, "004I@S@1@8"},
     {{8, "099E@S"}, {6, "005E@S"}}},
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class AllocationFailure : public ::testing::TestWithParam<Scenario> {};

TEST_P(AllocationFailure, AtEachAllocationOfARun) {
    const Scenario &s = GetParam();
    auto vieweventdest = loadCommand();
    ASSERT_NE(vieweventdest, nullptr);

    std::vector<std::string> texts = {"moncli", "vieweventdest"};
    texts.insert(texts.end(), s.args.begin(), s.args.end());
    std::vector<char *> argv;
    for (std::string &t : texts) argv.push_back(t.data());

    long failAt = 0;
    for (;; ++failAt) {
        g_host = MiniHost{};
        static char buffer[CNT1_MESSAGE_BUFFER_SIZE];
        std::snprintf(buffer, sizeof buffer, "stale");
        char *messageBuffer = buffer;
        char yes = '?', no = '?';

        failalloc::failOnly(failAt);
        int result = vieweventdest(static_cast<int>(argv.size()), argv.data(), &messageBuffer,
                                   nullptr, 0, nullptr, &yes, &no, nullptr);
        bool failed = failalloc::disarm();

        SCOPED_TRACE("allocation " + std::to_string(failAt));
        EXPECT_EQ(failalloc::outstanding(), 0) << "not released";
        EXPECT_EQ(yes, 'Y');
        EXPECT_EQ(no, 'N');
        EXPECT_FALSE(g_host.nullCell) << "a table with holes was printed";
        Outcome got{result, buffer};
        if (!failed) {
            EXPECT_EQ(got.result, s.normal.result);
            EXPECT_EQ(got.message, s.normal.message);
            EXPECT_EQ(g_host.outputs, 1);
            break;
        }
        bool known = got.result == s.normal.result && got.message == s.normal.message;
        for (const Outcome &o : s.degraded)
            known |= got.result == o.result && got.message == o.message;
        EXPECT_TRUE(known) << "result " << got.result << ", message \"" << got.message << "\"";
        if (got.result == 1) {
            EXPECT_EQ(g_host.outputs, 0);
        }
    }
    EXPECT_GT(failAt, 0) << "no allocation was ever failed";
}

INSTANTIATE_TEST_SUITE_P(Runs, AllocationFailure, ::testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// What a command's result becomes as moncli's exit status, with a command
// module that returns any result it is told to.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "tests/e2e/tools.h"

namespace e2e {
namespace {

// 0..63 is the command's own; anything else would pass for one of the host's
// statuses (64 usage, 69 unavailable...) or be cut to its low byte by the
// shell (256 as 0), so it is the host's internal error.
TEST(ExitStatus, OnlyResultsFrom0To63PassThrough) {
    TempDir dir;
    const std::string db = dir.file("events.db");
    makeDatabase(db, {});
    struct Case { const char *result; int exitCode; };
    const Case cases[] = {
        {"0", 0},   {"1", 1},     {"63", 63},   {"64", 70},  {"69", 70},
        {"77", 70}, {"255", 70},  {"256", 70},  {"-1", 70},  {"-64", 70},
    };
    for (const Case &c : cases) {
        const Outcome o = moncli({"--modules", RESULT_MODULE_DIR, "--db", db, "resultof", c.result});
        EXPECT_EQ(o.exitCode, c.exitCode) << "result " << c.result << ": " << o.err;
        if (c.exitCode == 70) {
            EXPECT_NE(o.err.find("returned result " + std::string(c.result) +
                                 ", which no exit status can carry"),
                      std::string::npos)
                << o.err;
        }
    }
}

// A FIFO as token file would hold moncli until something wrote to it: it is
// refused at once, as any token file that is not a regular file is.
TEST(ExitStatus, ATokenFileThatIsAFifoIsRefusedWithoutWaiting) {
    TempDir dir;
    const std::string fifo = dir.file("token");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunOptions options;
    options.limit = std::chrono::seconds(10);
    const Outcome o = moncli({"--server", "http://127.0.0.1:9/", "--token-file", fifo,
                              "vieweventdest", "-i", "3"},
                             options);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.exitCode, 77) << o.err;
    EXPECT_NE(o.err.find("is not a regular file"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace e2e

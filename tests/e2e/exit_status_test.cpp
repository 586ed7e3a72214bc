// What a command's result becomes as moncli's exit status, with a command
// module that returns any result it is told to.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace e2e

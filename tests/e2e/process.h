// Running the built tools as processes, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace e2e {

struct Outcome {
    int exitCode = -1;  // -1: killed by a signal or by the time limit
    int signal = 0;
    std::string out, err;
    bool timedOut = false;
};

struct RunOptions {
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
    std::string input;                                      // standard input
    bool closeStdout = false;  // standard output is a pipe nobody reads
    std::chrono::milliseconds limit{30000};
};

// Runs argv[0] (a path) with the arguments and waits for it, killing it at
// the time limit.
Outcome run(const std::vector<std::string> &argv, const RunOptions &options = {});

// Runs all the commands at the same time and waits for every one; each gets
// the same options. Used for load: none of them may be lost.
std::vector<Outcome> runAll(const std::vector<std::vector<std::string>> &argvs,
                            const RunOptions &options = {});

// A process running in the background, stopped (SIGTERM, then SIGKILL) and
// reaped when the object goes. Its standard error goes to `stderrPath`, or
// to the test's own when that is empty.
class Background {
public:
    explicit Background(const std::vector<std::string> &argv,
                        const std::map<std::string, std::optional<std::string>> &env = {},
                        const std::string &stderrPath = {});
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    // The first line it writes to standard output, waiting up to `limit`.
    std::optional<std::string> firstLine(std::chrono::milliseconds limit);
    // Sends SIGTERM and waits; the exit status, -1 when it had to be killed.
    int stop(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
    pid_t pid() const { return pid_; }
    bool running();
    // Sends `sig` while it runs.
    void signal(int sig);
    // Waits up to `limit` for it to end: its exit status (-1 when a signal
    // ended it), or nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // What it wrote to standard error so far (with a stderrPath).
    std::string stderrText() const;

private:
    std::string stderrPath_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string buffered_;
    bool reaped_ = false;
    int status_ = -1;
};

using test_support::TempDir;

// Peak resident memory (VmHWM) of a running process in KiB, or -1.
long peakMemoryKiB(pid_t pid);
// Resident memory now (VmRSS) of a running process in KiB, or -1.
long residentMemoryKiB(pid_t pid);

}  // namespace e2e

/*
 * Starts child processes with posix_spawn, collects what they write through pipes, and turns wait
 * statuses into outcomes. One spawning helper serves a single command with input, a batch run in
 * parallel, and a background process that its owner polls. The first two drain the pipes with poll
 * until end of file or the deadline, and then reap. The background object reaps once and remembers
 * the status, because a pid must not be waited for or signalled after that. Two readers of /proc
 * report the memory of a live process.
 */
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Goes through a map so that a change replaces an inherited variable instead of adding a second
// entry of that name. The split is at the first '=', so "A=b=c" is the variable A with the value
// "b=c".
std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>> &changes) {
    std::map<std::string, std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto &[name, value] : changes) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    std::vector<std::string> out;
    for (const auto &[name, value] : env) out.push_back(name + "=" + value);
    return out;
}

// The result points into `strings`, which must outlive it and stay unchanged. The null at the end
// marks where the array stops, as posix_spawn requires.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (std::string &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Owns both ends, fd[0] for reading and fd[1] for writing, and closes whatever was not released,
// also when spawn throws.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // Without close-on-exec, children started later would inherit these ends and could hold a
        // sibling's pipe open, delaying its end of file. The dup2 copies on 0, 1 and 2 do survive.
        if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // The caller must close the returned descriptor. The -1 left behind keeps the destructor off
    // it and tells the loop in run that this end is finished.
    int release(int end) {
        int f = fd[end];
        fd[end] = -1;
        return f;
    }
};

// argv must not be empty: its first element is used as the path, with no search of PATH. The
// caller keeps its own copies of the three descriptors.
pid_t spawn(const std::vector<std::string> &argv,
            const std::map<std::string, std::optional<std::string>> &env, int in, int out,
            int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<std::string> args = argv;
    std::vector<std::string> envStrings = environmentWith(env);
    std::vector<char *> argp = pointers(args);
    std::vector<char *> envp = pointers(envStrings);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number, so the text comes from rc and not from errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv.front() + ": " + strerror(rc));
    return pid;
}

// Exit status 3 gives exitCode 3 and signal 0; death by SIGKILL leaves exitCode at -1 and sets
// signal to 9.
void decode(int status, Outcome &o) {
    if (WIFEXITED(status)) o.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
}

}  // namespace

Outcome run(const std::vector<std::string> &argv, const RunOptions &options) {
    Pipe in, out, err;
    // A standard output nobody reads has no reader from the start, so the
    // child's first write fails whenever it comes.
    if (options.closeStdout) close(out.release(0));
    pid_t pid = spawn(argv, options.env, in.fd[0], out.fd[1], err.fd[1]);
    // While the parent held a write end, reading would not reach end of file and the loop would
    // last until the deadline.
    close(in.release(0));
    close(out.release(1));
    close(err.release(1));

    Outcome o;
    const auto deadline = Clock::now() + options.limit;
    std::size_t written = 0;
    int inFd = in.fd[1];
    // With no input the child sees end of file on its standard input at once.
    if (options.input.empty()) {
        close(in.release(1));
        inFd = -1;
    }
    while (true) {
        // Built anew each turn, so that finished descriptors drop out; the loop ends when none is
        // left.
        std::vector<pollfd> fds;
        if (out.fd[0] >= 0) fds.push_back({out.fd[0], POLLIN, 0});
        if (err.fd[0] >= 0) fds.push_back({err.fd[0], POLLIN, 0});
        if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
        if (fds.empty()) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            o.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (const pollfd &p : fds) {
            // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
            // read then returns 0.
            if (p.revents == 0) continue;
            if (p.fd == inFd) {
                ssize_t n = write(inFd, options.input.data() + written,
                                  options.input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 || written == options.input.size()) {
                    close(in.release(1));
                    inFd = -1;
                }
                continue;
            }
            char buffer[65536];
            ssize_t n = read(p.fd, buffer, sizeof buffer);
            std::string &sink = p.fd == out.fd[0] ? o.out : o.err;
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
            } else {
                close(p.fd == out.fd[0] ? out.release(0) : err.release(0));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    decode(status, o);
    // The child may have exited by itself just before the kill; a run over its limit still reports
    // -1.
    if (o.timedOut) o.exitCode = -1;
    return o;
}

std::vector<Outcome> runAll(const std::vector<std::vector<std::string>> &argvs,
                            const RunOptions &options) {
    struct Child {
        pid_t pid;
        int out, err;
    };
    std::vector<Child> children;
    // Sized in advance so that outcomes[i] belongs to argvs[i], whichever child ends first.
    std::vector<Outcome> outcomes(argvs.size());
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const auto &argv : argvs) {
        Pipe out, err;
        pid_t pid = spawn(argv, options.env, devnull, out.fd[1], err.fd[1]);
        children.push_back({pid, out.release(0), err.release(0)});
    }
    close(devnull);
    const auto deadline = Clock::now() + options.limit;
    // Counts streams, not children: three commands start at 6, and each end of file takes one off.
    std::size_t open = children.size() * 2;
    while (open > 0 && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, bool>> owners;  // child, is stdout
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (children[i].out >= 0) {
                fds.push_back({children[i].out, POLLIN, 0});
                owners.emplace_back(i, true);
            }
            if (children[i].err >= 0) {
                fds.push_back({children[i].err, POLLIN, 0});
                owners.emplace_back(i, false);
            }
        }
        // Wakes at least every 100 ms, so the deadline is noticed even when all children are
        // silent.
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            auto [i, isOut] = owners[k];
            char buffer[65536];
            ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                (isOut ? outcomes[i].out : outcomes[i].err).append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[k].fd);
                (isOut ? children[i].out : children[i].err) = -1;
                --open;
            }
        }
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        // A stream still open here means that the child did not finish in time.
        if (children[i].out >= 0 || children[i].err >= 0) {
            outcomes[i].timedOut = true;
            kill(children[i].pid, SIGKILL);
        }
        int status = 0;
        waitpid(children[i].pid, &status, 0);
        decode(status, outcomes[i]);
        if (outcomes[i].timedOut) outcomes[i].exitCode = -1;
        if (children[i].out >= 0) close(children[i].out);
        if (children[i].err >= 0) close(children[i].err);
    }
    return outcomes;
}

Background::Background(const std::vector<std::string> &argv,
                       const std::map<std::string, std::optional<std::string>> &env,
                       const std::string &stderrPath)
    : stderrPath_(stderrPath) {
    Pipe out;
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    int err = STDERR_FILENO;
    if (!stderrPath.empty()) {
        err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0) throw std::runtime_error("cannot create " + stderrPath);
    }
    pid_ = spawn(argv, env, devnull, out.fd[1], err);
    close(devnull);
    // The test's own standard error must stay open; only a file opened here is closed.
    if (err != STDERR_FILENO) close(err);
    outFd_ = out.release(0);
}

void Background::signal(int sig) {
    // running() reaps a process that has ended, so no signal goes to a pid the system may have
    // given to another.
    if (running()) kill(pid_, sig);
}

std::optional<int> Background::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The state is checked before the deadline, so even a limit of zero notices a process that has
    // ended.
    while (running()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

std::string Background::stderrText() const {
    std::ifstream in(stderrPath_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Background::~Background() {
    if (!reaped_) stop();
    if (outFd_ >= 0) close(outFd_);
}

// What was read stays in buffered_, so a second call returns the same line. End of file before a
// newline gives nothing, even after part of a line.
std::optional<std::string> Background::firstLine(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        std::size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) return buffered_.substr(0, nl);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{outFd_, POLLIN, 0};
        // A timeout or an interruption goes back to the top, where the deadline decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(outFd_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool Background::running() {
    if (reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

// A process that SIGTERM itself kills also gives -1, through running(); only a normal exit gives
// its own status.
int Background::stop(std::chrono::milliseconds limit) {
    if (reaped_) return status_;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (!running()) return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    status_ = -1;
    return status_;
}

namespace {

// A "NAME: N kB" field of /proc/PID/status, or -1.
long statusKiB(pid_t pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The field must start the line. From "VmRSS:   1234 kB" stol skips the blanks and stops after
    // 1234. A process that is gone has no file to read, which gives -1.
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return -1;
}

}  // namespace

long peakMemoryKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

long residentMemoryKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }

}  // namespace e2e

// The yes/no prompt reads the real standard input, so each run happens in a
// child process whose stdin is a pipe or a pseudo-terminal, and the child
// sends back what it saw through a second pipe.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/fakehost/module.h"
#include "tests/module/shared/tracecheck.h"

namespace {

constexpr const char *kKey = "009E";
constexpr const char *kFile = "qareventdestUsg.xml";
constexpr const char *kTraceName = "confirmCommandExecution";
constexpr unsigned kAllFlags = RAS1_FLOW | RAS1_DETAIL | RAS1_ERROR;
constexpr int kWaitMs = 10000;

// Unreadable: stdin is open, but for writing only, so every read fails.
enum class Channel { Pipe, Terminal, Unreadable };

const char *channelName(Channel c) { return c == Channel::Pipe ? "pipe" : "terminal"; }

// What the child saw.
struct PromptRun {
    bool completed = false;                  // the child ran to its end
    bool answer = false;
    std::vector<std::string> shown;          // parameter of every message shown
    std::vector<std::string> displayCalls;   // "key file mode count flag" of each
    std::string rest;                        // the answer's line, left unread, up to '\n'
    std::vector<std::string> lines;          // the prompt's trace lines
    std::vector<std::string> events;         // the prompt's trace events
    std::vector<std::string> wrapperEvents;  // events of the one-parameter wrapper
    unsigned attributes = 0;
};

// Length-prefixed strings, so that any byte (a line end too) travels.
void put(std::string &out, const std::string &s) { out += std::to_string(s.size()) + ':' + s; }
void put(std::string &out, const std::vector<std::string> &list) {
    put(out, std::to_string(list.size()));
    for (const auto &s : list) put(out, s);
}

struct Reader {
    const std::string &in;
    std::size_t at = 0;
    bool ok = true;
    std::string text() {
        std::size_t colon = in.find(':', at);
        if (!ok || colon == std::string::npos) {
            ok = false;
            return {};
        }
        std::size_t n = std::stoul(in.substr(at, colon - at));
        std::string s = in.substr(colon + 1, n);
        at = colon + 1 + n;
        ok = s.size() == n;
        return s;
    }
    std::vector<std::string> list() {
        std::string n = text();
        std::vector<std::string> out;
        for (std::size_t i = 0; ok && i < std::stoul(n.empty() ? "0" : n); ++i)
            out.push_back(text());
        return out;
    }
};

void writeAll(int fd, const std::string &data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// In the child: answer the prompt, report, and leave without running the
// parent's exit handlers.
[[noreturn]] void answerPrompt(int resultFd, int notifyFd, unsigned flags) {
    alarm(kWaitMs / 1000 * 2);  // a prompt that never returns must not hang the test
    fakehost::reset();
    fakehost::setTraceFlags(flags);
    fakehost::host().onDisplayMsg = [notifyFd](const char *, char **, int) {
        writeAll(notifyFd, "!");
    };
    bool answer = fakehost::module().confirmCommandExection(kKey, kFile);
    std::string rest;
    for (int c; (c = std::getchar()) != EOF && c != '\n';) rest += static_cast<char>(c);

    const auto &host = fakehost::host();
    std::vector<std::string> shown, calls;
    for (const auto &call : host.displayMsgCalls) {
        shown.push_back(call.params.empty() ? "<none>" : call.params[0]);
        calls.push_back(call.key + " " + call.messageFile + " " + std::to_string(call.mode) +
                        " " + std::to_string(call.paramCount) + " " +
                        std::to_string(call.flag));
    }
    const RAS1_Descriptor *d = utiltest::descriptorOf(kTraceName);
    std::string out;
    put(out, answer ? "1" : "0");
    put(out, shown);
    put(out, calls);
    put(out, rest);
    put(out, host.lines(kTraceName));
    put(out, host.events(kTraceName));
    put(out, host.events("displayOneParamMessage"));
    put(out, std::to_string(d != nullptr ? d->attributes : 0));
    writeAll(resultFd, out);
    _exit(0);
}

// Waits until the child has shown a message; false when it did not in time.
bool awaitMessage(int notifyFd) {
    pollfd p{notifyFd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, kWaitMs) == 1 && ::read(notifyFd, &c, 1) == 1;
}

// Runs the prompt with `input` as the lines typed, then ends the input.
// On a pipe every line but the last is written only once the child has
// shown the message for the line before (unless `oneWrite`); on a terminal
// everything is typed at once and the line discipline hands the child one
// line per read.
PromptRun runPrompt(Channel channel, const std::vector<std::string> &input,
                    unsigned flags = kAllFlags, bool oneWrite = false) {
    fakehost::module();  // loaded before the fork, once
    // A child that never reads (an unreadable stdin) may have closed the
    // input pipe by the time it is written; that write must fail, not kill
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    std::fflush(nullptr);
    int result[2], notify[2];
    if (::pipe(result) != 0 || ::pipe(notify) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    pid_t pid = -1;
    int inputFd = -1;
    if (channel != Channel::Terminal) {
        int in[2];
        if (::pipe(in) != 0) {
            ADD_FAILURE() << "pipe failed";
            return {};
        }
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            if (channel == Channel::Unreadable)
                ::dup2(::open("/dev/null", O_WRONLY), STDIN_FILENO);
            ::close(in[0]);
            ::close(in[1]);
            ::close(result[0]);
            ::close(notify[0]);
            answerPrompt(result[1], notify[1], flags);
        }
        ::close(in[0]);
        inputFd = in[1];
    } else {
        int savedStderr = ::dup(STDERR_FILENO);
        pid = ::forkpty(&inputFd, nullptr, nullptr, nullptr);
        if (pid == 0) {
            ::dup2(savedStderr, STDERR_FILENO);  // keep sanitizer reports visible
            ::close(savedStderr);
            ::close(result[0]);
            ::close(notify[0]);
            answerPrompt(result[1], notify[1], flags);
        }
        ::close(savedStderr);
    }
    ::close(result[1]);
    ::close(notify[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return {};
    }

    if (channel == Channel::Terminal || oneWrite) {
        std::string all;
        for (const auto &line : input) all += line;
        if (channel == Channel::Terminal) all += '\x04';  // end of input at a line start
        writeAll(inputFd, all);
    } else {
        for (std::size_t i = 0; i < input.size(); ++i) {
            writeAll(inputFd, input[i]);
            if (i + 1 < input.size() && !awaitMessage(notify[0])) {
                ADD_FAILURE() << "no message shown after line " << i;
                break;
            }
        }
    }
    if (channel != Channel::Terminal) {
        ::close(inputFd);
        inputFd = -1;
    }

    std::string report = readAll(result[0]);
    ::close(result[0]);
    ::close(notify[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (inputFd >= 0) ::close(inputFd);

    PromptRun run;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child ended with status " << status;
    Reader r{report};
    run.answer = r.text() == "1";
    run.shown = r.list();
    run.displayCalls = r.list();
    run.rest = r.text();
    run.lines = r.list();
    run.events = r.list();
    run.wrapperEvents = r.list();
    std::string attributes = r.text();
    run.completed = r.ok && r.at == report.size();
    if (run.completed) run.attributes = static_cast<unsigned>(std::stoul(attributes));
    return run;
}

struct PromptCase {
    const char *label;
    std::vector<std::string> input;
    bool answer;
    std::vector<std::string> shown;
    std::string rest;
};

const std::vector<PromptCase> &promptCases() {
    static const std::vector<PromptCase> cases = {
        {"y", {"y\n"}, true, {}, ""},
        {"Y", {"Y\n"}, true, {}, ""},
        {"n", {"n\n"}, false, {}, ""},
        {"N", {"N\n"}, false, {}, ""},
        {"rest of an accepted line stays unread", {"yes\n"}, true, {}, "es"},
        {"only the first character counts", {"no thanks\n"}, false, {}, "o thanks"},
        {"invalid, then no", {"x\n", "n\n"}, false, {"x"}, ""},
        {"rest of an invalid line is dropped", {"abc\n", "y\n"}, true, {"a"}, ""},
        {"empty line is invalid", {"\n", "Y\n"}, true, {"\n"}, ""},
        {"several invalid lines", {"x\n", "?\n", " y\n", "N\n"}, false, {"x", "?", " "}, ""},
        {"byte outside ASCII", {"\xe9t\xe9\n", "y\n"}, true, {"\xe9"}, ""},
        {"accepted after invalid keeps its rest", {"x\n", "yup\n"}, true, {"x"}, "up"},
        {"end of input", {}, false, {}, ""},
        {"end of input after invalid", {"x\n"}, false, {"x"}, ""},
    };
    return cases;
}

class Prompt : public ::testing::TestWithParam<Channel> {};

TEST_P(Prompt, Answers) {
    for (const auto &c : promptCases()) {
        SCOPED_TRACE(c.label);
        PromptRun run = runPrompt(GetParam(), c.input);
        ASSERT_TRUE(run.completed);
        EXPECT_EQ(run.answer, c.answer);
        EXPECT_EQ(run.shown, c.shown);
        EXPECT_EQ(run.rest, c.rest);
        // Every message is the given key with its one character, not flagged.
        EXPECT_EQ(run.displayCalls,
                  std::vector<std::string>(c.shown.size(),
                                           std::string(kKey) + " " + kFile + " 1 1 0"));
        std::vector<std::string> wrapperEvents;
        for (std::size_t i = 0; i < c.shown.size(); ++i)
            wrapperEvents.insert(wrapperEvents.end(), {"entry", "exit"});
        EXPECT_EQ(run.wrapperEvents, wrapperEvents);
        // One detail line per call, however many answers were refused.
        EXPECT_EQ(run.lines,
                  std::vector<std::string>{"Message key: [009E] Message File [qareventdestUsg.xml]"});
        EXPECT_EQ(run.events,
                  (std::vector<std::string>{"entry", c.answer ? "exit=1" : "exit=0"}));
        EXPECT_EQ(run.attributes, 0x200u);
    }
}

TEST_P(Prompt, TraceFollowsTheFlags) {
    struct Case {
        unsigned flags;
        std::vector<std::string> lines, events;
    } cases[] = {
        {0, {}, {}},
        {RAS1_FLOW | RAS1_ERROR, {}, {"entry", "exit=1"}},
        {RAS1_DETAIL, {"Message key: [009E] Message File [qareventdestUsg.xml]"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("trace flags " + std::to_string(c.flags));
        PromptRun run = runPrompt(GetParam(), {"x\n", "y\n"}, c.flags);
        ASSERT_TRUE(run.completed);
        EXPECT_TRUE(run.answer);
        EXPECT_EQ(run.lines, c.lines);
        EXPECT_EQ(run.events, c.events);
    }
}

INSTANTIATE_TEST_SUITE_P(Stdin, Prompt, ::testing::Values(Channel::Pipe, Channel::Terminal),
                         [](const auto &info) { return channelName(info.param); });

// Two lines arriving in one write: a pipe hands both to the first read, so
// dropping the buffered input after the invalid "x" drops the "y" too; a
// terminal hands over one line per read, so the "y" is read next.
TEST(PromptInput, DropsAllBufferedInputAfterAnInvalidAnswer) {
    PromptRun pipe = runPrompt(Channel::Pipe, {"x\n", "y\n"}, kAllFlags, true);
    ASSERT_TRUE(pipe.completed);
    EXPECT_FALSE(pipe.answer);
    EXPECT_EQ(pipe.shown, std::vector<std::string>{"x"});

    PromptRun terminal = runPrompt(Channel::Terminal, {"x\n", "y\n"}, kAllFlags, true);
    ASSERT_TRUE(terminal.completed);
    EXPECT_TRUE(terminal.answer);
    EXPECT_EQ(terminal.shown, std::vector<std::string>{"x"});
}

// A stdin that cannot be read gives no, at once and without a message.
TEST(PromptInput, UnreadableInputMeansNo) {
    PromptRun run = runPrompt(Channel::Unreadable, {"y\n"});
    ASSERT_TRUE(run.completed);
    EXPECT_FALSE(run.answer);
    EXPECT_TRUE(run.shown.empty());
    EXPECT_EQ(run.lines,
              std::vector<std::string>{"Message key: [009E] Message File [qareventdestUsg.xml]"});
    EXPECT_EQ(run.events, (std::vector<std::string>{"entry", "exit=0"}));
}

}  // namespace

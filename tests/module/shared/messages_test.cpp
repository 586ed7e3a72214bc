/*
 * Checks the three wrappers that show a message with one, two or three parameters. show() picks
 * the wrapper by the number of texts, and the fake host records what arrives, so one table covers
 * all three. The tests require that the host gets separate copies of the texts, that each wrapper
 * leaves its own trace, and that a failed copy shows nothing and leaks nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakehost/failalloc.h"
#include "tests/fakehost/module.h"
#include "tests/module/shared/tracecheck.h"

namespace {

constexpr const char *kKey = "010I";
constexpr const char *kFile = "qareventdestUsg.xml";

// Indexed by the number of parameters; entry 0 only fills the place, as no wrapper takes none.
const char *const kTraceNames[] = {"", "displayOneParamMessage", "displayTwoParamMessage",
                                   "displayThreeParamMessage"};

// Calls the wrapper for texts.size() parameters (1 to 3).
void show(const std::vector<const char *> &texts, bool flag) {
    const auto &m = fakehost::module();
    switch (texts.size()) {
    case 1: m.displayOneParamMessage(texts[0], kKey, kFile, flag); break;
    case 2: m.displayTwoParamMessage(texts[0], texts[1], kKey, kFile, flag); break;
    case 3: m.displayThreeParamMessage(texts[0], texts[1], texts[2], kKey, kFile, flag); break;
    // FAIL returns from the function, which is possible only because show() returns void.
    default: FAIL() << "no wrapper for " << texts.size() << " parameters";
    }
}

TEST(DisplayParamMessage, HandsTheHostCopiesOfEveryParameter) {
    struct Case {
        const char *label;
        std::vector<const char *> texts;
        bool flag;
    } cases[] = {
        {"one", {"ev1"}, false},
        {"one, flag set", {"ev1"}, true},
        {"two", {"first", "second"}, true},
        {"three", {"a", "b b", "c:80"}, false},
        {"one empty", {""}, false},
        {"two empty", {"", ""}, true},
        {"three empty", {"", "", ""}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fakehost::reset();
        std::vector<const char *> passed;
        // The recorded calls hold the parameters as strings, so the addresses have to be picked up
        // while the call is running. Later they are only compared, not read through.
        fakehost::host().onDisplayMsg = [&](const char *, char **params, int count) {
            for (int i = 0; i < count; ++i) passed.push_back(params[i]);
        };
        show(c.texts, c.flag);

        const auto &calls = fakehost::host().displayMsgCalls;
        // The entries below are reached by index, so a wrong number of calls must end the test
        // here.
        ASSERT_EQ(calls.size(), 1u);
        const auto &call = calls[0];
        EXPECT_EQ(call.key, kKey);
        EXPECT_EQ(call.messageFile, kFile);
        EXPECT_EQ(call.mode, 1);
        EXPECT_EQ(call.paramCount, static_cast<int>(c.texts.size()));
        EXPECT_EQ(call.flag, c.flag ? 1 : 0);
        ASSERT_FALSE(call.paramsNull);
        EXPECT_EQ(call.params, std::vector<std::string>(c.texts.begin(), c.texts.end()));
        // The host gets the wrapper's own copies, one buffer per text.
        ASSERT_EQ(passed.size(), c.texts.size());
        for (std::size_t i = 0; i < passed.size(); ++i) {
            EXPECT_NE(passed[i], c.texts[i]) << "parameter " << i << " is the caller's text";
            // Two parameters with equal texts, such as two empty strings, still need a buffer
            // each.
            for (std::size_t j = 0; j < i; ++j) EXPECT_NE(passed[i], passed[j]);
        }

        // This shows the message once more, so the recorded calls and addresses are checked before
        // it.
        utiltest::expectTrace(
            kTraceNames[c.texts.size()], [&] { show(c.texts, c.flag); return std::string("exit"); },
            {});
    }
}

TEST(DisplayParamMessage, DescriptorsCarryTheirNames) {
    fakehost::reset();
    show({"a"}, false);
    show({"a", "b"}, false);
    show({"a", "b", "c"}, false);
    utiltest::expectDescriptors({kTraceNames[1], kTraceNames[2], kTraceNames[3]}, 0x800u);
}

// Without memory for every copy nothing is shown, and the copies that were
// made are released.
TEST(DisplayParamMessage, FailedCopyShowsNothing) {
    // The failures are limited to the module's own allocations, so the test can still build its
    // strings.
    if (!failalloc::onlyFrom(fakehost::module().handle))
        GTEST_SKIP() << "malloc cannot be replaced in this build";
    for (std::vector<const char *> texts :
         {std::vector<const char *>{"a"}, {"a", "b"}, {"a", "b", "c"}}) {
        // A wrapper makes one allocation per parameter. With two texts, 0 or 1 successes show
        // nothing, and 2 show the message.
        for (int successes = 0; successes <= static_cast<int>(texts.size()); ++successes) {
            SCOPED_TRACE(std::to_string(texts.size()) + " parameters, allocations that succeed: " +
                         std::to_string(successes));
            fakehost::reset();
            fakehost::setTraceFlags(RAS1_FLOW);
            failalloc::failAfter(successes);
            show(texts, false);
            failalloc::disarm();
            // Holds for the complete round as well: the copies are released once the message has
            // been shown.
            EXPECT_EQ(failalloc::outstanding(), 0);
            bool complete = successes == static_cast<int>(texts.size());
            EXPECT_EQ(fakehost::host().displayMsgCalls.size(), complete ? 1u : 0u);
            // The exit event is required after a failed copy too, so an early return must not
            // bypass it.
            EXPECT_EQ(fakehost::host().events(kTraceNames[texts.size()]),
                      (std::vector<std::string>{"entry", "exit"}));
        }
    }
}

}  // namespace

// Messages shown through the host's displayMsg with one to three parameter
// texts, and the yes/no prompt that reads its answer from standard input.
#include <stdio_ext.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/vieweventdest.h"
#include "module/common/trace.h"

namespace {

VED_TRACE_UNIT();

enum : int { kShowMessage = 1 };

// Shows `key` with private copies of the parameter texts, which the host may
// not keep. When memory for a copy cannot be had, nothing is shown.
template <std::size_t N>
void showMessage(const std::array<const char *, N> &texts, const char *key,
                 const char *messageFile, bool flag) {
    std::array<char *, N> copies{};
    std::array<std::size_t, N> sizes{};
    bool complete = true;
    for (std::size_t i = 0; i < N; ++i) {
        sizes[i] = std::strlen(texts[i]) + 1;
        copies[i] = static_cast<char *>(std::malloc(sizes[i]));
        if (copies[i] == nullptr) complete = false;
    }
    if (complete) {
        for (std::size_t i = 0; i < N; ++i) std::memcpy(copies[i], texts[i], sizes[i]);
        // What displayMsg returns in this mode carries no information.
        displayMsg(key, copies.data(), messageFile, kShowMessage, static_cast<int>(N),
                   flag ? 1 : 0);
    }
    for (char *copy : copies) std::free(copy);
}

bool isAnswer(int c) { return c == 'Y' || c == 'y' || c == 'N' || c == 'n'; }

}  // namespace

extern "C" {

void displayOneParamMessage(const char *p1, const char *key, const char *messageFile,
                            bool flag) {
    VED_TRACE_DESCRIPTOR(descriptor, "displayOneParamMessage", ved::kTraceAttributes);
    ved::Trace trace(descriptor, __LINE__);
    showMessage<1>({p1}, key, messageFile, flag);
    trace.exit(__LINE__);
}

void displayTwoParamMessage(const char *p1, const char *p2, const char *key,
                            const char *messageFile, bool flag) {
    VED_TRACE_DESCRIPTOR(descriptor, "displayTwoParamMessage", ved::kTraceAttributes);
    ved::Trace trace(descriptor, __LINE__);
    showMessage<2>({p1, p2}, key, messageFile, flag);
    trace.exit(__LINE__);
}

void displayThreeParamMessage(const char *p1, const char *p2, const char *p3,
                              const char *key, const char *messageFile, bool flag) {
    VED_TRACE_DESCRIPTOR(descriptor, "displayThreeParamMessage", ved::kTraceAttributes);
    ved::Trace trace(descriptor, __LINE__);
    showMessage<3>({p1, p2, p3}, key, messageFile, flag);
    trace.exit(__LINE__);
}

// Only the first character of a line counts. After an invalid one the rest
// of what stdin has buffered (on a terminal, the rest of the line) is
// dropped, so the next read waits for a new line; after a valid one the rest
// stays unread. At end of input, or on a read error, the answer is no.
//
// The exported name lacks a "u" and the trace name has it, on purpose: the
// commands of the family link against the name as it is, and trace settings
// name the function as it is spelled in the trace. Mend neither.
bool confirmCommandExection(const char *key, const char *messageFile) {
    VED_TRACE_DESCRIPTOR(descriptor, "confirmCommandExecution", ved::kPromptTraceAttributes);
    ved::Trace trace(descriptor, __LINE__);

    int c = std::getchar();
    VED_TRACE_DETAIL(trace, "Message key: [%s] Message File [%s]", key, messageFile);
    while (c != EOF && !isAnswer(c)) {
        // fflush(stdin) is undefined for input streams; __fpurge is glibc's
        // way to drop what the stream has buffered.
        __fpurge(stdin);
        const char answer[] = {static_cast<char>(c), '\0'};
        displayOneParamMessage(answer, key, messageFile, false);
        c = std::getchar();
    }
    bool yes = c == 'Y' || c == 'y';
    return trace.exit(__LINE__, yes);
}

}  // extern "C"

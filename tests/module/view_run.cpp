#include "tests/module/view_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/vieweventdest.h"
#include "tests/fakehost/module.h"

namespace viewtest {

Argv::Argv(const std::vector<std::string> &args) {
    texts_ = {"moncli", "vieweventdest"};
    texts_.insert(texts_.end(), args.begin(), args.end());
    copies_ = texts_;
    for (std::string &text : texts_) pointers_.push_back(text.data());
}

bool Argv::unchanged() const {
    for (std::size_t i = 0; i < texts_.size(); ++i)
        if (pointers_[i] != texts_[i].data() || std::strcmp(pointers_[i], copies_[i].c_str()) != 0)
            return false;
    return true;
}

ViewRun runView(const std::vector<std::string> &args) {
    constexpr std::size_t kGuard = 256;
    constexpr char kFill = '#';
    std::vector<char> buffer(CNT1_MESSAGE_BUFFER_SIZE + kGuard, kFill);
    std::snprintf(buffer.data(), buffer.size(), "stale message");
    buffer[CNT1_MESSAGE_BUFFER_SIZE - 1] = '\0';
    char *messageBuffer = buffer.data();
    char staleAnswer[] = "stale answer";

    Argv argv(args);
    ViewRun run;
    run.result = fakehost::module().vieweventdest(argv.argc(), argv.argv(), &messageBuffer,
                                                  staleAnswer, 77, kContext, &run.yes, &run.no,
                                                  kSession);
    run.message = std::string(buffer.data(), strnlen(buffer.data(), CNT1_MESSAGE_BUFFER_SIZE));
    run.withinBuffer = messageBuffer == buffer.data() &&
                       std::all_of(buffer.begin() + CNT1_MESSAGE_BUFFER_SIZE, buffer.end(),
                                   [](char c) { return c == kFill; });
    run.argvUnchanged = argv.unchanged();
    return run;
}

}  // namespace viewtest

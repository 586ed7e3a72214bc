// Runs one call of a traced module function under each flag word that
// matters and checks that exactly the expected lines come out at their
// levels, and that entry and exit events come with flag 0x40 only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/fakehost/fakehost.h"

namespace utiltest {

struct TraceLine {
    enum Level { Detail, Error } level;
    std::string text;
};

inline TraceLine detail(std::string text) { return {TraceLine::Detail, std::move(text)}; }
inline TraceLine error(std::string text) { return {TraceLine::Error, std::move(text)}; }

// `call` makes one fresh call of the function traced as `function` and
// returns the exit event it should have sent ("exit" or "exit=VALUE").
inline void expectTrace(const std::string &function, const std::function<std::string()> &call,
                        const std::vector<TraceLine> &lines) {
    for (unsigned flags : {0u, unsigned{RAS1_FLOW}, unsigned{RAS1_DETAIL}, unsigned{RAS1_ERROR},
                           unsigned{RAS1_FLOW | RAS1_DETAIL | RAS1_ERROR}}) {
        SCOPED_TRACE("trace flags " + std::to_string(flags));
        fakehost::reset();
        fakehost::setTraceFlags(flags);
        std::string exit = call();
        std::vector<std::string> wanted;
        for (const auto &line : lines)
            if (flags & (line.level == TraceLine::Detail ? RAS1_DETAIL : RAS1_ERROR))
                wanted.push_back(line.text);
        EXPECT_EQ(fakehost::host().lines(function), wanted);
        std::vector<std::string> events;
        if (flags & RAS1_FLOW) events = {"entry", exit};
        EXPECT_EQ(fakehost::host().events(function), events);
    }
    fakehost::reset();
}

// The descriptor through which `function` traced, or null.
inline const RAS1_Descriptor *descriptorOf(const std::string &function) {
    for (const RAS1_Descriptor *d : fakehost::host().descriptors)
        if (std::string(d->name, d->nameLen) == function) return d;
    return nullptr;
}

// Checks that each of `functions` traced through a descriptor carrying
// `attributes`; call it once they have all run.
inline void expectDescriptors(const std::vector<std::string> &functions, unsigned attributes) {
    for (const std::string &function : functions) {
        SCOPED_TRACE(function);
        const RAS1_Descriptor *d = descriptorOf(function);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->attributes, attributes);
    }
}

}  // namespace utiltest

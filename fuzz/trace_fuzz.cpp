// The host's trace setting, as it comes from the environment or the
// command line. The input is the setting text.
//
// Checked: a refused setting leaves the rules as they were and says why;
// an accepted one gives every function the union of the levels of the
// rules that apply to it: at least those of the rules without patterns,
// never a level that no rule names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "moncli/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view setting(reinterpret_cast<const char *>(data), size);
    std::vector<moncli::trace::Rule> rules = {{0x1234u, {"keep"}}};
    const auto error = moncli::trace::parseRules(setting, rules);
    if (error) {
        VED_FUZZ_CHECK(!error->empty());
        VED_FUZZ_CHECK(rules.size() == 1 && rules[0].flags == 0x1234u);
        return 0;
    }
    unsigned everywhere = 0, any = 0;
    for (const auto &rule : rules) {
        any |= rule.flags;
        if (rule.patterns.empty()) everywhere |= rule.flags;
        for (const auto &pattern : rule.patterns) VED_FUZZ_CHECK(!pattern.empty());
    }
    const char *names[][2] = {{"displayInfo", "displayinfo.cpp"},
                              {"vieweventdest", "qarvieweventdest.cpp"},
                              {"issueSoapRequest", "services.cpp"},
                              {"", ""}};
    for (const auto &[function, file] : names) {
        const unsigned flags = moncli::trace::flagsFor(rules, function, file);
        VED_FUZZ_CHECK((flags & everywhere) == everywhere);
        VED_FUZZ_CHECK((flags & ~any) == 0);
    }
    // Patterns may name the input's own words.
    for (const auto &rule : rules)
        for (const auto &pattern : rule.patterns) {
            const unsigned flags = moncli::trace::flagsFor(rules, pattern, "");
            VED_FUZZ_CHECK((flags & ~any) == 0);
        }
    return 0;
}

// Option collection from an argument vector: each input line is one
// argument, the first two standing for the tool and the command.
//
// Checked: the values are exactly what the collection rule gives (a small
// model of it below), both out-values are set on every path, the argument
// vector is left as it was, and freeCmdLineArgsArray releases everything.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "host/vieweventdest.h"

namespace {

const char *kOptionNames[] = {"-i", "--id", "--serverId"};
constexpr int kOptionCount = 3;

bool sameIgnoringAsciiCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The values after the first option name at positions 2 .. size-2, up to
// the next argument starting with '-'; `found` tells whether there was one.
std::vector<std::string> expectedValues(const std::vector<std::string> &args, bool &found) {
    found = false;
    const std::size_t n = args.size();
    for (std::size_t p = 2; p + 1 < n; ++p) {
        bool isOption = false;
        for (const char *name : kOptionNames) isOption = isOption || sameIgnoringAsciiCase(args[p], name);
        if (!isOption) continue;
        found = true;
        std::vector<std::string> values;
        for (std::size_t i = p + 1; i < n && (args[i].empty() || args[i][0] != '-'); ++i)
            values.push_back(args[i]);
        return values;
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::vector<std::string> args = fuzzinput::lines(data, size);
    fuzzinput::CStrings argv(args);

    // Sentinels, so that an out-value left unset is seen.
    char *sentinel[1] = {nullptr};
    char **values = sentinel;
    int count = -12345;
    getCmdLineArgsArray(argv.count(), argv.data(), kOptionNames, kOptionCount, &values, &count);

    VED_FUZZ_CHECK(values != sentinel);
    VED_FUZZ_CHECK(count >= 0);
    VED_FUZZ_CHECK(argv.unchanged(args));

    bool found = false;
    const std::vector<std::string> expected = expectedValues(args, found);
    if (!found) VED_FUZZ_CHECK(values == nullptr);
    VED_FUZZ_CHECK(static_cast<std::size_t>(count) == expected.size());
    if (count > 0) VED_FUZZ_CHECK(values != nullptr);
    for (int m = 0; m < count; ++m) {
        VED_FUZZ_CHECK(values[m] != nullptr);
        VED_FUZZ_CHECK(expected[static_cast<std::size_t>(m)] == values[m]);
        // A copy, never the argument itself.
        for (int a = 0; a < argv.count(); ++a) VED_FUZZ_CHECK(values[m] != argv.data()[a]);
    }

    freeCmdLineArgsArray(&values, count);
    freeCmdLineArgsArray(nullptr, 0);
    return 0;
}

// Property parsing and lookup. The first input line holds the two message
// keys (malformed, invalid name) separated by a blank; every further line
// is one name=value property text.
//
// Checked against a model of the splitting rule: the names and values
// stored, the result, the message reference (key prefix kept, never past
// the message buffer, written only on failure), the texts left unchanged;
// then every lookup over the parsed arrays, and their release.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "host/vieweventdest.h"

namespace {

constexpr const char *kNames[] = {
    "NAME",  "SERVERNAME", "DESC",  "DESCRIPTION", "TYPE",  "SERVERTYPE", "DEFAULT", "DEFAULTSERVER",
    "HOST1", "HOST2",      "HOST3", "HOST4",       "HOST5", "HOST6",      "HOST7",   "HOST8",
};

// Each property under its names, as the commands look them up.
constexpr std::pair<const char *, const char *> kLookups[] = {
    {"NAME", "SERVERNAME"}, {"DESC", "DESCRIPTION"}, {"TYPE", "SERVERTYPE"},
    {"DEFAULT", "DEFAULTSERVER"}, {"HOST1", "HOST1"}, {"HOST2", "HOST2"}, {"HOST3", "HOST3"},
    {"HOST4", "HOST4"}, {"HOST5", "HOST5"}, {"HOST6", "HOST6"}, {"HOST7", "HOST7"},
    {"HOST8", "HOST8"},
};

struct Split {
    std::optional<std::string> name;  // none: malformed
    std::string value;
};

// '=' runs separate, leading ones are skipped, a third piece is dropped.
Split split(const std::string &text) {
    std::size_t start = text.find_first_not_of('=');
    if (start == std::string::npos) return {};
    std::size_t end = text.find('=', start);
    Split out;
    out.name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) return out;
    std::size_t valueStart = text.find_first_not_of('=', end);
    if (valueStart == std::string::npos) return out;
    std::size_t valueEnd = text.find('=', valueStart);
    out.value = text.substr(valueStart, valueEnd == std::string::npos ? std::string::npos
                                                                      : valueEnd - valueStart);
    return out;
}

bool known(const std::string &name) {
    for (const char *k : kNames)
        if (strcasecmp(name.c_str(), k) == 0) return true;
    return false;
}

// The lookup rule: -1 absent, 0 once, 1 empty value not allowed, 10 twice.
int expectedLookup(const char *a, const char *b, const std::vector<std::string> &names,
                   const std::vector<std::string> &values, bool emptyAllowed, int &index) {
    int result = -1;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (strcasecmp(names[i].c_str(), a) != 0 && strcasecmp(names[i].c_str(), b) != 0) continue;
        index = static_cast<int>(i);
        if (!emptyAllowed && values[i].empty()) return 1;
        if (result == 0) return 10;
        result = 0;
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzzinput::resetHost();
    std::vector<std::string> lines = fuzzinput::lines(data, size);
    std::string malformedKey = "101E", invalidKey = "102E";
    if (!lines.empty()) {
        std::size_t blank = lines[0].find(' ');
        malformedKey = lines[0].substr(0, blank);
        invalidKey = blank == std::string::npos ? "" : lines[0].substr(blank + 1);
        lines.erase(lines.begin());
    }
    fuzzinput::CStrings properties(lines);
    const int count = properties.count();

    // The caller's parallel arrays, malloc'ed because deleteValuesArray
    // frees them, with one spare entry past the count that must stay as is.
    auto **names = static_cast<char **>(std::calloc(lines.size() + 1, sizeof(char *)));
    auto **values = static_cast<char **>(std::calloc(lines.size() + 1, sizeof(char *)));
    VED_FUZZ_CHECK(names != nullptr && values != nullptr);
    char marker = 0;
    names[lines.size()] = values[lines.size()] = &marker;
    fuzzinput::MessageBuffer buffer;

    int result = parsePropertiesIntoParallelArrays(count, properties.data(), malformedKey.c_str(),
                                                   invalidKey.c_str(), names, values,
                                                   buffer.slot());
    buffer.checkBounds();
    VED_FUZZ_CHECK(properties.unchanged(lines));
    VED_FUZZ_CHECK(names[lines.size()] == &marker && values[lines.size()] == &marker);

    // Walk the model to the first failure.
    int expected = 0;
    std::size_t stop = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Split s = split(lines[i]);
        if (!s.name) {
            VED_FUZZ_CHECK(names[i] == nullptr && values[i] == nullptr);
            fuzzinput::checkReference(buffer.text(), malformedKey, lines[i]);
            expected = 6;
            stop = i;
            break;
        }
        VED_FUZZ_CHECK(names[i] != nullptr && values[i] != nullptr);
        VED_FUZZ_CHECK(*s.name == names[i] && s.value == values[i]);
        if (!known(*s.name)) {
            fuzzinput::checkReference(buffer.text(), invalidKey, *s.name);
            expected = 6;
            stop = i;
            break;
        }
    }
    VED_FUZZ_CHECK(result == expected);
    if (result == 0) VED_FUZZ_CHECK(buffer.untouched());
    for (std::size_t i = stop + 1; i < lines.size(); ++i)
        VED_FUZZ_CHECK(names[i] == nullptr && values[i] == nullptr);

    if (result == 0) {
        const std::vector<std::string> nameCopies(names, names + lines.size());
        const std::vector<std::string> valueCopies(values, values + lines.size());
        for (const auto &[a, b] : kLookups) {
            for (bool emptyAllowed : {false, true}) {
                int index = -777, wantIndex = -777;
                int got = getPropertyIndex(a, b, count, names, values, &index, emptyAllowed);
                int want = expectedLookup(a, b, nameCopies, valueCopies, emptyAllowed, wantIndex);
                VED_FUZZ_CHECK(got == want);
                VED_FUZZ_CHECK(index == wantIndex);
            }
        }
    }

    names[lines.size()] = values[lines.size()] = nullptr;
    VED_FUZZ_CHECK(deleteValuesArray(nullptr, count) == 0);
    VED_FUZZ_CHECK(deleteValuesArray(names, count) == 0);
    VED_FUZZ_CHECK(deleteValuesArray(values, count) == 0);
    return 0;
}

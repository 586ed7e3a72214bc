// Host entries: validation and splitting of each input line as a host[:port]
// entry, and the join of all lines with ','. A line that is exactly "\x01"
// stands for a null entry in the join.
//
// Checked against a model of the entry rule (leading ':' skipped, ':' runs
// separate, the port read as atol reads it, saturating): the verdict, the
// host and port texts (always set, fresh, caller-owned), the joined text,
// and that no entry text is changed.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "host/vieweventdest.h"

namespace {

struct Entry {
    bool hasHost = false, hasPort = false;
    std::string host, port;
};

Entry splitEntry(const std::string &text) {
    Entry e;
    std::size_t start = text.find_first_not_of(':');
    if (start == std::string::npos) return e;
    std::size_t end = text.find(':', start);
    e.hasHost = true;
    e.host = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) return e;
    std::size_t portStart = text.find_first_not_of(':', end);
    if (portStart == std::string::npos) return e;
    std::size_t portEnd = text.find(':', portStart);
    e.hasPort = true;
    e.port = text.substr(portStart,
                         portEnd == std::string::npos ? std::string::npos : portEnd - portStart);
    return e;
}

// atol's reading, with a value beyond the 64-bit range held at its ends.
long long readPort(const std::string &text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    unsigned long long magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (magnitude > (~0ull - digit) / 10) overflow = true;
        else magnitude = magnitude * 10 + digit;
    }
    constexpr unsigned long long kLimit = 1ull << 63;
    if (negative) return overflow || magnitude >= kLimit ? INT64_MIN : -static_cast<long long>(magnitude);
    return overflow || magnitude >= kLimit ? INT64_MAX : static_cast<long long>(magnitude);
}

bool expectedValid(const std::string &text) {
    Entry e = splitEntry(text);
    if (!e.hasHost || !e.hasPort || e.port == "0") return true;
    long long value = readPort(e.port);
    return value >= 1 && value <= 65535;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzzinput::resetHost();
    const std::vector<std::string> lines = fuzzinput::lines(data, size);

    std::vector<std::string> texts;
    fuzzinput::CStrings entries;
    std::string joined;
    bool anyJoined = false;
    for (const std::string &line : lines) {
        if (line == "\x01") {
            entries.addNull();
            continue;
        }
        texts.push_back(line);
        entries.add(line);
        joined += (anyJoined ? "," : "") + line;
        anyJoined = true;

        fuzzinput::CStrings one({line});
        VED_FUZZ_CHECK(validateHostArgument(one.data()[0]) == expectedValid(line));

        char sentinel = 0;
        char *host = &sentinel, *port = &sentinel;
        parseHostAndPort(one.data()[0], &host, &port);
        VED_FUZZ_CHECK(host != &sentinel && port != &sentinel);
        VED_FUZZ_CHECK(host != nullptr && port != nullptr);
        VED_FUZZ_CHECK(host != one.data()[0] && port != one.data()[0]);
        Entry e = splitEntry(line);
        VED_FUZZ_CHECK(host == (e.hasHost ? e.host : line));
        VED_FUZZ_CHECK(port == (e.hasPort ? e.port : std::string("0")));
        std::free(host);
        std::free(port);
        VED_FUZZ_CHECK(one.unchanged({line}));
    }

    char *result = getDelimitedStringFromArray(entries.data(), entries.count(), ',');
    if (!anyJoined) {
        VED_FUZZ_CHECK(result == nullptr);
    } else {
        VED_FUZZ_CHECK(result != nullptr && joined == result);
        // It fits its text exactly: AddressSanitizer flags the byte past it.
        VED_FUZZ_CHECK(std::strlen(result) == joined.size());
    }
    std::free(result);
    VED_FUZZ_CHECK(entries.unchanged(texts));
    VED_FUZZ_CHECK(getDelimitedStringFromArray(entries.data(), 0, ',') == nullptr);
    VED_FUZZ_CHECK(getDelimitedStringFromArray(nullptr, -1, ',') == nullptr);
    return 0;
}

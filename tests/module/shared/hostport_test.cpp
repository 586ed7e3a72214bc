/*
 * Checks how a "host:port" entry is validated and split, and how an array of strings is joined
 * with a delimiter. Small helpers call the module, check that the input is unchanged, and release
 * what the module hands back; the table tests compare their results and then run them again under
 * a trace check. The last test repeats the three operations while the module's allocations fail at
 * one point after another, and requires that nothing stays allocated. The fake host is shared by
 * all tests, so it is reset before each case.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakehost/failalloc.h"
#include "tests/fakehost/module.h"
#include "tests/module/shared/tracecheck.h"

namespace {

using utiltest::detail;
using utiltest::error;
using utiltest::TraceLine;

// The functions from here to returningLine build the expected trace texts, which have to follow
// the module's wording to the letter.
std::string noPortLine(const std::string &host) {
    return "No port supplied for hostname [" + host + "]";
}
std::string portLine(const std::string &port) { return "Host port arg is [" + port + "]"; }
std::string notNumericLine(const std::string &port, const std::string &entry) {
    return "ERROR, port value [" + port + "] for host entry [" + entry +
           "] doesn't appear to be a numeric value";
}
std::string rangeLine(const std::string &port, const std::string &entry) {
    return "ERROR, port value [" + port + "] for host entry [" + entry +
           "] out of range (0 to 65535, inclusive)";
}
std::string returningLine(bool accepted) {
    return std::string("returning [") + (accepted ? "true" : "false") + "]";
}

bool validate(const std::string &entry) {
    // The module takes a writable char pointer, so the entry goes into a buffer of its own, and
    // comparing that buffer with the entry afterwards shows any change made in place.
    std::vector<char> text(entry.begin(), entry.end());
    text.push_back('\0');
    bool accepted = fakehost::module().validateHostArgument(text.data());
    EXPECT_STREQ(text.data(), entry.c_str()) << "entry was changed";
    return accepted;
}

// The lines are listed in the order in which the module writes them; ValidateCase.lines may be
// empty, as for an entry made only of colons.
struct ValidateCase {
    std::string entry;
    bool accepted;
    std::vector<TraceLine> lines;  // without the closing "returning" line
};

// An entry refused because its port reads as 0: both error lines.
ValidateCase notNumeric(const std::string &entry, const std::string &port) {
    return {entry, false,
            {detail(portLine(port)), error(notNumericLine(port, entry)),
             error(rangeLine(port, entry))}};
}

// An entry refused because its port reads as a number outside 1..65535.
ValidateCase outOfRange(const std::string &entry, const std::string &port) {
    return {entry, false, {detail(portLine(port)), error(rangeLine(port, entry))}};
}

// Runs of colons count as one separator, and the first piece is the host even when it looks like a
// port, as in ":80". A port of exactly "0" is accepted, whereas "00" and "-0" also read as 0 and
// are refused. The wrapping values are chosen to land on valid ports: 4294967377 is 2^32 + 81 and
// -4294967215 is -2^32 + 81, both 81 in 32 bits, and 18446744073709551696 is 2^64 + 80, which is
// 80 in 64 bits.
const std::vector<ValidateCase> &validateCases() {
    static const std::vector<ValidateCase> cases = {
        {"host", true, {detail(noPortLine("host"))}},
        {"host:", true, {detail(noPortLine("host"))}},
        {"host:::", true, {detail(noPortLine("host"))}},
        {"::host", true, {detail(noPortLine("::host"))}},
        {"::host:", true, {detail(noPortLine("::host"))}},
        {":80", true, {detail(noPortLine(":80"))}},
        {"", true, {}},
        {":", true, {}},
        {":::", true, {}},
        {"host:0", true, {detail(portLine("0"))}},
        {"host:1", true, {detail(portLine("1"))}},
        {"host:65535", true, {detail(portLine("65535"))}},
        {"host:80abc", true, {detail(portLine("80abc"))}},
        {"host:80:90", true, {detail(portLine("80"))}},
        {"host::80", true, {detail(portLine("80"))}},
        {"host:+80", true, {detail(portLine("+80"))}},
        {"host: 80", true, {detail(portLine(" 80"))}},
        notNumeric("host:00", "00"),
        notNumeric("host:-0", "-0"),
        notNumeric("host:abc", "abc"),
        notNumeric("host:a", "a"),
        notNumeric("host:0x50", "0x50"),
        outOfRange("host:65536", "65536"),
        outOfRange("host:-1", "-1"),
        // Values that wrap into range when read with fewer than 64 bits.
        outOfRange("host:4294967377", "4294967377"),
        outOfRange("host:-4294967215", "-4294967215"),
        // Beyond 64 bits: too large stays above the range, too small below.
        outOfRange("host:99999999999999999999", "99999999999999999999"),
        outOfRange("host:18446744073709551696", "18446744073709551696"),
        outOfRange("host:-99999999999999999999", "-99999999999999999999"),
        outOfRange("::host:-1:5", "-1"),
    };
    return cases;
}

TEST(ValidateHostArgument, Cases) {
    for (const auto &c : validateCases()) {
        SCOPED_TRACE("entry [" + c.entry + "]");
        fakehost::reset();
        EXPECT_EQ(validate(c.entry), c.accepted);
        // The table is static and shared, so the closing line is added to a copy.
        std::vector<TraceLine> lines = c.lines;
        lines.push_back(detail(returningLine(c.accepted)));
        // The entry is validated a second time here, now for its trace: the callback returns the
        // exit event that belongs to the result.
        utiltest::expectTrace(
            "validateHostArgument",
            [&] { return std::string("exit=") + (validate(c.entry) ? "1" : "0"); }, lines);
    }
}

struct Split {
    std::string host, port;
};

Split split(const std::string &entry) {
    std::vector<char> text(entry.begin(), entry.end());
    text.push_back('\0');
    // Both start as null, so a pointer the module does not set is caught by the checks below.
    char *host = nullptr, *port = nullptr;
    fakehost::module().parseHostAndPort(text.data(), &host, &port);
    EXPECT_STREQ(text.data(), entry.c_str()) << "entry was changed";
    Split out;
    // The ASSERT macros need a function that returns void, so these checks only record a failure,
    // and the null tests below keep std::string from being built from null.
    EXPECT_NE(host, nullptr);
    EXPECT_NE(port, nullptr);
    if (host != nullptr) out.host = host;
    if (port != nullptr) out.port = port;
    // Fresh texts of the caller's: never a pointer into the entry.
    EXPECT_FALSE(host >= text.data() && host < text.data() + text.size());
    EXPECT_FALSE(port >= text.data() && port < text.data() + text.size());
    // Both texts belong to the caller. They were copied into out above, so they can be released
    // here.
    std::free(host);
    std::free(port);
    return out;
}

// Splitting does not judge the port: "abc" and "80abc" come back as they are, and a missing port
// becomes "0". An entry with nothing but colons comes back whole as the host.
TEST(ParseHostAndPort, Cases) {
    struct Case {
        std::string entry, host, port;
    } cases[] = {
        {"host", "host", "0"},
        {"host:", "host", "0"},
        {"host:0", "host", "0"},
        {"host:8080", "host", "8080"},
        {"host:80abc", "host", "80abc"},
        {"host:80:90", "host", "80"},
        {"host::80", "host", "80"},
        {"::h::p::", "h", "p"},
        {":80", "80", "0"},
        {"host:abc", "host", "abc"},
        {"", "", "0"},
        {":", ":", "0"},
        {":::", ":::", "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("entry [" + c.entry + "]");
        fakehost::reset();
        Split s = split(c.entry);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        // The operation returns nothing, so its exit event carries no value, and no trace lines
        // are expected.
        utiltest::expectTrace(
            "parseHostAndPort", [&] { split(c.entry); return std::string("exit"); }, {});
    }
}

// Joins entries given as texts or nulls; nullopt when the result is null.
struct Joined {
    // Null and "" are different results: joining one empty string gives "", joining only nulls
    // gives null.
    std::optional<std::string> text;
    // Kept as a number because the result is already freed when the exit event is compared with
    // it.
    std::intptr_t address;
};

// An absent count means the size of the array. Zero and -1 are counts to be tested, so neither
// could stand for "not given".
Joined join(const std::vector<const char *> &entries, std::optional<int> count, char delimiter) {
    std::vector<char *> array;
    for (const char *entry : entries) array.push_back(entry != nullptr ? strdup(entry) : nullptr);
    char *result = fakehost::module().getDelimitedStringFromArray(
        array.data(), count.value_or(static_cast<int>(array.size())), delimiter);
    // The entries must survive the call unchanged. The address check matters most for a single
    // entry, where handing back the entry itself would give the right text but have it freed twice
    // below.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i] == nullptr)
            EXPECT_EQ(array[i], nullptr);
        else
            EXPECT_STREQ(array[i], entries[i]);
        EXPECT_TRUE(result == nullptr || result != array[i]) << "result is an entry, not a copy";
        std::free(array[i]);
    }
    Joined out{result != nullptr ? std::optional<std::string>(result) : std::nullopt,
               reinterpret_cast<std::intptr_t>(result)};
    std::free(result);
    return out;
}

// A null entry is skipped together with its delimiter, so "a", null, "c" gives "a,c". An empty
// string keeps its place, so "a", "" gives "a,". A count of 2 for three entries stops after the
// second and gives "a,b".
TEST(GetDelimitedStringFromArray, Cases) {
    struct Case {
        const char *label;
        std::vector<const char *> entries;
        std::optional<int> count;
        char delimiter;
        std::optional<std::string> joined;
    } cases[] = {
        {"three", {"a", "b", "c"}, {}, ',', "a,b,c"},
        {"one", {"host1"}, {}, ',', "host1"},
        {"other delimiter", {"a", "bb", "ccc"}, {}, ';', "a;bb;ccc"},
        {"null inside", {"a", nullptr, "c"}, {}, ',', "a,c"},
        {"null first", {nullptr, "b", "c"}, {}, ',', "b,c"},
        {"null last", {"a", "b", nullptr}, {}, ',', "a,b"},
        {"empty first", {"", "b"}, {}, ',', ",b"},
        {"empty last", {"a", ""}, {}, ',', "a,"},
        {"only empties", {"", ""}, {}, ',', ","},
        {"one empty", {""}, {}, ',', ""},
        {"count limits", {"a", "b", "c"}, 2, ',', "a,b"},
        {"all null", {nullptr, nullptr}, {}, ',', std::nullopt},
        {"count of zero", {"a"}, 0, ',', std::nullopt},
        {"negative count", {"a"}, -1, ',', std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fakehost::reset();
        // Compares the text; the trace check below joins the entries again, because the address
        // differs from call to call.
        EXPECT_EQ(join(c.entries, c.count, c.delimiter).text, c.joined);
        // The exit event carries the result's address.
        utiltest::expectTrace(
            "getDelimitedStringFromArray",
            [&] { return "exit=" + std::to_string(join(c.entries, c.count, c.delimiter).address); },
            {});
    }
}

TEST(HostPortTrace, DescriptorsCarryTheirNames) {
    fakehost::reset();
    validate("h:1");
    split("h:1");
    join({"a"}, {}, ',');
    utiltest::expectDescriptors(
        {"validateHostArgument", "parseHostAndPort", "getDelimitedStringFromArray"}, 0x800u);
}

// Without memory for a copy each operation gives its "nothing" result:
// validation refuses, splitting hands back two nulls, joining gives null.
// Whatever the module did get is released.
TEST(HostPort, FailedCopyGivesNothing) {
    // Only allocations made by the module are to fail; the strings and vectors of the test itself
    // must still get their memory.
    if (!failalloc::onlyFrom(fakehost::module().handle))
        GTEST_SKIP() << "malloc cannot be replaced in this build";
    // Each runs the operation with the module's allocations failing after
    // `successes`, checks the outcome, and tells whether anything failed.
    const std::function<bool(int)> operations[] = {
        [](int successes) {
            // The flags are set in here because the loop below resets the host before each run.
            fakehost::setTraceFlags(RAS1_DETAIL | RAS1_FLOW);
            failalloc::failAfter(successes);
            bool accepted = fakehost::module().validateHostArgument("host:80");
            // Disarmed before the checks, and the result tells whether an allocation was refused
            // during the call.
            bool failed = failalloc::disarm();
            EXPECT_EQ(accepted, !failed);
            if (failed) {
                EXPECT_EQ(fakehost::host().lines("validateHostArgument"),
                          std::vector<std::string>{returningLine(false)});
            }
            return failed;
        },
        [](int successes) {
            char entry[] = "host:80";
            // Both start at a non-null address, so a null after a failure must have been written
            // by the module. EXPECT_STREQ with a null expectation accepts only null.
            char *host = entry, *port = entry;
            failalloc::failAfter(successes);
            fakehost::module().parseHostAndPort(entry, &host, &port);
            bool failed = failalloc::disarm();
            EXPECT_STREQ(host, failed ? nullptr : "host");
            EXPECT_STREQ(port, failed ? nullptr : "80");
            EXPECT_STREQ(entry, "host:80");
            std::free(host);
            std::free(port);
            return failed;
        },
        [](int successes) {
            fakehost::setTraceFlags(RAS1_FLOW);
            std::vector<char *> entries = {strdup("a"), strdup("bb"), strdup("c")};
            failalloc::failAfter(successes);
            char *joined = fakehost::module().getDelimitedStringFromArray(entries.data(), 3, ',');
            bool failed = failalloc::disarm();
            EXPECT_STREQ(joined, failed ? nullptr : "a,bb,c");
            if (failed) {
                EXPECT_EQ(fakehost::host().events("getDelimitedStringFromArray"),
                          (std::vector<std::string>{"entry", "exit=0"}));
            }
            std::free(joined);
            for (char *e : entries) std::free(e);
            return failed;
        },
    };
    const char *names[] = {"validateHostArgument", "parseHostAndPort",
                           "getDelimitedStringFromArray"};
    for (int op = 0; op < 3; ++op) {
        // Every round lets one more allocation succeed, and the loop ends with the first round in
        // which none fails. Each allocation of an operation is thus refused once, without the test
        // having to know how many there are.
        for (int successes = 0;; ++successes) {
            SCOPED_TRACE(std::string(names[op]) + ", allocations that succeed: " +
                         std::to_string(successes));
            fakehost::reset();
            bool failed = operations[op](successes);
            // The operations have freed their results by now, so anything still counted was left
            // behind by the module.
            EXPECT_EQ(failalloc::outstanding(), 0);
            if (!failed) break;
        }
    }
}

}  // namespace

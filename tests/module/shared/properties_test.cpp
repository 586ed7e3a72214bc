#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/vieweventdest.h"
#include "tests/fakehost/failalloc.h"
#include "tests/fakehost/module.h"
#include "tests/module/shared/tracecheck.h"

namespace {

using utiltest::detail;
using utiltest::error;
using utiltest::TraceLine;

constexpr const char *kMalformedKey = "007E";
constexpr const char *kInvalidNameKey = "008E";
constexpr const char *kPreviousMessage = "PREVIOUS@S";

// A malloc'ed string array of `count` entries, each a malloc'ed copy.
char **makeArray(const std::vector<std::string> &texts) {
    auto **array = static_cast<char **>(std::malloc((texts.size() + 1) * sizeof(char *)));
    for (std::size_t i = 0; i < texts.size(); ++i) array[i] = strdup(texts[i].c_str());
    return array;
}

void freeArray(char **array, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) std::free(array[i]);
    std::free(array);
}

// The outcome of one parse. Each slot of the parallel arrays (one more than
// there are texts, to show nothing is written past the count) reads
// "name|value", "null", or "untouched" when the call left the caller's
// entries in place.
struct Parsed {
    int result = 0;
    std::vector<std::string> slots;
    std::string message;
};

Parsed parse(const std::vector<std::string> &texts, std::optional<int> count = {}) {
    const std::size_t slots = texts.size() + 1;
    // The caller's entries before the call: separate heap strings that the
    // parse either leaves alone or replaces.
    std::vector<std::string> markers(slots, "<untouched>");
    char **names = makeArray(markers);
    char **values = makeArray(markers);
    std::vector<char *> oldNames(names, names + slots), oldValues(values, values + slots);
    char **properties = makeArray(texts);
    auto *buffer = static_cast<char *>(std::malloc(CNT1_MESSAGE_BUFFER_SIZE));
    std::strcpy(buffer, kPreviousMessage);

    Parsed out;
    out.result = fakehost::module().parsePropertiesIntoParallelArrays(
        count.value_or(static_cast<int>(texts.size())), properties, kMalformedKey,
        kInvalidNameKey, names, values, &buffer);
    out.message = buffer;

    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_STREQ(properties[i], texts[i].c_str()) << "property text " << i << " was changed";
    for (std::size_t i = 0; i < slots; ++i) {
        bool nameKept = names[i] == oldNames[i], valueKept = values[i] == oldValues[i];
        if (nameKept && valueKept) {
            out.slots.push_back("untouched");
            continue;
        }
        if (!nameKept) std::free(oldNames[i]);
        if (!valueKept) std::free(oldValues[i]);
        if (nameKept || valueKept)
            out.slots.push_back("half written");
        else if (names[i] == nullptr && values[i] == nullptr)
            out.slots.push_back("null");
        else if (names[i] == nullptr || values[i] == nullptr)
            out.slots.push_back("half null");
        else
            out.slots.push_back(std::string(names[i]) + "|" + values[i]);
    }
    freeArray(names, slots);
    freeArray(values, slots);
    freeArray(properties, texts.size());
    std::free(buffer);
    return out;
}

std::string parsedLine(int i, const std::string &text, const std::string &name,
                       const std::string &value) {
    return "parsed property #[" + std::to_string(i) + "] (" + text + ") into name [" + name +
           "] and value [" + value + "]";
}

std::string emptyWarning(const std::string &text) {
    return "WARNING value for property [" + text + "] is empty";
}

std::string malformedLine(const std::string &text) {
    return "ERROR - initial tokenization failed ('=' not found), property [" + text +
           "] is malformed";
}

std::string invalidLine(const std::string &name) {
    return "ERROR - property name [" + name + "] is invalid";
}

struct ParseCase {
    const char *label;
    std::vector<std::string> texts;
    std::optional<int> count;
    int result;
    std::vector<std::string> slots;
    std::string message;
    std::vector<TraceLine> lines;
};

const std::vector<ParseCase> &parseCases() {
    static const std::vector<ParseCase> cases = {
        {"name and value", {"NAME=ev1"}, {}, 0, {"NAME|ev1", "untouched"}, kPreviousMessage,
         {detail(parsedLine(0, "NAME=ev1", "NAME", "ev1"))}},
        {"name case kept", {"name=ev1"}, {}, 0, {"name|ev1", "untouched"}, kPreviousMessage,
         {detail(parsedLine(0, "name=ev1", "name", "ev1"))}},
        {"colon is no separator", {"HOST1=host:80"}, {}, 0, {"HOST1|host:80", "untouched"},
         kPreviousMessage, {detail(parsedLine(0, "HOST1=host:80", "HOST1", "host:80"))}},
        {"third piece dropped", {"DESC=a=b"}, {}, 0, {"DESC|a", "untouched"}, kPreviousMessage,
         {detail(parsedLine(0, "DESC=a=b", "DESC", "a"))}},
        {"run of separators", {"DESC==a"}, {}, 0, {"DESC|a", "untouched"}, kPreviousMessage,
         {detail(parsedLine(0, "DESC==a", "DESC", "a"))}},
        {"value keeps spaces", {"description= a b "}, {}, 0, {"description| a b ", "untouched"},
         kPreviousMessage, {detail(parsedLine(0, "description= a b ", "description", " a b "))}},
        {"every table name",
         {"NAME=1", "SERVERNAME=2", "DESC=3", "DESCRIPTION=4", "TYPE=5", "SERVERTYPE=6",
          "DEFAULT=7", "DEFAULTSERVER=8", "HOST1=9", "HOST2=10", "HOST3=11", "host4=12",
          "Host5=13", "HOST6=14", "HOST7=15", "HOST8=16"},
         {},
         0,
         {"NAME|1", "SERVERNAME|2", "DESC|3", "DESCRIPTION|4", "TYPE|5", "SERVERTYPE|6",
          "DEFAULT|7", "DEFAULTSERVER|8", "HOST1|9", "HOST2|10", "HOST3|11", "host4|12",
          "Host5|13", "HOST6|14", "HOST7|15", "HOST8|16", "untouched"},
         kPreviousMessage,
         {detail(parsedLine(0, "NAME=1", "NAME", "1")),
          detail(parsedLine(1, "SERVERNAME=2", "SERVERNAME", "2")),
          detail(parsedLine(2, "DESC=3", "DESC", "3")),
          detail(parsedLine(3, "DESCRIPTION=4", "DESCRIPTION", "4")),
          detail(parsedLine(4, "TYPE=5", "TYPE", "5")),
          detail(parsedLine(5, "SERVERTYPE=6", "SERVERTYPE", "6")),
          detail(parsedLine(6, "DEFAULT=7", "DEFAULT", "7")),
          detail(parsedLine(7, "DEFAULTSERVER=8", "DEFAULTSERVER", "8")),
          detail(parsedLine(8, "HOST1=9", "HOST1", "9")),
          detail(parsedLine(9, "HOST2=10", "HOST2", "10")),
          detail(parsedLine(10, "HOST3=11", "HOST3", "11")),
          detail(parsedLine(11, "host4=12", "host4", "12")),
          detail(parsedLine(12, "Host5=13", "Host5", "13")),
          detail(parsedLine(13, "HOST6=14", "HOST6", "14")),
          detail(parsedLine(14, "HOST7=15", "HOST7", "15")),
          detail(parsedLine(15, "HOST8=16", "HOST8", "16"))}},
        {"empty after separator", {"DESC=", "TYPE=x"}, {}, 0, {"DESC|", "TYPE|x", "untouched"},
         kPreviousMessage,
         {error(emptyWarning("DESC=")), detail(parsedLine(1, "TYPE=x", "TYPE", "x"))}},
        {"no separator at all", {"DESC"}, {}, 0, {"DESC|", "untouched"}, kPreviousMessage,
         {error(emptyWarning("DESC"))}},
        {"separators only after name", {"DESC==="}, {}, 0, {"DESC|", "untouched"},
         kPreviousMessage, {error(emptyWarning("DESC==="))}},
        {"leading separator", {"=DESC"}, {}, 0, {"DESC|", "untouched"}, kPreviousMessage,
         {error(emptyWarning("=DESC"))}},
        {"empty text", {""}, {}, 6, {"null", "untouched"}, "007E@S@1@", {error(malformedLine(""))}},
        {"one separator", {"="}, {}, 6, {"null", "untouched"}, "007E@S@1@=",
         {error(malformedLine("="))}},
        {"separators only", {"==="}, {}, 6, {"null", "untouched"}, "007E@S@1@===",
         {error(malformedLine("==="))}},
        {"malformed after a good one", {"TYPE=x", "=", "NAME=y"}, {}, 6,
         {"TYPE|x", "null", "untouched", "untouched"}, "007E@S@1@=",
         {detail(parsedLine(0, "TYPE=x", "TYPE", "x")), error(malformedLine("="))}},
        {"name outside the table", {"HOST9=x"}, {}, 6, {"HOST9|x", "untouched"}, "008E@S@1@HOST9",
         {detail(parsedLine(0, "HOST9=x", "HOST9", "x")), error(invalidLine("HOST9"))}},
        {"name must match whole", {"NAMES=x"}, {}, 6, {"NAMES|x", "untouched"}, "008E@S@1@NAMES",
         {detail(parsedLine(0, "NAMES=x", "NAMES", "x")), error(invalidLine("NAMES"))}},
        {"invalid name without value", {"bogus"}, {}, 6, {"bogus|", "untouched"},
         "008E@S@1@bogus", {error(emptyWarning("bogus")), error(invalidLine("bogus"))}},
        {"stops at first bad name", {"NAME=a", "BOGUS=b", "TYPE=c"}, {}, 6,
         {"NAME|a", "BOGUS|b", "untouched", "untouched"}, "008E@S@1@BOGUS",
         {detail(parsedLine(0, "NAME=a", "NAME", "a")),
          detail(parsedLine(1, "BOGUS=b", "BOGUS", "b")), error(invalidLine("BOGUS"))}},
        {"count of zero", {"NAME=a"}, 0, 0, {"untouched", "untouched"}, kPreviousMessage, {}},
        {"negative count", {"NAME=a"}, -1, 0, {"untouched", "untouched"}, kPreviousMessage, {}},
        {"count below the texts", {"NAME=a", "="}, 1, 0, {"NAME|a", "untouched", "untouched"},
         kPreviousMessage, {detail(parsedLine(0, "NAME=a", "NAME", "a"))}},
    };
    return cases;
}

TEST(ParseProperties, Cases) {
    for (const auto &c : parseCases()) {
        SCOPED_TRACE(c.label);
        fakehost::reset();
        Parsed p = parse(c.texts, c.count);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.slots, c.slots);
        EXPECT_EQ(p.message, c.message);
        utiltest::expectTrace(
            "parsePropertiesIntoParallelArrays",
            [&] { return "exit=" + std::to_string(parse(c.texts, c.count).result); }, c.lines);
    }
}

// A parameter too long for the message buffer is shortened: the reference
// keeps its key prefix, ends with NUL inside the buffer, and nothing past
// the buffer is written (the buffer is exactly CNT1_MESSAGE_BUFFER_SIZE
// bytes, so AddressSanitizer sees any overrun).
TEST(ParseProperties, LongParameterIsShortenedToTheBuffer) {
    const std::size_t capacity = CNT1_MESSAGE_BUFFER_SIZE - 1;
    struct Case {
        const char *label;
        std::string text;
        std::string prefix;
        char filler;
    } cases[] = {
        {"malformed", std::string(2 * capacity, '='), "007E@S@1@", '='},
        {"invalid name", std::string(2 * capacity, 'B') + "=v", "008E@S@1@", 'B'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Parsed p = parse({c.text});
        EXPECT_EQ(p.result, 6);
        ASSERT_EQ(p.message.size(), capacity);
        EXPECT_EQ(p.message.substr(0, c.prefix.size()), c.prefix);
        EXPECT_EQ(p.message.find_first_not_of(c.filler, c.prefix.size()), std::string::npos);
    }
}

// An entry of the parallel arrays given to a lookup; empty for a null one.
using Entry = std::optional<std::string>;
constexpr std::nullopt_t kNull = std::nullopt;

struct LookupCase {
    const char *label;
    std::vector<Entry> names, values;
    std::optional<int> count;
    const char *name, *otherName;
    bool emptyAllowed;
    int result, index;
    std::vector<TraceLine> lines;
};

constexpr int kIndexBefore = -7;

std::string foundLine(const char *name, const char *otherName, int i) {
    return "found [" + std::string(name) + "] or [" + otherName + "] at index [" +
           std::to_string(i) + "]";
}

std::string settingLine(int i) { return "setting return index to [" + std::to_string(i) + "]"; }

std::string emptyLine(const std::string &name) {
    return "ERROR - property [" + name + "] cannot be empty";
}

const std::vector<LookupCase> &lookupCases() {
    static const std::vector<LookupCase> cases = {
        {"one match by other name", {"SERVERNAME", "TYPE"}, {"a", "b"}, {}, "NAME", "SERVERNAME",
         false, 0, 0, {detail(foundLine("NAME", "SERVERNAME", 0)), detail(settingLine(0))}},
        {"match later in the arrays", {"TYPE", "desc"}, {"a", "b"}, {}, "DESC", "DESCRIPTION",
         false, 0, 1, {detail(foundLine("DESC", "DESCRIPTION", 1)), detail(settingLine(1))}},
        {"query names ignore case", {"Name"}, {"a"}, {}, "name", "servername", false, 0, 0,
         {detail(foundLine("name", "servername", 0)), detail(settingLine(0))}},
        {"both names given", {"NAME", "servername"}, {"a", "b"}, {}, "NAME", "SERVERNAME", false,
         10, 1,
         {detail(foundLine("NAME", "SERVERNAME", 0)), detail(settingLine(0)),
          detail(foundLine("NAME", "SERVERNAME", 1))}},
        {"scan stops at second match", {"NAME", "NAME", "NAME"}, {"a", "b", ""}, {}, "NAME",
         "SERVERNAME", false, 10, 1,
         {detail(foundLine("NAME", "SERVERNAME", 0)), detail(settingLine(0)),
          detail(foundLine("NAME", "SERVERNAME", 1))}},
        {"absent", {"TYPE"}, {"a"}, {}, "NAME", "SERVERNAME", false, -1, kIndexBefore, {}},
        {"whole names only", {"NAMES", "NAM", "SERVERNAME1"}, {"a", "b", "c"}, {}, "NAME",
         "SERVERNAME", false, -1, kIndexBefore, {}},
        {"count of zero", {"NAME"}, {"a"}, 0, "NAME", "SERVERNAME", false, -1, kIndexBefore, {}},
        {"count limits the scan", {"NAME", "NAME"}, {"a", "b"}, 1, "NAME", "SERVERNAME", false, 0,
         0, {detail(foundLine("NAME", "SERVERNAME", 0)), detail(settingLine(0))}},
        {"empty value refused", {"TYPE", "NAME"}, {"t", ""}, {}, "NAME", "SERVERNAME", false, 1,
         1, {detail(foundLine("NAME", "SERVERNAME", 1)), error(emptyLine("NAME"))}},
        {"empty value allowed", {"TYPE", "NAME"}, {"t", ""}, {}, "NAME", "SERVERNAME", true, 0, 1,
         {detail(foundLine("NAME", "SERVERNAME", 1)), detail(settingLine(1))}},
        {"empty second before duplicate", {"NAME", "SERVERNAME"}, {"a", ""}, {}, "NAME",
         "SERVERNAME", false, 1, 1,
         {detail(foundLine("NAME", "SERVERNAME", 0)), detail(settingLine(0)),
          detail(foundLine("NAME", "SERVERNAME", 1)), error(emptyLine("SERVERNAME"))}},
        {"empty second allowed is duplicate", {"NAME", "SERVERNAME"}, {"a", ""}, {}, "NAME",
         "SERVERNAME", true, 10, 1,
         {detail(foundLine("NAME", "SERVERNAME", 0)), detail(settingLine(0)),
          detail(foundLine("NAME", "SERVERNAME", 1))}},
        {"empty first stops the scan", {"name", "NAME"}, {"", "b"}, {}, "NAME", "SERVERNAME",
         false, 1, 0, {detail(foundLine("NAME", "SERVERNAME", 0)), error(emptyLine("name"))}},
        {"null pair skipped", {kNull, "TYPE", "NAME"}, {kNull, "t", "b"}, {}, "NAME",
         "SERVERNAME", false, 0, 2,
         {detail(foundLine("NAME", "SERVERNAME", 2)), detail(settingLine(2))}},
        {"null value skipped, not empty", {"NAME", "SERVERNAME"}, {kNull, "b"}, {}, "NAME",
         "SERVERNAME", false, 0, 1,
         {detail(foundLine("NAME", "SERVERNAME", 1)), detail(settingLine(1))}},
        {"null name beside null value", {kNull, "NAME"}, {"a", kNull}, {}, "NAME", "SERVERNAME",
         true, -1, kIndexBefore, {}},
    };
    return cases;
}

struct Lookup {
    int result;
    int index;
};

// A malloc'ed array of malloc'ed copies, with nulls where the entries are.
char **makeArray(const std::vector<Entry> &entries) {
    auto **array = static_cast<char **>(std::malloc((entries.size() + 1) * sizeof(char *)));
    for (std::size_t i = 0; i < entries.size(); ++i)
        array[i] = entries[i] ? strdup(entries[i]->c_str()) : nullptr;
    return array;
}

Entry entryOf(const char *text) { return text != nullptr ? Entry{text} : kNull; }

Lookup lookup(const LookupCase &c) {
    char **names = makeArray(c.names);
    char **values = makeArray(c.values);
    Lookup out{0, kIndexBefore};
    out.result = fakehost::module().getPropertyIndex(
        c.name, c.otherName, c.count.value_or(static_cast<int>(c.names.size())), names, values,
        &out.index, c.emptyAllowed);
    for (std::size_t i = 0; i < c.names.size(); ++i) {
        EXPECT_EQ(entryOf(names[i]), c.names[i]);
        EXPECT_EQ(entryOf(values[i]), c.values[i]);
    }
    freeArray(names, c.names.size());
    freeArray(values, c.values.size());
    return out;
}

TEST(GetPropertyIndex, Cases) {
    for (const auto &c : lookupCases()) {
        SCOPED_TRACE(c.label);
        fakehost::reset();
        Lookup l = lookup(c);
        EXPECT_EQ(l.result, c.result);
        EXPECT_EQ(l.index, c.index);
        utiltest::expectTrace(
            "getPropertyIndex", [&] { return "exit=" + std::to_string(lookup(c).result); },
            c.lines);
    }
}

TEST(PropertyTrace, DescriptorsCarryTheirNames) {
    fakehost::reset();
    parse({"NAME=a"});
    LookupCase c{"", {"NAME"}, {"a"}, {}, "NAME", "SERVERNAME", false, 0, 0, {}};
    lookup(c);
    utiltest::expectDescriptors({"parsePropertiesIntoParallelArrays", "getPropertyIndex"}, 0x800u);
}

// When a copy cannot be had, the position stays empty (both entries null),
// the parse stops with 6 and leaves the message buffer alone, and every
// copy is either in the arrays or released.
TEST(ParseProperties, FailedCopyStopsTheParse) {
    if (!failalloc::onlyFrom(fakehost::module().handle))
        GTEST_SKIP() << "malloc cannot be replaced in this build";
    const std::vector<std::string> texts = {"NAME=a", "DESC", "TYPE=c"};
    for (int successes = 0;; ++successes) {
        SCOPED_TRACE("allocations that succeed: " + std::to_string(successes));
        fakehost::reset();
        failalloc::failAfter(successes);
        Parsed p = parse(texts);
        bool failed = failalloc::disarm();
        EXPECT_EQ(failalloc::outstanding(), 0);
        if (!failed) {
            EXPECT_EQ(p.result, 0);
            EXPECT_EQ(p.slots, (std::vector<std::string>{"NAME|a", "DESC|", "TYPE|c", "untouched"}));
            EXPECT_GT(successes, 0);
            break;
        }
        EXPECT_EQ(p.result, 6);
        EXPECT_EQ(p.message, kPreviousMessage);
        // Positions before the failing one are complete, the failing one is
        // null, later ones are untouched.
        bool failedSeen = false;
        for (const std::string &slot : p.slots) {
            if (failedSeen) {
                EXPECT_EQ(slot, "untouched");
            } else if (slot == "null") {
                failedSeen = true;
            } else {
                EXPECT_NE(slot.find('|'), std::string::npos) << slot;
            }
        }
        EXPECT_TRUE(failedSeen);
    }
}

}  // namespace

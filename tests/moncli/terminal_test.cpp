#include "terminal/escape.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cwchar>
#include <string>

#include "host/vieweventdest.h"
#include "moncli/host.h"

namespace {

using terminal::escape;
using terminal::measure;

TEST(TerminalEscape, EscapesWhatATerminalActsOnAndNothingElse) {
    struct Case { const char *name; std::string in, out; };
    const Case cases[] = {
        {"plain", "plain text, ü € 😀", "plain text, ü € 😀"},
        {"C0 named", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"C0 and DEL", std::string("\x00\x01\x1b\x1f\x7f", 5), "\\x00\\x01\\x1b\\x1f\\x7f"},
        {"C1 as UTF-8, both ends", "\xc2\x80\xc2\x9b\xc2\x9f", "\\u0080\\u009b\\u009f"},
        {"just past C1", "\xc2\xa0", "\xc2\xa0"},
        {"lone C1 bytes", "a\x80" "b\x9b" "c\x9f", "a\\x80b\\x9bc\\x9f"},
        // Other bytes outside valid UTF-8 are no controls and stay.
        {"lone other bytes", "\xa0\xff\xc3", "\xa0\xff\xc3"},
        // A lead byte that ends too soon leaves its continuation bytes lone.
        {"cut sequence", "\xe2\x80" "x", "\xe2\\x80x"},
        {"overlong CSI", "\xc1\x9b", "\xc1\\x9b"},
        {"bidi overrides", "\xe2\x80\xaa\xe2\x80\xae", "\\u202a\\u202e"},
        {"bidi isolates", "\xe2\x81\xa6\xe2\x81\xa9", "\\u2066\\u2069"},
        {"bidi marks", "a\xe2\x80\x8e" "b\xe2\x80\x8f" "c\xd8\x9c", "a\\u200eb\\u200fc\\u061c"},
        {"neighbours of marks", "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d",
         "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d"},
        {"neighbours of bidi", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        // They hide text or break the line it is on.
        {"zero-width space, line and paragraph separators", "a\xe2\x80\x8b" "b\xe2\x80\xa8" "c\xe2\x80\xa9",
         "a\\u200bb\\u2028c\\u2029"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(escape(c.in), c.out) << c.name;
        EXPECT_EQ(measure(c.in).safe, c.in == c.out) << c.name;
    }
}

// What a terminal would act on in `text`, found with the C library's own
// UTF-8 decoder: the first such character as "U+XXXX" or "byte XX", or "".
std::string firstControl(const std::string &text) {
    std::mbstate_t state{};
    char name[16] = "";
    for (std::size_t i = 0; i < text.size();) {
        wchar_t wc = 0;
        const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte >= 0x80 && byte <= 0x9F) std::snprintf(name, sizeof name, "byte %02x", byte);
            state = {};
            i += 1;
        } else {
            const auto cp = static_cast<unsigned long>(wc);
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200B || cp == 0x200E ||
                cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
                std::snprintf(name, sizeof name, "U+%04lX", cp);
            i += n == 0 ? 1 : n;
        }
        if (name[0] != '\0') return name;
    }
    return "";
}

TEST(TerminalEscape, LeavesNothingATerminalActsOnInAnyShortText) {
    // Every text of two bytes, and of three starting as the bidi controls
    // do, alone and between other text.
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    ASSERT_NE(utf8, nullptr);
    locale_t previous = uselocale(utf8);
    std::vector<std::string> texts;
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const std::string two{static_cast<char>(a), static_cast<char>(b)};
            texts.push_back(two);
            texts.push_back("\xe2" + two);
            texts.push_back("x" + two + "\xc2");
        }
    for (const std::string &text : texts) {
        const std::string shown = escape(text);
        ASSERT_EQ(firstControl(shown), "") << testing::PrintToString(text) << " shows as "
                                           << testing::PrintToString(shown);
        ASSERT_EQ(measure(text).safe, shown == text) << testing::PrintToString(text);
    }
    uselocale(previous);
    freelocale(utf8);
}

TEST(TerminalMeasure, CountsEachCharactersTerminalColumnsAndOnePerLoneByte) {
    struct Case { std::string in; std::size_t columns; };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"Zürich", 6},
        {"😀x", 3},                                  // a wide character takes two
        {"\xe4\xba\x8b\xe4\xbb\xb6", 4},
        {"e\xcc\x81", 1},                            // a combining mark none
        {"\xe2\x80\x8b", 1},                         // escaped, so counted as one until it is
        {"\xff\xfe", 2},    // lone bytes show as one replacement character each
        {"\xc3" "a", 2},    // a lead byte without its continuation
    };
    for (const Case &c : cases) EXPECT_EQ(measure(c.in).columns, c.columns) << c.in;
}

TEST(TerminalEscape, DisplayMsgShowsParametersEscapedAndHandsThemOverWhole) {
    moncli::HostState &host = moncli::hostState();
    std::FILE *shown = std::tmpfile();
    ASSERT_NE(shown, nullptr);
    host.messages = shown;
    char param[] = "x\x1b[2J\xe2\x80\xaey\nz";
    char *params[] = {param};
    const char *text = displayMsg("777E", params, "absent.xml", 1, 1, 0);
    EXPECT_STREQ(text, "777E: x\x1b[2J\xe2\x80\xaey\nz");
    std::rewind(shown);
    char line[256] = {};
    const std::size_t n = std::fread(line, 1, sizeof line - 1, shown);
    EXPECT_EQ(std::string(line, n), "777E: x\\x1b[2J\\u202ey\\nz\n");
    host.endCommand();
    host.messages = stderr;
    std::fclose(shown);
}

// What a POSIX shell makes of `line`: the words it splits it into, each
// ended by a NUL, as printf hands them back.
std::string shellWords(const std::string &line) {
    const std::string command = "printf '%s\\0' " + line;
    std::FILE *pipe = ::popen(("/bin/sh -c " + terminal::shellWord(command)).c_str(), "r");
    if (pipe == nullptr) return "(popen failed)";
    std::string out;
    char chunk[256];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

TEST(TerminalShellWord, QuotesWhatTheShellWouldReadOtherwiseAndReadsBackWhole) {
    struct Case { const char *name; std::string word; bool quoted; };
    const Case cases[] = {
        {"path", "/var/lib/monserver/events.db", false},
        {"file-name punctuation", "a_b.c-d+e:f@g%h,i=j", false},
        {"empty", "", true},
        {"blank", "my events.db", true},
        {"single quote", "it's", true},
        {"only quotes", "''", true},
        {"expansion", "$HOME/${x}`id`$(id)", true},
        {"glob", "*.db?[ab]", true},
        {"separators", "a;b&c|d>e<f", true},
        {"home", "~/events.db", true},
        {"newline", "a\nb", true},
        {"backslash and double quote", "a\\b\"c", true},
        {"comment", "#x", true},
        {"UTF-8", "\xc3\xa9v\xc3\xa9nements.db", true},
    };
    for (const Case &c : cases) {
        const std::string shown = terminal::shellWord(c.word);
        EXPECT_EQ(shown != c.word, c.quoted) << c.name << ": " << shown;
        // One word for the shell, the very text given, after a word before
        // and one after it.
        std::string line = "x ";
        line += shown;
        line += " y";
        std::string words = "x";
        words += '\0';
        words += c.word;
        words += '\0';
        words += "y";
        words += '\0';
        EXPECT_EQ(shellWords(line), words) << c.name;
    }
}

}  // namespace

#include "moncli/terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/cnt1.h"
#include "moncli/host.h"

namespace {

using moncli::terminal::escape;
using moncli::terminal::measure;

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
        {"neighbours of bidi", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(escape(c.in), c.out) << c.name;
        EXPECT_EQ(measure(c.in).safe, c.in == c.out) << c.name;
    }
}

TEST(TerminalMeasure, CountsOneColumnPerCodePointOrLoneByte) {
    struct Case { std::string in; std::size_t columns; };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"Zürich", 6},
        {"😀x", 2},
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

}  // namespace

#include "moncli/output.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using moncli::Column;
using moncli::Format;

const std::vector<Column> kColumns = {{"ID", "id"}, {"Name", "name"}, {"Note", "note"}};

// What write() puts on a stream, read back from a temporary file.
std::string written(Format f, const moncli::Table &table) {
    std::FILE *file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    std::string error;
    EXPECT_TRUE(moncli::write(file, f, table, error)) << error;
    std::rewind(file);
    std::string text;
    char buffer[8192];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    return text;
}

std::string repeat(const std::string &text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// The rows of `cells` under kColumns (or `columns`).
std::string render(Format f, const std::vector<const char *> &cells,
                   const std::vector<Column> &columns = kColumns, std::string filler = "") {
    moncli::Table table{columns, cells.data(), cells.size() / columns.size(), std::move(filler)};
    return written(f, table);
}

TEST(TableFormat, AlignsColumnsByCharactersNotBytes) {
    EXPECT_EQ(render(Format::Table, {"3", "Zürich", "a", "12", "Oslo", ""}),
              "ID  Name    Note\n"
              "--  ------  ----\n"
              "3   Zürich  a\n"
              "12  Oslo\n");
}

TEST(TableFormat, ShowsControlCharactersEscaped) {
    EXPECT_EQ(render(Format::Table, {"1", "two\nlines", "tab\there\x1b[31m"}),
              "ID  Name        Note\n"
              "--  ----------  -----------------\n"
              "1   two\\nlines  tab\\there\\x1b[31m\n");
}

TEST(TableFormat, EscapesC1AndBidiControlsAndAlignsTheEscapes) {
    // A C1 CSI as UTF-8 and as a lone byte, a right-to-left override, and a
    // long cell, so that every column is measured after escaping.
    EXPECT_EQ(render(Format::Table, {"1", "a\xc2\x9b" "2J", "x\xe2\x80\xaey",  //
                                     "2", "b\x9b" "2J", "long plain note text here"}),
              "ID  Name       Note\n"
              "--  ---------  -------------------------\n"
              "1   a\\u009b2J  x\\u202ey\n"
              "2   b\\x9b2J    long plain note text here\n");
}

TEST(TableFormat, EscapesEveryBidiMark) {
    // Left-to-right and right-to-left marks, the Arabic letter mark.
    const std::vector<Column> one = {{"N", "n"}};
    EXPECT_EQ(render(Format::Table, {"a\xe2\x80\x8f" "b\xe2\x80\x8e" "c\xd8\x9c"}, one),
              "N\n---------------------\na\\u200fb\\u200ec\\u061c\n");
}

// Columns line up by what a terminal shows: a wide character takes two
// columns, a combining mark none; the zero-width space and the line and
// paragraph separators are escaped, since they hide text or break the line.
TEST(TableFormat, AlignsColumnsByEachCharactersTerminalWidth) {
    EXPECT_EQ(render(Format::Table, {"1", "\xe4\xba\x8b\xe4\xbb\xb6", "a",   // two wide characters
                                     "2", "Cafe\xcc\x81", "b",                   // e and a combining acute
                                     "3", "x\xe2\x80\x8by", "c",                  // U+200B
                                     "4", "l\xe2\x80\xa8p\xe2\x80\xa9", "d"}),  // U+2028, U+2029
              "ID  Name            Note\n"
              "--  --------------  ----\n"
              "1   \xe4\xba\x8b\xe4\xbb\xb6            a\n"
              "2   Cafe\xcc\x81            b\n"
              "3   x\\u200by        c\n"
              "4   l\\u2028p\\u2029  d\n");
}

TEST(TableFormat, WithoutRowsShowsTheHeader) {
    EXPECT_EQ(render(Format::Table, {}), "ID  Name  Note\n--  ----  ----\n");
}

TEST(TableFormat, CutsWideCellsWithAMarkerAtACharacterBoundary) {
    const std::size_t max = moncli::kMaxCellColumns;
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::vector<Column> one = {{"N", "n"}};
    struct Case { const char *name; std::string in, shown; };
    const Case cases[] = {
        {"fits exactly", std::string(max, 'a'), std::string(max, 'a')},
        {"one too many", std::string(max + 1, 'a'), std::string(max - 1, 'a') + ellipsis},
        {"multi-byte characters", repeat("ü", max + 5), repeat("ü", max - 1) + ellipsis},
        // Wide characters fill two columns each; the cut leaves no half of one.
        {"wide characters", repeat("\xe4\xba\x8b", max / 2), repeat("\xe4\xba\x8b", max / 2)},
        {"wide characters cut", repeat("\xe4\xba\x8b", max / 2 + 1), repeat("\xe4\xba\x8b", max / 2 - 1) + ellipsis},
        // A combining mark takes no column and stays with its letter.
        {"combining marks", repeat("e\xcc\x81", max), repeat("e\xcc\x81", max)},
        {"combining marks cut", repeat("e\xcc\x81", max + 1), repeat("e\xcc\x81", max - 1) + ellipsis},
        // Escapes count as the columns they show: 20 escaped ESC are 80 columns.
        {"escapes fit", repeat("\x1b", max / 4), repeat("\\x1b", max / 4)},
        {"escapes cut", repeat("\x1b", max / 4 + 1),
         repeat("\\x1b", max / 4 - 1) + "\\x1" + ellipsis},
    };
    for (const Case &c : cases) {
        const std::string out = render(Format::Table, {c.in.c_str()}, one);
        const std::string firstRow = out.substr(out.find('\n', out.find('\n') + 1) + 1);
        EXPECT_EQ(firstRow, c.shown + "\n") << c.name;
    }
}

TEST(TableFormat, OneHugeCellDoesNotWidenEveryLine) {
    // 200 rows, one of them with a 10 MB description.
    const std::string huge(10'000'000, 'd');
    std::vector<std::string> ids;
    for (int r = 0; r < 200; ++r) ids.push_back(std::to_string(r));
    std::vector<const char *> cells;
    for (int r = 0; r < 200; ++r) {
        cells.push_back(ids[r].c_str());
        cells.push_back(r == 100 ? huge.c_str() : "short");
        cells.push_back("note");
    }
    const std::string table = render(Format::Table, cells);
    EXPECT_LT(table.size(), 202u * (3 + 2 + moncli::kMaxCellColumns * 3 + 2 + 5));
    // csv and json keep the value whole.
    EXPECT_NE(render(Format::Csv, cells).find(huge), std::string::npos);
    EXPECT_NE(render(Format::Json, cells).find(huge), std::string::npos);
}

TEST(CsvFormat, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(render(Format::Csv, {"1", "plain", "a,b", "2", "say \"hi\"", "two\r\nlines"}),
              "ID,Name,Note\r\n"
              "1,plain,\"a,b\"\r\n"
              "2,\"say \"\"hi\"\"\",\"two\r\nlines\"\r\n");
}

// What write() puts on a terminal: the slave side of a pseudo-terminal in
// raw mode (no line-end translation), read back from its master side.
std::string onTerminal(Format f, const std::vector<const char *> &cells) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return {};
    }
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    std::FILE *stream = fdopen(slave, "w");
    moncli::Table table{kColumns, cells.data(), cells.size() / kColumns.size(), ""};
    std::string error;
    EXPECT_TRUE(moncli::write(stream, f, table, error)) << error;
    std::fclose(stream);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(master);
    return text;
}

TEST(CsvFormat, EscapesControlsOnATerminalAndPassesThemToAFile) {
    // ESC and an OSC ended by BEL (sets the window title), a C1 CSI as UTF-8
    // and as a lone byte, a right-to-left override, and a CR LF.
    const std::vector<const char *> cells = {"1", "\x1b[2J\x1b]0;owned\x07", "\xc2\x9b" "2J\x9b",
                                             "2", "x\xe2\x80\xaey", "a,\r\nb"};
    EXPECT_EQ(render(Format::Csv, cells),
              "ID,Name,Note\r\n"
              "1,\x1b[2J\x1b]0;owned\x07,\xc2\x9b" "2J\x9b\r\n"
              "2,x\xe2\x80\xaey,\"a,\r\nb\"\r\n");
    EXPECT_EQ(onTerminal(Format::Csv, cells),
              "ID,Name,Note\r\n"
              "1,\\x1b[2J\\x1b]0;owned\\x07,\\u009b2J\\x9b\r\n"
              "2,x\\u202ey,\"a,\\r\\nb\"\r\n");
    // Plain text is the same on both.
    const std::vector<const char *> plain = {"1", "Zürich", "a \"b\""};
    EXPECT_EQ(onTerminal(Format::Csv, plain), render(Format::Csv, plain));
}

TEST(JsonFormat, EscapesAndKeysByField) {
    EXPECT_EQ(render(Format::Json, {"1", "q\"b\\s", "\x01\n", "2", "Zürich", "bad\xff"}),
              "[\n"
              "  {\"id\": \"1\", \"name\": \"q\\\"b\\\\s\", \"note\": \"\\u0001\\n\"},\n"
              "  {\"id\": \"2\", \"name\": \"Zürich\", \"note\": \"bad\xEF\xBF\xBD\"}\n"
              "]\n");
    EXPECT_EQ(render(Format::Json, {}), "[]\n");
}

TEST(JsonFormat, EscapesWhatWouldDriveATerminalSoAReaderGetsItBack) {
    struct Case { const char *name, *in, *out; };
    const Case cases[] = {
        {"DEL", "a\x7f", "a\\u007f"},
        {"C1 CSI", "\xc2\x9b" "2J", "\\u009b2J"},
        {"C1 both ends", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
        {"just past C1", "\xc2\xa0", "\xc2\xa0"},
        {"right-to-left override", "x\xe2\x80\xaey", "x\\u202ey"},
        {"isolates", "\xe2\x81\xa6\xe2\x81\xa9", "\\u2066\\u2069"},
        {"marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
        {"ESC, OSC, BEL", "\x1b]0;t\x07", "\\u001b]0;t\\u0007"},
        // A lone C1 byte is invalid UTF-8: replaced, as every such byte is.
        {"lone C1 byte", "\x9b", "\xEF\xBF\xBD"},
    };
    const std::vector<Column> one = {{"N", "n"}};
    for (const Case &c : cases)
        EXPECT_EQ(render(Format::Json, {c.in}, one),
                  std::string("[\n  {\"n\": \"") + c.out + "\"}\n]\n")
            << c.name;
}

TEST(JsonFormat, ReplacesEveryInvalidUtf8Sequence) {
    struct Case { const char *in; const char *out; };
    const Case cases[] = {
        {"\xc3", "\xEF\xBF\xBD"},                  // cut short
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // valid 4-byte
    };
    const std::vector<Column> one = {{"N", "n"}};
    for (const Case &c : cases)
        EXPECT_EQ(render(Format::Json, {c.in}, one),
                  std::string("[\n  {\"n\": \"") + c.out + "\"}\n]\n")
            << c.in;
}

TEST(Formats, OnlyJsonShowsTheFillerAsNullAndOnlyInAnOptionalColumn) {
    // In an address column the filler is no address; anywhere else it is a
    // value, which reads back as it is. The filler counts only as a whole
    // cell; a null cell is empty, not null.
    const std::vector<Column> columns = {{"ID", "id"}, {"Name", "name"}, {"Address 1", "address1", false, true}};
    const std::vector<const char *> cells = {"1", "-", "-", "2", nullptr, "--", "3", "a-b", nullptr};
    EXPECT_EQ(render(Format::Json, cells, columns, "-"),
              "[\n"
              "  {\"id\": \"1\", \"name\": \"-\", \"address1\": null},\n"
              "  {\"id\": \"2\", \"name\": \"\", \"address1\": \"--\"},\n"
              "  {\"id\": \"3\", \"name\": \"a-b\", \"address1\": \"\"}\n"
              "]\n");
    EXPECT_EQ(render(Format::Csv, cells, columns, "-"), "ID,Name,Address 1\r\n1,-,-\r\n2,,--\r\n3,a-b,\r\n");
    EXPECT_EQ(render(Format::Table, cells, columns, "-"),
              "ID  Name  Address 1\n--  ----  ---------\n1   -     -\n2         --\n3   a-b\n");
    // Without a filler, "-" is a value in every column.
    EXPECT_NE(render(Format::Json, cells, columns).find("\"address1\": \"-\""), std::string::npos);
}

TEST(Formats, TheAddressColumnsAreTheOptionalOnes) {
    for (const char *field : {"address1", "address5", "address8"}) EXPECT_TRUE(moncli::isOptionalField(field)) << field;
    for (const char *field : {"address", "address0", "address9", "address10", "addresses", "description", "name",
                              "type", "default", "old", "new", "Address1"})
        EXPECT_FALSE(moncli::isOptionalField(field)) << field;
}

TEST(Formats, NamesAreExact) {
    EXPECT_EQ(moncli::parseFormat("table"), Format::Table);
    EXPECT_EQ(moncli::parseFormat("csv"), Format::Csv);
    EXPECT_EQ(moncli::parseFormat("json"), Format::Json);
    EXPECT_EQ(moncli::parseFormat("JSON"), std::nullopt);
    EXPECT_EQ(moncli::parseFormat(""), std::nullopt);
}

TEST(Write, ALongTableReachesTheStreamWholeInEveryFormat) {
    // Enough rows for the text to reach the stream in several pieces; every
    // line is checked, so a piece lost or doubled at a boundary shows.
    const int rows = 5000;
    std::vector<std::string> texts;
    for (int r = 0; r < rows; ++r) {
        texts.push_back(std::to_string(10000 + r));
        texts.push_back(r % 3 ? "name" : "Zürich");
        texts.push_back(r % 5 ? "note" : "");
    }
    std::vector<const char *> cells;
    for (const std::string &t : texts) cells.push_back(t.c_str());
    std::string table = "ID     Name    Note\n-----  ------  ----\n";
    std::string csv = "ID,Name,Note\r\n";
    std::string json = "[\n";
    for (int r = 0; r < rows; ++r) {
        const std::string &id = texts[3 * r], &name = texts[3 * r + 1], &note = texts[3 * r + 2];
        std::string line = id + "  " + name + (r % 3 ? "    " : "  ") + note;
        table += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
        csv += id + "," + name + "," + note + "\r\n";
        json += "  {\"id\": \"" + id + "\", \"name\": \"" + name + "\", \"note\": \"" + note +
                (r + 1 < rows ? "\"},\n" : "\"}\n");
    }
    json += "]\n";
    EXPECT_EQ(render(Format::Table, cells), table);
    EXPECT_EQ(render(Format::Csv, cells), csv);
    EXPECT_EQ(render(Format::Json, cells), json);
}

TEST(Write, ReportsAFullDiskAndAClosedPipe) {
    std::signal(SIGPIPE, SIG_IGN);
    auto closedPipe = [] {
        int fds[2];
        if (pipe(fds) != 0) return static_cast<std::FILE *>(nullptr);
        close(fds[0]);
        return fdopen(fds[1], "w");
    };
    struct Case { const char *name; std::FILE *stream; std::size_t rows; const char *reason; };
    // One row fails only when flushed; 20,000 fail while the table is written.
    const Case cases[] = {
        {"full disk, one row", std::fopen("/dev/full", "w"), 1, "space"},
        {"full disk, many rows", std::fopen("/dev/full", "w"), 20000, "space"},
        {"closed pipe, one row", closedPipe(), 1, "pipe"},
        {"closed pipe, many rows", closedPipe(), 20000, "pipe"},
    };
    const std::vector<const char *> cells(3 * 20000, "some text");
    for (const Case &c : cases) {
        ASSERT_NE(c.stream, nullptr) << c.name;
        moncli::Table table{kColumns, cells.data(), c.rows, ""};
        std::string error;
        EXPECT_FALSE(moncli::write(c.stream, Format::Table, table, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        std::fclose(c.stream);
    }
}

}  // namespace

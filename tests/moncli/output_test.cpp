#include "moncli/output.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

using moncli::Column;
using moncli::Format;

const std::vector<Column> kColumns = {{"ID", "id"}, {"Name", "name"}, {"Note", "note"}};

std::string render(Format f, const std::vector<std::string_view> &cells) {
    return moncli::render(f, kColumns, cells, cells.size() / kColumns.size());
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

TEST(TableFormat, WithoutRowsShowsTheHeader) {
    EXPECT_EQ(render(Format::Table, {}), "ID  Name  Note\n--  ----  ----\n");
}

TEST(CsvFormat, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(render(Format::Csv, {"1", "plain", "a,b", "2", "say \"hi\"", "two\r\nlines"}),
              "ID,Name,Note\r\n"
              "1,plain,\"a,b\"\r\n"
              "2,\"say \"\"hi\"\"\",\"two\r\nlines\"\r\n");
}

TEST(JsonFormat, EscapesAndKeysByField) {
    EXPECT_EQ(render(Format::Json, {"1", "q\"b\\s", "\x01\n", "2", "Zürich", "bad\xff"}),
              "[\n"
              "  {\"id\": \"1\", \"name\": \"q\\\"b\\\\s\", \"note\": \"\\u0001\\n\"},\n"
              "  {\"id\": \"2\", \"name\": \"Zürich\", \"note\": \"bad\xEF\xBF\xBD\"}\n"
              "]\n");
    EXPECT_EQ(render(Format::Json, {}), "[]\n");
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
        EXPECT_EQ(moncli::render(Format::Json, one, {c.in}, 1),
                  std::string("[\n  {\"n\": \"") + c.out + "\"}\n]\n")
            << c.in;
}

TEST(Formats, NamesAreExact) {
    EXPECT_EQ(moncli::parseFormat("table"), Format::Table);
    EXPECT_EQ(moncli::parseFormat("csv"), Format::Csv);
    EXPECT_EQ(moncli::parseFormat("json"), Format::Json);
    EXPECT_EQ(moncli::parseFormat("JSON"), std::nullopt);
    EXPECT_EQ(moncli::parseFormat(""), std::nullopt);
}

TEST(Write, StreamsWhatRenderReturnsInEveryFormat) {
    // Enough rows for the text to reach the stream in several pieces.
    std::vector<std::string> texts;
    for (int r = 0; r < 5000; ++r) {
        texts.push_back(std::to_string(r));
        texts.push_back("name " + std::to_string(r * 7919 % 1000) + (r % 3 ? "" : " Z\xc3\xbcrich"));
        texts.push_back(r % 5 ? "note" : "");
    }
    std::vector<const char *> cells;
    for (const std::string &t : texts) cells.push_back(t.c_str());
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    for (Format f : {Format::Table, Format::Csv, Format::Json}) {
        std::FILE *file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::string error;
        ASSERT_TRUE(moncli::write(file, f, kColumns, cells.data(), 5000, error)) << error;
        std::rewind(file);
        std::string written;
        char buffer[8192];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) written.append(buffer, n);
        std::fclose(file);
        EXPECT_EQ(written, moncli::render(f, kColumns, views, 5000)) << static_cast<int>(f);
    }
}

TEST(Write, ReportsAFullDisk) {
    std::FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::vector<const char *> cells(3 * 20000, "some text");
    std::string error;
    EXPECT_FALSE(moncli::write(full, Format::Table, kColumns, cells.data(), 20000, error));
    EXPECT_NE(error.find("space"), std::string::npos) << error;
    std::fclose(full);
}

TEST(WriteAll, ReportsAFullDiskAndAClosedPipe) {
    std::string error;
    std::FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_FALSE(moncli::writeAll(full, "text", error));
    EXPECT_NE(error.find("space"), std::string::npos) << error;
    std::fclose(full);

    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    std::FILE *pipeEnd = fdopen(fds[1], "w");
    EXPECT_FALSE(moncli::writeAll(pipeEnd, "text", error));
    EXPECT_NE(error.find("pipe"), std::string::npos) << error;
    std::fclose(pipeEnd);
}

}  // namespace

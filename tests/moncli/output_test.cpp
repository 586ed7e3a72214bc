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

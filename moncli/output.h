// Rendering of result tables in the formats the user can choose.
//   table  aligned columns under a header and a rule; control characters in
//          cells are shown escaped (\n, \t, \x1b) so they cannot break the
//          layout or reach the terminal
//   csv    RFC 4180: CRLF line ends, a header line, fields quoted when they
//          hold a comma, a quote, CR or LF
//   json   an array of objects, one per row, keyed by the columns' field
//          names; every value a string
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moncli {

enum class Format { Table, Csv, Json };

std::optional<Format> parseFormat(std::string_view name);

struct Column {
    std::string header;  // shown in table and csv
    std::string field;   // key in json
};

// `cells` holds rowCount * columns.size() texts, row after row.
std::string render(Format format, const std::vector<Column> &columns,
                   const std::vector<std::string_view> &cells, std::size_t rowCount);
// Writes the same rendering of C strings (a null cell is empty) to `stream`
// as it goes, and flushes; false with the reason when the stream refuses.
bool write(std::FILE *stream, Format format, const std::vector<Column> &columns,
           const char *const *cells, std::size_t rowCount, std::string &error);

// Writes all of `text` and flushes; false with the reason when the stream
// refuses (closed pipe, full disk).
bool writeAll(std::FILE *stream, std::string_view text, std::string &error);

}  // namespace moncli

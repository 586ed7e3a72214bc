// Writing result tables in the formats the user can choose.
//   table  aligned columns under a header and a rule; control characters and
//          bidirectional controls in cells are shown escaped (\n, \x1b,
//          \u202e; terminal/escape.h) so they cannot break the layout or
//          drive the terminal, and a cell wider than kMaxCellColumns is cut,
//          ending in "…", so that one long value cannot widen every line
//   csv    RFC 4180: CRLF line ends, a header line, fields quoted when they
//          hold a comma, a quote, CR or LF; every value whole, byte for byte
//          to a file or pipe, escaped as table cells are when the stream is a
//          terminal
//   json   an array of objects, one per row, keyed by the columns' field
//          names; every value whole, a string, or null where an optional
//          column (an address) holds only the table's filler text, which
//          stands there for "no address"; elsewhere the filler is a value
//          like any other ("-" stays "-"); controls and bidi controls as
//          \u escapes; a number in a number column; "[]" for no rows
#pragma once

#include <cstddef>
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
    bool number = false; // json: a cell that is a decimal integer is written as a number
    bool optional = false;  // json: a cell that is the filler is null
};

// Whether the values of the column named `field` in json are numbers: the
// server ID, and counts.
bool isNumberField(std::string_view field);
// Whether the column named `field` may have no value, shown as the filler:
// the address columns (address1 to address8), whose filler is no address.
bool isOptionalField(std::string_view field);

// The widest a table cell is shown, in terminal columns, marker included.
inline constexpr std::size_t kMaxCellColumns = 80;

struct Table {
    std::vector<Column> columns;
    // rowCount * columns.size() C strings, row after row; a null cell is empty.
    const char *const *cells = nullptr;
    std::size_t rowCount = 0;
    // The text that stands for "no value" in an optional column (an address
    // column without an address); empty when the table has none.
    std::string filler;
};

// Writes the table to `stream` as it goes, and flushes; false with the
// reason when the stream refuses (closed pipe, full disk).
bool write(std::FILE *stream, Format format, const Table &table, std::string &error);

}  // namespace moncli

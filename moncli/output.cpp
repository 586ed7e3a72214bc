#include "moncli/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "terminal/escape.h"

namespace moncli {
namespace {

// Ends a cell that was cut: one terminal column.
constexpr std::string_view kCutMarker = "\xE2\x80\xA6";  // U+2026 HORIZONTAL ELLIPSIS

std::string_view cellText(const Table &table, std::size_t i) {
    const char *cell = table.cells[i];
    return cell != nullptr ? std::string_view(cell) : std::string_view();
}

// Where the text goes: gathered, and handed to the stream whenever a piece
// of 64 KiB has grown, so that a long table is never held whole.
class Sink {
public:
    // Room for a piece and the line that completes it.
    explicit Sink(std::FILE *stream) : stream_(stream) { out.reserve(kPiece + 4096); }
    std::string out;  // text not yet handed on
    // Called after each line.
    void lineDone() {
        if (out.size() >= kPiece) hand();
    }
    // Hands on the rest and flushes; false with the reason when the stream
    // refused any of it.
    bool finish(std::string &error) {
        hand();
        if (ok_ && std::fflush(stream_) != 0) fail();
        if (!ok_) error = error_;
        return ok_;
    }

private:
    static constexpr std::size_t kPiece = 64 * 1024;
    void hand() {
        if (ok_) {
            errno = 0;
            if (std::fwrite(out.data(), 1, out.size(), stream_) != out.size()) fail();
        }
        out.clear();
    }
    void fail() {
        ok_ = false;
        error_ = std::strerror(errno != 0 ? errno : EIO);
    }
    std::FILE *stream_;
    bool ok_ = true;
    std::string error_;
};

// The start of `text` that a terminal shows in at most `columns` columns
// (the marks that combine with its last character included), and never more
// than a few pieces a column, however many marks there are.
std::string_view leading(std::string_view text, std::size_t columns) {
    std::size_t size = 0, used = 0;
    for (std::size_t pieces = 0; size < text.size() && pieces < 4 * columns; ++pieces) {
        const terminal::Piece piece = terminal::firstPiece(text.substr(size));
        if (used + piece.columns > columns) break;
        used += piece.columns;
        size += piece.size;
    }
    return text.substr(0, size);
}

// Cells as the table shows them: the text itself, or, when it must be
// escaped or cut (rare), a copy kept here; and the terminal columns each
// takes. A cell is read again from its source rather than kept, so the table
// takes a few bytes a cell beside the cells themselves.
template <typename Source>
class ShownCells {
public:
    ShownCells(const Source &source, std::size_t count) : source_(source) {
        columns_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) add(i, source_(i));
    }
    std::string_view text(std::size_t i) const {
        const auto copy = copies_.find(i);
        return copy != copies_.end() ? std::string_view(copy->second) : source_(i);
    }
    std::size_t columns(std::size_t i) const { return columns_[i]; }

private:
    static_assert(kMaxCellColumns <= UINT8_MAX, "a cell's width is kept in a byte");
    void add(std::size_t i, std::string_view text) {
        const terminal::Measure m = terminal::measure(text);
        if (m.safe && m.columns <= kMaxCellColumns) {
            columns_.push_back(static_cast<std::uint8_t>(m.columns));
            return;
        }
        // An escape shows at least as wide as what it stands for, so the
        // text's first kMaxCellColumns columns hold all that can be shown.
        const std::string_view head = leading(text, kMaxCellColumns);
        std::string &copy = copies_[i] = terminal::escape(head);
        std::size_t columns = terminal::measure(copy).columns;
        if (columns > kMaxCellColumns || head.size() < text.size()) {
            copy.resize(leading(copy, kMaxCellColumns - 1).size());
            copy += kCutMarker;
            columns = terminal::measure(copy).columns;
        }
        columns_.push_back(static_cast<std::uint8_t>(columns));
    }
    const Source &source_;
    std::vector<std::uint8_t> columns_;
    std::unordered_map<std::size_t, std::string> copies_;
};

void writeTable(const Table &table, Sink &sink) {
    const std::size_t n = table.columns.size();
    auto headerText = [&](std::size_t c) { return std::string_view(table.columns[c].header); };
    auto cellAt = [&](std::size_t i) { return cellText(table, i); };
    const ShownCells headers(headerText, n);
    const ShownCells cells(cellAt, table.rowCount * n);

    std::vector<std::size_t> widths(n);
    for (std::size_t c = 0; c < n; ++c) widths[c] = headers.columns(c);
    for (std::size_t i = 0; i < table.rowCount * n; ++i)
        widths[i % n] = std::max(widths[i % n], cells.columns(i));

    // One line; the padding after the last cell is dropped, and so are
    // blanks that only pad empty trailing cells.
    std::string &out = sink.out;
    auto line = [&](auto textOf, auto columnsOf) {
        const std::size_t start = out.size();
        for (std::size_t c = 0; c < n; ++c) {
            out += textOf(c);
            if (c + 1 < n) out.append(widths[c] - columnsOf(c) + 2, ' ');
        }
        while (out.size() > start && out.back() == ' ') out.pop_back();
        out += '\n';
        sink.lineDone();
    };
    line([&](std::size_t c) { return headers.text(c); },
         [&](std::size_t c) { return headers.columns(c); });
    const std::string dashes(widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end()), '-');
    line([&](std::size_t c) { return std::string_view(dashes).substr(0, widths[c]); },
         [&](std::size_t c) { return widths[c]; });
    for (std::size_t r = 0; r < table.rowCount; ++r)
        line([&](std::size_t c) { return cells.text(r * n + c); },
             [&](std::size_t c) { return cells.columns(r * n + c); });
}

// On a terminal a field shows what would drive it escaped, as a table cell
// does; to a file or pipe it goes byte for byte.
void csvField(std::string &out, std::string_view text, bool toTerminal) {
    std::string shown;
    if (toTerminal && !terminal::measure(text).safe) {
        shown = terminal::escape(text);
        text = shown;
    }
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void writeCsv(const Table &table, Sink &sink, bool toTerminal) {
    const std::size_t n = table.columns.size();
    std::string &out = sink.out;
    for (std::size_t c = 0; c < n; ++c) {
        if (c > 0) out += ',';
        csvField(out, table.columns[c].header, toTerminal);
    }
    out += "\r\n";
    for (std::size_t r = 0; r < table.rowCount; ++r) {
        for (std::size_t c = 0; c < n; ++c) {
            if (c > 0) out += ',';
            csvField(out, cellText(table, r * n + c), toTerminal);
        }
        out += "\r\n";
        sink.lineDone();
    }
}

// A JSON string literal; invalid UTF-8 becomes U+FFFD so the output stays
// valid. Controls (DEL and C1 too) and bidi controls are written as \u
// escapes, so the output is safe on a terminal and a reader gets them back.
void jsonString(std::string &out, std::string_view text) {
    out += '"';
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        const std::size_t len = terminal::utf8Sequence(text);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
            continue;
        }
        if (len == 1) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
        } else if (terminal::firstPiece(text).escaped) {
            out += terminal::escape(text.substr(0, len));  // \u009b, \u202e
        } else {
            out += text.substr(0, len);
        }
        text.remove_prefix(len);
    }
    out += '"';
}

// A decimal integer as JSON writes one: no sign but '-', no leading zero.
bool isJsonInteger(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    if (text.empty() || text.size() > 18 || (text.front() == '0' && text.size() > 1)) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void writeJson(const Table &table, Sink &sink) {
    const std::size_t n = table.columns.size();
    std::string &out = sink.out;
    if (table.rowCount == 0) {
        out += "[]\n";
        return;
    }
    out += "[\n";
    for (std::size_t r = 0; r < table.rowCount; ++r) {
        out += "  {";
        for (std::size_t c = 0; c < n; ++c) {
            const Column &column = table.columns[c];
            if (c > 0) out += ", ";
            jsonString(out, column.field.empty() ? column.header : column.field);
            out += ": ";
            const std::string_view text = cellText(table, r * n + c);
            if (column.optional && !table.filler.empty() && text == table.filler)
                out += "null";
            else if (column.number && isJsonInteger(text))
                out += text;
            else
                jsonString(out, text);
        }
        out += r + 1 < table.rowCount ? "},\n" : "}\n";
        sink.lineDone();
    }
    out += "]\n";
}

}  // namespace

bool isNumberField(std::string_view field) { return field == "id" || field == "addresses" || field == "ms"; }

bool isOptionalField(std::string_view field) {
    return field.size() == 8 && field.starts_with("address") && field[7] >= '1' && field[7] <= '8';
}

std::optional<Format> parseFormat(std::string_view name) {
    if (name == "table") return Format::Table;
    if (name == "csv") return Format::Csv;
    if (name == "json") return Format::Json;
    return std::nullopt;
}

bool write(std::FILE *stream, Format format, const Table &table, std::string &error) {
    Sink sink(stream);
    switch (format) {
    case Format::Table: writeTable(table, sink); break;
    case Format::Csv: writeCsv(table, sink, isatty(fileno(stream)) == 1); break;
    case Format::Json: writeJson(table, sink); break;
    }
    return sink.finish(error);
}

}  // namespace moncli

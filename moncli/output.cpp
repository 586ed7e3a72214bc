#include "moncli/output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "moncli/terminal.h"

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
    explicit Sink(std::FILE *stream) : stream_(stream) {}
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

// A cell as the table shows it, and the terminal columns it takes.
struct Shown {
    std::string_view text;
    std::size_t columns;
};

// The start of `text`, up to `pieces` code points (or lone bytes).
std::string_view leading(std::string_view text, std::size_t pieces) {
    std::size_t size = 0;
    for (; pieces > 0 && size < text.size(); --pieces)
        size += terminal::firstPiece(text.substr(size)).size;
    return text.substr(0, size);
}

// Makes the shown form of cells: the text itself, or, when it must be
// escaped or cut, a copy kept here.
class Shower {
public:
    Shown show(std::string_view text) {
        const terminal::Measure m = terminal::measure(text);
        if (m.safe && m.columns <= kMaxCellColumns) return {text, m.columns};
        // A piece never shows narrower than one column, so the first
        // kMaxCellColumns pieces hold all of the text that can be shown.
        const std::string_view head = leading(text, kMaxCellColumns);
        std::string &copy = copies_.emplace_back(terminal::escape(head));
        const std::size_t columns = terminal::measure(copy).columns;
        if (columns <= kMaxCellColumns && head.size() == text.size()) return {copy, columns};
        copy.resize(leading(copy, kMaxCellColumns - 1).size());
        copy += kCutMarker;
        return {copy, kMaxCellColumns};
    }

private:
    std::deque<std::string> copies_;  // stays where it is as it grows
};

void writeTable(const Table &table, Sink &sink) {
    const std::size_t n = table.columns.size();
    const std::size_t count = table.rowCount * n;
    Shower shower;
    std::vector<Shown> headers;
    headers.reserve(n);
    for (const Column &column : table.columns) headers.push_back(shower.show(column.header));
    std::vector<Shown> cells;
    cells.reserve(count);
    for (std::size_t i = 0; i < count; ++i) cells.push_back(shower.show(cellText(table, i)));

    std::vector<std::size_t> widths(n);
    for (std::size_t c = 0; c < n; ++c) widths[c] = headers[c].columns;
    for (std::size_t i = 0; i < count; ++i) widths[i % n] = std::max(widths[i % n], cells[i].columns);

    // One line; the padding after the last cell is dropped, and so are
    // blanks that only pad empty trailing cells.
    std::string &out = sink.out;
    auto line = [&](const Shown *row) {
        const std::size_t start = out.size();
        for (std::size_t c = 0; c < n; ++c) {
            out += row[c].text;
            if (c + 1 < n) out.append(widths[c] - row[c].columns + 2, ' ');
        }
        while (out.size() > start && out.back() == ' ') out.pop_back();
        out += '\n';
        sink.lineDone();
    };
    line(headers.data());
    const std::string dashes(widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end()), '-');
    std::vector<Shown> rule;
    rule.reserve(n);
    for (std::size_t w : widths) rule.push_back({std::string_view(dashes).substr(0, w), w});
    line(rule.data());
    for (std::size_t r = 0; r < table.rowCount; ++r) line(cells.data() + r * n);
}

void csvField(std::string &out, std::string_view text) {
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

void writeCsv(const Table &table, Sink &sink) {
    const std::size_t n = table.columns.size();
    std::string &out = sink.out;
    for (std::size_t c = 0; c < n; ++c) {
        if (c > 0) out += ',';
        csvField(out, table.columns[c].header);
    }
    out += "\r\n";
    for (std::size_t r = 0; r < table.rowCount; ++r) {
        for (std::size_t c = 0; c < n; ++c) {
            if (c > 0) out += ',';
            csvField(out, cellText(table, r * n + c));
        }
        out += "\r\n";
        sink.lineDone();
    }
}

// A JSON string literal; invalid UTF-8 becomes U+FFFD so the output stays valid.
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
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
        } else {
            out += text.substr(0, len);
        }
        text.remove_prefix(len);
    }
    out += '"';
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
            if (!table.filler.empty() && text == table.filler)
                out += "null";
            else
                jsonString(out, text);
        }
        out += r + 1 < table.rowCount ? "},\n" : "}\n";
        sink.lineDone();
    }
    out += "]\n";
}

}  // namespace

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
    case Format::Csv: writeCsv(table, sink); break;
    case Format::Json: writeJson(table, sink); break;
    }
    return sink.finish(error);
}

}  // namespace moncli

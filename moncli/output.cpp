#include "moncli/output.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unordered_map>
#include <utility>

namespace moncli {
namespace {

// What the table needs to know of a text: whether it holds control
// characters, and how many terminal columns it takes (one per UTF-8 code
// point).
struct Measure {
    bool controls = false;
    std::size_t width = 0;
};

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool startsCodePoint(unsigned char c) { return (c & 0xC0) != 0x80; }

// Eight bytes at a time: a continuation byte has its top bits 10; a control
// character is below 0x20 or 0x7F. The control test may flag a byte above a
// control character too, which changes nothing: the text has one.
constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;

std::uint64_t load8(const char *p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}
// The number of continuation bytes in x.
std::size_t continuations(std::uint64_t x) {
    const std::uint64_t ones = (x & ~(x << 1) & kHigh) >> 7;  // 1 in each such byte
    return static_cast<std::size_t>((ones * kOnes) >> 56);   // their sum, in the top byte
}
std::uint64_t controlBits(std::uint64_t x) {
    const std::uint64_t del = x ^ (0x7F * kOnes);
    return (((x - 0x20 * kOnes) & ~x) | ((del - kOnes) & ~del)) & kHigh;
}

#if defined(__SSE2__)
// measure() sixteen bytes at a time, for texts of sixteen bytes or more.
Measure measureWide(const char *p, std::size_t n) {
    const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i continuation = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), one = _mm_set1_epi8(1);
    __m128i following = _mm_setzero_si128();  // per byte lane: continuation bytes seen
    __m128i controls = _mm_setzero_si128();
    auto block = [&](const char *at, __m128i keep) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        const __m128i cont = _mm_cmpeq_epi8(_mm_and_si128(x, top), continuation);
        const __m128i printable = _mm_cmpeq_epi8(_mm_max_epu8(x, space), x);  // x >= 0x20
        const __m128i ctrl = _mm_or_si128(_mm_andnot_si128(printable, keep),
                                          _mm_and_si128(_mm_cmpeq_epi8(x, del), keep));
        following = _mm_add_epi64(following,
                                  _mm_sad_epu8(_mm_and_si128(_mm_and_si128(cont, keep), one),
                                               _mm_setzero_si128()));
        controls = _mm_or_si128(controls, ctrl);
    };
    const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) block(p + i, all);
    if (i < n) {
        // The final sixteen bytes, but for those already counted.
        alignas(16) static constexpr unsigned char kTail[32] = {
            0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
            0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        block(p + n - 16, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kTail + (n - i))));
    }
    Measure m;
    m.controls = _mm_movemask_epi8(_mm_cmpeq_epi8(controls, _mm_setzero_si128())) != 0xFFFF;
    const auto sums = static_cast<std::size_t>(_mm_cvtsi128_si64(following)) +
                      static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(following, following)));
    m.width = n - sums;
    return m;
}
#endif

Measure measure(std::string_view text) {
    Measure m;
    const char *p = text.data();
    const std::size_t n = text.size();
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            m.controls = m.controls || isControl(c);
            m.width += startsCodePoint(c) ? 1 : 0;
        }
        return m;
    }
#if defined(__SSE2__)
    if (n >= 16) return measureWide(p, n);
#endif
    std::uint64_t controls = 0;
    std::size_t following = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t x = load8(p + i);
        controls |= controlBits(x);
        following += continuations(x);
    }
    if (i < n) {
        // The final eight bytes, but for those already counted.
        const unsigned seen = 8 * static_cast<unsigned>(8 - (n - i));
        const std::uint64_t fresh = std::endian::native == std::endian::little
                                        ? ~std::uint64_t{0} << seen
                                        : ~std::uint64_t{0} >> seen;
        const std::uint64_t x = load8(p + n - 8);
        controls |= controlBits(x) & fresh;
        following += continuations(x & fresh);
    }
    m.controls = controls != 0;
    m.width = n - following;
    return m;
}

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (unsigned char c : text) {
        if (!isControl(c)) {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        }
    }
    return out;
}

// Cells as shown: the text itself, or an escaped copy when it holds control
// characters (rare, so those copies alone are stored), with the width of
// each.
template <typename Cells>
class ShownCells {
public:
    ShownCells(const Cells &cells, std::size_t count) : cells_(cells), widths_(count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view text = cells_(i);
            const Measure m = measure(text);
            if (!m.controls) {
                widths_[i] = static_cast<std::uint32_t>(m.width);
                continue;
            }
            const std::string &copy = escaped_.emplace(i, escapeControls(text)).first->second;
            widths_[i] = static_cast<std::uint32_t>(measure(copy).width) | kEscaped;
        }
    }
    // A cell's text is read again rather than kept: the table takes a few
    // bytes a cell beside the cells themselves.
    std::string_view text(std::size_t i) const {
        return widths_[i] & kEscaped ? std::string_view(escaped_.at(i)) : cells_(i);
    }
    std::size_t width(std::size_t i) const { return widths_[i] & ~kEscaped; }

private:
    static constexpr std::uint32_t kEscaped = 0x80000000u;  // the cell has an escaped copy
    const Cells &cells_;
    std::vector<std::uint32_t> widths_;
    std::unordered_map<std::size_t, std::string> escaped_;
};

// Where the rendered text goes: kept whole, or, with a stream, handed to it
// a piece at a time as it grows, so that a long table is never held whole.
class Sink {
public:
    explicit Sink(std::FILE *stream = nullptr) : stream_(stream) {}
    std::string out;  // text not yet handed on
    // Room for `bytes` more, or for one piece when the text goes to a stream.
    void reserve(std::size_t bytes) { out.reserve(stream_ ? std::min(bytes, kPiece + 4096) : bytes); }
    // Called after each line: hands a grown piece to the stream.
    void lineDone() {
        // Whole blocks, which the stream passes on in one write each.
        if (stream_ != nullptr && out.size() >= kPiece) hand(out.size() / kBlock * kBlock);
    }
    // Hands on the rest and flushes; false with the reason when the stream
    // refused any of it (closed pipe, full disk).
    bool finish(std::string &error) {
        hand(out.size());
        if (ok_ && std::fflush(stream_) != 0) fail();
        if (!ok_) error = error_;
        return ok_;
    }

private:
    static constexpr std::size_t kPiece = 64 * 1024, kBlock = 4096;
    void hand(std::size_t bytes) {
        if (ok_) {
            errno = 0;
            if (std::fwrite(out.data(), 1, bytes, stream_) != bytes) fail();
        }
        out.erase(0, bytes);
    }
    void fail() {
        ok_ = false;
        error_ = std::strerror(errno != 0 ? errno : EIO);
    }
    std::FILE *stream_;
    bool ok_ = true;
    std::string error_;
};

template <typename Cells>
void renderTable(const std::vector<Column> &columns, const Cells &cells, std::size_t rowCount,
                 Sink &sink) {
    std::string &out = sink.out;
    const std::size_t n = columns.size();
    auto headerText = [&](std::size_t c) { return std::string_view(columns[c].header); };
    const ShownCells headers(headerText, n);
    const ShownCells shown(cells, rowCount * n);

    std::vector<std::size_t> widths(n);
    for (std::size_t c = 0; c < n; ++c) widths[c] = headers.width(c);
    for (std::size_t i = 0; i < rowCount * n; ++i)
        widths[i % n] = std::max(widths[i % n], shown.width(i));
    std::size_t lineWidth = 0;
    for (std::size_t w : widths) lineWidth += w + 2;

    sink.reserve((rowCount + 2) * (lineWidth + 1));
    // One line; the padding after the last cell is dropped, and so are
    // blanks that only pad empty trailing cells. The line is sized first
    // and then written in place.
    std::vector<std::string_view> texts(n);
    auto line = [&](auto textOf, auto widthOf) {
        std::size_t bytes = 1;  // the line end
        for (std::size_t c = 0; c < n; ++c) {
            texts[c] = textOf(c);
            bytes += texts[c].size() + (c + 1 < n ? widths[c] - widthOf(c) + 2 : 0);
        }
        const std::size_t start = out.size();
        out.resize(start + bytes);
        char *const begin = out.data() + start;
        char *p = begin;
        for (std::size_t c = 0; c < n; ++c) {
            std::memcpy(p, texts[c].data(), texts[c].size());
            p += texts[c].size();
            if (c + 1 < n) {
                const std::size_t pad = widths[c] - widthOf(c) + 2;
                std::memset(p, ' ', pad);
                p += pad;
            }
        }
        while (p > begin && p[-1] == ' ') --p;
        *p++ = '\n';
        out.resize(static_cast<std::size_t>(p - out.data()));
        sink.lineDone();
    };
    line([&](std::size_t c) { return headers.text(c); },
         [&](std::size_t c) { return headers.width(c); });
    const std::string rule(*std::max_element(widths.begin(), widths.end()), '-');
    line([&](std::size_t c) { return std::string_view(rule).substr(0, widths[c]); },
         [&](std::size_t c) { return widths[c]; });
    for (std::size_t r = 0; r < rowCount; ++r)
        line([&](std::size_t c) { return shown.text(r * n + c); },
             [&](std::size_t c) { return shown.width(r * n + c); });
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

template <typename Cells>
void renderCsv(const std::vector<Column> &columns, const Cells &cells, std::size_t rowCount,
               Sink &sink) {
    const std::size_t n = columns.size();
    std::string &out = sink.out;
    for (std::size_t c = 0; c < n; ++c) {
        if (c > 0) out += ',';
        csvField(out, columns[c].header);
    }
    out += "\r\n";
    for (std::size_t r = 0; r < rowCount; ++r) {
        for (std::size_t c = 0; c < n; ++c) {
            if (c > 0) out += ',';
            csvField(out, cells(r * n + c));
        }
        out += "\r\n";
        sink.lineDone();
    }
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when invalid.
std::size_t utf8Sequence(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(0);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3
                                                     : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > s.size()) return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    if (len == 2 && c < 0xC2) return 0;                      // overlong
    if (len == 3 && c == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (len == 3 && c == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    if (len == 4 && (c == 0xF0 && byte(1) < 0x90)) return 0; // overlong
    if (len == 4 && (c > 0xF4 || (c == 0xF4 && byte(1) >= 0x90))) return 0;
    return len;
}

// A JSON string literal; invalid UTF-8 becomes U+FFFD so the output stays valid.
void jsonString(std::string &out, std::string_view text) {
    out += '"';
    while (!text.empty()) {
        unsigned char c = static_cast<unsigned char>(text[0]);
        std::size_t len = utf8Sequence(text);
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

template <typename Cells>
void renderJson(const std::vector<Column> &columns, const Cells &cells, std::size_t rowCount,
                Sink &sink) {
    const std::size_t n = columns.size();
    std::string &out = sink.out;
    if (rowCount == 0) {
        out += "[]\n";
        return;
    }
    out += "[\n";
    for (std::size_t r = 0; r < rowCount; ++r) {
        out += "  {";
        for (std::size_t c = 0; c < n; ++c) {
            if (c > 0) out += ", ";
            jsonString(out, columns[c].field.empty() ? columns[c].header : columns[c].field);
            out += ": ";
            jsonString(out, cells(r * n + c));
        }
        out += r + 1 < rowCount ? "},\n" : "}\n";
        sink.lineDone();
    }
    out += "]\n";
}

template <typename Cells>
void renderAny(Format format, const std::vector<Column> &columns, const Cells &cells,
               std::size_t rowCount, Sink &sink) {
    switch (format) {
    case Format::Csv: return renderCsv(columns, cells, rowCount, sink);
    case Format::Json: return renderJson(columns, cells, rowCount, sink);
    case Format::Table: break;
    }
    renderTable(columns, cells, rowCount, sink);
}

}  // namespace

std::optional<Format> parseFormat(std::string_view name) {
    if (name == "table") return Format::Table;
    if (name == "csv") return Format::Csv;
    if (name == "json") return Format::Json;
    return std::nullopt;
}

std::string render(Format format, const std::vector<Column> &columns,
                   const std::vector<std::string_view> &cells, std::size_t rowCount) {
    auto cell = [&](std::size_t i) { return cells[i]; };
    Sink sink;
    renderAny(format, columns, cell, rowCount, sink);
    return std::move(sink.out);
}

bool write(std::FILE *stream, Format format, const std::vector<Column> &columns,
           const char *const *cells, std::size_t rowCount, std::string &error) {
    auto cell = [&](std::size_t i) {
        return cells[i] != nullptr ? std::string_view(cells[i]) : std::string_view();
    };
    Sink sink(stream);
    renderAny(format, columns, cell, rowCount, sink);
    return sink.finish(error);
}

bool writeAll(std::FILE *stream, std::string_view text, std::string &error) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
        std::fflush(stream) != 0) {
        error = std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

}  // namespace moncli

#include "terminal/escape.h"

#include <clocale>
#include <cstdint>
#include <cwchar>

#include <locale.h>
#include <wchar.h>

namespace terminal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

unsigned char byteAt(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]);
}

// The code point of a valid sequence of `size` bytes.
std::uint32_t codePoint(std::string_view text, std::size_t size) {
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t cp = byteAt(text, 0) & kLeadBits[size];
    for (std::size_t i = 1; i < size; ++i) cp = (cp << 6) | (byteAt(text, i) & 0x3Fu);
    return cp;
}

bool isControl(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }
// The marks, embeddings, overrides and isolates that reorder the text
// around them, and the characters that hide text or break its line: the
// zero-width space and the line and paragraph separators.
bool isBidiControl(std::uint32_t cp) {
    return cp == 0x061C || cp == 0x200B || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// The columns a terminal gives a character: 2 for a wide one, 0 for a
// combining mark, as the C library's UTF-8 locale says (a locale of its own,
// whatever the process's is); 1 where it has no answer.
std::size_t columnsOf(std::uint32_t cp) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) return 1;
    const locale_t before = ::uselocale(utf8);
    const int width = ::wcwidth(static_cast<wchar_t>(cp));
    ::uselocale(before);
    return width < 0 ? 1 : static_cast<std::size_t>(width);
}

}  // namespace

std::size_t utf8Sequence(std::string_view text) {
    if (text.empty()) return 0;
    const unsigned char c = byteAt(text, 0);
    const std::size_t len = c < 0x80            ? 1
                            : (c >> 5) == 0x6   ? 2
                            : (c >> 4) == 0xE   ? 3
                            : (c >> 3) == 0x1E  ? 4
                                                : 0;
    if (len == 0 || len > text.size()) return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((byteAt(text, i) & 0xC0) != 0x80) return 0;
    const unsigned char second = len > 1 ? byteAt(text, 1) : 0;
    if (len == 2 && c < 0xC2) return 0;                         // overlong
    if (len == 3 && c == 0xE0 && second < 0xA0) return 0;      // overlong
    if (len == 3 && c == 0xED && second >= 0xA0) return 0;     // surrogate
    if (len == 4 && c == 0xF0 && second < 0x90) return 0;      // overlong
    if (len == 4 && (c > 0xF4 || (c == 0xF4 && second >= 0x90))) return 0;  // past U+10FFFF
    return len;
}

Piece firstPiece(std::string_view text) {
    const std::size_t size = utf8Sequence(text);
    if (size == 0) {
        // A lone byte: 0x80-0x9F is a C1 control to a terminal that reads
        // eight-bit controls.
        const unsigned char c = byteAt(text, 0);
        return {1, c >= 0x80 && c <= 0x9F, 1};
    }
    const std::uint32_t cp = codePoint(text, size);
    const bool escaped = isControl(cp) || isBidiControl(cp);
    return {size, escaped, escaped || cp < 0x80 ? 1 : columnsOf(cp)};
}

Measure measure(std::string_view text) {
    Measure m;
    for (std::size_t i = 0; i < text.size(); ++m.columns) {
        const unsigned char c = byteAt(text, i);
        if (c >= 0x20 && c < 0x7F) {  // printable ASCII, most of any table
            ++i;
            continue;
        }
        const Piece piece = firstPiece(text.substr(i));
        m.safe = m.safe && !piece.escaped;
        m.columns += piece.columns - 1;  // the loop counts one
        i += piece.size;
    }
    return m;
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    while (!text.empty()) {
        const Piece piece = firstPiece(text);
        if (!piece.escaped) {
            out += text.substr(0, piece.size);
        } else if (piece.size == 1 && text[0] == '\n') {
            out += "\\n";
        } else if (piece.size == 1 && text[0] == '\r') {
            out += "\\r";
        } else if (piece.size == 1 && text[0] == '\t') {
            out += "\\t";
        } else if (piece.size == 1) {
            const unsigned char c = byteAt(text, 0);
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            const std::uint32_t cp = codePoint(text, piece.size);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        }
        text.remove_prefix(piece.size);
    }
    return out;
}

std::string shellWord(std::string_view word) {
    constexpr std::string_view kPlain =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-+:@%,=";
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string_view::npos) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace terminal

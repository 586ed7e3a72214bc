// Text from outside (database values, server messages, file names) as a
// terminal may safely be shown it. A terminal acts on control characters and
// reorders text around bidirectional controls, so these are shown as escapes:
//   C0 controls and DEL   \n \r \t, else \x1b
//   C1 controls           \u009b when encoded as UTF-8, \x9b as a lone byte
//   bidi marks,           \u202e (U+061C, U+200E, U+200F, U+202A-U+202E,
//   overrides, isolates   U+2066-U+2069)
//   zero-width space,     \u200b, \u2028, \u2029
//   line and paragraph
//   separators
// Everything else passes unchanged, the other bytes of invalid UTF-8 included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace terminal {

// Length of the valid UTF-8 sequence at the start of `text`, 0 when it does
// not start with one (or is empty).
std::size_t utf8Sequence(std::string_view text);

// The character at the start of a non-empty text: one code point, or one
// byte that is not part of valid UTF-8; `escaped` when a terminal must not
// see it as it is.
struct Piece {
    std::size_t size;
    bool escaped;
    std::size_t columns;  // on a terminal: 2 for a wide character, 0 for a combining mark, else 1
};
Piece firstPiece(std::string_view text);

// What a text takes on a terminal: each piece's columns (a lone byte, and a
// piece that needs an escape, count one), and whether any piece needs an escape.
struct Measure {
    std::size_t columns = 0;
    bool safe = true;
};
Measure measure(std::string_view text);

// The text with every piece that needs it escaped.
std::string escape(std::string_view text);

// A word as a POSIX shell reads it back, for a command line shown as advice:
// as it is when it holds only letters, digits and the punctuation of file
// names (_ . / - + : @ % , =), else in single quotes, each quote in it
// written '\''. An empty word is ''.
std::string shellWord(std::string_view word);

}  // namespace terminal

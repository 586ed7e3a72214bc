// The tokens of a statement, read one at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace monserver::sql {

struct Token {
    enum Kind { End, Word, Integer, Text, Symbol, Bad } kind = End;
    std::string_view spelling;  // as written in the statement
    std::string text;           // Text: the value with its quotes undone; Bad: why
    std::size_t offset = 0;
};

// Letter case ignored, ASCII only.
bool sameWord(std::string_view a, std::string_view b);

// "'SPELLING' at offset N" (long spellings cut), or "the end of the statement".
std::string describe(const Token &token);

// Splits a statement into tokens one at a time, so that a statement of any
// length needs one token of look-ahead. Integers are unsigned: a sign is a
// symbol of its own. Operators made of <>!=| are kept whole ("<=", "||"),
// so that errors name them.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}
    // Reads the next token into `token`, which is reused rather than made
    // anew for each one.
    void next(Token &token);

private:
    void quoted(Token &token);

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace monserver::sql

/*
 * Holds the one token of look-ahead and the helpers that the grammars are built from. parse()
 * makes a Parser, whose constructor reads the first token, and statement() picks the grammar by
 * it. A helper checks token_ and then calls advance(), so that on return token_ is the first token
 * not yet used. A mismatch throws a Failure, which ends the reading and comes out of parse() as an
 * Error.
 */
#include "monserver/sql/parser.h"

#include <charconv>

namespace monserver::sql {

void Parser::fail(const std::string &message, std::string_view word) const { fail(token_, message, word); }

void Parser::fail(const Token &at, const std::string &message, std::string_view word) const {
    throw Failure{{std::string(word), message, at.offset}};
}

void Parser::expected(std::string_view what) const {
    fail("expected " + std::string(what) + ", found " + describe(token_));
}

// A Bad token fails as soon as it is read, so the grammars need no test for one.
void Parser::advance() {
    lexer_.next(token_);
    if (token_.kind == Token::Bad) fail(token_.text + " (" + describe(token_) + ")");
}

void Parser::keyword(std::string_view word) {
    if (!isWord(word)) expected(word);
    advance();
}

void Parser::symbol(std::string_view s) {
    if (!isSymbol(s)) expected("'" + std::string(s) + "'");
    advance();
}

std::size_t Parser::column(std::string_view what) {
    if (token_.kind != Token::Word) expected(what);
    for (std::size_t i = 0; i < kColumns.size(); ++i)
        if (sameWord(token_.spelling, kColumns[i])) {
            advance();
            if (isSymbol("(")) fail("functions are not supported (" + describe(token_) + ")");
            return i;
        }
    // advance() overwrites token_, so the name is kept to place the error once the next token
    // tells COUNT( from an unknown column.
    Token name = std::move(token_);
    advance();
    if (isSymbol("(")) fail(name, "functions are not supported (" + describe(name) + ")");
    fail(name, "no column " + describe(name) +
                   "; EVNTSERVER has ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT and DFLTSRVR");
}

void Parser::table() {
    const Token schema = token_;
    bool qualified = false;
    if (schema.kind == Token::Word) {
        advance();
        qualified = isSymbol(".");
    }
    if (!qualified || !sameWord(schema.spelling, "TQCAT"))
        fail(schema, "expected the table TQCAT.EVNTSERVER, found " + describe(schema));
    advance();
    if (!isWord("EVNTSERVER")) expected("the table TQCAT.EVNTSERVER");
    advance();
}

// One semicolon may end the statement; a second one, or another statement after it, is refused.
void Parser::endOfStatement(std::string_view what) {
    if (isSymbol(";")) advance();
    if (token_.kind != Token::End) expected(what);
}

bool Parser::integer(std::int64_t &value) {
    const Token sign = token_;
    const bool signed_ = isSymbol("-") || isSymbol("+");
    if (signed_) advance();
    if (token_.kind != Token::Integer) {
        if (signed_) expected("a number");
        return false;
    }
    // from_chars() takes a minus but no plus. The minus goes in before converting because
    // -9223372036854775808 fits, while its digits alone would overflow.
    std::string digits = sign.spelling == "-" ? "-" : "";
    digits += token_.spelling;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        fail("number out of range (" + describe(token_) + ")");
    // Must come after the range check: id() recognises an overflow by token_ still being the
    // digits.
    advance();
    return true;
}

Statement Parser::statement() {
    if (isWord("SELECT")) return select();
    if (isWord("INSERT")) return insert();
    if (isWord("UPDATE")) return update();
    if (isWord("DELETE")) return remove();
    expected("SELECT, INSERT, UPDATE or DELETE");
}

std::variant<Statement, Error> parse(std::string_view text) {
    try {
        // The constructor already reads a token and may throw, so it has to be inside the try too.
        return Parser(text).statement();
    } catch (Failure &failure) {
        return std::move(failure.error);
    }
}

}  // namespace monserver::sql

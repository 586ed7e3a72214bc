/*
 * Reads the text of a query into a Select, or into a ParseError that says what was found and
 * where. The lexer cuts one token at a time and the parser decides on that token alone, with one
 * method for each level of the grammar. Each parsing method starts with the current token being
 * the first of its part and leaves the first token after it, so the methods can be chained without
 * backing up. The first error throws and ends the parse, so no partial Select comes out.
 */
#include "monserver/sql.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace monserver::sql {
namespace {

// ---------------------------------------------------------------- tokens ----

struct Token {
    // A Bad token makes Parser::advance() throw, so the grammar methods have no case for it.
    enum Kind { End, Word, Integer, Text, Symbol, Bad } kind = End;
    // A view into the statement's text, which must outlive the token.
    std::string_view spelling;  // as written in the request
    std::string text;           // Text: the value with quotes undone; Bad: why
    std::size_t offset = 0;
};

// Character classes of the C locale, which is the one this code runs in,
// spelled out so that the lexer calls no library function per character.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The range from '\t' to '\r' is codes 9 to 13: tab, line feed, vertical tab, form feed and
// carriage return.
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Bytes outside a to z come back unchanged, so letters beyond ASCII match only byte for byte.
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool isWordStart(char c) { return isLetter(c) || c == '_'; }
constexpr bool isWordChar(char c) { return isLetter(c) || isDigit(c) || c == '_'; }

bool sameWord(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as much of `b` as `a` is long.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

// Splits the statement into tokens one at a time, so that a statement of any
// length needs only one token of look-ahead.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // Reads the next token into `token`, which is reused rather than made
    // anew for each one.
    void next(Token &token) {
        while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
        // Everything is reset here because the token still holds the previous one; text that ends
        // after the spaces leaves it as End.
        token.kind = Token::End;
        token.spelling = {};
        token.text.clear();
        token.offset = pos_;
        if (pos_ >= text_.size()) return;
        const char c = text_[pos_];
        const std::size_t start = pos_;
        if (isWordStart(c)) {
            while (pos_ < text_.size() && isWordChar(text_[pos_])) ++pos_;
            token.kind = Token::Word;
        } else if (isDigit(c)) {
            while (pos_ < text_.size() && isWordChar(text_[pos_])) ++pos_;
            token.kind = Token::Integer;
            token.spelling = text_.substr(start, pos_ - start);
            // The scan takes letters along with digits, so "12ab" is one malformed number and not
            // the number 12 followed by a word.
            if (!std::all_of(token.spelling.begin(), token.spelling.end(), isDigit)) {
                token.kind = Token::Bad;
                token.text = "malformed number";
            }
            return;
        } else if (c == '\'') {
            quoted(token);
            return;
        } else if (c == '"' || c == '`' || c == '[') {
            token.kind = Token::Bad;
            token.text = "quoted names are not supported";
            ++pos_;
        } else if (text_.substr(pos_, 2) == "--" || text_.substr(pos_, 2) == "/*") {
            // This has to be tested before the punctuation below, which would otherwise read "--"
            // as two minus signs.
            token.kind = Token::Bad;
            token.text = "comments are not supported";
            pos_ += 2;
        } else if (std::string_view("<>!=|").find(c) != std::string_view::npos) {
            // Operators are kept whole ("<=", "<>", "||") to be named in errors.
            while (pos_ < text_.size() && std::string_view("<>!=|").find(text_[pos_]) !=
                                              std::string_view::npos)
                ++pos_;
            // A run is one symbol, so "==" does not pass for "=" and is reported as an unsupported
            // operator.
            token.kind = Token::Symbol;
        } else if (static_cast<unsigned char>(c) < 0x80 && std::ispunct(static_cast<unsigned char>(c))) {
            // The test for 0x80 and the cast keep negative char values away from std::ispunct,
            // whose behaviour is undefined for them.
            ++pos_;
            token.kind = Token::Symbol;
        } else {
            token.kind = Token::Bad;
            token.text = "unexpected character";
            ++pos_;
        }
        token.spelling = text_.substr(start, pos_ - start);
    }

private:
    // Reads a text literal from its opening quote, taking a doubled quote as one quote in the
    // value: the seven characters 'it''s' give the four of it's, and '' gives an empty text.
    void quoted(Token &token) {
        const std::size_t start = pos_++;
        for (;;) {
            if (pos_ >= text_.size()) {
                token.kind = Token::Bad;
                token.text = "unterminated text literal";
                // The missing quote could be anywhere up to the end, so the error points at the
                // opening one and leaves out the text after it.
                token.spelling = text_.substr(start, 1);
                return;
            }
            const char c = text_[pos_++];
            if (c != '\'') {
                token.text += c;
            } else if (pos_ < text_.size() && text_[pos_] == '\'') {
                token.text += '\'';
                ++pos_;
            } else {
                break;
            }
        }
        token.kind = Token::Text;
        token.spelling = text_.substr(start, pos_ - start);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- parser ----

struct Failure {
    std::string message;
};

// Names a token for an error message, with its byte offset counted from 0. A spelling of 40
// characters is shown as its first 32 and "...", which keeps a long literal from filling the
// message.
std::string describe(const Token &token) {
    if (token.kind == Token::End) return "the end of the statement";
    constexpr std::size_t kShown = 32;
    std::string shown(token.spelling.substr(0, kShown));
    if (token.spelling.size() > kShown) shown += "...";
    return "'" + shown + "' at offset " + std::to_string(token.offset);
}

// The index is the column's place in kColumns, which is how Select and Condition refer to it;
// letter case does not matter.
std::optional<std::size_t> columnIndex(std::string_view name) {
    for (std::size_t i = 0; i < kColumns.size(); ++i)
        if (sameWord(name, kColumns[i])) return i;
    return std::nullopt;
}

bool isSymbol(const Token &token, std::string_view symbol) {
    return token.kind == Token::Symbol && token.spelling == symbol;
}
bool isWord(const Token &token, std::string_view word) {
    return token.kind == Token::Word && sameWord(token.spelling, word);
}

// Moves the operands of a nested node of the same kind up into `into`, so
// that "(a OR b) OR c" becomes one OR of three.
void absorb(Condition &into, Condition &&operand) {
    // One level is enough, because the operand was itself built through absorb() and has no
    // operand of its own kind. An AND inside an OR stays a node: "a OR (b AND c)" is an OR of two.
    if (operand.kind == into.kind) {
        for (auto &inner : operand.operands) into.operands.push_back(std::move(inner));
    } else {
        into.operands.push_back(std::move(operand));
    }
}

// Recursive descent over the grammar in sql.h. Errors travel as Failure
// exceptions inside this file only; parse() turns them into a ParseError.
class Parser {
public:
    // Reading the first token can already throw, so the parser has to be constructed inside the
    // try block of parse().
    explicit Parser(std::string_view text) : lexer_(text) { advance(); }

    Select select() {
        if (!isWord(token_, "SELECT"))
            fail("only SELECT statements are supported, found " + describe(token_));
        advance();
        Select result;
        columnList(result.columns);
        if (!isWord(token_, "FROM")) fail("expected ',' or FROM, found " + describe(token_));
        advance();
        table();
        if (isWord(token_, "WHERE")) {
            advance();
            result.where = condition(0);
            // condition() stops at the first token it cannot use, as at the 2 in "ID = 1 2"; this
            // check turns such a leftover into an error.
            endOfStatement("AND, OR or the end of the statement");
        } else {
            endOfStatement("WHERE or the end of the statement");
        }
        return result;
    }

private:
    [[noreturn]] static void fail(std::string message) { throw Failure{std::move(message)}; }

    void advance() {
        lexer_.next(token_);
        if (token_.kind == Token::Bad) fail(token_.text + " (" + describe(token_) + ")");
    }

    void columnList(std::vector<std::size_t> &columns) {
        if (isSymbol(token_, "*")) {
            advance();
            // The star becomes the full list in kColumns order, so later code sees no difference
            // from columns named one by one.
            for (std::size_t i = 0; i < kColumns.size(); ++i) columns.push_back(i);
            return;
        }
        for (;;) {
            columns.push_back(column("a column name or '*'"));
            if (!isSymbol(token_, ",")) return;
            advance();
        }
    }

    std::size_t column(std::string_view expected) {
        if (token_.kind != Token::Word)
            fail("expected " + std::string(expected) + ", found " + describe(token_));
        auto index = columnIndex(token_.spelling);
        if (!index) {
            // The name is kept aside because advance() overwrites token_, and the next token
            // decides the message: COUNT(...) is reported as a function, a plain unknown word as a
            // missing column.
            Token name = std::move(token_);
            advance();
            if (isSymbol(token_, "("))
                fail("functions are not supported (" + describe(name) + ")");
            fail("no column " + describe(name) + "; EVNTSERVER has ID, SRVRNAME, SRVRTYPE, TEXT, "
                                                 "HOSTNAME, PORT and DFLTSRVR");
        }
        advance();
        // A real column name can be used like a function too, as in TEXT(...).
        if (isSymbol(token_, "(")) fail("functions are not supported (" + describe(token_) + ")");
        return *index;
    }

    void table() {
        // A copy, since the error below names this first word after the parser has moved on. A
        // bare EVNTSERVER without the schema is refused that way.
        const Token schema = token_;
        bool qualified = false;
        if (schema.kind == Token::Word) {
            advance();
            qualified = isSymbol(token_, ".");
        }
        if (!qualified || !sameWord(schema.spelling, "TQCAT"))
            fail("only TQCAT.EVNTSERVER can be queried, found " + describe(schema));
        advance();
        if (token_.kind != Token::Word || !sameWord(token_.spelling, "EVNTSERVER"))
            fail("only TQCAT.EVNTSERVER can be queried, found " + describe(token_));
        advance();
    }

    void endOfStatement(std::string_view expected) {
        // One semicolon may close the statement; a second one, or another statement after it, is
        // an error.
        if (isSymbol(token_, ";")) advance();
        if (token_.kind != Token::End)
            fail("expected " + std::string(expected) + ", found " + describe(token_));
    }

    // OR binds loosest, so each of its operands is a whole term(): "a OR b AND c" becomes an OR of
    // a and the AND of b and c. Without an OR the single operand is returned as it is, so an OR
    // node has at least two.
    Condition condition(int depth) {
        Condition first = term(depth);
        if (!isWord(token_, "OR")) return first;
        Condition any;
        any.kind = Condition::Or;
        absorb(any, std::move(first));
        // A chain is read in a loop, so many conditions in a row do not deepen the call stack;
        // parentheses do.
        while (isWord(token_, "OR")) {
            advance();
            absorb(any, term(depth));
        }
        return any;
    }

    // Works as condition() does, one level tighter: its operands are factors, so an OR can appear
    // under an AND only through parentheses.
    Condition term(int depth) {
        Condition first = factor(depth);
        if (!isWord(token_, "AND")) return first;
        Condition all;
        all.kind = Condition::And;
        absorb(all, std::move(first));
        while (isWord(token_, "AND")) {
            advance();
            absorb(all, factor(depth));
        }
        return all;
    }

    Condition factor(int depth) {
        if (isSymbol(token_, "(")) {
            // `depth` counts the parentheses already open. Testing it before going deeper bounds
            // the recursion, whatever the request contains: kMaxNesting levels are read and the
            // next one is refused.
            if (depth >= kMaxNesting)
                fail("parentheses nested deeper than " + std::to_string(kMaxNesting) + " (" +
                     describe(token_) + ")");
            advance();
            Condition inner = condition(depth + 1);
            if (!isSymbol(token_, ")")) fail("expected ')', found " + describe(token_));
            advance();
            // The parentheses leave no node behind, so "((ID = 1))" gives the same condition as
            // "ID = 1".
            return inner;
        }
        // Without this test, column() would take NOT for a column name and report that no such
        // column exists.
        if (isWord(token_, "NOT")) fail("NOT is not supported (" + describe(token_) + ")");
        Condition equals;
        equals.column = column("a column name or '('");
        if (!isSymbol(token_, "=")) {
            // A word here is most likely an operator such as LIKE or IN, so it gets the message
            // about operators.
            if (token_.kind == Token::Symbol || token_.kind == Token::Word)
                fail("unsupported operator " + describe(token_) + "; only '=' is supported");
            fail("expected '=', found " + describe(token_));
        }
        advance();
        equals.literal = literal();
        return equals;
    }

    Literal literal() {
        if (token_.kind == Token::Text) {
            // The text is moved out before advance(), which clears it. A quoted '5' stays text,
            // while a bare 5 becomes a number.
            Literal value{std::move(token_.text)};
            advance();
            return value;
        }
        // The sign is converted together with the digits, because -9223372036854775808 fits in 64
        // bits but its digits alone do not. A plus is dropped, since std::from_chars does not
        // accept one.
        std::string digits;
        if (isSymbol(token_, "-") || isSymbol(token_, "+")) {
            if (token_.spelling == "-") digits = "-";
            advance();
        }
        if (token_.kind != Token::Integer) {
            if (isWord(token_, "NULL")) fail("NULL is not supported as a value (" + describe(token_) + ")");
            fail("expected a number or a quoted text, found " + describe(token_));
        }
        digits += token_.spelling;
        std::int64_t number = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // Digits past the 64-bit range, such as 9223372036854775808, end here instead of being cut
        // to fit.
        if (ec != std::errc() || end != digits.data() + digits.size())
            fail("number out of range (" + describe(token_) + ")");
        advance();
        return Literal{number};
    }

    Lexer lexer_;
    Token token_;
};

}  // namespace

// Failure is the one exception caught here; others, such as running out of memory, pass to the
// caller.
std::variant<Select, ParseError> parse(std::string_view text) {
    try {
        return Parser(text).select();
    } catch (Failure &failure) {
        return ParseError{std::move(failure.message)};
    }
}

}  // namespace monserver::sql

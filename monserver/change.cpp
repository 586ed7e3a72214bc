/*
 * Turns the text of one INSERT, UPDATE or DELETE on a single table into a typed statement, or into
 * an error that says what is wrong and at which offset. The whole text is cut into tokens first;
 * the parser then walks them with peek and next, with a method for each part of the grammar. The
 * first mismatch throws a Failure, which parse catches and returns as a ParseError, so a caller
 * gets a complete statement or none. isChange looks at the first word alone and needs no parser.
 */
#include "monserver/change.h"

#include "monserver/sql.h"

#include <algorithm>
#include <charconv>

namespace monserver::change {
namespace {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool isWordChar(char c) { return isLetter(c) || isDigit(c) || c == '_'; }

bool sameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

// spelling is a view into the statement's text, so a token is good only while that text lives;
// text owns its characters. offset counts bytes from 0.
struct Token {
    enum Kind { End, Word, Integer, Text, Symbol, Bad } kind = End;
    std::string_view spelling;
    std::string text;  // Text: the value with its quotes undone; Bad: why
    std::size_t offset = 0;
};

// Splits the whole statement into tokens up front; change statements are
// short, and a list makes the parser plain.
std::vector<Token> tokenize(std::string_view s) {
    // Both ways out leave an End token last, after the final token or right behind a Bad one, so
    // the parser can look at the current token without testing for the end of the list.
    std::vector<Token> tokens;
    std::size_t pos = 0;
    for (;;) {
        while (pos < s.size() && isSpace(s[pos])) ++pos;
        Token t;
        t.offset = pos;
        if (pos >= s.size()) {
            tokens.push_back(std::move(t));
            return tokens;
        }
        const std::size_t start = pos;
        const char c = s[pos];
        if (isLetter(c) || c == '_') {
            while (pos < s.size() && isWordChar(s[pos])) ++pos;
            t.kind = Token::Word;
        } else if (isDigit(c) || (c == '-' && pos + 1 < s.size() && isDigit(s[pos + 1]))) {
            // The first character, a digit or a minus sign, is taken here. Letters and underscores
            // behind it are taken too, so 12ab becomes one malformed number instead of 12 followed
            // by the word ab.
            ++pos;
            while (pos < s.size() && isWordChar(s[pos])) ++pos;
            t.kind = Token::Integer;
            if (!std::all_of(s.begin() + static_cast<std::ptrdiff_t>(start) + 1,
                             s.begin() + static_cast<std::ptrdiff_t>(pos), isDigit)) {
                t.kind = Token::Bad;
                t.text = "malformed number";
            }
        } else if (c == '\'') {
            // A doubled quote stands for one; the literal ends at a single one.
            ++pos;
            // Bad until the closing quote is found: a text that runs out first leaves the loop
            // with this kind and reason. 'it''s' yields it's, and '''' yields a single quote.
            t.kind = Token::Bad;
            t.text = "unterminated text literal";
            std::string value;
            while (pos < s.size()) {
                const char q = s[pos++];
                if (q != '\'') {
                    value += q;
                } else if (pos < s.size() && s[pos] == '\'') {
                    value += q;
                    ++pos;
                } else {
                    t.kind = Token::Text;
                    t.text = std::move(value);
                    break;
                }
            }
        } else if (s.substr(pos, 2) == "--" || s.substr(pos, 2) == "/*") {
            t.kind = Token::Bad;
            t.text = "comments are not supported";
            pos += 2;
        } else if (std::string_view("(),=;.").find(c) != std::string_view::npos) {
            ++pos;
            t.kind = Token::Symbol;
        } else {
            t.kind = Token::Bad;
            t.text = "unexpected character";
            ++pos;
        }
        t.spelling = s.substr(start, pos - start);
        tokens.push_back(std::move(t));
        if (tokens.back().kind == Token::Bad) {
            // No parser method accepts a Bad token, so parsing fails there at the latest and the
            // rest of the text need not be read.
            tokens.push_back(Token{Token::End, {}, {}, pos});
            return tokens;
        }
    }
}

struct Failure {
    ParseError error;
};

class Parser {
public:
    explicit Parser(std::string_view text) : tokens_(tokenize(text)) {}

    Statement statement() {
        const Token &first = peek();
        Statement result;
        if (isWord(first, "INSERT"))
            result = insert();
        else if (isWord(first, "UPDATE"))
            result = update();
        else if (isWord(first, "DELETE"))
            result = remove();
        else
            fail(first, "expected INSERT, UPDATE or DELETE");
        if (isSymbol(peek(), ";")) next();
        if (peek().kind != Token::End) fail(peek(), "expected the end of the statement");
        return result;
    }

private:
    static bool isWord(const Token &t, std::string_view word) {
        return t.kind == Token::Word && sameWord(t.spelling, word);
    }
    static bool isSymbol(const Token &t, std::string_view symbol) {
        return t.kind == Token::Symbol && t.spelling == symbol;
    }
    const Token &peek() const { return tokens_[pos_]; }
    const Token &next() {
        const Token &t = tokens_[pos_];
        // Never steps past End, which keeps pos_ inside tokens_ and lets peek index without a
        // check.
        if (t.kind != Token::End) ++pos_;
        return t;
    }

    [[noreturn]] static void fail(const Token &at, const std::string &what,
                                  const char *word = "UnsupportedSQL") {
        std::string message = what;
        // A Bad token's own reason replaces what the grammar expected; other tokens are quoted,
        // cut to 40 bytes so that a long literal does not fill the message.
        if (at.kind == Token::Bad)
            message = at.text;
        else if (at.kind == Token::End)
            message += ", found the end of the statement";
        else
            message += ", found '" + std::string(at.spelling.substr(0, 40)) + "'";
        throw Failure{{word, message + " at offset " + std::to_string(at.offset)}};
    }

    void keyword(std::string_view word) {
        if (!isWord(peek(), word)) fail(peek(), "expected " + std::string(word));
        next();
    }
    void symbol(std::string_view s) {
        if (!isSymbol(peek(), s)) fail(peek(), "expected '" + std::string(s) + "'");
        next();
    }
    void table() {
        if (!isWord(peek(), "TQCAT")) fail(peek(), "expected the table TQCAT.EVNTSERVER");
        next();
        symbol(".");
        if (!isWord(peek(), "EVNTSERVER")) fail(peek(), "expected the table TQCAT.EVNTSERVER");
        next();
    }
    std::size_t column() {
        const Token &t = peek();
        if (t.kind == Token::Word)
            for (std::size_t i = 0; i < sql::kColumns.size(); ++i)
                if (sameWord(t.spelling, sql::kColumns[i])) {
                    next();
                    return i;
                }
        fail(t, "expected a column of EVNTSERVER");
    }
    int id() {
        const Token &t = peek();
        if (t.kind != Token::Integer) fail(t, "expected a server ID");
        int value = -1;
        // Both results matter: ec reports a number too large for int, and end must reach the last
        // digit. -1 and 1000 convert but lie outside the range, so they are an InvalidValue, while
        // a quoted '5' is no Integer token and is UnsupportedSQL. 007 is read as 7.
        const auto [end, ec] = std::from_chars(t.spelling.data(), t.spelling.data() + t.spelling.size(), value);
        if (ec != std::errc() || end != t.spelling.data() + t.spelling.size() || value < 0 || value > 999)
            fail(t, "a server ID is a number from 0 to 999", "InvalidValue");
        next();
        return value;
    }
    // The value of a text column: a quoted text or NULL; DFLTSRVR takes only
    // 'Y' or 'N', so that there is one way to say which one is the default.
    Value value(std::size_t column) {
        const Token &t = peek();
        Value v;
        if (t.kind == Token::Text)
            v = t.text;
        else if (!isWord(t, "NULL"))
            fail(t, "expected a quoted text or NULL for " + std::string(sql::kColumns[column]));
        // An empty optional differs from both texts, so NULL is refused here as well, and so is a
        // lower-case 'y'.
        if (sql::kColumns[column] == "DFLTSRVR" && v != "Y" && v != "N")
            fail(t, "DFLTSRVR is 'Y' or 'N'", "InvalidValue");
        next();
        return v;
    }
    // Appends the assignment unless its column is in this list already. An UPDATE keeps two lists,
    // so it may set a column and also expect its old value: SET DFLTSRVR = 'Y' WHERE ID = 7 AND
    // DFLTSRVR = 'N'.
    static void once(std::vector<Assignment> &list, const Assignment &a, const Token &at) {
        for (const Assignment &b : list)
            if (b.column == a.column)
                fail(at, "column " + std::string(sql::kColumns[a.column]) + " is named twice");
        list.push_back(a);
    }

    Insert insert() {
        next();
        keyword("INTO");
        table();
        symbol("(");
        // The names are kept in written order and paired with the values by position. The pointers
        // stay valid because tokens_ does not change after construction.
        std::vector<std::pair<std::size_t, const Token *>> columns;
        for (;;) {
            const Token *at = &peek();
            const std::size_t c = column();
            for (const auto &seen : columns)
                if (seen.first == c) fail(*at, "column " + std::string(sql::kColumns[c]) + " is named twice");
            columns.emplace_back(c, at);
            if (!isSymbol(peek(), ",")) break;
            next();
        }
        symbol(")");
        keyword("VALUES");
        symbol("(");
        Insert out;
        bool haveId = false;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) symbol(",");
            // The ID may stand at any position and goes to out.id, not into values: (DFLTSRVR, ID)
            // with ('N', 12) gives id 12 and one assignment.
            if (columns[i].first == sql::kIdColumn) {
                out.id = id();
                haveId = true;
            } else {
                out.values.push_back({columns[i].first, value(columns[i].first)});
            }
        }
        // Too few values fail in the loop at the missing comma; a comma left over here means too
        // many.
        if (isSymbol(peek(), ",")) fail(peek(), "more values than columns");
        symbol(")");
        if (!haveId) fail(*columns.front().second, "an INSERT names the ID");
        return out;
    }

    Update update() {
        next();
        table();
        keyword("SET");
        Update out;
        for (;;) {
            const Token &at = peek();
            const std::size_t c = column();
            if (c == sql::kIdColumn) fail(at, "the ID of a destination cannot be changed");
            symbol("=");
            once(out.set, {c, value(c)}, at);
            if (!isSymbol(peek(), ",")) break;
            next();
        }
        keyword("WHERE");
        whereId();
        out.id = id();
        while (isWord(peek(), "AND")) {
            next();
            const Token &at = peek();
            const std::size_t c = column();
            if (c == sql::kIdColumn) fail(at, "the ID is compared once, first");
            symbol("=");
            once(out.expect, {c, value(c)}, at);
        }
        return out;
    }

    Delete remove() {
        next();
        keyword("FROM");
        table();
        keyword("WHERE");
        Delete out;
        for (;;) {
            whereId();
            const int n = id();
            // The first mention keeps its place: ID = 3 OR ID = 1 OR ID = 3 gives 3, 1.
            if (std::find(out.ids.begin(), out.ids.end(), n) == out.ids.end()) out.ids.push_back(n);
            if (!isWord(peek(), "OR")) break;
            next();
        }
        return out;
    }

    void whereId() {
        if (!isWord(peek(), "ID")) fail(peek(), "expected ID");
        next();
        symbol("=");
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
};

}  // namespace

// The word ends at the first character that is no letter, digit or underscore, so INSERTED does
// not match. Nothing behind it is checked: an incomplete statement still gives true and gets its
// error from parse. Empty text gives false.
bool isChange(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && isWordChar(text[end])) ++end;
    const std::string_view word = text.substr(pos, end - pos);
    return sameWord(word, "INSERT") || sameWord(word, "UPDATE") || sameWord(word, "DELETE");
}

// The tokens refer to text only during this call; the statement and the error own their strings,
// so the result may outlive it. Exceptions other than Failure, such as std::bad_alloc, pass on to
// the caller.
std::variant<Statement, ParseError> parse(std::string_view text) {
    try {
        return Parser(text).statement();
    } catch (const Failure &f) {
        return f.error;
    }
}

}  // namespace monserver::change

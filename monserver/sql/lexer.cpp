/*
 * Cuts a statement into words, integers, quoted texts and symbols, one for each call of next().
 * The first character picks the branch, and the branch moves pos_ past the token. Input that fits
 * no token becomes a Bad token whose text says why; nothing is thrown here for it, and the parser
 * makes the error. Spellings are views into the statement, so its characters must outlive the
 * tokens.
 */
#include "monserver/sql/lexer.h"

#include <algorithm>

namespace monserver::sql {
namespace {

// Character classes of the C locale, spelled out so that the lexer calls no
// library function per character.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool isWordStart(char c) { return isLetter(c) || c == '_'; }
constexpr bool isWordChar(char c) { return isLetter(c) || isDigit(c) || c == '_'; }
// The four ASCII runs around the digits and letters. They also hold the quotes, the underscore and
// the operator characters, so next() tests for those first.
constexpr bool isPunctuation(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
constexpr std::string_view kOperatorChars = "<>!=|";

}  // namespace

bool sameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

std::string describe(const Token &token) {
    if (token.kind == Token::End) return "the end of the statement";
    constexpr std::size_t kShown = 32;
    std::string shown(token.spelling.substr(0, kShown));
    if (token.spelling.size() > kShown) shown += "...";
    return "'" + shown + "' at offset " + std::to_string(token.offset);
}

void Lexer::next(Token &token) {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    token.kind = Token::End;
    token.spelling = {};
    token.text.clear();
    token.offset = pos_;
    // pos_ stays at the end, so further calls give End again.
    if (pos_ >= text_.size()) return;
    const char c = text_[pos_];
    const std::size_t start = pos_;
    if (isWordStart(c)) {
        while (pos_ < text_.size() && isWordChar(text_[pos_])) ++pos_;
        token.kind = Token::Word;
    } else if (isDigit(c)) {
        while (pos_ < text_.size() && isWordChar(text_[pos_])) ++pos_;
        token.kind = Token::Integer;
        const std::string_view spelling = text_.substr(start, pos_ - start);
        // Word characters were taken along with the digits, so 12ab is one malformed number, not
        // 12 followed by ab.
        if (!std::all_of(spelling.begin(), spelling.end(), isDigit)) {
            token.kind = Token::Bad;
            token.text = "malformed number";
        }
    } else if (c == '\'') {
        quoted(token);
        return;
    } else if (c == '"' || c == '`' || c == '[') {
        token.kind = Token::Bad;
        token.text = "quoted names are not supported";
        ++pos_;
    } else if (text_.substr(pos_, 2) == "--" || text_.substr(pos_, 2) == "/*") {
        // Has to be tested before single symbols, since - and / would pass as those.
        token.kind = Token::Bad;
        token.text = "comments are not supported";
        pos_ += 2;
    } else if (kOperatorChars.find(c) != std::string_view::npos) {
        while (pos_ < text_.size() && kOperatorChars.find(text_[pos_]) != std::string_view::npos) ++pos_;
        // A minus is no operator character, so =-5 gives =, - and 5.
        token.kind = Token::Symbol;
    } else if (isPunctuation(c)) {
        ++pos_;
        token.kind = Token::Symbol;
    } else {
        token.kind = Token::Bad;
        token.text = "unexpected character";
        ++pos_;
    }
    token.spelling = text_.substr(start, pos_ - start);
}

// Undoes doubled quotes while copying: 'it''s' becomes the text it's, while its spelling keeps all
// seven characters.
void Lexer::quoted(Token &token) {
    const std::size_t start = pos_++;
    for (;;) {
        if (pos_ >= text_.size()) {
            token.kind = Token::Bad;
            token.text = "unterminated text literal";
            // The search for a closing quote has used up the rest of the statement, so only the
            // opening quote is kept for the error to show.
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

}  // namespace monserver::sql

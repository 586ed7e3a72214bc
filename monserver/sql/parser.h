// The reader of statement.h, inside monserver/sql only: the parts both
// grammars share, and each grammar's entry. Errors travel as Failure
// exceptions inside the reader; parse() turns them into an Error.
#pragma once

#include "monserver/sql/lexer.h"
#include "monserver/sql/statement.h"

namespace monserver::sql {

struct Failure {
    Error error;
};

class Parser {
public:
    explicit Parser(std::string_view text) : lexer_(text) { advance(); }

    Statement statement();

private:
    // Shared by both grammars.
    [[noreturn]] void fail(const std::string &message, const char *word = "UnsupportedSQL") const;
    [[noreturn]] void fail(const Token &at, const std::string &message, const char *word = "UnsupportedSQL") const;
    // "expected WHAT, found ..."
    [[noreturn]] void expected(std::string_view what) const;
    void advance();
    bool isWord(std::string_view word) const { return token_.kind == Token::Word && sameWord(token_.spelling, word); }
    bool isSymbol(std::string_view symbol) const { return token_.kind == Token::Symbol && token_.spelling == symbol; }
    void keyword(std::string_view word);
    void symbol(std::string_view symbol);
    std::size_t column(std::string_view expected);
    void table();
    void endOfStatement(std::string_view expected);
    // [-|+] digits; false when there is no integer here.
    bool integer(std::int64_t &value);

    // SELECT (select.cpp).
    Select select();
    void columnList(std::vector<std::size_t> &columns);
    Condition condition(int depth);
    Condition term(int depth);
    Condition factor(int depth);
    Literal literal();
    static void absorb(Condition &into, Condition &&operand);

    // INSERT, UPDATE and DELETE (change.cpp).
    Insert insert();
    Update update();
    Delete remove();
    int id();
    Value value(std::size_t column);
    void once(std::vector<Assignment> &list, const Assignment &a, const Token &at) const;
    void whereId();

    Lexer lexer_;
    Token token_;
};

}  // namespace monserver::sql

// The reader of statement.h, inside monserver/sql only: the parts both
// grammars share, and each grammar's entry. Errors travel as Failure
// exceptions inside the reader; parse() turns them into an Error.
#pragma once

#include "monserver/sql/lexer.h"
#include "monserver/sql/statement.h"
#include "soap/fault.h"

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
    [[noreturn]] void fail(const std::string &message, std::string_view word = soap::word::kUnsupportedSql) const;
    [[noreturn]] void fail(const Token &at, const std::string &message, std::string_view word = soap::word::kUnsupportedSql) const;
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
    // A condition being read, with what its ids need while they grow.
    struct Read {
        Condition condition;
        std::size_t sorted = 0;  // ids[0, sorted) are ascending, each once
        std::size_t folded = 0;  // "ID = number" comparisons in ids, repeats included, not yet counted
    };
    // A least bound on what the outermost OR costs each row, kept up as
    // its operands are read.
    struct RootCost {
        unsigned columns = 0;      // the columns its own comparisons compare, as bits
        bool pinnable = false;     // an AND may name one ID: the ANDs that do cost one lookup in all
        std::size_t unpinned = 0;  // the ANDs that cannot
        std::size_t seen = 0;      // its operands accounted for
        std::size_t least() const;
    };
    Select select();
    void columnList(std::vector<std::size_t> &columns);
    Read condition(int depth);
    Read term(int depth);
    Read factor(int depth);
    Literal literal();
    void absorb(Read &into, Read &&operand);
    void account(const Read &root);
    // Counts comparisons against kMaxComparisons; fails past it.
    void count(std::size_t comparisons);
    static void addId(Read &into, std::int64_t id);
    static void finish(Read &read);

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
    std::size_t counted_ = 0;  // comparisons counted against kMaxComparisons
    RootCost root_;            // of the outermost OR, once there is one
};

}  // namespace monserver::sql

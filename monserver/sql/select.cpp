// The SELECT grammar of statement.h.
#include "monserver/sql/parser.h"

namespace monserver::sql {

Select Parser::select() {
    advance();
    Select result;
    columnList(result.columns);
    if (!isWord("FROM")) expected("',' or FROM");
    advance();
    table();
    if (isWord("WHERE")) {
        advance();
        result.where = condition(0);
        endOfStatement("AND, OR or the end of the statement");
    } else {
        endOfStatement("WHERE or the end of the statement");
    }
    return result;
}

void Parser::columnList(std::vector<std::size_t> &columns) {
    if (isSymbol("*")) {
        advance();
        for (std::size_t i = 0; i < kColumns.size(); ++i) columns.push_back(i);
        return;
    }
    for (;;) {
        columns.push_back(column("a column name or '*'"));
        if (!isSymbol(",")) return;
        advance();
    }
}

// Moves the operands of a nested node of the same kind up into `into`, so
// that "(a OR b) OR c" becomes one OR of three.
void Parser::absorb(Condition &into, Condition &&operand) {
    if (operand.kind == into.kind) {
        for (auto &inner : operand.operands) into.operands.push_back(std::move(inner));
    } else {
        into.operands.push_back(std::move(operand));
    }
}

Condition Parser::condition(int depth) {
    Condition first = term(depth);
    if (!isWord("OR")) return first;
    Condition any;
    any.kind = Condition::Or;
    absorb(any, std::move(first));
    while (isWord("OR")) {
        advance();
        absorb(any, term(depth));
    }
    return any;
}

Condition Parser::term(int depth) {
    Condition first = factor(depth);
    if (!isWord("AND")) return first;
    Condition all;
    all.kind = Condition::And;
    absorb(all, std::move(first));
    while (isWord("AND")) {
        advance();
        absorb(all, factor(depth));
    }
    return all;
}

Condition Parser::factor(int depth) {
    if (isSymbol("(")) {
        if (depth >= kMaxNesting)
            fail("parentheses nested deeper than " + std::to_string(kMaxNesting) + " (" + describe(token_) + ")");
        advance();
        Condition inner = condition(depth + 1);
        if (!isSymbol(")")) expected("')'");
        advance();
        return inner;
    }
    if (isWord("NOT")) fail("NOT is not supported (" + describe(token_) + ")");
    Condition equals;
    equals.column = column("a column name or '('");
    if (!isSymbol("=")) {
        if (token_.kind == Token::Symbol || token_.kind == Token::Word)
            fail("unsupported operator " + describe(token_) + "; only '=' is supported");
        expected("'='");
    }
    advance();
    equals.literal = literal();
    return equals;
}

Literal Parser::literal() {
    if (token_.kind == Token::Text) {
        Literal value{std::move(token_.text)};
        advance();
        return value;
    }
    std::int64_t number = 0;
    if (!integer(number)) {
        if (isWord("NULL")) fail("NULL is not supported as a value (" + describe(token_) + ")");
        expected("a number or a quoted text");
    }
    return Literal{number};
}

}  // namespace monserver::sql

// The SELECT grammar of statement.h.
#include "monserver/sql/parser.h"

#include <algorithm>
#include <bitset>
#include <iterator>

namespace monserver::sql {
namespace {

constexpr unsigned bit(std::size_t column) { return 1u << column; }

std::size_t columnCount(unsigned columns) { return std::bitset<kColumns.size()>(columns).count(); }

bool isIdNumber(const Condition &c) {
    return c.kind == Condition::Equals && c.column == kIdColumn && std::holds_alternative<std::int64_t>(c.literal.value);
}

// The columns that an OR's or AND's own comparisons compare, as bits.
unsigned columnsOf(const Condition &node) {
    unsigned columns = node.ids.empty() ? 0 : bit(kIdColumn);
    for (const Condition &operand : node.operands)
        if (operand.kind == Condition::Equals) columns |= bit(operand.column);
    return columns;
}

bool hasAnd(const Condition &any) {
    return std::any_of(any.operands.begin(), any.operands.end(),
                       [](const Condition &operand) { return operand.kind == Condition::And; });
}

// Whether an AND may hold for one ID only, which makes it cost that row
// alone: it compares ID with one number at most, and a text compared with
// ID stands for an ID only once it is looked up.
bool mayNameOneId(const Condition &all) {
    if (all.ids.size() > 1) return false;
    if (!all.ids.empty()) return true;
    return std::any_of(all.operands.begin(), all.operands.end(), [](const Condition &operand) {
        return operand.kind == Condition::Equals && operand.column == kIdColumn;
    });
}

// The least that an AND naming no one ID costs each row: a lookup per column
// it compares, per column each OR within it compares, and one for the ANDs
// within such an OR.
std::size_t leastCost(const Condition &all) {
    std::size_t cost = columnCount(columnsOf(all));
    for (const Condition &any : all.operands)
        if (any.kind == Condition::Or) cost += columnCount(columnsOf(any)) + (hasAnd(any) ? 1 : 0);
    return cost;
}

}  // namespace

std::string rowCostRefusal(std::size_t cost) {
    return "the condition costs each row " + std::to_string(cost) + " lookups or more, past the " +
           std::to_string(kMaxRowCost) +
           " allowed; comparisons joined by one AND or OR count once per column, and an AND that compares ID "
           "with one number counts for that row only";
}

Select Parser::select() {
    advance();
    Select result;
    columnList(result.columns);
    if (!isWord("FROM")) expected("',' or FROM");
    advance();
    table();
    if (isWord("WHERE")) {
        advance();
        result.where = std::move(condition(0).condition);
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

// Past the bound, the refusal names first what a shorter condition would
// be refused for too: an outermost OR already past kMaxRowCost.
void Parser::count(std::size_t comparisons) {
    counted_ += comparisons;
    if (counted_ <= kMaxComparisons) return;
    std::string why = "the condition holds more than " + std::to_string(kMaxComparisons) + " comparisons (by " +
                      describe(token_) + "); only ID = number in its outermost OR or AND is not counted";
    if (root_.least() > kMaxRowCost) why = rowCostRefusal(root_.least()) + "; and " + why.substr(4);
    fail(why, soap::word::kQueryTooComplex);
}

// The ids grow unsorted past their sorted part, and are sorted and rid of
// repeats whenever that part has doubled, so that they hold about as many
// values as there are distinct IDs, however many times each is written.
void Parser::addId(Read &into, std::int64_t id) {
    std::vector<std::int64_t> &ids = into.condition.ids;
    ids.push_back(id);
    constexpr std::size_t kFewest = 64;
    if (ids.size() >= std::max(2 * into.sorted, kFewest)) finish(into);
}

void Parser::finish(Read &read) {
    std::vector<std::int64_t> &ids = read.condition.ids;
    const auto middle = std::next(ids.begin(), static_cast<std::ptrdiff_t>(read.sorted));
    std::sort(middle, ids.end());
    std::inplace_merge(ids.begin(), middle, ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    read.sorted = ids.size();
}

// Moves an operand into an OR or AND: "ID = number" into its ids, and the
// operands of a nested node of the same kind up into it, so that
// "(a OR b) OR c" becomes one OR of three. A node of the other kind stays one
// operand, nested: its "ID = number" comparisons count from now on.
void Parser::absorb(Read &into, Read &&operand) {
    Condition &node = into.condition;
    Condition &inner = operand.condition;
    if (isIdNumber(inner)) {
        addId(into, std::get<std::int64_t>(inner.literal.value));
        ++into.folded;
        return;
    }
    if (inner.kind == node.kind) {
        for (std::int64_t id : inner.ids) addId(into, id);
        into.folded += operand.folded;
        for (Condition &each : inner.operands) node.operands.push_back(std::move(each));
        return;
    }
    count(operand.folded);
    node.operands.push_back(std::move(inner));
}

std::size_t Parser::RootCost::least() const { return columnCount(columns) + (pinnable ? 1 : 0) + unpinned; }

// What the outermost OR costs each row at least, once the texts compared
// with ID are looked up (which may make an AND name one ID), is kept up as
// its operands come.
void Parser::account(const Read &root) {
    const Condition &any = root.condition;
    if (!any.ids.empty()) root_.columns |= bit(kIdColumn);
    for (; root_.seen < any.operands.size(); ++root_.seen) {
        const Condition &operand = any.operands[root_.seen];
        if (operand.kind == Condition::Equals)
            root_.columns |= bit(operand.column);
        else if (mayNameOneId(operand))
            root_.pinnable = true;
        else
            root_.unpinned += leastCost(operand);
    }
}

Parser::Read Parser::condition(int depth) {
    Read first = term(depth);
    if (!isWord("OR")) return first;
    Read any;
    any.condition.kind = Condition::Or;
    absorb(any, std::move(first));
    for (;;) {
        if (depth == 0) account(any);
        if (!isWord("OR")) break;
        advance();
        absorb(any, term(depth));
    }
    finish(any);
    return any;
}

Parser::Read Parser::term(int depth) {
    Read first = factor(depth);
    if (!isWord("AND")) return first;
    Read all;
    all.condition.kind = Condition::And;
    absorb(all, std::move(first));
    while (isWord("AND")) {
        advance();
        absorb(all, factor(depth));
    }
    finish(all);
    return all;
}

Parser::Read Parser::factor(int depth) {
    if (isSymbol("(")) {
        if (depth >= kMaxNesting)
            fail("parentheses nested deeper than " + std::to_string(kMaxNesting) + " (" + describe(token_) + ")");
        advance();
        Read inner = condition(depth + 1);
        if (!isSymbol(")")) expected("')'");
        advance();
        return inner;
    }
    if (isWord("NOT")) fail("NOT is not supported (" + describe(token_) + ")");
    Read read;
    Condition &equals = read.condition;
    equals.column = column("a column name or '('");
    if (!isSymbol("=")) {
        if (token_.kind == Token::Symbol || token_.kind == Token::Word)
            fail("unsupported operator " + describe(token_) + "; only '=' is supported");
        expected("'='");
    }
    advance();
    equals.literal = literal();
    // ID = number counts once it is known not to be in the outermost OR or AND.
    if (!isIdNumber(equals)) count(1);
    return read;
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

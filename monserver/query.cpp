#include "monserver/query.h"

#include "monserver/store/sqlite.h"
#include "soap/soap.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace monserver {
namespace {

using sql::Condition;
using sql::kColumns;
using sql::kIdColumn;

using Row = TableRow;

// Lets a set of strings be searched with a string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The comparisons of one column among the operands of one AND or OR.
struct Comparisons {
    std::size_t column = 0;
    TextSet texts;                  // a text column: the values compared with
    std::vector<std::int64_t> ids;  // ID: the IDs the values stand for, ascending, each once
    bool unmatched = false;         // ID: a value that stands for no ID

    bool anyHolds(const Row &row) const {
        if (column == kIdColumn) return row.id && std::binary_search(ids.begin(), ids.end(), *row.id);
        return row.text[column] && texts.find(*row.text[column]) != texts.end();
    }
    // A column holds one value, so all of several different values never hold.
    bool allHold(const Row &row) const {
        if (column == kIdColumn) return !unmatched && ids.size() == 1 && anyHolds(row);
        return texts.size() == 1 && anyHolds(row);
    }
};

// A condition ready to be evaluated row by row. Within an AND or an OR the
// comparisons are grouped by column, each group a set, so that a row costs
// one lookup per column and per nested AND or OR: the view command's chain of
// ORs over IDs costs one lookup per row however long it is. An AND that
// compares ID with one value holds for that row only; within an OR such ANDs
// are kept by their ID, so that a row visits only its own, and an OR of any
// number of "(ID = n AND ...)" costs each row one lookup more.
struct Node {
    bool isOr = true;
    std::vector<Comparisons> comparisons;  // at most one per column
    std::vector<Node> operands;            // the nested ANDs and ORs that every row visits
    std::unordered_map<std::int64_t, std::vector<Node>> byId;  // OR: the ANDs that name one ID
    std::optional<std::int64_t> pin;       // AND: the one ID it may hold for

    // The most rows that can hold, where it is known without reading them
    // (an OR of nothing but comparisons with ID holds for one row per ID);
    // else 0.
    std::size_t mostRows() const {
        if (!isOr || !operands.empty() || !byId.empty() || comparisons.size() != 1 ||
            comparisons[0].column != kIdColumn)
            return 0;
        return comparisons[0].ids.size();
    }
    // The IDs of such an OR, in order.
    std::vector<std::int64_t> sortedIds() const { return comparisons[0].ids; }

    // The most set lookups a row other than a pinned AND's own costs. A
    // pinned AND's own row pays its whole tree, but IDs are unique, so each
    // pinned tree is paid for once per query.
    std::size_t rowCost() const {
        std::size_t cost = comparisons.size() + (byId.empty() ? 0 : 1);
        if (pin) return cost;
        for (const Node &operand : operands) cost += operand.rowCost();
        return cost;
    }

    bool holds(const Row &row) const {
        // An OR holds at the first operand that holds, an AND fails at the first that fails.
        for (const Comparisons &c : comparisons)
            if ((isOr ? c.anyHolds(row) : c.allHold(row)) == isOr) return isOr;
        if (!byId.empty() && row.id) {
            if (auto own = byId.find(*row.id); own != byId.end())
                for (const Node &operand : own->second)
                    if (operand.holds(row)) return true;
        }
        for (const Node &operand : operands)
            if (operand.holds(row) == isOr) return isOr;
        return !isOr;
    }
};

// Builds the Node of a parsed condition. Text compared with ID is converted
// as the database converts it: each such value is looked up once with the
// database's own "ID = ?".
class Compiler {
public:
    explicit Compiler(store::Connection &db) : db_(db) {}

    // False with outcome.rc and outcome.error set when the database fails.
    bool compile(const Condition &where, Node &root, QueryOutcome &outcome) {
        outcome_ = &outcome;
        if (where.kind != Condition::Equals) return build(where, root);
        // An OR of one comparison.
        if (!add(root, where)) return false;
        settle(root);
        return true;
    }

    void refuse(std::size_t cost, QueryOutcome &outcome) {
        outcome_ = &outcome;
        tooComplex(cost);
    }

private:
    // `underAnd`: an AND above may yet turn out to name one ID, which would
    // make this node's cost its row's alone; else an OR past the bound is
    // refused as soon as it is, before the rest of it is built.
    bool build(const Condition &condition, Node &node, bool underAnd = false) {
        node.isOr = condition.kind == Condition::Or;
        if (!condition.ids.empty()) group(node, kIdColumn).ids = condition.ids;
        std::size_t operandCost = 0;
        for (const Condition &operand : condition.operands) {
            if (operand.kind == Condition::Equals) {
                if (!add(node, operand)) return false;
            } else {
                Node inner;
                if (!build(operand, inner, underAnd || !node.isOr)) return false;
                if (node.isOr && inner.pin) {
                    node.byId[*inner.pin].push_back(std::move(inner));
                } else {
                    operandCost += inner.rowCost();
                    node.operands.push_back(std::move(inner));
                }
            }
            const std::size_t cost = node.comparisons.size() + (node.byId.empty() ? 0 : 1) + operandCost;
            if (node.isOr && !underAnd && cost > kMaxRowCost) return tooComplex(cost);
        }
        settle(node);
        if (!node.isOr)
            for (const Comparisons &c : node.comparisons)
                if (c.column == kIdColumn && c.ids.size() == 1 && !c.unmatched) node.pin = *c.ids.begin();
        return true;
    }

    static Comparisons &group(Node &node, std::size_t column) {
        for (Comparisons &c : node.comparisons)
            if (c.column == column) return c;
        Comparisons &added = node.comparisons.emplace_back();
        added.column = column;
        return added;
    }

    // The IDs of a node's group for ID ascending and each once, with those
    // that texts stand for (the reader gives the others so already).
    static void settle(Node &node) {
        for (Comparisons &c : node.comparisons)
            if (c.column == kIdColumn &&
                std::adjacent_find(c.ids.begin(), c.ids.end(), std::greater_equal<>()) != c.ids.end()) {
                std::sort(c.ids.begin(), c.ids.end());
                c.ids.erase(std::unique(c.ids.begin(), c.ids.end()), c.ids.end());
            }
    }

    bool add(Node &node, const Condition &comparison) {
        Comparisons *group = &Compiler::group(node, comparison.column);
        const auto *number = std::get_if<std::int64_t>(&comparison.literal.value);
        if (comparison.column != kIdColumn) {
            // An integer compared with a text column stands for its decimal spelling.
            group->texts.insert(number ? std::to_string(*number) : std::get<std::string>(comparison.literal.value));
            return true;
        }
        if (number) {
            group->ids.push_back(*number);
            return true;
        }
        if (++idTexts_ > kMaxIdTexts) {
            outcome_->refused = "ID is compared with more than " + std::to_string(kMaxIdTexts) +
                                " texts, each looked up in the database; compare it with numbers";
            return false;
        }
        std::optional<std::int64_t> id;
        if (!idOf(std::get<std::string>(comparison.literal.value), id)) return false;
        if (id)
            group->ids.push_back(*id);
        else
            group->unmatched = true;
        return true;
    }

    // The ID of the row that the database's "ID = ?" selects for `text`, if any.
    bool idOf(const std::string &text, std::optional<std::int64_t> &id) {
        try {
            id = db_.idOf(text);
            return true;
        } catch (const store::Failure &f) {
            outcome_->rc = f.fault;
            outcome_->error = f.message;
            return false;
        }
    }

    bool tooComplex(std::size_t cost) {
        outcome_->refused = sql::rowCostRefusal(cost);
        return false;
    }

    store::Connection &db_;
    QueryOutcome *outcome_ = nullptr;
    int idTexts_ = 0;
};

// The text of the ID column as the database would give it. Its integer is
// spelled here rather than by the database, which would store a converted
// copy per row.
std::string_view idText(const Row &row, std::array<char, 24> &digits) {
    if (!row.id) return row.text[kIdColumn].value_or(std::string_view());
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), *row.id).ptr;
    return {digits.data(), static_cast<std::size_t>(end - digits.data())};
}

// Marks the columns that a condition compares.
void markCompared(const Condition &condition, std::array<bool, kColumns.size()> &read) {
    if (condition.kind == Condition::Equals) read[condition.column] = true;
    if (!condition.ids.empty()) read[kIdColumn] = true;
    for (const Condition &operand : condition.operands) markCompared(operand, read);
}

// At most this many IDs are looked up one by one; more are found in one
// pass over the table.
constexpr std::size_t kFewIds = 16;

}  // namespace

struct RowFilter::Node : monserver::Node {};

RowFilter::RowFilter() = default;
RowFilter::~RowFilter() = default;
RowFilter::RowFilter(RowFilter &&) noexcept = default;
RowFilter &RowFilter::operator=(RowFilter &&) noexcept = default;

bool RowFilter::compile(store::Connection &db, const sql::Select &select, QueryOutcome &outcome) {
    where_.reset();
    if (!select.where) return true;
    auto where = std::make_unique<Node>();
    if (!Compiler(db).compile(*select.where, *where, outcome)) return false;
    if (where->rowCost() > kMaxRowCost) {
        Compiler(db).refuse(where->rowCost(), outcome);
        return false;
    }
    where_ = std::move(where);
    return true;
}

bool RowFilter::holds(const TableRow &row) const { return !where_ || where_->holds(row); }

std::size_t RowFilter::mostRows() const { return where_ ? where_->mostRows() : 0; }

std::vector<std::int64_t> RowFilter::sortedIds() const {
    return mostRows() > 0 ? where_->sortedIds() : std::vector<std::int64_t>();
}

QueryOutcome runSelect(store::Connection &db, const sql::Select &select, std::size_t maxBytes) {
    QueryOutcome outcome;
    RowFilter where;
    if (!where.compile(db, select, outcome)) return outcome;

    // Only the columns asked for or compared are read.
    store::Columns read{};
    for (auto column : select.columns) read[column] = true;
    if (select.where) markCompared(*select.where, read);
    // A few IDs are looked up one by one, in ID order, rather than found
    // among every row.
    const std::size_t mostRows = where.mostRows();
    const std::vector<std::int64_t> few =
        mostRows > 0 && mostRows <= kFewIds ? where.sortedIds() : std::vector<std::int64_t>();

    std::vector<std::string> columns;
    for (auto column : select.columns) columns.emplace_back(kColumns[column]);
    soap::TableWriter writer(columns);
    std::vector<std::string_view> values(columns.size());
    std::array<char, 24> digits{};
    std::size_t rows = 0;
    // The scan stops at the first row past the limit.
    struct Full {};
    try {
        db.rows(read, few, [&](const Row &row) {
            if (!where.holds(row)) return;
            for (std::size_t i = 0; i < values.size(); ++i)
                values[i] = select.columns[i] == kIdColumn ? idText(row, digits)
                                                           : row.text[select.columns[i]].value_or(std::string_view());
            writer.row(values.data());
            if (writer.size() > maxBytes) throw Full{};
            // Once the first row shows about how large one is, room for as
            // many as can come.
            if (++rows == 1 && mostRows > 1) writer.expect(std::min(mostRows - 1, maxBytes / writer.size()));
        });
    } catch (const Full &) {
        outcome.tooLarge = true;
        return outcome;
    } catch (const store::Failure &f) {
        outcome.rc = f.fault;
        outcome.error = f.message;
        return outcome;
    }
    outcome.envelope = writer.finish();
    return outcome;
}

QueryOutcome runSelect(sqlite3 *db, const sql::Select &select, std::size_t maxBytes) {
    return runSelect(*store::sqlite::borrow(db), select, maxBytes);
}

}  // namespace monserver

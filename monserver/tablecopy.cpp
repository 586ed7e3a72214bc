#include "monserver/tablecopy.h"

#include "monserver/store/sqlite.h"
#include "soap/soap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace monserver {

using sql::kColumns;
using sql::kIdColumn;

namespace {

// Generations of copies, unique in the process: two copies share one only
// when one took the other's from its shelf.
std::atomic<std::uint64_t> g_generations{0};

// Bytes that every copy of the process holds, those still being made and
// the old ones that connections have not let go of yet.
std::atomic<std::size_t> g_copyBytes{0};

// Takes `bytes` from the copies' budget; false, taking nothing, when the
// budget cannot give them.
bool charge(std::size_t bytes) {
    std::size_t held = g_copyBytes.load();
    do {
        if (bytes > kMostCopyBytes - std::min(held, kMostCopyBytes)) return false;
    } while (!g_copyBytes.compare_exchange_weak(held, held + bytes));
    return true;
}

}  // namespace

struct TableCopy::Copy {
    struct Span {
        std::uint32_t at = 0, size = 0;
        bool operator==(const Span &other) const { return at == other.at && size == other.size; }
    };
    struct Row {
        TableRow values;                                 // into values
        std::array<Span, kColumns.size()> element;  // in elements
    };

    std::uint64_t generation = 0;
    std::string schema;  // the table's definition: how its values compare
    std::string values, elements;
    std::vector<Row> rows;  // in ID order
    std::size_t charged = 0;  // bytes taken from the copies' budget, given back with the copy

    Copy() = default;
    ~Copy() { g_copyBytes -= charged; }
    // What the copy holds, near enough: its texts and its rows.
    std::size_t bytes() const { return values.capacity() + elements.capacity() + rows.capacity() * sizeof(Row); }
    // Charges the budget for what the copy holds now, in steps of a
    // megabyte; false when the budget or the bound of one copy is passed.
    bool chargeGrowth() {
        constexpr std::size_t kStep = 1u << 20;
        const std::size_t now = bytes();
        if (now <= charged) return true;
        const std::size_t more = std::max(kStep, now - charged);
        if (charged + more > kMostOneCopyBytes || !charge(more)) return false;
        charged += more;
        return true;
    }
    // The rows point into the copy's own text.
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;

    // The same definition, values and elements, in the same rows.
    bool sameAs(const Copy &other) const {
        if (schema != other.schema || values != other.values || elements != other.elements ||
            rows.size() != other.rows.size())
            return false;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const Row &a = rows[r], &b = other.rows[r];
            if (a.values.id != b.values.id || a.element != b.element) return false;
            for (std::size_t c = 0; c < kColumns.size(); ++c) {
                const auto &x = a.values.text[c], &y = b.values.text[c];
                if (x.has_value() != y.has_value()) return false;
                if (x && (x->data() - values.data() != y->data() - other.values.data() || x->size() != y->size()))
                    return false;
            }
        }
        return true;
    }

    // The rows `where` may hold for: those of its IDs when it names them, else all.
    std::vector<const Row *> candidates(const RowFilter &where) const {
        std::vector<const Row *> out;
        if (where.mostRows() == 0) {
            out.reserve(rows.size());
            for (const Row &row : rows) out.push_back(&row);
            return out;
        }
        // The rows and the IDs are both in ID order: one walk over the two.
        const std::vector<std::int64_t> ids = where.sortedIds();
        auto id = ids.begin();
        for (const Row &row : rows) {
            if (id == ids.end()) break;
            if (!row.values.id) continue;
            while (id != ids.end() && *id < *row.values.id) ++id;
            if (id != ids.end() && *id == *row.values.id) out.push_back(&row);
        }
        return out;
    }
};

TableCopy::~TableCopy() = default;

std::uint64_t TableCopy::generation() const { return copy_ ? copy_->generation : 0; }

std::size_t TableCopy::copiesBytes() { return g_copyBytes.load(); }

bool TableCopy::fail(db::Fault fault, std::string message, QueryOutcome &outcome) {
    outcome.rc = fault;
    outcome.error = std::move(message);
    dataVersion_.reset();
    return false;
}

bool TableCopy::refresh(store::Connection &db, QueryOutcome &outcome) {
    auto fresh = std::make_shared<Copy>();
    // The values go into `values` first and the rows point into it once it
    // no longer moves.
    std::vector<std::array<std::optional<Copy::Span>, kColumns.size()>> spans;
    std::int64_t version = 0;
    try {
        version = db.changeCounter();
        if (copy_ && dataVersion_ == version) return true;
        dataVersion_.reset();
        fresh->schema = db.definition();
        std::array<char, 24> digits{};
        store::Columns every{};
        every.fill(true);
        // The table is bounded; a copy past 4 GiB could not be addressed.
        struct TooBig {};
        // A table too big to copy, or no room left for another copy: the
        // connection reads the database itself until the table changes.
        struct OverBudget {};
        try {
            db.rows(every, {}, [&](const TableRow &read) {
                Copy::Row &row = fresh->rows.emplace_back();
                auto &span = spans.emplace_back();
                row.values.id = read.id;
                for (std::size_t c = 0; c < kColumns.size(); ++c) {
                    std::string_view value;
                    // An integer ID is spelled here, as runSelect spells it.
                    if (c == kIdColumn && read.id) {
                        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), *read.id).ptr;
                        value = {digits.data(), static_cast<std::size_t>(end - digits.data())};
                    } else if (read.text[c]) {
                        value = *read.text[c];
                        span[c] = Copy::Span{static_cast<std::uint32_t>(fresh->values.size()),
                                             static_cast<std::uint32_t>(value.size())};
                        fresh->values += value;
                    }
                    const std::size_t at = fresh->elements.size();
                    soap::writeElement(fresh->elements, kColumns[c], value);
                    row.element[c] = Copy::Span{static_cast<std::uint32_t>(at),
                                                static_cast<std::uint32_t>(fresh->elements.size() - at)};
                }
                if (fresh->elements.size() > std::numeric_limits<std::uint32_t>::max() / 2) throw TooBig{};
                if (!fresh->chargeGrowth()) throw OverBudget{};
            });
        } catch (const TooBig &) {
            return fail(db::kTooBig, "string or blob too big", outcome);
        } catch (const OverBudget &) {
            copy_.reset();
            dataVersion_ = version;
            return true;
        }
    } catch (const store::Failure &f) {
        return fail(f.fault, f.message, outcome);
    }
    const std::string_view values(fresh->values);
    for (std::size_t r = 0; r < fresh->rows.size(); ++r)
        for (std::size_t c = 0; c < kColumns.size(); ++c)
            if (spans[r][c]) fresh->rows[r].values.text[c] = values.substr(spans[r][c]->at, spans[r][c]->size);

    if (shelf_) {
        // The same table as the latest copy: that one is taken, with its
        // generation, and this one goes.
        std::lock_guard lock(shelf_->mutex_);
        if (shelf_->latest_ && shelf_->latest_->sameAs(*fresh)) {
            copy_ = shelf_->latest_;
        } else {
            fresh->generation = ++g_generations;
            shelf_->latest_ = fresh;
            copy_ = std::move(fresh);
        }
    } else {
        fresh->generation = ++g_generations;
        copy_ = std::move(fresh);
    }
    dataVersion_ = version;
    return true;
}

QueryOutcome TableCopy::evaluate(store::Connection &db, const sql::Select &select, std::size_t maxBytes) {
    QueryOutcome outcome;
    RowFilter where;
    if (!where.compile(db, select, outcome) || !refresh(db, outcome)) return outcome;
    if (!copy_) return runSelect(db, select, maxBytes);
    const Copy &copy = *copy_;

    std::vector<std::string> columns;
    for (auto column : select.columns) columns.emplace_back(kColumns[column]);
    soap::TableWriter writer(columns);
    std::vector<std::string_view> elements(columns.size());
    const std::string_view written(copy.elements);
    const std::size_t mostRows = where.mostRows();
    std::size_t rows = 0;
    for (const Copy::Row *candidate : copy.candidates(where)) {
        const Copy::Row &row = *candidate;
        if (!where.holds(row.values)) continue;
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const Copy::Span &e = row.element[select.columns[i]];
            elements[i] = written.substr(e.at, e.size);
        }
        writer.writtenRow(elements.data());
        if (writer.size() > maxBytes) {
            outcome.tooLarge = true;
            return outcome;
        }
        // As runSelect: room for the rest once the first row shows their size.
        if (++rows == 1 && mostRows > 1) writer.expect(std::min(mostRows - 1, maxBytes / writer.size()));
    }
    outcome.envelope = writer.finish();
    return outcome;
}

QueryOutcome TableCopy::evaluate(sqlite3 *db, const sql::Select &select, std::size_t maxBytes) {
    return evaluate(*store::sqlite::borrow(db), select, maxBytes);
}

bool TableCopy::refresh(sqlite3 *db, QueryOutcome &outcome) { return refresh(*store::sqlite::borrow(db), outcome); }

}  // namespace monserver

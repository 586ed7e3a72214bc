#include "monserver/editor.h"

#include "monserver/db/fault.h"
#include "monserver/rules.h"
#include "soap/soap.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <span>
#include <vector>

namespace monserver {
namespace {

// A refusal that ends the request with a client Fault: its word, text and
// the destinations it is about.
struct Refusal {
    soap::Fault fault;
    Refusal(std::string_view word, std::string message, std::vector<int> ids = {})
        : fault(word, std::move(message), std::move(ids)) {}
};

using soap::joinIds;

}  // namespace

namespace {

// What is left of a wait until `deadline`, at least 1 ms: SQLite's busy
// handler reads 0 as "do not wait at all" and this is a last try.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
}

}  // namespace

Editor::Editor(std::string path, int busyTimeoutMs)
    : path_(std::move(path)), busyTimeoutMs_(busyTimeoutMs) {}
Editor::~Editor() = default;

namespace {

// The work of one change, inside its transaction.
class Change {
public:
    Change(store::Connection &c, std::string_view user, std::string_view auditAs)
        : c_(c), user_(user), auditAs_(auditAs) {}

    // A record that breaks a rule is refused, naming the column.
    static void keepsTheRules(const Record &record, const std::array<bool, sql::kColumns.size()> &checked) {
        if (auto broken = breaksRule(record, checked)) throw Refusal(soap::word::kInvalidValue, broken->message);
    }

    void audit(const char *command, int id, const std::optional<std::string> &before,
               const std::optional<std::string> &after) {
        const bool named = !auditAs_.empty() && std::string_view(command) != "clear-default";
        c_.audit(user_, named ? auditAs_ : std::string_view(command), id, before, after);
    }

    // Clears the default flag of every destination but `id`, with their audit rows.
    std::string clearOtherDefaults(int id) {
        std::vector<int> cleared;
        for (int other : c_.otherDefaults(id)) {
            auto before = c_.record(other);
            c_.clearDefault(other);
            audit("clear-default", other, before, c_.record(other));
            cleared.push_back(other);
        }
        return joinIds(cleared);
    }

    struct Outcome {
        std::vector<int> ids;
        std::string cleared;
    };

    Outcome insert(const sql::Insert &ins) {
        if (c_.record(ins.id)) throw Refusal(soap::word::kExists, "destination " + std::to_string(ins.id) + " already exists", {ins.id});
        Record values;
        values[6] = "N";  // not the default unless it says so
        for (const sql::Assignment &a : ins.values) values[a.column] = a.value;
        std::array<bool, sql::kColumns.size()> every{};
        every.fill(true);
        keepsTheRules(values, every);
        Outcome out{{ins.id}, {}};
        if (values[6] == "Y") out.cleared = clearOtherDefaults(ins.id);
        c_.insert(ins.id, values);
        audit("create", ins.id, std::nullopt, c_.record(ins.id));
        return out;
    }

    Outcome update(const sql::Update &up) {
        const std::string name = "destination " + std::to_string(up.id);
        const auto now = c_.destination(up.id);
        if (!now) throw Refusal(soap::word::kNotFound, name + " does not exist", {up.id});
        // The record as the change leaves it, checked in the columns it sets.
        Record after = *now;
        store::Columns set{};
        for (const sql::Assignment &a : up.set) {
            after[a.column] = a.value;
            set[a.column] = true;
        }
        keepsTheRules(after, set);
        holds(*now, up.id, name, up.expect);
        const auto before = c_.record(up.id);
        Outcome out{{up.id}, {}};
        bool makesDefault = false;
        for (const sql::Assignment &a : up.set)
            makesDefault = makesDefault || (sql::kColumns[a.column] == "DFLTSRVR" && a.value == "Y");
        // The others first: the store holds one default at every moment.
        if (makesDefault) out.cleared = clearOtherDefaults(up.id);
        c_.update(up.id, set, after);
        audit("edit", up.id, before, c_.record(up.id));
        return out;
    }

    Outcome remove(const sql::Delete &del) {
        Outcome out;
        if (!del.expect.empty()) {
            const std::string name = "destination " + std::to_string(del.ids.front());
            const auto now = c_.destination(del.ids.front());
            if (!now) throw Refusal(soap::word::kNotFound, name + " does not exist", del.ids);
            holds(*now, del.ids.front(), name, del.expect);
        }
        for (int id : del.ids) {
            const auto before = c_.record(id);
            if (!before) continue;
            c_.remove(id);
            audit("delete", id, before, std::nullopt);
            out.ids.push_back(id);
        }
        if (out.ids.empty()) {
            throw Refusal(soap::word::kNotFound, "no destination " + joinIds(del.ids) + " exists", del.ids);
        }
        return out;
    }

private:
    // The expected values hold in the record as it is now, or the change
    // is refused as a Conflict.
    static void holds(const Record &now, int id, const std::string &name, const std::vector<sql::Assignment> &expect) {
        for (const sql::Assignment &e : expect)
            if (now[e.column].value_or("") != e.value.value_or(""))
                throw Refusal(soap::word::kConflict,
                              name + " changed meanwhile: its " + std::string(sql::kColumns[e.column]) +
                                  " is no longer the value expected",
                              {id});
    }

    store::Connection &c_;
    std::string_view user_;
    std::string_view auditAs_;
};

std::string changeResponse(const std::vector<int> &ids, const std::string &cleared) {
    const std::string list = joinIds(ids);
    soap::TableWriter writer({"CHANGED", "IDS", "CLEARED"});
    const std::string changed = std::to_string(ids.size());
    const std::string_view row[] = {changed, list, cleared};
    writer.row(row);
    return writer.finish();
}

}  // namespace

Reply Editor::change(const sql::Statement &stmt, std::string_view user, std::chrono::steady_clock::time_point since) {
    return change(std::span(&stmt, 1), user, since, false, {});
}

Reply Editor::change(std::span<const sql::Statement> plan, std::string_view user,
                     std::chrono::steady_clock::time_point since, std::string_view auditAs) {
    return change(plan, user, since, true, auditAs);
}

Reply Editor::change(std::span<const sql::Statement> statements, std::string_view user,
                     std::chrono::steady_clock::time_point since, bool plan, std::string_view auditAs) {
    for (const sql::Statement &stmt : statements)
        if (!sql::isChange(stmt)) return Reply::refuse(soap::word::kUnsupportedSql, "a SELECT changes nothing");
    // One busy time bounds the whole wait since the request arrived: for a
    // worker, for the changes queued ahead of this one in this process, then
    // for another process's lock.
    const auto deadline = since + std::chrono::milliseconds(busyTimeoutMs_);
    std::unique_lock lock(mutex_, deadline);
    if (!lock.owns_lock()) return Reply::refuse(db::fault(db::kBusy, {}, busyTimeoutMs_));
    Reply failure;
    store::Connection *c = connection(failure, deadline);
    if (c == nullptr) return failure;
    c->setWait(millisecondsUntil(deadline));
    try {
        store::Transaction transaction(*c, true);
        try {
            if (const store::Rights rights = c->rights(user); !rights.edit)
                return Reply::refuse(refusal::mayNotEdit(user, store::displayName(path_), rights.view));
            Change change(*c, user, auditAs);
            Change::Outcome out;
            for (const sql::Statement &stmt : statements) {
                Change::Outcome one = std::visit(
                    [&](const auto &s) -> Change::Outcome {
                        using T = std::decay_t<decltype(s)>;
                        if constexpr (std::is_same_v<T, sql::Insert>) return change.insert(s);
                        else if constexpr (std::is_same_v<T, sql::Update>) return change.update(s);
                        else if constexpr (std::is_same_v<T, sql::Delete>) return change.remove(s);
                        else return {};
                    },
                    stmt);
                out.ids.insert(out.ids.end(), one.ids.begin(), one.ids.end());
                if (!one.cleared.empty()) out.cleared += (out.cleared.empty() ? "" : ",") + one.cleared;
            }
            transaction.commit();
            return Reply::answer(changeResponse(out.ids, out.cleared));
        } catch (const Refusal &r) {
            // In a plan, a record that appeared or went since the plan was
            // read is a conflict like one that changed; the message names it.
            if (plan && (r.fault.word == soap::word::kExists || r.fault.word == soap::word::kNotFound)) {
                soap::Fault conflict = r.fault;
                conflict.word = soap::word::kConflict;
                return Reply::refuse(std::move(conflict));
            }
            return Reply::refuse(r.fault);
        }
    } catch (const store::Failure &f) {
        if (f.fault == db::kInvalid) return Reply::refuse(soap::word::kInvalidValue, f.message);
        if (f.fault == db::kConflict) return Reply::refuse(soap::word::kConflict, f.message);
        // A connection that met anything but a lock is opened afresh next time.
        if (f.fault != db::kBusy) connection_.reset();
        return Reply::refuse(db::fault(f.fault, f.message, busyTimeoutMs_));
    }
}

store::Connection *Editor::connection(Reply &failure, std::chrono::steady_clock::time_point deadline) {
    if (connection_ && !connection_->current()) connection_.reset();
    if (!connection_) {
        store::Failure why;
        connection_ = store::connect(path_, store::Use::Editor, millisecondsUntil(deadline), why);
        if (!connection_) failure = Reply::refuse(db::fault(why.fault, why.message, busyTimeoutMs_));
    }
    return connection_.get();
}

}  // namespace monserver

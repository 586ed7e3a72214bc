/*
 * Prints the audit trail as tab-separated text or a JSON array, and prunes its old rows. Both jobs
 * connect to the store, bring the given times into the store's form and turn a store::Failure into
 * an error text. They return false on failure, with `usage` set when a time on the command line
 * was at fault. Pruning leaves an audit row of its own under the name from auditUser().
 */
#include "monserver/audit.h"

#include "monserver/database.h"
#include "monserver/db/fault.h"
#include "monserver/store/store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <ostream>

namespace monserver {
namespace {

// Empty until setAuditUser() is called; from then on the name holds for the whole process.
std::optional<std::string> &named() {
    static std::optional<std::string> name;
    return name;
}

// Whether the row's user is one of `users`, also acting as another.
bool byOneOf(std::string_view user, const std::vector<std::string> &users) {
    // " (as " has five characters, and something must follow it. For the person "ann", both "ann"
    // and "ann (as bob)" match, but "anna" does not; asking for "bob" does not find "ann (as
    // bob)".
    return std::any_of(users.begin(), users.end(), [user](const std::string &person) {
        return user == person || (user.size() > person.size() + 5 && user.substr(0, person.size()) == person &&
                                  user.substr(person.size(), 5) == " (as ");
    });
}

// A record for JSON: null for none, the object when it is JSON, else the text.
nlohmann::ordered_json record(std::string_view text) {
    if (text == "-") return nullptr;
    // With exceptions off, bad JSON comes back as a discarded value. Any valid JSON is taken as
    // such, so the text 12 becomes a number.
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::string(text);
    return parsed;
}

// The store's form of a time given on the command line.
std::optional<std::string> normal(store::Connection &conn, const char *option, const std::string &time,
                                  std::string &error, bool &usage) {
    auto normalised = conn.normalTime(time);
    if (!normalised) {
        error = std::string(option) + ": '" + time + "' is not a date or time (e.g. 2026-12-30T10:15:00Z)";
        // Tells the caller that the option was wrong, not the store.
        usage = true;
    }
    return normalised;
}

}  // namespace

void setAuditUser(std::string name) { named() = std::move(name); }

std::string auditUser() { return named() ? *named() : currentUser(); }

bool showAudit(const std::string &path, const AuditFilter &filter, AuditFormat format, std::ostream &out,
               const Escape &escape, std::string &error, bool &usage) {
    usage = false;
    store::Failure failure;
    auto conn = store::connect(path, store::Use::Read, db::kBusyTimeoutMs, failure);
    const std::string where = store::displayName(path);
    if (!conn) {
        error = "cannot open " + where + ": " + failure.message;
        return false;
    }
    // Row IDs are text, so the wanted ones are compared as text.
    std::vector<std::string> ids;
    for (int id : filter.ids) ids.push_back(std::to_string(id));
    bool first = true;
    try {
        // "0000" sorts before the time of any later year, so without --since nothing is cut off at
        // the start; an empty `until` means no end.
        std::string from = "0000", until;
        if (!filter.since.empty()) {
            auto since = normal(*conn, "--since", filter.since, error, usage);
            if (!since) return false;
            from = *since;
        }
        if (!filter.until.empty()) {
            auto to = normal(*conn, "--until", filter.until, error, usage);
            if (!to) return false;
            until = *to;
        }
        // Written only once both times are accepted, so a usage error leaves `out` untouched. A
        // read that fails later leaves the array unclosed, so the caller must go by the return
        // value.
        if (format == AuditFormat::Json) out << '[';
        conn->auditRows(from, [&](const store::AuditRow &row) {
            // The end is exclusive: a row at exactly `until` is left out. Comparing text works
            // because `until` is in the store's form.
            if (!until.empty() && row.time >= until) return;
            if (!filter.users.empty() && !byOneOf(row.user, filter.users)) return;
            if (!ids.empty() && std::find(ids.begin(), ids.end(), row.id) == ids.end()) return;
            if (format == AuditFormat::Text) {
                // Every field may come from outside (another tool can write
                // any name or record): the records' JSON escapes the C0
                // controls, but not C1 controls or bidirectional overrides.
                out << escape(row.time) << '\t' << escape(row.user) << '\t' << escape(row.command) << '\t'
                    << escape(row.id) << '\t' << escape(row.before) << '\t' << escape(row.after) << '\n';
                return;
            }
            // A number, null for a change of a user; another tool's ID that is
            // no integer stays text.
            nlohmann::ordered_json id = nullptr;
            long long number = 0;
            const auto end = row.id.data() + row.id.size();
            if (row.id != "-") {
                // from_chars stops at the first character it cannot use: "12x" reads as 12 without
                // an error, so the end must be checked too.
                const auto read = std::from_chars(row.id.data(), end, number);
                id = read.ec == std::errc() && read.ptr == end ? nlohmann::ordered_json(number)
                                                                : nlohmann::ordered_json(std::string(row.id));
            }
            const nlohmann::ordered_json object = {{"time", row.time},        {"user", row.user},
                                           {"command", row.command},  {"id", id},
                                           {"before", record(row.before)}, {"after", record(row.after)}};
            // ASCII only, so that no control, C1 or bidirectional character
            // reaches a terminal; invalid UTF-8 becomes U+FFFD.
            out << (first ? "\n" : ",\n")
                << object.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
            first = false;
        });
        // Each row writes the break before itself, so only the end is left to write: "[]" without
        // rows, otherwise the bracket on its own line.
        if (format == AuditFormat::Json) out << (first ? "]\n" : "\n]\n");
    } catch (const store::Failure &f) {
        error = "cannot read the audit trail of " + where + ": " + f.message;
        return false;
    }
    out.flush();
    return true;
}

// `removed` is the number of rows deleted, and 0 whenever the result is false.
bool pruneAudit(const std::string &path, const std::string &before, std::int64_t &removed, std::string &error,
                bool &usage) {
    usage = false;
    removed = 0;
    store::Failure failure;
    auto conn = store::connect(path, store::Use::Admin, db::kBusyTimeoutMs, failure);
    const std::string where = store::displayName(path);
    if (!conn) {
        error = "cannot open " + where + ": " + failure.message;
        return false;
    }
    try {
        auto until = normal(*conn, "--prune-before", before, error, usage);
        if (!until) return false;
        // The deletion and the row that records it share one transaction, so that the trail is not
        // cut without a trace of who did it.
        store::Transaction write(*conn, true);
        removed = conn->pruneAudit(*until);
        // Records the time in the store's form, which is the limit really used, not the text the
        // user typed.
        const nlohmann::ordered_json after = {{"BEFORE", *until}, {"REMOVED", removed}};
        conn->audit(auditUser(), "prune-audit", -1, std::nullopt, after.dump());
        write.commit();
    } catch (const store::Failure &f) {
        error = "cannot prune the audit trail of " + where + ": " + f.message;
        // The deletion may have set the count before a later step failed.
        removed = 0;
        return false;
    }
    return true;
}

}  // namespace monserver

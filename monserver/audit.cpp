#include "monserver/audit.h"

#include "monserver/db/fault.h"
#include "monserver/store/store.h"

#include <ostream>

namespace monserver {

bool showAudit(const std::string &path, const std::string &since, std::ostream &out, const Escape &escape,
               std::string &error, bool &usage) {
    usage = false;
    store::Failure failure;
    auto conn = store::connect(path, store::Use::Read, db::kBusyTimeoutMs, failure);
    const std::string where = store::displayName(path);
    if (!conn) {
        error = "cannot open " + where + ": " + failure.message;
        return false;
    }
    try {
        std::string from = "0000";
        if (!since.empty()) {
            auto normal = conn->normalTime(since);
            if (!normal) {
                error = "--since: '" + since + "' is not a date or time (e.g. 2026-12-30T10:15:00Z)";
                usage = true;
                return false;
            }
            from = *normal;
        }
        conn->auditRows(from, [&](const store::AuditRow &row) {
            // Every field may come from outside (another tool can write any
            // name or record): the records' JSON escapes the C0 controls, but
            // not C1 controls or bidirectional overrides.
            out << escape(row.time) << '\t' << escape(row.user) << '\t' << escape(row.command) << '\t'
                << escape(row.id) << '\t' << escape(row.before) << '\t' << escape(row.after) << '\n';
        });
    } catch (const store::Failure &f) {
        error = "cannot read the audit trail of " + where + ": " + f.message;
        return false;
    }
    out.flush();
    return true;
}

}  // namespace monserver

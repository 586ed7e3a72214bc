#include "monserver/audit.h"

#include "monserver/db/connection.h"
#include "monserver/db/fault.h"
#include "monserver/db/sqlite.h"

#include <ostream>

namespace monserver {

bool showAudit(const std::string &path, const std::string &since, std::ostream &out, const Escape &escape,
               std::string &error, bool &usage) {
    usage = false;
    db::FileId file;
    int rc = SQLITE_OK;
    auto conn = db::connect(path, db::Access::Read, db::kBusyTimeoutMs, file, error, rc);
    if (!conn) {
        error = "cannot open " + path + ": " + error;
        return false;
    }
    sqlite3 *db = conn.get();
    std::string from = "0000";
    if (!since.empty()) {
        // SQLite's own reading of dates, normalised to the form the rows hold.
        auto normal = db::prepare(db, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', ?1)", error);
        if (!normal) return false;
        db::bindText(normal.get(), 1, since);
        if (sqlite3_step(normal.get()) != SQLITE_ROW || sqlite3_column_type(normal.get(), 0) == SQLITE_NULL) {
            error = "--since: '" + since + "' is not a date or time (e.g. 2026-12-30T10:15:00Z)";
            usage = true;
            return false;
        }
        from = db::columnText(normal.get(), 0);
    }
    if (sqlite3_table_column_metadata(db, nullptr, "AUDIT", nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr) != SQLITE_OK)
        return true;  // made before changes were audited: nothing to show
    auto rows = db::prepare(db,
                            "SELECT TIME, USER, COMMAND, iif(ID < 0, '-', ID), coalesce(BEFORE, '-'), "
                            "coalesce(AFTER, '-') FROM AUDIT WHERE TIME >= ?1 ORDER BY SEQ",
                            error);
    if (!rows) return false;
    db::bindText(rows.get(), 1, from);
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        // The user and the command may come from outside (another tool can
        // write any name); the records are JSON, in which SQLite has already
        // escaped every control character.
        for (int c = 0; c < 6; ++c) {
            const std::string_view field = db::columnText(rows.get(), c);
            out << (c ? "\t" : "");
            if (c == 1 || c == 2)
                out << escape(field);
            else
                out << field;
        }
        out << '\n';
    }
    if (rc != SQLITE_DONE) {
        error = "cannot read the audit trail of " + path + ": " + sqlite3_errmsg(db);
        return false;
    }
    out.flush();
    return true;
}

}  // namespace monserver

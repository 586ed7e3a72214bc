#include "family/stored.h"

#include <string>

#include "family/common.h"
#include "host/vieweventdest.h"
#include "module/internal/record.h"

namespace family {

std::optional<std::vector<StoredDestination>> readStored(void *session, void *requestContext,
                                                         const std::vector<int> *ids, int &status) {
    std::string query(ved::kRecordQuery);
    if (ids != nullptr && !ids->empty()) {
        query += " WHERE (";
        for (std::size_t i = 0; i < ids->size(); ++i)
            query.append(i == 0 ? "ID = " : " OR ID = ").append(std::to_string((*ids)[i]));
        query += ")";
    }
    const Answer answer = send(session, requestContext, query);
    status = answer.status;
    if (answer.status != VED_REQUEST_OK) return std::nullopt;
    const AnswerRows rows(answer.response, ved::kRecordColumns);
    if (!rows.ok()) return std::nullopt;
    std::vector<StoredDestination> out;
    out.reserve(static_cast<std::size_t>(rows.count()));
    for (int r = 0; r < rows.count(); ++r) {
        char **row = rows.row(r);
        const std::optional<int> id = serverId(row[ved::kId]);
        if (!id) return std::nullopt;
        out.push_back({*id, row[ved::kServerName], row[ved::kServerType], row[ved::kText], row[ved::kHostName],
                       row[ved::kPort], row[ved::kDefaultServer]});
    }
    return out;
}

std::string sameAs(const StoredDestination &d) {
    return " AND SRVRNAME = " + sqlText(d.name) + " AND SRVRTYPE = " + sqlText(d.type) + " AND TEXT = " +
           sqlText(d.description) + " AND HOSTNAME = " + sqlText(d.hosts) + " AND PORT = " + sqlText(d.ports) +
           // The server takes only Y or N for the flag; one stored otherwise is left unchecked.
           (d.isDefault == "Y" || d.isDefault == "N" ? " AND DFLTSRVR = " + sqlText(d.isDefault) : "");
}

}  // namespace family

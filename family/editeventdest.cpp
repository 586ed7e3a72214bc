// editeventdest -i ID -p PROPERTY=VALUE ...: changes the properties given of
// one event destination; the others keep their values. An empty HOSTn
// (n > 1) removes that host.
#include <string>
#include <vector>

#include "family/change.h"
#include "family/common.h"
#include "family/properties.h"
#include "family/registration.h"
#include "host/vieweventdest.h"
#include "module/common/trace.h"

VED_TRACE_UNIT();

FAMILY_COMMAND_MODULE(editeventdest)

namespace {

// An edit whose host lists were computed from a record that changed
// meanwhile is refused by the server; it is read and tried again this often.
constexpr int kAttempts = 8;

struct Record {
    std::string hosts, ports;
};

// The host lists of the destination as they are now; `missing` when the
// server has no destination of that ID, `status` the request's.
std::optional<Record> readRecord(void *session, void *requestContext, const std::string &id, bool &missing,
                                 int &status) {
    missing = false;
    const family::Response answer = family::send(
        session, requestContext, std::string(ved::kRecordQuery).append(" WHERE (ID = ").append(id).append(")"));
    status = answer.status;
    if (answer.status != VED_REQUEST_OK) return std::nullopt;
    const family::ResponseRows rows(answer.response, ved::kRecordColumns);
    missing = rows.ok() && rows.count() == 0;
    if (!rows.ok() || rows.count() != 1) return std::nullopt;
    return Record{rows.row(0)[ved::kHostName], rows.row(0)[ved::kPort]};
}

// The UPDATE for the changes; with hosts, it holds only while the host lists
// are still those it was computed from.
std::string updateStatement(const std::string &id, const family::PropertyChanges &p,
                            const Record *current, const family::HostLists *hosts) {
    std::string set;
    auto assign = [&set](const char *column, const std::string &value) {
        set += (set.empty() ? "" : ", ") + std::string(column) + " = " + family::sqlText(value);
    };
    if (p.name) assign("SRVRNAME", *p.name);
    if (p.type) assign("SRVRTYPE", *p.type);
    if (p.description) assign("TEXT", *p.description);
    if (p.isDefault) assign("DFLTSRVR", *p.isDefault);
    if (hosts != nullptr) {
        assign("HOSTNAME", hosts->hosts);
        assign("PORT", hosts->ports);
    }
    std::string statement = "UPDATE TQCAT.EVNTSERVER SET " + set + " WHERE ID = " + id;
    if (current != nullptr)
        statement += " AND HOSTNAME = " + family::sqlText(current->hosts) +
                     " AND PORT = " + family::sqlText(current->ports);
    return statement;
}

int run(int argc, char **argv, char **messageBuffer, void *requestContext, void *session,
        const ved::Trace &trace) {
    int id = 0;
    family::PropertyChanges properties;
    if (int r = family::readChange(family::CommandLine(argc, argv), family::Purpose::Edit, id, properties,
                                   messageBuffer);
        r != 0)
        return r;
    const std::string idText = std::to_string(id);

    // An ID that is not there is the server's to say: none to read the
    // hosts of, or NotFound for the change (022E).
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        std::optional<Record> current;
        std::optional<family::HostLists> lists;
        if (properties.anyHost()) {
            bool missing = false;
            int status = VED_REQUEST_OK;
            current = readRecord(session, requestContext, idText, missing, status);
            if (missing) {
                family::setMessage(messageBuffer, "022E", idText, true);
                return family::kNotFound;
            }
            if (!current) {
                if (status != VED_REQUEST_OK) return family::refused(status, true, messageBuffer);
                family::setMessage(messageBuffer, "099E");
                return family::kRequestFailed;
            }
            std::vector<family::HostEntry> hosts;
            if (int r = family::applyHosts(family::splitHosts(current->hosts, current->ports), properties,
                                           hosts, messageBuffer);
                r != 0)
                return r;
            lists = family::joinHosts(hosts);
            if (!lists) {
                family::setMessage(messageBuffer, "099E");
                return family::kRequestFailed;
            }
        }
        const auto statement = updateStatement(idText, properties, current ? &*current : nullptr,
                                               lists ? &*lists : nullptr);
        family::ChangeOutcome outcome =
            family::sendChange(session, requestContext, statement, idText, messageBuffer, trace);
        if (outcome.status == VED_REQUEST_CONFLICT) {
            VED_TRACE_DETAIL(trace, "the hosts of %s changed meanwhile, attempt %d", idText.c_str(), attempt);
            continue;
        }
        if (outcome.result != family::kOk) return outcome.result;
        displayOneParamMessage(idText.c_str(), "042I", family::kMessageFile, true);
        family::reportDefault(idText, *outcome.row);
        return family::reportChanges(*outcome.row, "edit");
    }
    family::setMessage(messageBuffer, "035E", idText);
    return family::kConflict;
}

}  // namespace

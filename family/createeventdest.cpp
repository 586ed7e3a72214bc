// createeventdest -i ID -p PROPERTY=VALUE ...: adds one event destination.
// NAME, TYPE and HOST1 are required; DESC and DEFAULT (N) are optional.
#include <string>

#include "family/change.h"
#include "family/common.h"
#include "family/properties.h"
#include "family/registration.h"
#include "host/vieweventdest.h"
#include "module/common/trace.h"

VED_TRACE_UNIT();

FAMILY_COMMAND_MODULE(createeventdest)

namespace {

std::string insertStatement(int id, const family::PropertyChanges &p, const family::HostLists &hosts) {
    return "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR) "
           "VALUES (" +
           std::to_string(id) + ", " + family::sqlText(*p.name) + ", " + family::sqlText(*p.type) +
           ", " + family::sqlText(p.description.value_or("")) + ", " + family::sqlText(hosts.hosts) +
           ", " + family::sqlText(hosts.ports) + ", " + family::sqlText(p.isDefault.value_or("N")) + ")";
}

int run(int argc, char **argv, char **messageBuffer, void *requestContext, void *session,
        const ved::Trace &trace) {
    int id = 0;
    family::PropertyChanges properties;
    if (int r = family::readChange(family::CommandLine(argc, argv), family::Purpose::Create, id, properties,
                                   messageBuffer);
        r != 0)
        return r;
    const std::string idText = std::to_string(id);
    std::vector<family::HostEntry> hosts;
    if (int r = family::applyHosts({}, properties, hosts, messageBuffer); r != 0) return r;
    const std::optional<family::HostLists> lists = family::joinHosts(hosts);
    if (!lists) {
        family::setMessage(messageBuffer, "099E");
        return family::kRequestFailed;
    }

    // An ID that is taken is the server's to refuse (Exists, 021E), in the
    // change's own transaction.
    family::ChangeOutcome outcome = family::sendChange(
        session, requestContext, insertStatement(id, properties, *lists), idText, messageBuffer, trace);
    if (outcome.status == VED_REQUEST_CONFLICT) {
        // An insert expects nothing of a record: no answer a server should give.
        family::setMessage(messageBuffer, "099E");
        return family::kRequestFailed;
    }
    if (outcome.result != family::kOk) return outcome.result;
    displayOneParamMessage(idText.c_str(), "040I", family::kMessageFile, true);
    family::reportDefault(idText, *outcome.row);
    return family::reportChanges(*outcome.row, "create");
}

}  // namespace

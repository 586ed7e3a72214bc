// deleteeventdest -i ID ... [-f|--force]: deletes event destinations, after
// one yes/no question that names each of them unless forced. IDs that do not
// exist are named, and so is a deleted default server.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "family/change.h"
#include "family/common.h"
#include "family/registration.h"
#include "host/vieweventdest.h"
#include "module/common/trace.h"

VED_TRACE_UNIT();

FAMILY_COMMAND_MODULE(deleteeventdest)

namespace {

std::string deleteStatement(const std::vector<int> &ids) {
    std::string statement = "DELETE FROM TQCAT.EVNTSERVER WHERE ";
    for (std::size_t i = 0; i < ids.size(); ++i)
        statement.append(i == 0 ? "ID = " : " OR ID = ").append(std::to_string(ids[i]));
    return statement;
}

// A destination to delete, as the question names it.
struct Target {
    int id;
    std::string name;
    bool isDefault = false;
};

// The names and default flags of `ids`, in that order. They only name the
// destinations to the user, so an answer that cannot be had leaves them
// empty and the delete goes on; so does an ID the answer lacks (deleted
// meanwhile).
std::vector<Target> readTargets(void *session, void *requestContext, const std::vector<int> &ids,
                                const ved::Trace &trace) {
    std::vector<Target> targets;
    for (int id : ids) targets.push_back({id, {}, false});
    std::string query = "SELECT ID, SRVRNAME, DFLTSRVR FROM TQCAT.EVNTSERVER WHERE (";
    for (std::size_t i = 0; i < ids.size(); ++i)
        query.append(i == 0 ? "ID = " : " OR ID = ").append(std::to_string(ids[i]));
    query += ")";
    const family::Response answer = family::send(session, requestContext, query);
    if (answer.status != VED_REQUEST_OK) {
        VED_TRACE_ERROR(trace, "the names could not be read, status %d", answer.status);
        return targets;
    }
    const family::ResponseRows rows(answer.response, 3);
    if (!rows.ok()) return targets;
    for (int r = 0; r < rows.count(); ++r) {
        char **row = rows.row(r);
        for (Target &t : targets)
            if (family::serverId(row[0]) == t.id) {
                t.name = row[1];
                t.isDefault = std::string_view(row[2]) == "Y";
            }
    }
    return targets;
}

// "12 (EVENTS_NORTH), 13 (GATEWAY_NORTH)": each ID with its name.
std::string namedIds(const std::vector<Target> &targets) {
    std::string text;
    for (const Target &t : targets) {
        if (!text.empty()) text += ", ";
        text += std::to_string(t.id);
        if (!t.name.empty()) text += " (" + t.name + ")";
    }
    return text;
}

int run(int argc, char **argv, char **messageBuffer, void *requestContext, void *session,
        const ved::Trace &trace) {
    family::CommandLine line(argc, argv);
    if (int r = family::checkChangeCommand(line, {family::kIdOptions, family::kForceOptions}, messageBuffer);
        r != 0)
        return r;
    family::OptionValues given(line, family::kIdOptions);
    if (given.count() == 0) {
        family::setMessage(messageBuffer, "005E");
        return family::kBadRequest;
    }
    std::vector<int> requested;
    for (int i = 0; i < given.count(); ++i) {
        const std::optional<int> id = family::serverId(given[i]);
        if (!id) {
            family::setMessage(messageBuffer, "003E", given[i]);
            return family::kBadRequest;
        }
        if (std::find(requested.begin(), requested.end(), *id) == requested.end()) requested.push_back(*id);
    }

    family::ExistingIds existing;
    if (int r = family::readExistingIds(session, existing, true, messageBuffer); r != 0) return r;
    std::vector<int> found, missing;
    for (int id : requested) (existing.contains(id) ? found : missing).push_back(id);
    if (found.empty()) {
        family::setMessage(messageBuffer, "006E", family::joinIds(missing), true);
        return family::kNotFound;
    }

    const std::string foundText = family::joinIds(found);
    const std::vector<Target> targets = readTargets(session, requestContext, found, trace);
    if (line.count(family::kForceOptions) == 0) {
        displayOneParamMessage(namedIds(targets).c_str(), "045I", family::kMessageFile, false);
        if (!confirmCommandExection("009E", family::kMessageFile)) {
            family::setMessage(messageBuffer, "044I");
            return family::kCancelled;
        }
    }

    family::ChangeOutcome outcome = family::sendChange(session, requestContext, deleteStatement(found),
                                                       foundText, messageBuffer, trace);
    if (outcome.result != family::kOk) {
        // Deleted by someone else since the IDs were read.
        if (outcome.status == VED_REQUEST_NOT_FOUND)
            family::setMessage(messageBuffer, "006E", family::joinIds(requested), true);
        // A delete expects nothing of the records but that they are there.
        if (outcome.status == VED_REQUEST_CONFLICT) {
            family::setMessage(messageBuffer, "099E");
            return family::kRequestFailed;
        }
        return outcome.result;
    }
    const std::vector<int> &deleted = outcome.row->ids;
    displayOneParamMessage(family::joinIds(deleted).c_str(), "043I", family::kMessageFile, true);
    for (const Target &t : targets)
        if (t.isDefault && std::find(deleted.begin(), deleted.end(), t.id) != deleted.end())
            displayOneParamMessage(std::to_string(t.id).c_str(), "048I", family::kMessageFile, true);
    const int reported = family::reportChanges(*outcome.row, "delete");
    std::vector<int> notDeleted;
    for (int id : requested)
        if (std::find(deleted.begin(), deleted.end(), id) == deleted.end()) notDeleted.push_back(id);
    if (notDeleted.empty()) return reported;
    family::setMessage(messageBuffer, "047I", family::joinIds(notDeleted), true);
    return family::kSomeNotFound;
}

}  // namespace

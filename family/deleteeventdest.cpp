// deleteeventdest -i ID ... [-f|--force]: deletes event destinations, after
// one yes/no question unless forced. IDs that do not exist are named.
#include <algorithm>
#include <string>
#include <vector>

#include "family/change.h"
#include "family/common.h"
#include "family/registration.h"
#include "host/vieweventdest.h"
#include "module/internal/trace.h"

VED_TRACE_UNIT();

FAMILY_COMMAND_MODULE(deleteeventdest)

namespace {

std::string deleteStatement(const std::vector<int> &ids) {
    std::string statement = "DELETE FROM TQCAT.EVNTSERVER WHERE ";
    for (std::size_t i = 0; i < ids.size(); ++i)
        statement.append(i == 0 ? "ID = " : " OR ID = ").append(std::to_string(ids[i]));
    return statement;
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
    if (int r = family::readExistingIds(session, existing, messageBuffer); r != 0) return r;
    std::vector<int> found, missing;
    for (int id : requested) (existing.contains(id) ? found : missing).push_back(id);
    if (found.empty()) {
        family::setMessage(messageBuffer, "006E", family::joinIds(missing), true);
        return family::kBadRequest;
    }

    const std::string foundText = family::joinIds(found);
    if (line.count(family::kForceOptions) == 0) {
        displayOneParamMessage(foundText.c_str(), "045I", family::kMessageFile, false);
        if (!confirmCommandExection("009E", family::kMessageFile)) {
            family::setMessage(messageBuffer, "044I");
            return family::kCancelled;
        }
    }

    family::ChangeOutcome outcome = family::sendChange(session, requestContext, deleteStatement(found),
                                                       foundText, messageBuffer, trace);
    if (outcome.result != family::kOk) {
        // Deleted by someone else since the IDs were read.
        if (outcome.status == family::kSoapNotFound) family::setMessage(messageBuffer, "006E", family::joinIds(requested), true);
        return outcome.result;
    }
    const std::vector<int> &deleted = outcome.answer->ids;
    displayOneParamMessage(family::joinIds(deleted).c_str(), "043I", family::kMessageFile, true);
    std::vector<int> notDeleted;
    for (int id : requested)
        if (std::find(deleted.begin(), deleted.end(), id) == deleted.end()) notDeleted.push_back(id);
    if (notDeleted.empty()) return family::kOk;
    family::setMessage(messageBuffer, "047I", family::joinIds(notDeleted), true);
    return family::kSomeNotFound;
}

}  // namespace

extern "C" int deleteeventdest(int argc, char **argv, char **messageBuffer, char * /*response*/,
                               int /*requestStatus*/, void *requestContext, char *yesFlag,
                               char *noFlag, void *session) {
    VED_TRACE_DESCRIPTOR(descriptor, "deleteeventdest", ved::kTraceAttributes);
    ved::Trace trace(descriptor, __LINE__);
    return family::runCommand(trace, __LINE__, messageBuffer, yesFlag, noFlag, [&] {
        return run(argc, argv, messageBuffer, requestContext, session, trace);
    });
}

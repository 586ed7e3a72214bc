// exporteventdest [-i ID ...]: the destinations, every field as stored, as
// the JSON file that applyeventdest reads (family/destfile.h).
#include <algorithm>
#include <string>
#include <vector>

#include "family/common.h"
#include "family/destfile.h"
#include "family/registration.h"
#include "family/stored.h"
#include "host/vieweventdest.h"
#include "module/common/trace.h"

// Checks the command line and the user's authorization, reads the destinations asked for and hands
// them to the host as one JSON document. Each failed check sets its message and returns before any
// later step runs. IDs that the server lacks do not stop the export of the others. They are named
// afterwards, and the result code tells such a partial export from a full one.
VED_TRACE_UNIT();

FAMILY_COMMAND_MODULE(exporteventdest)

namespace {

int run(int argc, char **argv, char **messageBuffer, void *requestContext, void *session,
        const ved::Trace &trace) {
    family::CommandLine line(argc, argv);
    if (const char *unknown = line.unknownOption({family::kIdOptions})) {
        family::setMessage(messageBuffer, "030E", unknown);
        return family::kBadRequest;
    }
    if (int r = family::refuseRepeatedOptions(line, messageBuffer); r != 0) return r;
    if (!getUserAuthorization()) {
        family::setMessage(messageBuffer, "001E");
        return family::kNotAuthorized;
    }
    std::vector<int> ids;
    // Leaving out the option is different from giving it without values: the first leaves ids
    // empty, the second is refused.
    if (line.count(family::kIdOptions) > 0) {
        family::OptionValues given(line, family::kIdOptions);
        if (given.count() == 0) {
            family::setMessage(messageBuffer, "005E");
            return family::kBadRequest;
        }
        for (int i = 0; i < given.count(); ++i) {
            const std::optional<int> id = family::serverId(given[i]);
            if (!id) {
                family::setMessage(messageBuffer, "003E", given[i]);
                return family::kBadRequest;
            }
            // A repeated ID is kept once, in its first place, so that the messages below do not
            // name it twice.
            if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
        }
    }

    int status = 0;
    const auto stored = family::readStored(session, requestContext, &ids, status);
    if (!stored) {
        VED_TRACE_ERROR(trace, "the destinations could not be read, status %d", status);
        return family::refused(status, false, messageBuffer);
    }
    std::vector<int> missing;
    for (int id : ids)
        if (std::none_of(stored->begin(), stored->end(), [id](const auto &d) { return d.id == id; }))
            missing.push_back(id);
    // Without the test for an empty ids, an export with no IDs given would end here as not found,
    // since both sizes are 0.
    if (!ids.empty() && missing.size() == ids.size()) {
        family::setMessage(messageBuffer, "006E", family::joinIds(missing), true);
        return family::kNotFound;
    }
    VED_TRACE_DETAIL(trace, "%zu event destinations", stored->size());

    std::string document = family::writeDestinations(*stored);
    // The output is a table of one row and one column, and its single cell points into document,
    // which must stay alive and unchanged until the call returns.
    char *cell = document.data();
    char **cells = &cell;
    const char *header = "018U";
    // The host only reads the arrays.
    char **headerKeys = const_cast<char **>(&header);
    if (vOutputResourceData(&headerKeys, family::kMessageFile, 1, 1, &cells, VED_OUTPUT_DOCUMENT) != 0)
        return family::kOutputFailed;
    // By now the document is out, so missing IDs only change the message and the result code.
    if (missing.empty()) return family::kOk;
    family::setMessage(messageBuffer, "004I", family::joinIds(missing), true);
    return family::kSomeNotFound;
}

}  // namespace

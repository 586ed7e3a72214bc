// testeventdest -i ID ... [--wait SECONDS] [--from-server]: tries every
// address of the named destinations at once (family/probe.h) and prints a
// row per address: destination, address, result, time in milliseconds.
// With --from-server the server tries them from where it stands.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "family/common.h"
#include "family/probe.h"
#include "family/registration.h"
#include "family/rules.h"
#include "family/stored.h"
#include "host/vieweventdest.h"
#include "module/common/ascii.h"
#include "module/common/trace.h"

// Checks the whole command line before the first request, then reads the named destinations and
// tests the addresses of those that exist. The test runs either in this process through tryHere or
// on the server through tryFromServer, and both give the same rows of text. run then prints one
// table for either source and derives the result code from the number of rows whose result is "ok"
// and from the IDs that were not found.
VED_TRACE_UNIT();

FAMILY_COMMAND_MODULE(testeventdest)

namespace {

// Result codes beyond the family's: some addresses did not answer, or none did.
constexpr int kSomeFailed = 12;
constexpr int kNoneAnswered = 13;

constexpr std::array<const char *, 1> kWaitOption = {"--wait"};
constexpr std::array<const char *, 1> kFromServerOption = {"--from-server"};
constexpr double kDefaultWait = 5, kMaxWait = 60;

// Text throughout, because the cells go to the table as they are, whether measured here or sent by
// the server.
struct Row {
    std::string id, address, result, milliseconds;
};

// The seconds of --wait, from 0.1 to 60; nothing when it is not such a number.
std::optional<std::chrono::milliseconds> readWait(const family::CommandLine &line, char **messageBuffer) {
    // The first --wait decides; run has already refused a second one. Without the option the
    // default of 5 seconds applies.
    for (int i = 2; i < line.argc(); ++i) {
        if (!ved::equalsIgnoringCase(line.argv()[i], kWaitOption[0])) continue;
        const std::string_view text = i + 1 < line.argc() ? line.argv()[i + 1] : "";
        double seconds = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // from_chars also reads "nan", which would pass both range comparisons, so finiteness is
        // tested on its own.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
            seconds < 0.1 || seconds > kMaxWait) {
            family::setMessage(messageBuffer, "062E", text.empty() ? "(nothing)" : text);
            return std::nullopt;
        }
        // The fraction below a millisecond is cut off: 2.5 gives 2500 and 1.2345 gives 1234.
        return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    }
    return std::chrono::milliseconds(static_cast<long>(kDefaultWait * 1000));
}

// Each host adds one row and one target together, so index i means the same address in both lists
// and in the outcomes, which are read by that index. Keep the two additions paired.
std::vector<Row> tryHere(const std::vector<family::StoredDestination> &destinations, std::chrono::milliseconds wait) {
    std::vector<probe::Target> targets;
    std::vector<Row> rows;
    for (const auto &d : destinations) {
        std::string_view hosts = d.hosts, ports = d.ports;
        while (!hosts.empty()) {
            const auto h = hosts.find(','), p = ports.find(',');
            // A target takes a single letter, so a stored type that is not exactly one character
            // is tried as 'T'.
            probe::Target t{std::string(hosts.substr(0, h)), std::string(ports.substr(0, p)),
                            d.type.size() == 1 ? d.type[0] : 'T'};
            // Must come before the target is moved into its list, since the address is built from
            // its host and port.
            rows.push_back({std::to_string(d.id), destination::address(t.host, t.port), {}, {}});
            targets.push_back(std::move(t));
            hosts = h == std::string_view::npos ? std::string_view() : hosts.substr(h + 1);
            ports = p == std::string_view::npos ? std::string_view() : ports.substr(p + 1);
        }
    }
    const auto outcomes = probe::run(targets, wait);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].result = probe::name(outcomes[i].result);
        rows[i].milliseconds = std::to_string(outcomes[i].milliseconds);
    }
    return rows;
}

// The server's rows for the same test, or nothing with the message and
// `result` set.
std::optional<std::vector<Row>> tryFromServer(void *session, void *requestContext, const std::vector<int> &ids,
                                              std::chrono::milliseconds wait, char **messageBuffer,
                                              const ved::Trace &trace, int &result) {
    // IDs 3 and 7 with a wait of 2.5 seconds give "TEST TQCAT.EVNTSERVER WHERE ID = 3 OR ID = 7
    // WITHIN 2500". The list must not be empty, or the WHERE would have no condition.
    std::string request = "TEST TQCAT.EVNTSERVER WHERE ";
    for (std::size_t i = 0; i < ids.size(); ++i)
        request.append(i == 0 ? "ID = " : " OR ID = ").append(std::to_string(ids[i]));
    request += " WITHIN " + std::to_string(wait.count());
    const family::Response answer = family::send(session, requestContext, request);
    if (answer.status != VED_REQUEST_OK) {
        VED_TRACE_ERROR(trace, "STATUS CODE RETURNED = %d", answer.status);
        // A test past the server's bounds (ServerBusy) may run a moment later.
        result = family::refused(answer.status, false, messageBuffer);
        // A refusal for lack of authorization keeps the message that refused chose; other failures
        // get 063E.
        if (result != family::kNotAuthorized) family::setMessage(messageBuffer, "063E");
        return std::nullopt;
    }
    const family::ResponseRows rows(answer.response, 4);
    if (!rows.ok()) {
        family::setMessage(messageBuffer, "099E");
        result = family::kRequestFailed;
        return std::nullopt;
    }
    std::vector<Row> out;
    for (int r = 0; r < rows.count(); ++r) {
        char **row = rows.row(r);
        // The four columns are taken in the order of Row's members, so a change to either order
        // must be made in both.
        out.push_back({row[0], row[1], row[2], row[3]});
    }
    return out;
}

int run(int argc, char **argv, char **messageBuffer, void *requestContext, void *session,
        const ved::Trace &trace) {
    family::CommandLine line(argc, argv);
    for (int i = 2; i < argc; ++i) {
        // The value of --wait is not an option, whatever it looks like.
        if (ved::equalsIgnoringCase(argv[i], kWaitOption[0])) {
            ++i;
            continue;
        }
        // Arguments without a leading '-' pass here and are judged later as IDs. One such as "-5"
        // is refused as an unknown option, before it could be read as an ID.
        if (argv[i][0] != '-') continue;
        bool known = ved::equalsIgnoringCase(argv[i], kFromServerOption[0]);
        for (const char *name : family::kIdOptions) known = known || ved::equalsIgnoringCase(argv[i], name);
        if (!known) {
            family::setMessage(messageBuffer, "030E", argv[i]);
            return family::kBadRequest;
        }
    }
    if (int r = family::refuseRepeatedOptions(line, messageBuffer); r != 0) return r;
    if (line.count(kWaitOption) > 1 || line.count(kFromServerOption) > 1) {
        family::setMessage(messageBuffer, "034E", line.count(kWaitOption) > 1 ? "--wait" : "--from-server");
        return family::kBadRequest;
    }
    if (!getUserAuthorization()) {
        family::setMessage(messageBuffer, "001E");
        return family::kNotAuthorized;
    }
    const std::optional<std::chrono::milliseconds> wait = readWait(line, messageBuffer);
    if (!wait) return family::kBadRequest;
    family::OptionValues given(line, family::kIdOptions);
    // This check also guards the read below: readStored takes an empty list to mean every
    // destination, so going on without an ID would test them all.
    if (given.count() == 0) {
        family::setMessage(messageBuffer, "005E");
        return family::kBadRequest;
    }
    std::vector<int> ids;
    for (int i = 0; i < given.count(); ++i) {
        const std::optional<int> id = family::serverId(given[i]);
        if (!id) {
            family::setMessage(messageBuffer, "003E", given[i]);
            return family::kBadRequest;
        }
        // Repeats are dropped and the first order kept: 3, 3, 7 becomes 3, 7, so a missing ID is
        // named once and no condition is sent twice.
        if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    }

    int status = 0;
    const auto stored = family::readStored(session, requestContext, &ids, status);
    if (!stored) return family::refused(status, false, messageBuffer);
    std::vector<int> missing;
    for (int id : ids)
        if (std::none_of(stored->begin(), stored->end(), [id](const auto &d) { return d.id == id; }))
            missing.push_back(id);
    // Only when no ID exists does the command stop here. Otherwise the found destinations are
    // tested and the missing IDs wait until the end.
    if (missing.size() == ids.size()) {
        family::setMessage(messageBuffer, "006E", family::joinIds(missing), true);
        return family::kNotFound;
    }

    std::vector<Row> rows;
    if (line.count(kFromServerOption) > 0) {
        // Holds at least one ID, because the case where all are missing has already returned; the
        // server's request therefore has a condition.
        std::vector<int> found;
        for (const auto &d : *stored) found.push_back(d.id);
        int result = family::kOk;
        auto answered = tryFromServer(session, requestContext, found, *wait, messageBuffer, trace, result);
        // tryFromServer sets the result and the message only when it returns nothing.
        if (!answered) return result;
        rows = std::move(*answered);
    } else {
        rows = tryHere(*stored, *wait);
    }
    std::size_t ok = 0;
    std::vector<std::string> texts;
    for (Row &r : rows) {
        // Counted before the next statement moves the strings out; after the loop only the number
        // of rows is still used.
        ok += r.result == "ok";
        texts.insert(texts.end(), {std::move(r.id), std::move(r.address), std::move(r.result), std::move(r.milliseconds)});
    }
    VED_TRACE_DETAIL(trace, "%zu of %zu addresses answered", ok, rows.size());
    if (family::outputTable({"001U", "023U", "024U", "025U"}, texts, VED_OUTPUT_ROWS) != family::kOk)
        return family::kOutputFailed;
    // The table is already printed, so a failure here affects only the message and the code. With
    // 3 rows, 1 ok gives 064I with 2 and code 12, and 0 ok gives 065I with 3 and code 13. Failed
    // addresses come before missing IDs, which are reported only when every row is ok. With no
    // rows at all this test is false, and the missing IDs alone decide.
    if (ok < rows.size()) {
        family::setMessage(messageBuffer, ok == 0 ? "065I" : "064I", std::to_string(rows.size() - ok));
        return ok == 0 ? kNoneAnswered : kSomeFailed;
    }
    if (!missing.empty()) {
        family::setMessage(messageBuffer, "004I", family::joinIds(missing), true);
        return family::kSomeNotFound;
    }
    return family::kOk;
}

}  // namespace

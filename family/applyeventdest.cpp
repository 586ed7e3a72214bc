// applyeventdest [-f FILE] [--dry-run] [--prune] [--yes]: makes the server
// hold the destinations of a file that exporteventdest wrote (or standard
// input). It prints the plan (a row per change: create, edit with each
// field's old and new value, delete with --prune) and, unless it is a dry
// run, sends the whole plan as one request, which the server applies in one
// transaction. Every edit and delete holds only while the record is still
// as the plan read it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "family/common.h"
#include "family/destfile.h"
#include "family/registration.h"
#include "family/stored.h"
#include "host/vieweventdest.h"
#include "module/common/ascii.h"
#include "module/common/trace.h"

VED_TRACE_UNIT();

FAMILY_COMMAND_MODULE(applyeventdest)

namespace {

using family::StoredDestination;

// The largest file read, as large as the largest request the server takes.
constexpr std::size_t kMaxFile = 64u * 1024 * 1024;

struct Flags {
    std::string file;  // empty: standard input
    bool dryRun = false, prune = false, yes = false;
};

bool is(const char *word, std::string_view name) { return ved::equalsIgnoringCase(word, name); }

int readFlags(int argc, char **argv, Flags &flags, char **messageBuffer) {
    int files = 0;
    for (int i = 2; i < argc; ++i) {
        const char *word = argv[i];
        if (is(word, "-f") || is(word, "--file")) {
            if (++files > 1) {
                family::setMessage(messageBuffer, "034E", "-f");
                return family::kBadRequest;
            }
            // "-" is standard input, as no -f at all.
            if (i + 1 >= argc) {
                family::setMessage(messageBuffer, "060E");
                return family::kBadRequest;
            }
            flags.file = argv[++i];
            if (flags.file == "-") flags.file.clear();
        } else if (is(word, "--dry-run")) {
            flags.dryRun = true;
        } else if (is(word, "--prune")) {
            flags.prune = true;
        } else if (is(word, "--yes")) {
            flags.yes = true;
        } else {
            family::setMessage(messageBuffer, "030E", word);
            return family::kBadRequest;
        }
    }
    return family::kOk;
}

// The whole file, or why not.
std::optional<std::string> readFile(const std::string &path, std::string &error) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> owned(nullptr, std::fclose);
    std::FILE *in = stdin;
    if (!path.empty()) {
        owned.reset(std::fopen(path.c_str(), "rb"));
        if (!owned) {
            error = path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        in = owned.get();
    }
    std::string text;
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        text.append(chunk, n);
        if (text.size() > kMaxFile) {
            error = (path.empty() ? "standard input" : path) + " is larger than 64 MiB";
            return std::nullopt;
        }
    }
    if (std::ferror(in)) {
        error = (path.empty() ? "standard input" : path) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return text;
}

// One change of the plan.
struct Change {
    enum Kind { Create, Edit, Delete } kind;
    StoredDestination before, after;  // before: as read (not for Create); after: not for Delete
};

const char *kindName(Change::Kind kind) {
    return kind == Change::Create ? "create" : kind == Change::Edit ? "edit" : "delete";
}

using family::FieldChange;
using family::differences;

// What it takes to make the server hold `wanted`, in ID order.
std::vector<Change> makePlan(const std::vector<StoredDestination> &stored,
                             const std::vector<StoredDestination> &wanted, bool prune) {
    std::map<int, const StoredDestination *> now, want;
    for (const auto &d : stored) now[d.id] = &d;
    for (const auto &d : wanted) want[d.id] = &d;
    const bool defaultGiven =
        std::any_of(wanted.begin(), wanted.end(), [](const auto &d) { return d.isDefault == "Y"; });
    std::map<int, Change> plan;
    for (const auto &[id, d] : want) {
        const auto it = now.find(id);
        if (it == now.end())
            plan.emplace(id, Change{Change::Create, {}, *d});
        else if (!(*it->second == *d))
            plan.emplace(id, Change{Change::Edit, *it->second, *d});
    }
    for (const auto &[id, d] : now) {
        if (want.count(id) != 0) continue;
        if (prune) {
            plan.emplace(id, Change{Change::Delete, *d, {}});
        } else if (defaultGiven && d->isDefault == "Y") {
            // The file names another default: this one, which it leaves
            // alone otherwise, loses the flag, as the plan says.
            StoredDestination cleared = *d;
            cleared.isDefault = "N";
            plan.emplace(id, Change{Change::Edit, *d, cleared});
        }
    }
    std::vector<Change> out;
    for (auto &[id, change] : plan) out.push_back(std::move(change));
    return out;
}

int showPlan(const std::vector<Change> &plan) {
    std::vector<std::string> texts;
    for (const Change &c : plan) {
        const std::string id = std::to_string(c.kind == Change::Create ? c.after.id : c.before.id);
        if (c.kind != Change::Edit) {
            texts.insert(texts.end(), {id, kindName(c.kind), "", "", ""});
            continue;
        }
        for (FieldChange &f : differences(c.before, c.after))
            texts.insert(texts.end(), {id, "edit", std::move(f.field), std::move(f.before), std::move(f.after)});
    }
    return family::outputTable({"001U", "019U", "020U", "021U", "022U"}, texts, VED_OUTPUT_ROWS);
}

std::string values(const StoredDestination &d) {
    return family::sqlText(d.name) + ", " + family::sqlText(d.type) + ", " + family::sqlText(d.description) + ", " +
           family::sqlText(d.hosts) + ", " + family::sqlText(d.ports) + ", " + family::sqlText(d.isDefault);
}

std::string statement(const Change &c) {
    if (c.kind == Change::Create)
        return "INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR) VALUES (" +
               std::to_string(c.after.id) + ", " + values(c.after) + ")";
    const std::string id = std::to_string(c.before.id);
    if (c.kind == Change::Delete) return "DELETE FROM TQCAT.EVNTSERVER WHERE ID = " + id + family::sameAs(c.before);
    std::string set;
    auto assign = [&set](const char *column, const std::string &from, const std::string &to) {
        if (from != to) set += (set.empty() ? "" : ", ") + std::string(column) + " = " + family::sqlText(to);
    };
    assign("SRVRNAME", c.before.name, c.after.name);
    assign("SRVRTYPE", c.before.type, c.after.type);
    assign("TEXT", c.before.description, c.after.description);
    if (c.before.hosts != c.after.hosts || c.before.ports != c.after.ports) {
        set += (set.empty() ? "" : ", ") + std::string("HOSTNAME = ") + family::sqlText(c.after.hosts) +
               ", PORT = " + family::sqlText(c.after.ports);
    }
    assign("DFLTSRVR", c.before.isDefault, c.after.isDefault);
    return "UPDATE TQCAT.EVNTSERVER SET " + set + " WHERE ID = " + id + family::sameAs(c.before);
}

// The plan as one request: deletes first, then the edits that take a
// default flag away, then the other edits and the creates, so that a
// destination made the default finds no other that the plan still expects
// to be the default.
std::string request(const std::vector<Change> &plan) {
    auto rank = [](const Change &c) {
        if (c.kind == Change::Delete) return 0;
        if (c.kind == Change::Edit && c.before.isDefault == "Y" && c.after.isDefault != "Y") return 1;
        return 2;
    };
    std::vector<const Change *> order;
    for (const Change &c : plan) order.push_back(&c);
    std::stable_sort(order.begin(), order.end(), [&](const Change *a, const Change *b) { return rank(*a) < rank(*b); });
    std::string text;
    for (const Change *c : order) text += statement(*c) + ";\n";
    return text;
}

// After a refusal for a record that changed: the first destination of the
// plan that is no longer as the plan read it.
std::optional<int> changedSince(void *session, void *requestContext, const std::vector<Change> &plan) {
    int status = 0;
    const auto stored = family::readStored(session, requestContext, nullptr, status);
    if (!stored) return std::nullopt;
    for (const Change &c : plan) {
        const int id = c.kind == Change::Create ? c.after.id : c.before.id;
        const auto it = std::find_if(stored->begin(), stored->end(), [id](const auto &d) { return d.id == id; });
        if (c.kind == Change::Create ? it != stored->end() : it == stored->end() || !(*it == c.before)) return id;
    }
    return std::nullopt;
}

int run(int argc, char **argv, char **messageBuffer, void *requestContext, void *session,
        const ved::Trace &trace) {
    if (!getUserAuthorization()) {
        family::setMessage(messageBuffer, "020E");
        return family::kNotAuthorized;
    }
    Flags flags;
    if (int r = readFlags(argc, argv, flags, messageBuffer); r != 0) return r;
    std::string error;
    const std::optional<std::string> text = readFile(flags.file, error);
    if (!text) {
        family::setMessage(messageBuffer, "053E", error);
        return family::kBadRequest;
    }
    const auto wanted = family::readDestinations(*text, error);
    if (!wanted) {
        family::setMessage(messageBuffer, "054E", error);
        return family::kInvalidValue;
    }

    int status = 0;
    const auto stored = family::readStored(session, requestContext, nullptr, status);
    if (!stored) {
        VED_TRACE_ERROR(trace, "the destinations could not be read, status %d", status);
        return family::refused(status, true, messageBuffer);
    }
    const std::vector<Change> plan = makePlan(*stored, *wanted, flags.prune);
    if (plan.empty()) {
        family::setMessage(messageBuffer, "050I");
        return family::kOk;
    }
    if (int r = showPlan(plan); r != family::kOk) return r;
    if (flags.dryRun) {
        family::setMessage(messageBuffer, "052I");
        return family::kOk;
    }

    std::vector<int> deletes;
    std::size_t creates = 0, edits = 0;
    for (const Change &c : plan) {
        if (c.kind == Change::Delete) deletes.push_back(c.before.id);
        creates += c.kind == Change::Create;
        edits += c.kind == Change::Edit;
    }
    if (!deletes.empty() && !flags.yes) {
        // The answer would be read from the file itself.
        if (flags.file.empty()) {
            family::setMessage(messageBuffer, "058E");
            return family::kBadRequest;
        }
        displayOneParamMessage(family::joinIds(deletes).c_str(), "056I", family::kMessageFile, false);
        if (!confirmCommandExection("009E", family::kMessageFile)) {
            family::setMessage(messageBuffer, "057I");
            return family::kCancelled;
        }
    }

    const std::string whole = request(plan);
    VED_TRACE_DETAIL(trace, "plan of %zu changes, %zu bytes", plan.size(), whole.size());
    const family::Response answer = family::send(session, requestContext, whole);
    if (answer.status == VED_REQUEST_OK && family::readChangeRow(answer.response)) {
        displayThreeParamMessage(std::to_string(creates).c_str(), std::to_string(edits).c_str(),
                                 std::to_string(deletes.size()).c_str(), "051I", family::kMessageFile, true);
        return family::kOk;
    }
    VED_TRACE_ERROR(trace, "STATUS CODE RETURNED = %d", answer.status);
    if (answer.status == VED_REQUEST_CONFLICT || answer.status == VED_REQUEST_EXISTS ||
        answer.status == VED_REQUEST_NOT_FOUND) {
        if (const std::optional<int> id = changedSince(session, requestContext, plan)) {
            family::setMessage(messageBuffer, "055E", std::to_string(*id));
            return family::kConflict;
        }
    }
    if (answer.status == VED_REQUEST_OK) {
        family::setMessage(messageBuffer, "099E");
        return family::kRequestFailed;
    }
    return family::refused(answer.status, true, messageBuffer);
}

}  // namespace

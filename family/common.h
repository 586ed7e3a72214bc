// What the commands of the event-destination family (list, create, edit,
// delete) share beyond the routines that vieweventdest.so exports: reading
// their command lines, talking to the server through the host, and the
// answer of a change. Each command module links a copy of these helpers; the
// exported routines themselves are called from vieweventdest.so.
#pragma once

#include <array>
#include <initializer_list>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/vieweventdest.h"
#include "module/common/record.h"
#include "module/common/trace.h"

namespace family {

using ved::kMessageFile;

// Result codes of the family's commands, each its own case for a script:
// what the command line said (6) apart from what the server found (3, 5, 9)
// and from a moment's load worth trying again (10).
enum Result : int {
    kOk = 0,
    kOutputFailed = 1,   // the table, report or file could not be written
    kNotAuthorized = 2,  // the user may not run the command
    kNotFound = 3,       // the destination or change named does not exist
    kCancelled = 4,      // the user did not confirm; nothing was changed
    kExists = 5,         // the destination to create exists already
    kBadRequest = 6,     // the command line is refused: options, IDs, arguments
    kInvalidValue = 7,   // a property or file the rules refuse; nothing was changed
    kRequestFailed = 8,  // the server could not be asked, or failed
    kConflict = 9,       // the destination changed meanwhile; nothing was changed
    kBusy = 10,          // the server or its database was busy; nothing was done, try again
    kSomeNotFound = 11,  // done for some IDs; the others do not exist
};

// The options of the commands, each under all its spellings. The IDs follow
// the view command's options.
using Options = std::span<const char *const>;
using ved::kIdOptions;
inline constexpr std::array<const char *, 2> kPropertyOptions = {"-p", "--property"};
inline constexpr std::array<const char *, 2> kForceOptions = {"-f", "--force"};

// The command's own arguments, argv[2] onwards.
class CommandLine {
public:
    CommandLine(int argc, char **argv) : argc_(argc), argv_(argv) {}
    int argc() const { return argc_; }
    char **argv() const { return argv_; }

    // How often any of `names` occurs, ignoring letter case.
    int count(std::initializer_list<const char *> names) const;
    template <std::size_t N>
    int count(const std::array<const char *, N> &names) const {
        int n = 0;
        for (const char *name : names) n += count({name});
        return n;
    }
    // The first argument that starts with '-' and is none of `known`, or null.
    const char *unknownOption(std::initializer_list<Options> known) const;

private:
    int argc_;
    char **argv_;
};

// The values of an option, collected with getCmdLineArgsArray and released
// with freeCmdLineArgsArray exactly once.
class OptionValues {
public:
    template <std::size_t N>
    OptionValues(const CommandLine &line, const std::array<const char *, N> &names) {
        collect(line, names.data(), static_cast<int>(N));
    }
    ~OptionValues();
    OptionValues(const OptionValues &) = delete;
    OptionValues &operator=(const OptionValues &) = delete;

    int count() const { return count_; }
    char **data() const { return values_; }
    const char *operator[](int i) const { return values_[i]; }

private:
    void collect(const CommandLine &line, const char *const *names, int count);
    char **values_ = nullptr;
    int count_ = 0;
};

// The checks every changing command makes first: the user may change
// destinations (020E, kNotAuthorized), every option is one of `known`
// (030E), none is repeated (034E). kOk, or the result with its message.
int checkChangeCommand(const CommandLine &line, std::initializer_list<Options> known,
                       char **messageBuffer);

// The one server ID of create and edit: exactly one (029E), a number from
// 0 to 999 (003E). kOk with `id` set, or kBadRequest with the message.
int readSingleId(const CommandLine &line, int &id, char **messageBuffer);

// -i and -p (in any of their spellings) may each be given once: a second one
// would be ignored by getCmdLineArgsArray. kBadRequest with 034E when one
// is repeated, else kOk.
int refuseRepeatedOptions(const CommandLine &line, char **messageBuffer);

// A server ID as the family's commands accept it: one to three decimal
// digits, 0 to 999. Leading zeros are allowed; `text` is written as the
// number's own spelling.
std::optional<int> serverId(std::string_view text);

// The IDs of every destination on the server, through GetEventID.
struct ExistingIds {
    bool ok = false;
    std::list<std::string> ids;
    bool contains(int id) const;
};
ExistingIds existingIds(void *session, int &status);
// The same, or the refusal's message and result (refused()) when the host
// cannot say.
int readExistingIds(void *session, ExistingIds &out, bool changing, char **messageBuffer);

// What a refused request becomes when the command has no message of its
// own for it: not authorized (001E, or 020E for a `changing` command), a
// value the server's rules refuse (073E), a busy server or database (074E),
// else 099E; the result that goes with it.
int refused(int status, bool changing, char **messageBuffer);

// A text as an SQL literal: in single quotes, each quote doubled.
std::string sqlText(std::string_view text);

// What issueSoapRequest gave back: its status and the host's response.
struct Response {
    int status = VED_REQUEST_OK;  // a VED_REQUEST_ status
    char *response = nullptr;  // host-owned; may be set whatever the status
};
Response send(void *session, void *requestContext, const std::string &request);

// The rows of a response, parsed by the host (parseSoapResponseIntoArray) and
// released with deleteValuesArray exactly once.
class ResponseRows {
public:
    ResponseRows(const char *response, int columns);
    ~ResponseRows();
    ResponseRows(const ResponseRows &) = delete;
    ResponseRows &operator=(const ResponseRows &) = delete;

    bool ok() const { return ok_; }  // parsed; then count() rows of `columns` values
    int count() const { return rows_; }
    char **row(int r) const { return values_ + static_cast<std::ptrdiff_t>(r) * columns_; }

private:
    int columns_;
    int rows_ = 0;
    char **values_ = nullptr;
    bool ok_ = false;
};

// The one row of the response to a change: CHANGED, IDS, CLEARED.
struct ChangeRow {
    std::vector<int> ids;  // the destinations changed
    std::string cleared;   // those whose default flag was cleared, joined by ','
};
std::optional<ChangeRow> readChangeRow(const char *response);

// Hands the host a table through vOutputResourceData: the headers' message
// keys and the cells, row after row (texts.size() a multiple of the
// headers'). kOk, or kOutputFailed when it could not be written.
int outputTable(std::initializer_list<const char *> headerKeys, std::vector<std::string> &texts, int kind);

// The text of a message key, from the host.
std::string messageText(const char *key);

// IDs joined by ','.
std::string joinIds(const std::vector<int> &ids);

// A message reference in the buffer, bounded by its capacity.
void setMessage(char **messageBuffer, std::string_view key);
void setMessage(char **messageBuffer, std::string_view key, std::string_view parameter,
                bool isList = false);
void clearMessage(char **messageBuffer);

// Runs a command's body as every command of the family runs: the message
// buffer emptied first, nothing thrown into the host (running out of memory
// gives 099E and kRequestFailed), "Y" and "N" stored through the flags on
// every path, the exit traced with the result at `line` of the command's file.
template <class Body>
int runCommand(const ved::Trace &trace, int line, char **messageBuffer, char *yesFlag, char *noFlag,
               Body &&body) {
    clearMessage(messageBuffer);
    int result = kRequestFailed;
    try {
        result = body();
    } catch (...) {
        setMessage(messageBuffer, "099E");
        result = kRequestFailed;
    }
    if (yesFlag != nullptr) *yesFlag = 'Y';
    if (noFlag != nullptr) *noFlag = 'N';
    return trace.exit(line, result);
}

}  // namespace family

// A host of the command modules written from host/vieweventdest.h alone: it
// provides every host service and the trace facility, loads a built module,
// registers it through cnt1entd and runs its commands. Its services keep
// their data in standard containers (so they allocate through the replaced
// operator new, see headed_new.h), answer queries from a small table of
// destinations of their own, and can be told to throw.
#pragma once

#include <string>
#include <vector>

#include "vieweventdest.h"

namespace callerhost {

// The host services that can be made to throw.
enum class Service { None, Authorization, EventIds, Request, Parse, MessageText, Output };
// What they throw: the standard's out-of-memory, another standard exception,
// or a type of the host's own that no module knows.
enum class Throw { BadAlloc, Runtime, HostFault };

struct HostFault {
    int code;
};

// What the services were told for the next commands.
struct Settings {
    bool authorized = true;
    std::vector<std::string> existing{"5", "8", "12"};  // what GetEventID appends
    Service throwFrom = Service::None;
    Throw throwKind = Throw::BadAlloc;
};
Settings &settings();

// What one command did, as the host saw it.
struct Outcome {
    int result = -1;
    std::string message;       // the message buffer's text
    char yes = 0, no = 0;      // what parameters 7 and 8 received
    std::string request;       // the last query sent
    std::string answer;        // the host's answer to it
    std::string table;         // the printed table, one line per row, cells joined by '|'
    int tablesPrinted = 0;
    std::vector<std::string> shown;  // messages shown through displayMsg mode 1
    bool misuse = false;       // a service got an argument it never hands out
};

// A loaded command module.
class Module {
public:
    // Loads `path` and registers it; the command `command` must be among
    // its entries. Throws std::runtime_error when it cannot.
    Module(const char *path, const char *command);
    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    // Runs the command with `args` after the tool's and the command's names.
    // While `failAt` is set, that allocation of the call fails (see
    // armFailure); `allocations` then receives how many the call asked for.
    Outcome run(const std::vector<std::string> &args, long failAt = -1,
                long *allocations = nullptr) const;

private:
    void *handle_ = nullptr;
    std::string command_;
    CNT1_CommandFunction function_ = nullptr;
};

}  // namespace callerhost

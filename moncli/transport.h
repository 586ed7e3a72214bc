// Ways to hand a SOAP envelope to the monitoring server and get its answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "moncli/codes.h"

namespace moncli {

// The largest answer accepted unless told otherwise (--max-answer).
inline constexpr std::size_t kDefaultMaxAnswer = 64u * 1024 * 1024;

// What one exchange brought back. The transport knows whether the body is a
// SOAP Fault (the in-process server says so; over HTTP the status tells), so
// nobody reads the body to find out.
struct Reply {
    SoapStatus status = kSoapOk;  // kSoapOk: `body` holds what the server answered
    std::string body;
    std::string error;            // why, when status is not kSoapOk
    bool fault = false;           // `body` is a SOAP Fault
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual Reply exchange(const std::string &envelope) = 0;
    // What the transport talks to, for messages: "database PATH", "server URL".
    virtual std::string describe() const = 0;
};

// The server in this process, on the database at `dbPath`, acting for the
// operating-system user; an answer larger than `maxAnswer` bytes becomes a
// Fault. Null with a reason when the database is unusable.
std::unique_ptr<Transport> openInProcess(const std::string &dbPath, std::size_t maxAnswer,
                                         std::string &error);

// The name of the operating-system user of this process.
std::string currentUserName();

}  // namespace moncli

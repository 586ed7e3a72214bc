// Ways to hand a SOAP envelope to the monitoring server and get its answer.
#pragma once

#include <memory>
#include <string>

#include "moncli/codes.h"

namespace moncli {

struct Reply {
    SoapStatus status = kSoapOk;  // kSoapOk: `body` holds what the server answered
    std::string body;
    std::string error;            // why, when status is not kSoapOk
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual Reply exchange(const std::string &envelope) = 0;
    // What the transport talks to, for messages: "database PATH", "server URL".
    virtual std::string describe() const = 0;
};

// The server in this process, on the database at `dbPath`, acting for the
// operating-system user. Null with a reason when the database is unusable.
std::unique_ptr<Transport> openInProcess(const std::string &dbPath, std::string &error);

// The name of the operating-system user of this process.
std::string currentUserName();

}  // namespace moncli

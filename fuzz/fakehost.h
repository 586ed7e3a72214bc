// A small host for running the module's routines inside a fuzzer.
//
// Tracing is fully on: every RAS1_Printf formats its line with the real
// arguments into a scratch buffer, so a format string that does not match
// its arguments, or a text that is not NUL-terminated, shows up under the
// sanitizers. The command services answer from the fields of Host and check
// the arrays that the module hands them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fuzzhost {

struct Host {
    // Answers.
    bool authorized = true;
    int getEventIdResult = 0;
    std::vector<std::string> existingIds;
    int soapStatus = 0;
    std::string response = "<response/>";  // what issueSoapRequest hands back
    int outputResult = 0;                  // vOutputResourceData's result

    // What the module did.
    int soapCalls = 0;
    std::string lastRequest;
    int outputCalls = 0;
    int outputRows = 0;
    int outputColumns = 0;
    std::vector<std::string> outputCells;  // row-major copies
    std::vector<std::vector<std::string>> shown;  // parameters of each displayMsg in mode 1
    std::size_t traceLines = 0;
};

Host &host();
// Restores every answer and clears every record.
void reset();

}  // namespace fuzzhost

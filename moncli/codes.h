// Numbers that leave moncli: the process exit codes of host-level failures,
// and the statuses of the request and parsing services.
//
// A command's own result code (0, 1, 2, 6, 8, 11 for vieweventdest) becomes
// the exit status as it is; host-level failures use the codes below, which
// no command returns, so a script can tell "the command said no" from "the
// command never ran".
#pragma once

namespace moncli {

enum ExitCode : int {
    kExitUsage = 64,        // bad option or argument, unknown or missing command
    kExitUnavailable = 69,  // the monitoring server cannot be used (database, connection)
    kExitInternal = 70,     // internal error, or a command result outside 0..63
    kExitIoError = 74,      // the help or version text could not be written
    kExitTimeout = 75,      // the server did not answer in time while the session opened
    kExitProtocol = 76,     // the server answered, but not with a usable SOAP answer (or too large)
    kExitNoPermission = 77, // the token file is unsafe or unreadable
    kExitConfig = 78,       // the configuration file is unreadable or invalid
};

// Statuses of issueSoapRequest and GetEventID (0 is success).
enum SoapStatus : int {
    kSoapOk = 0,
    kSoapFault = 1,          // the server answered with a SOAP Fault
    kSoapNotAuthorized = 2,  // refused: NotAuthorized Fault, or HTTP 401/403
    kSoapUnreachable = 3,    // no connection to the server
    kSoapTimeout = 4,        // connect, send or read timed out
    kSoapHttpError = 5,      // an HTTP status other than 200 and 401/403
    kSoapGarbled = 6,        // the answer is not a SOAP envelope (or too large)
    kSoapBadCall = 7,        // null arguments, or no open session
    // Fault words that tell a command what became of a change.
    kSoapExists = 8,         // Exists: the record is there already
    kSoapNotFound = 9,       // NotFound: a record named is not there
    kSoapConflict = 10,      // Conflict: the record is no longer as the change expected
};

// Statuses of parseSoapResponseIntoArray (0 is success).
enum ParseStatus : int {
    kParseOk = 0,
    kParseMalformed = 1,  // not well-formed XML, no SOAP Body, or too large
    kParseFault = 2,      // the envelope holds a SOAP Fault
    kParseShape = 3,      // rows of differing columns, or not columnCount wide
    kParseBadCall = 4,    // null arguments or a column count below 1
    kParseNoMemory = 5,   // malloc failed; nothing is handed out
};

// Statuses of vOutputResourceData (0 is success).
enum OutputStatus : int {
    kOutputOk = 0,
    kOutputWriteFailed = 1,  // standard output refused the table (closed pipe, full disk)
    kOutputBadCall = 2,      // null arrays or negative counts
};

}  // namespace moncli

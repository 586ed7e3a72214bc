// Numbers that leave moncli: the process exit codes of host-level failures,
// and the statuses of the request and parsing services.
//
// A command's own result code (0, 1, 2, 6, 8, 11 for vieweventdest) becomes
// the exit status as it is; host-level failures use the codes below, which
// no command returns, so a script can tell "the command said no" from "the
// command never ran".
#pragma once

#include "host/vieweventdest.h"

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
    kExitOutcomeUnknown = 79, // a change went out and no answer came: it may or may not be made
};

// The statuses of the request, parsing and output services, as the public
// header names them.
enum SoapStatus : int {
    kSoapOk = VED_REQUEST_OK,
    kSoapFault = VED_REQUEST_FAULT,
    kSoapNotAuthorized = VED_REQUEST_NOT_AUTHORIZED,
    kSoapUnreachable = VED_REQUEST_UNREACHABLE,
    kSoapTimeout = VED_REQUEST_TIMEOUT,
    kSoapHttpError = VED_REQUEST_HTTP_ERROR,
    kSoapGarbled = VED_REQUEST_GARBLED,
    kSoapBadCall = VED_REQUEST_BAD_CALL,
    kSoapExists = VED_REQUEST_EXISTS,
    kSoapNotFound = VED_REQUEST_NOT_FOUND,
    kSoapConflict = VED_REQUEST_CONFLICT,
    kSoapInvalidValue = VED_REQUEST_INVALID_VALUE,
    kSoapBusy = VED_REQUEST_BUSY,
};

enum ParseStatus : int {
    kParseOk = VED_PARSE_OK,
    kParseMalformed = VED_PARSE_MALFORMED,
    kParseFault = VED_PARSE_FAULT,
    kParseShape = VED_PARSE_SHAPE,
    kParseBadCall = VED_PARSE_BAD_CALL,
    kParseNoMemory = VED_PARSE_NO_MEMORY,
};

enum OutputStatus : int {
    kOutputOk = VED_OUTPUT_OK,
    kOutputWriteFailed = VED_OUTPUT_WRITE_FAILED,
    kOutputBadCall = VED_OUTPUT_BAD_CALL,
};

}  // namespace moncli

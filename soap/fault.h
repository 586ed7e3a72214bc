// The words that open a Fault's faultstring ("WORD: text"), and what each
// means to the server that sends it and to the host that reads it. Both
// sides and every transport take these from the one table here; the text
// after the word is for people and changes no behaviour.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/vieweventdest.h"

namespace soap {

namespace word {
inline constexpr std::string_view kNotAuthorized = "NotAuthorized";
inline constexpr std::string_view kExists = "Exists";
inline constexpr std::string_view kNotFound = "NotFound";
inline constexpr std::string_view kConflict = "Conflict";
inline constexpr std::string_view kUnsupportedSql = "UnsupportedSQL";
inline constexpr std::string_view kInvalidValue = "InvalidValue";
inline constexpr std::string_view kQueryTooComplex = "QueryTooComplex";
inline constexpr std::string_view kUnknownRight = "UnknownRight";
inline constexpr std::string_view kMalformedRequest = "MalformedRequest";
inline constexpr std::string_view kRequestTooLarge = "RequestTooLarge";
inline constexpr std::string_view kResponseTooLarge = "ResponseTooLarge";
inline constexpr std::string_view kMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view kUnsupportedEncoding = "UnsupportedEncoding";
inline constexpr std::string_view kServerBusy = "ServerBusy";
inline constexpr std::string_view kServerError = "ServerError";
inline constexpr std::string_view kDatabaseBusy = "DatabaseBusy";
inline constexpr std::string_view kDatabaseCorrupt = "DatabaseCorrupt";
inline constexpr std::string_view kDatabaseUnavailable = "DatabaseUnavailable";
inline constexpr std::string_view kDatabaseError = "DatabaseError";
}  // namespace word

// One Fault word and what it means.
struct FaultWord {
    std::string_view word;
    bool client;          // faultcode soap:Client (the request is refused), else soap:Server
    // The HTTP status that carries the Fault: 4xx for the caller's faults,
    // 5xx for the server's, so that a count of 5xx answers counts only the
    // server's failures. The body is the Fault whatever the status.
    unsigned httpStatus;
    int hostStatus;       // what issueSoapRequest returns for it (a VED_REQUEST_ status)
    bool retryable;       // the same request may succeed a moment later
    bool database;        // the database failed (counted apart in the server's metrics)
};

// clang-format off
inline constexpr FaultWord kFaultWords[] = {
    // word                        client  HTTP  host status                  retry  database
    {word::kNotAuthorized,         true,   401,  VED_REQUEST_NOT_AUTHORIZED,  false, false},
    {word::kExists,                true,   409,  VED_REQUEST_EXISTS,          false, false},
    {word::kNotFound,              true,   404,  VED_REQUEST_NOT_FOUND,       false, false},
    {word::kConflict,              true,   409,  VED_REQUEST_CONFLICT,        false, false},
    {word::kUnsupportedSql,        true,   400,  VED_REQUEST_FAULT,           false, false},
    {word::kInvalidValue,          true,   400,  VED_REQUEST_INVALID_VALUE,   false, false},
    {word::kQueryTooComplex,       true,   400,  VED_REQUEST_FAULT,           false, false},
    {word::kUnknownRight,          true,   400,  VED_REQUEST_FAULT,           false, false},
    {word::kMalformedRequest,      true,   400,  VED_REQUEST_FAULT,           false, false},
    {word::kRequestTooLarge,       true,   413,  VED_REQUEST_FAULT,           false, false},
    {word::kMethodNotAllowed,      true,   405,  VED_REQUEST_FAULT,           false, false},
    {word::kUnsupportedEncoding,   true,   415,  VED_REQUEST_FAULT,           false, false},
    {word::kResponseTooLarge,      false,  500,  VED_REQUEST_FAULT,           false, false},
    {word::kServerBusy,            false,  503,  VED_REQUEST_BUSY,            true,  false},
    {word::kServerError,           false,  500,  VED_REQUEST_FAULT,           false, false},
    {word::kDatabaseBusy,          false,  503,  VED_REQUEST_BUSY,            true,  true},
    {word::kDatabaseCorrupt,       false,  500,  VED_REQUEST_FAULT,           false, true},
    {word::kDatabaseUnavailable,   false,  503,  VED_REQUEST_FAULT,           false, true},
    {word::kDatabaseError,         false,  500,  VED_REQUEST_FAULT,           false, true},
};
// clang-format on

// What a word not in the table means: a server failure, status 500.
inline constexpr FaultWord kUnknownFaultWord = {{}, false, 500, VED_REQUEST_FAULT, false, false};

// The table's entry for `word` (compared whole, letter case included), or
// kUnknownFaultWord.
constexpr const FaultWord &faultWord(std::string_view word) {
    for (const FaultWord &w : kFaultWords)
        if (w.word == word) return w;
    return kUnknownFaultWord;
}

// A Fault as both sides read it: the word, the facts the host acts on, and
// the text for people. On the wire the faultstring is "WORD: message" and
// the facts travel in the Fault's <detail>.
struct Fault {
    Fault() = default;
    Fault(std::string_view word_, std::string message_, std::vector<int> ids_ = {})
        : word(word_), message(std::move(message_)), ids(std::move(ids_)) {}

    std::string word;
    std::string message;
    std::string user;      // NotAuthorized: the user refused, when the server knows one
    std::string right;     // NotAuthorized: the right missing, "view" or "edit"
    std::string database;  // NotAuthorized: the database the right is granted on
    std::vector<int> ids;  // Exists, NotFound, Conflict: the destinations concerned

    // "WORD: message", the faultstring.
    std::string text() const;
};

// IDs joined by ',', as a Fault's detail and the server's texts write them.
std::string joinIds(const std::vector<int> &ids);

// The word a faultstring opens with: its text up to ": ", when that is a
// single word of letters; else empty.
std::string_view leadingWord(std::string_view faultString);

}  // namespace soap

#include "moncli/session.h"

#include <optional>
#include <utility>

#include "moncli/hosttrace.h"
#include "moncli/servers.h"
#include "soap/soap.h"

MONCLI_TRACE_UNIT();

namespace moncli {
namespace {

bool isNotAuthorized(const soap::Error &e) {
    return e.kind == soap::Error::Fault && e.fault.word == soap::word::kNotAuthorized;
}

std::string faultText(const soap::Error &e) {
    return e.code.empty() ? e.message : e.code + ": " + e.message;
}

// The code and text of a Fault envelope; nothing when `body` is not one.
std::optional<soap::Error> readFault(const std::string &body) {
    soap::Error error = soap::parseFault(body);
    if (error.kind != soap::Error::Fault) return std::nullopt;
    return error;
}

// The status of a refused request, by its Fault word.
SoapStatus statusOf(const soap::Error &fault) {
    return static_cast<SoapStatus>(soap::faultWord(fault.fault.word).hostStatus);
}

// The NotAuthorized Fault that came with a refusal, if one did.
std::optional<soap::Fault> refusalFault(const Exchange &reply) {
    std::optional<soap::Error> fault = reply.fault ? readFault(reply.body) : std::nullopt;
    if (fault && isNotAuthorized(*fault)) return fault->fault;
    return std::nullopt;
}

// "HTTP 401 Unauthorized (NotAuthorized: revoked)": the transport's words,
// and the Fault's when the refusal came with one.
std::string refusalText(const Exchange &reply) {
    std::optional<soap::Error> fault = reply.fault ? readFault(reply.body) : std::nullopt;
    if (!fault) return reply.error;
    return reply.error.empty() ? fault->message : reply.error + " (" + fault->message + ")";
}

}  // namespace

std::variant<std::unique_ptr<Session>, Session::OpenFailure> Session::open(
    std::unique_ptr<Transport> transport, std::string_view right) {
    MONCLI_TRACE_SCOPE(t, "openSession");
    std::unique_ptr<Session> session(new Session(std::move(transport)));
    Exchange reply = session->transport_->send(soap::accessRequest(right), RequestKind::Read);
    // Named after the exchange: of several servers, the one that answered.
    const std::string where = session->transport_->describe();
    switch (reply.status) {
    case kSoapOk:
        break;
    case kSoapNotAuthorized:
        // The server refused us outright; the command reports the user as
        // not authorized.
        session->note(where + " refused access: " + refusalText(reply));
        session->refusal_ = refusalFault(reply);
        t.exit(__LINE__, 0);
        return session;
    case kSoapTimeout:
        t.exit(__LINE__, static_cast<int>(reply.status));
        return OpenFailure{kExitTimeout, where + " did not answer in time: " + reply.error};
    case kSoapUnreachable:
        t.exit(__LINE__, static_cast<int>(reply.status));
        return OpenFailure{kExitUnavailable, "cannot reach " + where + ": " + reply.error};
    default:
        t.exit(__LINE__, static_cast<int>(reply.status));
        return OpenFailure{kExitProtocol, where + " gave no usable answer: " + reply.error};
    }
    MONCLI_TRACE_DETAIL(t, "access answer [%s]", reply.body.c_str());
    // The access answer, a Fault included, is read here and nowhere else.
    auto access = soap::parseAccess(reply.body);
    if (const bool *granted = std::get_if<bool>(&access)) {
        session->hasRight_ = *granted;
    } else {
        const soap::Error &e = std::get<soap::Error>(access);
        if (!isNotAuthorized(e)) {
            t.exit(__LINE__, 1);
            if (e.kind == soap::Error::Fault)
                return OpenFailure{kExitUnavailable, where + " could not answer: " + faultText(e)};
            std::string why = e.message;
            if (!reply.error.empty()) why += " (" + reply.error + ")";
            return OpenFailure{kExitProtocol, where + " gave no usable answer: " + why};
        }
        session->note(where + " refused access: " + e.message);
        session->refusal_ = e.fault;
    }
    t.exit(__LINE__, session->hasRight_ ? 1 : 0);
    return session;
}

int Session::query(std::string_view sql, const char **response) {
    MONCLI_TRACE_SCOPE(t, "sessionQuery");
    *response = nullptr;
    const RequestKind kind = requestKindOf(sql);
    Exchange reply = transport_->send(soap::queryRequest(sql), kind);
    if (reply.status != kSoapOk) {
        const std::string why = reply.status == kSoapNotAuthorized ? refusalText(reply) : reply.error;
        if (reply.status == kSoapNotAuthorized) refusal_ = refusalFault(reply);
        MONCLI_TRACE_ERROR(t, "request failed, status %d: %s", static_cast<int>(reply.status),
                           why.c_str());
        if (kind == RequestKind::Change && reply.requestSent && reply.status != kSoapNotAuthorized) {
            // The server may have made the change and lost only its answer.
            outcomeUnknown_ = true;
            note("the change sent to " + transport_->describe() +
                 " may or may not have been made: " + why +
                 "; look at the destinations before sending it again");
        } else {
            note("request to " + transport_->describe() + " failed: " + why);
        }
        return t.exit(__LINE__, static_cast<int>(reply.status));
    }
    std::string why;
    const int status = settle(std::move(reply), response, why);
    if (status != kSoapOk) MONCLI_TRACE_ERROR(t, "status %d: %s", status, why.c_str());
    return t.exit(__LINE__, status);
}

std::optional<int> Session::eventIds(std::list<std::string> &ids) {
    std::optional<Exchange> reply = transport_->eventIds(ids);
    if (!reply) return std::nullopt;
    MONCLI_TRACE_SCOPE(t, "sessionEventIds");
    const char *response = nullptr;
    std::string why;
    const int status = settle(std::move(*reply), &response, why);
    if (status != kSoapOk) MONCLI_TRACE_ERROR(t, "status %d: %s", status, why.c_str());
    return t.exit(__LINE__, status);
}

int Session::settle(Exchange reply, const char **response, std::string &why) {
    const std::string &answer = answers_.emplace_back(std::move(reply.body));
    *response = answer.c_str();
    if (!reply.fault) return kSoapOk;

    std::optional<soap::Error> fault = readFault(answer);
    SoapStatus status = kSoapFault;
    if (!fault) {
        status = kSoapGarbled;
        why = "the server's answer is not a usable SOAP envelope";
        if (!reply.error.empty()) why += " (" + reply.error + ")";
    } else {
        status = statusOf(*fault);
        why = "the server refused the request: " + faultText(*fault);
        if (status == kSoapNotAuthorized) refusal_ = fault->fault;
        // A change's fate (Exists, NotFound, Conflict) is the command's to
        // tell, with its own message once it is done: an edit that retries
        // after a Conflict and then succeeds says only that it succeeded.
        if (status == kSoapExists || status == kSoapNotFound || status == kSoapConflict) return status;
    }
    note(why);
    if (status == kSoapExists || status == kSoapNotFound || status == kSoapConflict) {
        toldByStatus_.resize(notes_.size());
        toldByStatus_.back() = true;
    }
    return status;
}

}  // namespace moncli

#include "moncli/session.h"

#include "moncli/hosttrace.h"
#include "soap/soap.h"

MONCLI_TRACE_UNIT();

namespace moncli {
namespace {

bool isNotAuthorized(const soap::Error &e) {
    return e.kind == soap::Error::Fault && e.message.rfind("NotAuthorized", 0) == 0;
}

std::string faultText(const soap::Error &e) {
    return e.code.empty() ? e.message : e.code + ": " + e.message;
}

// Status of an answer to a Query: a Fault or an envelope we cannot read is a
// failed request; a readable envelope of the wrong layout is left to the
// response parser, which reports it as such. A table read is kept in `table`.
SoapStatus classify(const std::string &body, std::optional<soap::PackedTable> &table,
                    std::string &why) {
    auto parsed = soap::parsePackedTable(body);
    if (soap::PackedTable *t = std::get_if<soap::PackedTable>(&parsed)) {
        table = std::move(*t);
        return kSoapOk;
    }
    const soap::Error *error = std::get_if<soap::Error>(&parsed);
    if (error->kind == soap::Error::Shape) return kSoapOk;
    if (error->kind == soap::Error::Fault) {
        why = "the server refused the request: " + faultText(*error);
        return isNotAuthorized(*error) ? kSoapNotAuthorized : kSoapFault;
    }
    why = "the server's answer is not a usable SOAP envelope: " + error->message;
    return kSoapGarbled;
}

}  // namespace

std::variant<std::unique_ptr<Session>, Session::OpenFailure> Session::open(
    std::unique_ptr<Transport> transport, std::string_view right) {
    MONCLI_TRACE_SCOPE(t, "openSession");
    std::unique_ptr<Session> session(new Session(std::move(transport)));
    const std::string where = session->transport_->describe();
    Reply reply = session->transport_->exchange(soap::accessRequest(right));
    switch (reply.status) {
    case kSoapOk:
        break;
    case kSoapNotAuthorized:
        // The server refused us outright; the command reports the user as
        // not authorized.
        session->note(where + " refused access: " + reply.error);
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
    auto access = soap::parseAccess(reply.body);
    if (const bool *granted = std::get_if<bool>(&access)) {
        session->mayView_ = *granted;
    } else {
        const soap::Error &e = std::get<soap::Error>(access);
        if (!isNotAuthorized(e)) {
            t.exit(__LINE__, 1);
            if (e.kind == soap::Error::Fault)
                return OpenFailure{kExitUnavailable, where + " could not answer: " + faultText(e)};
            return OpenFailure{kExitProtocol, where + " gave no usable answer: " + e.message};
        }
        session->note(where + " refused access: " + e.message);
    }
    t.exit(__LINE__, session->mayView_ ? 1 : 0);
    return session;
}

int Session::query(std::string_view sql, const char **response) {
    MONCLI_TRACE_SCOPE(t, "sessionQuery");
    *response = nullptr;
    Reply reply = transport_->exchange(soap::queryRequest(sql));
    if (reply.status != kSoapOk) {
        MONCLI_TRACE_ERROR(t, "request failed, status %d: %s", static_cast<int>(reply.status),
                           reply.error.c_str());
        note("request to " + transport_->describe() + " failed: " + reply.error);
        return t.exit(__LINE__, static_cast<int>(reply.status));
    }
    std::string why;
    Answer &answer = answers_.emplace_back();
    answer.body = std::move(reply.body);
    // Every answer is read from its text, whichever transport brought it.
    SoapStatus status = classify(answer.body, answer.table, why);
    *response = answer.body.c_str();
    if (status != kSoapOk) {
        MONCLI_TRACE_ERROR(t, "status %d: %s", static_cast<int>(status), why.c_str());
        note(why);
    }
    return t.exit(__LINE__, static_cast<int>(status));
}

const soap::PackedTable *Session::tableOf(const char *response) const {
    for (const Answer &a : answers_)
        if (a.body.c_str() == response) return a.table ? &*a.table : nullptr;
    return nullptr;
}

void Session::forgetTable(const char *response) {
    for (Answer &a : answers_)
        if (a.body.c_str() == response) a.table.reset();
}

int Session::eventIds(std::list<std::string> &ids) {
    MONCLI_TRACE_SCOPE(t, "sessionEventIds");
    const char *response = nullptr;
    int status = query("SELECT ID FROM TQCAT.EVNTSERVER", &response);
    if (status != kSoapOk) return t.exit(__LINE__, status);
    const soap::PackedTable *table = tableOf(response);
    if (table == nullptr || (table->rowCount > 0 && table->columns.size() != 1)) {
        note("the server's list of event destination IDs is not a one-column table");
        return t.exit(__LINE__, static_cast<int>(kSoapGarbled));
    }
    for (std::size_t i = 0; i < table->size(); ++i) ids.emplace_back(table->value(i));
    MONCLI_TRACE_DETAIL(t, "%zu event destinations", table->rowCount);
    // Nothing outside the session saw this answer: it goes now.
    answers_.pop_back();
    return t.exit(__LINE__, static_cast<int>(kSoapOk));
}

}  // namespace moncli

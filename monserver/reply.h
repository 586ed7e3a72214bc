// The answer to one request: a SOAP envelope and what kind of answer it is.
// The request handler, the editor and the HTTP layer all answer with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "soap/fault.h"

namespace monserver {

struct Reply {
    enum class Kind {
        Answer,         // a response envelope
        ClientFault,    // soap:Client: the request is refused
        ServerFault,    // soap:Server: the database or the server failed
        NotAuthorized,  // soap:Client "NotAuthorized: ...": no valid token, or the right is missing
    };
    Kind kind = Kind::Answer;
    std::string envelope;
    // Instead of `envelope`, an answer shared with other replies (the
    // server's recent answers): read either through text().
    std::shared_ptr<const std::string> shared = nullptr;
    // A Fault's word and facts, as the envelope carries them; empty for an answer.
    soap::Fault fault = {};

    bool isFault() const { return kind != Kind::Answer; }
    std::string_view text() const { return shared ? std::string_view(*shared) : std::string_view(envelope); }

    static Reply answer(std::string envelope);
    static Reply answer(std::shared_ptr<const std::string> envelope);
    // A Fault; its kind and faultcode are those of its word (soap/fault.h).
    static Reply refuse(soap::Fault fault);
    static Reply refuse(std::string_view word, std::string_view message);
};

// The NotAuthorized Faults. A missing right names the user, the right and
// the database, and its text the command that grants it.
namespace refusal {
soap::Fault mayNotView(std::string_view user, std::string_view database);
soap::Fault mayNotEdit(std::string_view user, std::string_view database, bool mayView);
soap::Fault invalidToken();
soap::Fault noToken();
// A token that has expired, or was replaced and its overlap is over, since `since`.
soap::Fault tokenEnded(std::string_view user, std::string_view since, bool replaced);
}  // namespace refusal

// The HTTP status that carries the reply: 200 for an answer, else its Fault
// word's (soap/fault.h): 4xx when the caller is at fault (a refusal for want
// of a token or a right is a 401), 5xx when the server or its database is.
unsigned httpStatus(const Reply &reply);

}  // namespace monserver

// The answer to one request: a SOAP envelope and what kind of answer it is.
// The request handler, the editor and the HTTP layer all answer with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

    bool isFault() const { return kind != Kind::Answer; }
    std::string_view text() const { return shared ? std::string_view(*shared) : std::string_view(envelope); }

    static Reply answer(std::string envelope);
    static Reply answer(std::shared_ptr<const std::string> envelope);
    // A Fault whose faultstring is "WORD: message".
    static Reply clientFault(std::string_view word, std::string_view message);
    static Reply serverFault(std::string_view word, std::string_view message);
    // A soap:Server Fault whose faultstring is already "WORD: message".
    static Reply serverFault(std::string_view faultString);
    static Reply notAuthorized(std::string_view message);
};

// The texts of the NotAuthorized Faults, after "NotAuthorized: ". A missing
// right names the user and the command that grants it on `database`.
namespace refusal {
std::string mayNotView(std::string_view user, std::string_view database);
std::string mayNotEdit(std::string_view user, std::string_view database, bool mayView);
std::string invalidToken();
std::string noToken();
}  // namespace refusal

// The HTTP status that carries a reply of this kind. SOAP 1.1 sends Faults
// with status 500; a refusal for want of a token or a right is a 401.
unsigned httpStatus(Reply::Kind kind);

}  // namespace monserver

#include "monserver/reply.h"

#include "soap/soap.h"

namespace monserver {
namespace {

Reply fault(Reply::Kind kind, std::string_view code, std::string_view word, std::string_view message) {
    std::string text(word);
    text += ": ";
    text += message;
    return {kind, soap::faultResponse(code, text)};
}

}  // namespace

Reply Reply::answer(std::string envelope) { return {Kind::Answer, std::move(envelope)}; }
Reply Reply::answer(std::shared_ptr<const std::string> envelope) { return {Kind::Answer, {}, std::move(envelope)}; }

Reply Reply::clientFault(std::string_view word, std::string_view message) {
    if (word == "NotAuthorized") return notAuthorized(message);
    return fault(Kind::ClientFault, "soap:Client", word, message);
}

Reply Reply::serverFault(std::string_view word, std::string_view message) {
    return fault(Kind::ServerFault, "soap:Server", word, message);
}

Reply Reply::serverFault(std::string_view faultString) {
    return {Kind::ServerFault, soap::faultResponse("soap:Server", faultString)};
}

Reply Reply::notAuthorized(std::string_view message) {
    return fault(Kind::NotAuthorized, "soap:Client", "NotAuthorized", message);
}

namespace refusal {

namespace {

std::string grant(std::string_view user, std::string_view database, const char *rights) {
    std::string out = "; monserver grant --db ";
    out.append(database).append(" ").append(user).append(" ").append(rights).append(" grants it");
    return out;
}

}  // namespace

std::string mayNotView(std::string_view user, std::string_view database) {
    return "user '" + std::string(user) + "' may not view event destinations" + grant(user, database, "--view");
}
std::string mayNotEdit(std::string_view user, std::string_view database, bool mayView) {
    return "user '" + std::string(user) + "' may not edit event destinations" +
           grant(user, database, mayView ? "--edit" : "--view --edit");
}
std::string invalidToken() { return "the access token is not valid"; }
std::string noToken() { return "no access token was sent"; }

}  // namespace refusal

unsigned httpStatus(Reply::Kind kind) {
    switch (kind) {
    case Reply::Kind::Answer: return 200;
    case Reply::Kind::NotAuthorized: return 401;
    case Reply::Kind::ClientFault:
    case Reply::Kind::ServerFault: break;
    }
    return 500;
}

}  // namespace monserver

#include "monserver/reply.h"

#include "soap/soap.h"

namespace monserver {

Reply Reply::answer(std::string envelope) { return {Kind::Answer, std::move(envelope)}; }
Reply Reply::answer(std::shared_ptr<const std::string> envelope) { return {Kind::Answer, {}, std::move(envelope)}; }

Reply Reply::refuse(soap::Fault fault) {
    const soap::FaultWord &word = soap::faultWord(fault.word);
    const Kind kind = fault.word == soap::word::kNotAuthorized ? Kind::NotAuthorized
                      : word.client                            ? Kind::ClientFault
                                                               : Kind::ServerFault;
    std::string envelope = soap::faultResponse(fault);
    return {kind, std::move(envelope), nullptr, std::move(fault)};
}

Reply Reply::refuse(std::string_view word, std::string_view message) {
    return refuse(soap::Fault(word, std::string(message)));
}

namespace refusal {

namespace {

soap::Fault missingRight(std::string_view user, std::string_view database, std::string_view right,
                         const char *grantFlags) {
    soap::Fault out;
    out.word = soap::word::kNotAuthorized;
    out.user = user;
    out.right = right;
    out.database = database;
    out.message.append("user '").append(user).append("' may not ").append(right);
    out.message.append(" event destinations; monserver grant --db ").append(database).append(" ");
    out.message.append(user).append(" ").append(grantFlags).append(" grants it");
    return out;
}

soap::Fault refused(std::string_view message) {
    soap::Fault out;
    out.word = soap::word::kNotAuthorized;
    out.message = message;
    return out;
}

}  // namespace

soap::Fault mayNotView(std::string_view user, std::string_view database) {
    return missingRight(user, database, "view", "--view");
}
soap::Fault mayNotEdit(std::string_view user, std::string_view database, bool mayView) {
    return missingRight(user, database, "edit", mayView ? "--edit" : "--view --edit");
}
soap::Fault invalidToken() { return refused("the access token is not valid"); }
soap::Fault noToken() { return refused("no access token was sent"); }
soap::Fault tokenEnded(std::string_view user, std::string_view since, bool replaced) {
    // No user field: it names the user refused for want of a right, and
    // this token gives no right at all.
    return refused(std::string("the access token of user '")
                       .append(user)
                       .append(replaced ? "' was replaced; it stopped working at " : "' expired at ")
                       .append(since)
                       .append("; ask for a new one (monserver rotate-token)"));
}

}  // namespace refusal

unsigned httpStatus(const Reply &reply) {
    return reply.isFault() ? soap::faultWord(reply.fault.word).httpStatus : 200;
}

}  // namespace monserver

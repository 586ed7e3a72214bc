#include "moncli/servers.h"

#include <algorithm>
#include <utility>

#include "moncli/hosttrace.h"
#include "monserver/sql/lexer.h"
#include "soap/fault.h"
#include "soap/soap.h"

MONCLI_TRACE_UNIT();

namespace moncli {
namespace {

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "server A failed: why; server B failed: why".
std::string joined(const std::vector<std::string> &parts) {
    std::string out;
    for (const std::string &part : parts) {
        if (!out.empty()) out += "; ";
        out += part;
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> splitServerList(std::string_view text, std::string &error) {
    std::vector<std::string> urls;
    std::size_t start = 0;
    for (std::size_t position = 1;; ++position) {
        const std::size_t comma = text.find(',', start);
        const std::string_view entry = trimmed(text.substr(start, comma - start));
        if (entry.empty()) {
            error = "--server '" + std::string(text) + "' has no URL at position " +
                    std::to_string(position) +
                    ": give one URL or several separated by commas, "
                    "http://HOST:PORT[/PATH],https://HOST:PORT[/PATH]";
            return std::nullopt;
        }
        if (std::find(urls.begin(), urls.end(), entry) != urls.end()) {
            error = "--server names " + std::string(entry) + " twice";
            return std::nullopt;
        }
        urls.emplace_back(entry);
        if (comma == std::string_view::npos) return urls;
        start = comma + 1;
    }
}

RequestKind requestKindOf(std::string_view sql) {
    using monserver::sql::Token;
    monserver::sql::Lexer lexer(sql);
    Token token;
    lexer.next(token);
    const bool reads = token.kind == Token::Word &&
                       (monserver::sql::sameWord(token.spelling, "SELECT") ||
                        monserver::sql::sameWord(token.spelling, "HISTORY") ||
                        monserver::sql::sameWord(token.spelling, "TEST"));
    if (!reads) return RequestKind::Change;
    // One statement: a ';' may end it, but nothing may follow.
    for (lexer.next(token); token.kind != Token::End; lexer.next(token)) {
        if (token.kind == Token::Bad) return RequestKind::Change;
        if (token.kind == Token::Symbol && token.spelling == ";") {
            lexer.next(token);
            return token.kind == Token::End ? RequestKind::Read : RequestKind::Change;
        }
    }
    return RequestKind::Read;
}

ServerList::ServerList(std::vector<Server> servers, double seconds, Tell tell, Clock clock)
    : servers_(std::move(servers)),
      time_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds))),
      tell_(std::move(tell)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool ServerList::isAnswer(const Exchange &reply) {
    if (reply.status == kSoapNotAuthorized) return true;
    if (reply.status != kSoapOk) return false;
    if (!reply.fault) return true;
    const soap::Error e = soap::parseFault(reply.body);
    return e.kind == soap::Error::Fault && soap::faultWord(e.fault.word).client;
}

Exchange ServerList::send(const std::string &envelope, RequestKind kind) {
    MONCLI_TRACE_SCOPE(t, "serverExchange");
    if (servers_.empty()) return {kSoapUnreachable, {}, "no server is named", false, false};
    const auto deadline = clock_() + time_;
    const bool change = kind == RequestKind::Change;
    std::vector<std::string> failures;
    Exchange last;
    std::size_t lastIndex = current_;
    for (std::size_t k = 0; k < servers_.size(); ++k) {
        const std::size_t i = (current_ + k) % servers_.size();
        const Server &server = servers_[i];
        const std::chrono::duration<double> left = deadline - clock_();
        if (left.count() < 0.001) {
            MONCLI_TRACE_ERROR(t, "no time left for %s", server.url.c_str());
            last = {kSoapTimeout, {}, "the time for one exchange (--timeout) was spent", false,
                    false};
            failures.push_back("server " + server.url + " not tried: " + last.error);
            continue;
        }
        Exchange reply = server.transport->exchangeWithin(envelope, left.count(), kind);
        if (isAnswer(reply)) {
            MONCLI_TRACE_DETAIL(t, "%s %s by %s", change ? "change" : "read",
                                reply.fault ? "refused" : "answered", server.url.c_str());
            current_ = i;
            reached_ = i;
            tellAnswered(i, failures);
            return reply;
        }
        MONCLI_TRACE_ERROR(t, "%s to %s failed (status %d, %s): %s", change ? "change" : "read",
                           server.url.c_str(), static_cast<int>(reply.status),
                           reply.requestSent ? "sent" : "never sent", reply.error.c_str());
        // A change that may have arrived goes nowhere else: its outcome is
        // that server's to tell.
        if (change && reply.requestSent) {
            current_ = i;
            reached_ = i;
            return reply;
        }
        std::string why = reply.error;
        if (reply.fault) {
            const soap::Error e = soap::parseFault(reply.body);
            why = e.code.empty() ? e.message : e.code + ": " + e.message;
            if (!reply.error.empty()) why += " (" + reply.error + ")";
        }
        failures.push_back("server " + server.url + " failed: " + why);
        last = std::move(reply);
        lastIndex = i;
    }
    // When the last server tried sent a Fault of its own trouble, that Fault
    // is the answer the user reads; the others' failures are told here.
    if (last.status == kSoapOk) {
        reached_ = lastIndex;
        failures.pop_back();
        if (!failures.empty() && tell_) tell_(joined(failures));
        return last;
    }
    reached_.reset();
    if (servers_.size() > 1) last.error = joined(failures);
    return last;
}

std::string ServerList::describe() const {
    if (reached_) return "server " + servers_[*reached_].url;
    std::string out = servers_.size() == 1 ? "server " : "servers ";
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        if (i > 0) out += ", ";
        out += servers_[i].url;
    }
    return out;
}

void ServerList::tellAnswered(std::size_t index, const std::vector<std::string> &failures) {
    if (told_ == index || (!told_ && index == 0)) return;
    told_ = index;
    std::string text = "answered by server " + servers_[index].url;
    if (!failures.empty()) text += " (" + joined(failures) + ")";
    if (tell_) tell_(text);
}

}  // namespace moncli

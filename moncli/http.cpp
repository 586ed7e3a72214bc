// The HTTP transport, built as a plugin that moncli loads only when it talks
// to a remote server, so that the in-process path never pays for starting
// the HTTP and TLS libraries.
#include <httplib.h>

#include <chrono>

#include "moncli/http.h"
#include "soap/soap.h"

namespace moncli {
namespace {

class HttpTransport final : public Transport {
public:
    HttpTransport(const HttpTarget &target, std::optional<std::string> token, double timeout)
        : client_(target.origin), path_(target.path), url_(target.origin + target.path),
          timeout_(timeout) {
        auto whole = static_cast<time_t>(timeout);
        auto micros = static_cast<time_t>((timeout - static_cast<double>(whole)) * 1e6);
        client_.set_connection_timeout(whole, micros);
        client_.set_read_timeout(whole, micros);
        client_.set_write_timeout(whole, micros);
        client_.set_keep_alive(true);
        headers_.emplace("Accept", "text/xml");
        headers_.emplace("SOAPAction", "\"\"");
        if (token) headers_.emplace("Authorization", "Bearer " + *token);
    }

    Reply exchange(const std::string &envelope) override {
        httplib::Request request;
        request.method = "POST";
        request.path = path_;
        request.headers = headers_;
        request.set_header("Content-Type", "text/xml; charset=utf-8");
        request.body = envelope;
        std::string body;
        bool tooLarge = false;
        request.content_receiver = [&](const char *data, std::size_t length, uint64_t,
                                       uint64_t) {
            if (body.size() + length > soap::kMaxEnvelope) {
                tooLarge = true;
                return false;
            }
            body.append(data, length);
            return true;
        };
        const auto started = std::chrono::steady_clock::now();
        httplib::Result result = client_.send(request);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        if (!result) {
            httplib::Error e = result.error();
            if (tooLarge)
                return {kSoapGarbled, {},
                        "the answer is larger than " + std::to_string(soap::kMaxEnvelope) +
                            " bytes"};
            if (e == httplib::Error::ConnectionTimeout ||
                ((e == httplib::Error::Read || e == httplib::Error::Write) &&
                 elapsed >= timeout_ * 0.9))
                return {kSoapTimeout, {}, "no answer within " + seconds() + " s"};
            if (e == httplib::Error::Connection)
                return {kSoapUnreachable, {}, "cannot connect to " + url_};
            if (e == httplib::Error::Read)
                return {kSoapGarbled, {},
                        "the answer from " + url_ + " was cut off or is not HTTP"};
            return {kSoapUnreachable, {}, "exchange with " + url_ + " failed: " + to_string(e)};
        }
        const int status = result->status;
        if (status == 200) return {kSoapOk, std::move(body), {}};
        auto parsed = soap::parseAccess(body);
        const auto *fault = std::get_if<soap::Error>(&parsed);
        if (fault != nullptr && fault->kind != soap::Error::Fault) fault = nullptr;
        if (status == 401 || status == 403) {
            std::string why = "HTTP " + std::to_string(status) + " " + reason(status);
            if (fault != nullptr) why += " (" + fault->message + ")";
            return {kSoapNotAuthorized, std::move(body), why};
        }
        // A SOAP Fault may come with an HTTP error status: pass it on as an answer.
        if (fault != nullptr) return {kSoapOk, std::move(body), {}};
        return {kSoapHttpError, std::move(body),
                "HTTP " + std::to_string(status) + " " + reason(status) + " from " + url_};
    }

    std::string describe() const override { return "server " + url_; }

private:
    static std::string reason(int status) {
        switch (status) {
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "";
        }
    }
    std::string seconds() const {
        char text[32];
        std::snprintf(text, sizeof text, "%g", timeout_);
        return text;
    }

    httplib::Client client_;
    std::string path_;
    std::string url_;
    double timeout_;
    httplib::Headers headers_;
};

}  // namespace

}  // namespace moncli

using moncli::HttpTransport;

// The plugin's one entry: a new transport, owned by the caller; `token` may
// be null.
extern "C" __attribute__((visibility("default"))) moncli::Transport *moncliHttpTransport(
    const moncli::HttpTarget *target, const char *token, double timeoutSeconds) {
    std::optional<std::string> bearer;
    if (token != nullptr) bearer = token;
    return new HttpTransport(*target, std::move(bearer), timeoutSeconds);
}

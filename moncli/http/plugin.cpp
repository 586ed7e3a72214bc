// The HTTP transport, built as a plugin that moncli loads only when it talks
// to a remote server, so that the in-process path never pays for starting
// the HTTP and TLS libraries. libcurl does the HTTP: one deadline for the
// whole exchange, the usual proxy variables, no redirects followed.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "moncli/http.h"

namespace moncli {
namespace {

struct CurlFree {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// libcurl's global state, set up once for the life of the process.
struct CurlGlobal {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    CurlGlobal() = default;
    CurlGlobal(const CurlGlobal &) = delete;
    CurlGlobal &operator=(const CurlGlobal &) = delete;
    ~CurlGlobal() {
        if (rc == CURLE_OK) curl_global_cleanup();
    }
};

// The body of one answer, refused as soon as it would pass `limit`.
struct Download {
    CURL *handle;
    std::size_t limit;
    std::string body;
    bool tooLarge = false;
};

std::size_t collect(char *data, std::size_t size, std::size_t count, void *user) {
    auto &d = *static_cast<Download *>(user);
    const std::size_t length = size * count;
    if (length > d.limit - d.body.size()) {
        d.tooLarge = true;
        return 0;  // ends the transfer
    }
    if (d.body.empty()) {
        // A body of announced length is held once, without copies as it grows.
        curl_off_t announced = -1;
        curl_easy_getinfo(d.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > 0 && static_cast<std::size_t>(announced) <= d.limit)
            d.body.reserve(static_cast<std::size_t>(announced));
    }
    d.body.append(data, length);
    return length;
}

std::string reason(long status) {
    switch (status) {
    case 401: return " Unauthorized";
    case 403: return " Forbidden";
    case 404: return " Not Found";
    case 413: return " Payload Too Large";
    case 431: return " Request Header Fields Too Large";
    case 500: return " Internal Server Error";
    case 503: return " Service Unavailable";
    default: return "";
    }
}

bool isXml(const char *contentType) {
    if (contentType == nullptr) return true;  // unnamed: the body decides
    std::string type(contentType);
    for (char &c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type.find("xml") != std::string::npos;
}

class HttpTransport final : public Transport {
public:
    HttpTransport(const HttpTarget &target, const HttpSettings &settings)
        : handle_(curl_easy_init()), url_(target.origin + target.path),
          timeout_(settings.timeoutSeconds), maxAnswer_(settings.maxAnswer) {
        for (const char *line : {"Content-Type: text/xml; charset=utf-8", "Accept: text/xml",
                                 "SOAPAction: \"\"", "Expect:"})
            addHeader(line);
        if (settings.token) addHeader("Authorization: Bearer " + *settings.token);
        CURL *h = handle_.get();
        if (h == nullptr) return;
        curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxAnswer_));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail_);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "moncli");
        // Our headers, the token's among them, go only to the server: never
        // into a proxy's CONNECT, and a loopback server is reached directly
        // whatever the proxy variables say.
        curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
        if (target.loopback) {
            curl_easy_setopt(h, CURLOPT_PROXY, "");
            curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        }
        if (!settings.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.caFile.c_str());
    }

    bool usable() const { return handle_ != nullptr && headersComplete_; }

    Exchange exchange(const std::string &envelope) override {
        return exchangeWithin(envelope, timeout_, RequestKind::Change);
    }

    Exchange exchangeWithin(const std::string &envelope, double seconds, RequestKind kind) override {
        CURL *h = handle_.get();
        // A change goes out on a connection of its own. On a kept one, libcurl
        // sends a request again on a new connection when the old one closes
        // without a byte of answer; had the server taken the change and died,
        // the second try would be refused, and the change would look as if it
        // had never left and go to the next server.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, kind == RequestKind::Change ? 1L : 0L);
        limit_ = seconds;
        const long ms = std::max(1L, std::lround(seconds * 1000));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
        Download download{h, maxAnswer_, {}, false};
        detail_[0] = '\0';
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, envelope.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
        const CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            Exchange failure = failed(rc, download.tooLarge);
            failure.requestSent = !neverSent(rc);
            return failure;
        }

        long status = 0;
        const char *type = nullptr;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
        const bool xml = isXml(type);
        if (status == 200) {
            if (!xml)
                return {kSoapGarbled, {}, "the answer from " + url_ + " is " + type + ", not XML"};
            return {kSoapOk, std::move(download.body), {}, false};
        }
        const std::string http = "HTTP " + std::to_string(status) + reason(status);
        if (status == 401 || status == 403)
            return {kSoapNotAuthorized, std::move(download.body), http, xml};
        // The server answers a Fault with an error status and an XML body.
        if (status >= 400 && xml) return {kSoapOk, std::move(download.body), http, true};
        return {kSoapHttpError, {}, http + " from " + url_};
    }

    std::string describe() const override { return "server " + url_; }

private:
    // Appends to the list, whose head stays the same once it exists.
    void addHeader(const std::string &line) {
        if (!headersComplete_) return;
        curl_slist *list = curl_slist_append(headers_.get(), line.c_str());
        if (list == nullptr) headersComplete_ = false;
        else if (!headers_) headers_.reset(list);
    }

    Exchange failed(CURLcode rc, bool tooLarge) const {
        const std::string detail = detail_[0] != '\0' ? detail_ : curl_easy_strerror(rc);
        switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return {kSoapTimeout, {}, "no answer within " + seconds() + " s"};
        case CURLE_FILESIZE_EXCEEDED:
            return tooLargeReply();
        case CURLE_WRITE_ERROR:
            if (tooLarge) return tooLargeReply();
            break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {kSoapUnreachable, {}, connectFailure(rc)};
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_WEIRD_SERVER_REPLY:
            if (speaksTls())
                return {kSoapGarbled, {},
                        "its port speaks TLS, not plain HTTP: use https://" +
                            url_.substr(kPlain.size())};
            [[fallthrough]];
        case CURLE_PARTIAL_FILE:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return {kSoapGarbled, {},
                    "the answer from " + url_ + " was cut off or is not HTTP (" + detail + ")"};
        default:
            break;
        }
        return {kSoapUnreachable, {}, "exchange with " + url_ + " failed: " + detail};
    }

    // Whether the request of a failed exchange certainly never left: no
    // connection was made (refused, no route, no name, the TLS handshake
    // failed, or the time ran out before), so no byte of it was written.
    bool neverSent(CURLcode rc) const {
        if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
            rc == CURLE_COULDNT_RESOLVE_PROXY)
            return true;
        curl_off_t ready = 0;
        long written = 0;
        CURL *h = handle_.get();
        if (curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &ready) != CURLE_OK ||
            curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK)
            return false;
        return ready == 0 && written == 0;
    }

    static constexpr std::string_view kPlain = "http://";

    // Whether the port of an http:// URL that gave no HTTP answer takes a
    // TLS handshake instead. Only the handshake is made, never a request,
    // so no token is sent and the certificate needs no check.
    bool speaksTls() const {
        if (url_.compare(0, kPlain.size(), kPlain) != 0) return false;
        std::unique_ptr<CURL, CurlFree> probe(curl_easy_init());
        if (!probe) return false;
        const std::string https = "https://" + url_.substr(kPlain.size());
        CURL *h = probe.get();
        curl_easy_setopt(h, CURLOPT_URL, https.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // A handshake takes a moment; the rest of the time may be another
        // server's, so the probe takes at most half of what is left.
        curl_off_t spent = 0;
        curl_easy_getinfo(handle_.get(), CURLINFO_TOTAL_TIME_T, &spent);
        const long left = std::lround(limit_ * 1000) - static_cast<long>(spent / 1000);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::clamp(left / 2, 1L, 500L));
        return curl_easy_perform(h) == CURLE_OK;
    }

    // Why no connection was made, without the address: the caller names the
    // server once.
    std::string connectFailure(CURLcode rc) const {
        long error = 0;
        if (curl_easy_getinfo(handle_.get(), CURLINFO_OS_ERRNO, &error) == CURLE_OK && error != 0)
            return std::string("cannot connect: ") + std::strerror(static_cast<int>(error));
        return std::string("cannot connect: ") + curl_easy_strerror(rc);
    }

    Exchange tooLargeReply() const {
        return {kSoapGarbled, {},
                "the answer from " + url_ + " is larger than " + std::to_string(maxAnswer_) +
                    " bytes (see --max-answer)"};
    }

    std::string seconds() const {
        char text[32];
        std::snprintf(text, sizeof text, "%g", std::round(limit_ * 1000) / 1000);
        return text;
    }

    std::unique_ptr<CURL, CurlFree> handle_;
    std::unique_ptr<curl_slist, CurlFree> headers_;
    bool headersComplete_ = true;
    std::string url_;
    double timeout_;
    double limit_ = timeout_;  // the time of the exchange under way
    std::size_t maxAnswer_;
    char detail_[CURL_ERROR_SIZE] = {};
};

}  // namespace

}  // namespace moncli

// The plugin's one entry: a new transport, owned by the caller; null when
// libcurl cannot start.
extern "C" __attribute__((visibility("default"))) moncli::Transport *moncliHttpTransport(
    const moncli::HttpTarget *target, const moncli::HttpSettings *settings) {
    static const moncli::CurlGlobal global;
    if (global.rc != CURLE_OK) return nullptr;
    auto transport = std::make_unique<moncli::HttpTransport>(*target, *settings);
    return transport->usable() ? transport.release() : nullptr;
}

// The monitoring server over HTTP: each envelope is POSTed as text/xml, with
// "Authorization: Bearer TOKEN" when there is a token. HTTP 200 carries an
// answer; 401 and 403 mean "not authorized"; another error status with an
// XML body carries a SOAP Fault.
//
// The transport lives in a plugin (moncli_http.so) that is loaded on first
// use, so that runs against the in-process server never load the HTTP and
// TLS libraries.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "moncli/transport.h"

namespace moncli {

struct HttpTarget {
    std::string origin;     // scheme://host[:port]
    std::string path;       // "/" when the URL names none
    std::string host;       // the origin's host, without brackets
    bool loopback = false;  // the host is loopback: reached directly, never through a proxy
};

// Whether a URL's host (without brackets) names loopback: 127.0.0.0/8, ::1,
// localhost and names ending in .localhost.
bool isLoopbackHost(const std::string &host);

std::optional<HttpTarget> parseServerUrl(const std::string &url, std::string &error);

struct HttpSettings {
    std::optional<std::string> token;
    double timeoutSeconds = 10;  // one exchange, from connecting to the answer's last byte
    std::size_t maxAnswer = kDefaultMaxAnswer;  // larger answers are refused once they pass it
    std::string caFile;          // a PEM file of the CAs that verify https://; empty: the system's
};

// A token goes in clear over http:// to a host that is not loopback only
// when the user allows it; false with why and how in `error`. A loopback
// server is reached without a proxy, and over https:// a proxy only relays
// the encrypted stream, so no proxy ever reads a token unless the user
// allowed plain HTTP.
bool tokenMayTravel(const HttpTarget &target, const HttpSettings &settings, bool allowPlainHttp,
                    std::string &error);

// Null with a reason when the plugin cannot be loaded.
std::unique_ptr<Transport> openHttp(const HttpTarget &target, const HttpSettings &settings,
                                    std::string &error);

// Where the plugin is looked for: beside the executable's folder in the
// build tree, in the library folder after installing.
std::string defaultHttpPlugin();

}  // namespace moncli

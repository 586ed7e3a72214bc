// The monitoring server over HTTP: each envelope is POSTed as text/xml, with
// "Authorization: Bearer TOKEN" when there is a token. HTTP 401 and 403 mean
// "not authorized"; a SOAP Fault counts as an answer whatever the HTTP status.
//
// The transport lives in a plugin (moncli_http.so) that is loaded on first
// use, so that runs against the in-process server never load the HTTP and
// TLS libraries.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "moncli/transport.h"

namespace moncli {

struct HttpTarget {
    std::string origin;  // scheme://host[:port]
    std::string path;    // "/" when the URL names none
};

std::optional<HttpTarget> parseServerUrl(const std::string &url, std::string &error);

// Connect, send and read each give up after `timeoutSeconds`. Null with a
// reason when the plugin cannot be loaded.
std::unique_ptr<Transport> openHttp(const HttpTarget &target, std::optional<std::string> token,
                                    double timeoutSeconds, std::string &error);

// Where the plugin is looked for: beside the executable's folder in the
// build tree, in the library folder after installing.
std::string defaultHttpPlugin();

}  // namespace moncli

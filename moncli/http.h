// The monitoring server over HTTP: each envelope is POSTed as text/xml, with
// "Authorization: Bearer TOKEN" when there is a token. HTTP 401 and 403 mean
// "not authorized"; a SOAP Fault counts as an answer whatever the HTTP status.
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

// Connect, send and read each give up after `timeoutSeconds`.
std::unique_ptr<Transport> openHttp(const HttpTarget &target, std::optional<std::string> token,
                                    double timeoutSeconds);

}  // namespace moncli

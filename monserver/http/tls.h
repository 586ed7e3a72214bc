// The certificate and private key that `serve --tls-cert --tls-key` reads.
#pragma once

#include <string>

namespace monserver {

// Reads both PEM files. The key must be a regular file that neither group
// nor others may read or write, as moncli asks of a token file. False with
// the reason, and what to do about it, in `error`.
bool readTlsFiles(const std::string &certPath, const std::string &keyPath, std::string &cert, std::string &key,
                  std::string &error);

}  // namespace monserver

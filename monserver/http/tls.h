// The certificate and private key that `serve --tls-cert --tls-key` reads,
// and the pair that HTTPS handshakes present, which a reload replaces.
#pragma once

#include <gnutls/abstract.h>

#include <cstdint>
#include <memory>
#include <string>

namespace monserver {

// Reads both PEM files. The key must be a regular file that others may
// neither read nor write and that its group may not write; its group may
// read it only when that group is one this process runs in (root:monserver
// 0640, as Debian's ssl-cert group keeps keys), so that the key need not
// belong to the server, which could then overwrite it. False with the
// reason, and what to do about it, in `error`.
bool readTlsFiles(const std::string &certPath, const std::string &keyPath, std::string &cert, std::string &key,
                  std::string &error);

// A certificate chain and the private key of its first certificate.
class TlsPair;

// Parses the PEM texts and checks that the key is the first certificate's;
// null with the reason in `error`.
std::shared_ptr<const TlsPair> parseTlsPair(const std::string &cert, const std::string &key, std::string &error);

// From now on every handshake presents `pair`. Handshakes already under
// way keep the pair they took; a pair replaced stays in memory until the
// process ends (a few kB each), since a connection made with it may still
// refer to it.
void serveTlsPair(std::shared_ptr<const TlsPair> pair);

// Reads and parses both files again and serves the new pair; on any fault
// the pair served stays and `error` says why.
bool reloadTlsFiles(const std::string &certPath, const std::string &keyPath, std::string &error);

// When the certificate served ends (notAfter), in seconds since 1970; 0
// without TLS. A metric, and the reason for the warning below.
std::int64_t tlsCertificateEnd();
// A line for the log when the certificate served has expired, else empty;
// serve writes it at start and on every reload.
std::string tlsExpiryWarning();

// The GnuTLS certificate callback that presents the pair served, for
// libmicrohttpd's MHD_OPTION_HTTPS_CERT_CALLBACK. One pair per process.
gnutls_certificate_retrieve_function2 *tlsCertificateCallback();

}  // namespace monserver

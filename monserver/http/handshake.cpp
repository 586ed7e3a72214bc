#include "monserver/http/handshake.h"

#include <gnutls/gnutls.h>

namespace monserver {
namespace {

// The library's message and the connection closing come in turn on the
// thread of the connection's event loop.
thread_local bool handshakeFailed = false;

}  // namespace

bool isHandshakeMessage(std::string_view message) {
    return message == "Error: received handshake message out of context.";
}

void noteFailedHandshake() { handshakeFailed = true; }

std::optional<std::string> failedHandshake(MHD_Connection *connection, bool hadRequest) {
    if (!handshakeFailed || hadRequest) return std::nullopt;
    const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (info == nullptr || info->tls_session == nullptr) return std::nullopt;
    handshakeFailed = false;
    // Only what the session keeps in itself is read: the parameters of its
    // records may be gone once it failed.
    auto *session = static_cast<gnutls_session_t>(info->tls_session);
    // No key exchange chosen: the peer's hello never came, or was not TLS.
    if (gnutls_kx_get(session) == GNUTLS_KX_UNKNOWN)
        return std::string("no TLS hello: plain HTTP to the TLS port, or nothing sent");
    const gnutls_alert_description_t alert = gnutls_alert_get(session);
    if (alert != GNUTLS_A_CLOSE_NOTIFY) {
        const char *name = gnutls_alert_get_name(alert);
        return std::string("the peer refused it: ") + (name ? name : "alert " + std::to_string(alert));
    }
    return std::string("the peer ended it after the server's hello; does it trust the certificate?");
}

}  // namespace monserver

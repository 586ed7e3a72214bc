// A TLS connection whose handshake failed, as the log names it: the
// library's own message names neither the peer nor why.
#pragma once

#include <microhttpd.h>

#include <optional>
#include <string>
#include <string_view>

namespace monserver {

// True for the library's message on a failed handshake, which the line
// below replaces.
bool isHandshakeMessage(std::string_view message);

// Notes, on this event loop's thread, that the library said a handshake
// failed: the connection it failed on closes next on this thread.
void noteFailedHandshake();

// For a TLS connection closing on this thread after such a note, without
// a request ever come in: why its handshake failed ("no TLS hello: ...",
// "the peer refused it: ALERT", ...), and the note is taken. Nothing
// otherwise.
std::optional<std::string> failedHandshake(MHD_Connection *connection, bool hadRequest);

}  // namespace monserver

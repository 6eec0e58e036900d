// The TLS profiles of the listeners the program opens.
//
// The strict profile (ApplyServerProfile) serves the listeners of people and programs: the web server, the
// MCP server and the HTTP data listeners. TLS 1.2 and 1.3 only. TLS 1.2 offers only forward-secret suites: ephemeral elliptic-curve key exchange
// (ECDHE) with AES-GCM or ChaCha20-Poly1305 ciphers, for RSA and ECDSA certificates; key exchange by RSA
// (AES128-SHA, AES256-GCM-SHA384, ...), CBC modes, finite-field DHE and everything weaker are refused.
// TLS 1.3 keeps the library's own suites, all of them forward secret. No compression, no renegotiation.
//
// Safe to call from any thread on a context that no connection uses yet.
#pragma once

#include <openssl/ssl.h>

#include <string_view>

#include "platform/base/error.h"

namespace vaxo::platform::tls {

// The TLS 1.2 suites offered, in OpenSSL's names.
inline constexpr std::string_view kServerCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Puts the strict profile on a server context. Fails only when the library takes none of the suites (an
// OpenSSL built without them), in which case the context must not be used.
base::Status ApplyServerProfile(SSL_CTX* ctx);

// The device profile serves the listeners devices connect to (the MQTT broker's TLS and secure WebSocket
// listeners, the TCP and TCP CSV collectors' servers): TLS 1.2 at least with the library's own choice of
// suites, so that devices that offer only RSA key exchange or CBC suites connect too. No compression, no
// renegotiation.
base::Status ApplyDeviceProfile(SSL_CTX* ctx);

}  // namespace vaxo::platform::tls

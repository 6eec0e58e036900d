/*
 * Sets the protocol floor and options on a caller's OpenSSL context, and for the strict profile
 * its suite list. A failed step returns at once and leaves earlier settings in place.
 */
#include "platform/tls/tls.h"

#include <openssl/err.h>

#include <string>

namespace vaxo::platform::tls {

base::Status ApplyServerProfile(SSL_CTX* ctx) {
  if (ctx == nullptr) return base::Fail("tls: no context");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    // OpenSSL queues errors per thread; a leftover entry could mislead a later SSL_get_error on
    // this thread.
    ERR_clear_error();
    return base::Fail("tls: cannot set the lowest protocol version");
  }
  // OpenSSL needs a NUL-terminated string, which a string_view does not promise.
  const std::string ciphers(kServerCiphers);
  if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: none of the cipher suites is available");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  return base::Ok();
}

base::Status ApplyDeviceProfile(SSL_CTX* ctx) {
  if (ctx == nullptr) return base::Fail("tls: no context");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return base::Fail("tls: cannot set the lowest protocol version");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  return base::Ok();
}

}  // namespace vaxo::platform::tls

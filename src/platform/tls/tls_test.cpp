#include "platform/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace vaxo::platform::tls {
namespace {

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// A server context with a self-signed RSA certificate (RSA, so that key exchange by RSA is possible at
// all) and the profile on it.
Ctx ServerContext(bool device = false) {
  Ctx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  EXPECT_TRUE((device ? ApplyDeviceProfile(ctx.get()) : ApplyServerProfile(ctx.get())).has_value());
  return ctx;
}

// Runs a handshake in memory between `server` and a client limited to `version` and `ciphers`; returns
// the suite agreed on, or "" when the handshake failed.
std::string Handshake(SSL_CTX* server, int version, const char* ciphers) {
  Ctx cctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(cctx.get(), version);
  SSL_CTX_set_max_proto_version(cctx.get(), version);
  if (version == TLS1_3_VERSION) {
    SSL_CTX_set_ciphersuites(cctx.get(), ciphers);
  } else {
    // Security level 0: the client itself would offer anything, so only the server can refuse.
    SSL_CTX_set_security_level(cctx.get(), 0);
    if (SSL_CTX_set_cipher_list(cctx.get(), ciphers) != 1) return "";
  }
  Ssl c(SSL_new(cctx.get()), SSL_free);
  Ssl s(SSL_new(server), SSL_free);
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c.get(), cb, cb);
  SSL_set_bio(s.get(), sb, sb);
  SSL_set_connect_state(c.get());
  SSL_set_accept_state(s.get());
  for (int i = 0; i < 20; ++i) {
    int rc = SSL_do_handshake(c.get());
    int rs = SSL_do_handshake(s.get());
    if (rc == 1 && rs == 1) return SSL_get_cipher_name(c.get());
    bool cw = rc == 1 || SSL_get_error(c.get(), rc) == SSL_ERROR_WANT_READ;
    bool sw = rs == 1 || SSL_get_error(s.get(), rs) == SSL_ERROR_WANT_READ;
    if (!cw || !sw) return "";
  }
  return "";
}

TEST(ServerProfile, OffersOnlyForwardSecretSuites) {
  Ctx server = ServerContext();
  struct Case {
    int version;
    const char* ciphers;
    const char* agreed;  // "" = refused
  } cases[] = {
      {TLS1_2_VERSION, "AES128-SHA", ""},
      {TLS1_2_VERSION, "AES256-GCM-SHA384", ""},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", ""},  // forward secret, but CBC
      {TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", ""},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      {TLS1_1_VERSION, "ECDHE-RSA-AES128-SHA", ""},
      {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Handshake(server.get(), c.version, c.ciphers), c.agreed) << c.ciphers;
  }
}

// Devices that offer only RSA key exchange or CBC suites connect to the device profile; below TLS 1.2
// nothing does.
TEST(DeviceProfile, TakesTheLibrarysSuitesFromTls12On) {
  Ctx server = ServerContext(true);
  struct Case {
    int version;
    const char* ciphers;
    const char* agreed;  // "" = refused
  } cases[] = {
      {TLS1_2_VERSION, "AES128-SHA", "AES128-SHA"},
      {TLS1_2_VERSION, "AES256-GCM-SHA384", "AES256-GCM-SHA384"},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA"},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {TLS1_1_VERSION, "ECDHE-RSA-AES128-SHA", ""},
      {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Handshake(server.get(), c.version, c.ciphers), c.agreed) << c.ciphers;
  }
}

}  // namespace
}  // namespace vaxo::platform::tls

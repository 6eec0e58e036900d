// The TLS and WebSocket listeners, against an in-process broker on loopback: TLS set-up failures,
// client-certificate checking, the WebSocket handshake's subprotocol and MQTT over binary frames; and
// Stop on a shared runtime with every kind of connection open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "datacollectors/mqttBroker/broker/broker.h"
#include "platform/http/server.h"
#include "platform/mqtt/mqtt.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"

namespace vaxo::datacollectors::mqttbroker {
namespace {

namespace fs = std::filesystem;
using platform::mqtt::Packet;
using platform::mqtt::Type;
using namespace std::chrono_literals;

// A test CA, a server certificate for 127.0.0.1 and a client certificate, all signed by the CA.
struct Certs {
  // Must stay above dir, which is initialised from it: members are initialised in declaration
  // order, not in the order a constructor mentions them.
  platform::testing::TempDir tmp{"mqtt-certs"};
  fs::path dir = tmp.Path();
  // The CA signs itself, so its key is passed as both subject key and signer, with no issuer. Its
  // private key is never written to disk and is freed at the end, so no further certificate can be
  // issued after construction.
  Certs() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = Make(ca_key, ca_key, nullptr, "test ca", true);
    Write("root.crt", ca, nullptr);
    for (const char* who : {"server", "client"}) {
      EVP_PKEY* k = EVP_EC_gen("P-256");
      X509* x = Make(k, ca_key, ca, who, false);
      // Write skips whichever argument is null, which puts the certificate and its key into
      // separate files.
      Write(std::string(who) + ".crt", x, nullptr);
      Write(std::string(who) + ".key", nullptr, k);
      X509_free(x);
      EVP_PKEY_free(k);
    }
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  // The temporary stream is closed at the end of the statement, so the file is complete when this
  // returns. An existing file is replaced.
  void Put(const std::string& name, const std::string& text) const { std::ofstream(dir / name) << text; }

 private:
  // Builds and signs one certificate. A null issuer makes it self-signed, and then signer has to
  // be the private half of key. The caller frees the result.
  static X509* Make(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool is_ca) {
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(x, 2);
    // Static, so the numbers keep rising across Certs objects. Every CA here has the same name,
    // and a repeated issuer and serial pair would name two different certificates.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Valid from an hour ago until a day ahead, so the certificate is already in force when the
    // test uses it.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
    X509V3_CTX ctx;
    // Extension values can refer to the issuer or the subject, so the context names both; a
    // self-signed certificate is its own issuer.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto ext = [&](int nid, const char* value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    };
    ext(NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
    // The tests connect by address, so the name is given as an IP entry and not as a DNS one.
    if (!is_ca) ext(NID_subject_alt_name, "IP:127.0.0.1");
    // Signing comes last because the signature covers all the fields and extensions set above; a
    // later change would invalidate it.
    X509_sign(x, signer, EVP_sha256());
    return x;
  }
  void Write(const std::string& name, X509* x, EVP_PKEY* k) const {
    FILE* f = std::fopen(Path(name).c_str(), "w");
    if (x) PEM_write_X509(f, x);
    // The null cipher writes the key unencrypted, so loading it needs no passphrase.
    if (k) PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
};

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{.tv_sec = 5, .tv_usec = 0};  // every read below is bounded
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// MQTT over TLS with a blocking OpenSSL client: whether the CONNECT got a CONNACK accepting it.
bool TlsConnect(int port, const Certs& certs, bool with_client_cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, certs.Path("root.crt").c_str(), nullptr);
  // The client checks the server too: the handshake fails unless the server's certificate chains
  // to the test CA loaded above.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (with_client_cert) {
    SSL_CTX_use_certificate_file(ctx, certs.Path("client.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, certs.Path("client.key").c_str(), SSL_FILETYPE_PEM);
  }
  int fd = Dial(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  bool ok = false;
  // The descriptor is tested first, so a failed Dial never reaches the handshake and the function
  // returns false after the usual cleanup.
  if (fd >= 0 && SSL_connect(ssl) == 1) {
    Packet c{.type = Type::Connect, .protocol_name = "MQTT", .protocol_level = 4, .keepalive = 30, .client_id = "tls1"};
    c.SetFlag(platform::mqtt::kFlagCleanSession, true);
    std::string bytes = platform::mqtt::Encode(c);
    if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0) {
      // TLS 1.3 reports a refused client certificate only at the first read.
      platform::mqtt::Decoder dec;
      char buf[256];
      // A CONNACK may arrive in pieces. The decoder keeps what it has been fed, and the loop gives
      // up after ten reads, or sooner on a close, an error or the socket's read limit.
      for (int i = 0; i < 10 && !ok; ++i) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        dec.Feed(std::string_view(buf, static_cast<size_t>(n)));
        auto p = dec.Next();
        // The outer test is for a decoding error, the inner one for a packet that is not complete
        // yet. Return code 0 means the connection was accepted.
        if (p && *p) ok = (*p)->type == Type::Connack && (*p)->return_code == 0;
      }
    }
  }
  // A refused handshake leaves entries in this thread's OpenSSL error queue, where they could
  // confuse the error check of a later connection.
  ERR_clear_error();
  SSL_free(ssl);
  // SSL_set_fd does not pass ownership of the descriptor, so SSL_free leaves it open.
  if (fd >= 0) close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

TEST(NewTLSConfig, Failures) {
  Certs certs;
  certs.Put("bad.crt", "not a certificate");
  certs.Put("empty.crt", "");
  // PEM framing without a certificate inside: the file can be read and is not empty, so it gets
  // past the "open" and "read" errors and fails at parsing.
  certs.Put("nocerts.crt", "-----BEGIN NOTHING-----\n-----END NOTHING-----\n");
  const std::string d = certs.dir.string();
  struct Case {
    std::string ca, cert, key;
    const char* want;  // prefix of the error; "" for success
  } cases[] = {
      {"", "server.crt", "server.key", ""},
      {"root.crt", "server.crt", "server.key", ""},
      {"", "bad.crt", "server.key", "error parsing X509 certificate/key pair: "},
      {"", "server.crt", "bad.crt", "error parsing X509 certificate/key pair: "},
      {"", "server.crt", "client.key", "error parsing X509 certificate/key pair: "},  // not its key
      {"", "missing.crt", "server.key", "error parsing X509 certificate/key pair: "},
      {"empty.crt", "server.crt", "server.key", "read "},
      {"missing.crt", "server.crt", "server.key", "open "},
      {"nocerts.crt", "server.crt", "server.key", "failed to parse root ca certificate"},
      {"bad.crt", "server.crt", "server.key", "failed to parse root ca certificate"},
  };
  for (const auto& c : cases) {
    auto r = NewTLSConfig(true, c.ca, c.cert, c.key, d);
    std::string what = c.ca + "/" + c.cert + "/" + c.key;
    // An empty prefix marks success. It needs its own branch, because every string starts with ""
    // and an error would pass the check below.
    if (*c.want == '\0') {
      EXPECT_TRUE(r) << what << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_TRUE(r.error().Text().starts_with(c.want)) << what << ": " << r.error().Text();
    }
  }
}

TEST(CertNames, LastElementOrDefault) {
  Certs certs;
  // Only the last path element survives. "a/" ends in an empty one, and "." and ".." give an empty
  // name as well, which ChooseCertFiles below treats as not set.
  EXPECT_EQ(CertName("../../x.crt"), "x.crt");
  EXPECT_EQ(CertName("a/"), "");
  EXPECT_EQ(CertName(".."), "");
  EXPECT_EQ(CertName("."), "");
  // With the key gone, a single call shows both outcomes for an unset name: root.crt is found and
  // filled in, server.key is not and stays empty.
  fs::remove(certs.dir / "server.key");
  TLSInfo t{.CaFile = "", .CertFile = "/etc/ssl/mine.crt", .KeyFile = "..", .CertDir = certs.dir.string()};
  ChooseCertFiles(t);
  // A name that was given is cut to its last element but kept even though the folder has no
  // mine.crt.
  EXPECT_EQ(t.CertFile, "mine.crt");
  EXPECT_EQ(t.CaFile, "root.crt");  // present in the folder
  EXPECT_EQ(t.KeyFile, "");         // "server.key" is not there
}

// Returns null after recording the failure, so callers assert on the result before using it. Each
// caller stops the broker itself.
std::shared_ptr<Broker> Start(const Config& c) {
  auto b = NewBroker(c, nullptr, nullptr);
  EXPECT_TRUE(b) << b.error().Text();
  if (!b) return nullptr;
  (*b)->Start();
  return *b;
}

// A listener may get its port only after Start has returned, so the port is polled until it is
// non-zero. If that never happens the result is 0, which callers assert against.
template <typename F>
int WaitPort(F port) {
  platform::testing::Eventually([&] { return port() != 0; });
  return port();
}

TEST(TlsListener, VerifyRefusesClientsWithoutCertificate) {
  Certs certs;
  // Port "0" lets the system choose a free port, so tests do not collide with each other or with a
  // running broker.
  Config c{.IsTls = true, .TlsHost = "127.0.0.1", .TlsPort = "0"};
  c.TlsInfo = {.Verify = false, .CertFile = "server.crt", .KeyFile = "server.key", .CertDir = certs.dir.string()};
  auto plain = Start(c);
  ASSERT_TRUE(plain);
  int port = WaitPort([&] { return plain->TlsPort(); });
  ASSERT_NE(port, 0);
  EXPECT_TRUE(TlsConnect(port, certs, false));
  ASSERT_TRUE(plain->Stop());

  // Only Verify and CaFile change from the first broker, so the different outcome for a client
  // without a certificate comes from them.
  c.TlsInfo.Verify = true;
  c.TlsInfo.CaFile = "root.crt";
  auto verifying = Start(c);
  ASSERT_TRUE(verifying);
  port = WaitPort([&] { return verifying->TlsPort(); });
  ASSERT_NE(port, 0);
  EXPECT_FALSE(TlsConnect(port, certs, false));
  EXPECT_TRUE(TlsConnect(port, certs, true));
  ASSERT_TRUE(verifying->Stop());
}

// A raw WebSocket client: the handshake, then masked binary frames.
class WsClient {
 public:
  // A failed Dial leaves -1 here. The sends then do nothing, and Handshake returns an empty
  // string.
  explicit WsClient(int port) : fd_(Dial(port)) {}
  ~WsClient() {
    if (fd_ >= 0) close(fd_);
  }
  // The status line and headers of the answer to a handshake offering `protocols` (none when empty).
  std::string Handshake(const std::string& path, const std::string& protocols) {
    std::string req = "GET " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!protocols.empty()) req += "Sec-WebSocket-Protocol: " + protocols + "\r\n";
    req += "\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    // Reading byte by byte stops exactly after the blank line, so frames sent right behind the
    // headers stay in the socket for Next. A close or timeout ends the loop early and returns what
    // had arrived.
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd_, &ch, 1, 0) == 1) head.push_back(ch);
    return head;
  }
  void SendBinary(const std::string& data) {
    std::string f;
    // 0x82 is the final-fragment bit plus opcode 2, binary: each call sends one complete message.
    f.push_back(static_cast<char>(0x82));
    // Lengths below 126 fit in the second byte. Otherwise 126 announces a 16-bit length, high byte
    // first: 200 bytes are sent as 0xFE 0x00 0xC8. The high bit of the second byte says the
    // payload is masked.
    if (data.size() < 126) {
      f.push_back(static_cast<char>(0x80 | data.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(data.size() >> 8));
      f.push_back(static_cast<char>(data.size() & 0xff));
    }
    // The protocol requires clients to mask their frames. The four bytes are sent along and XORed
    // over the payload in turn, so byte 5 uses mask[1].
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < data.size(); ++i) f.push_back(static_cast<char>(data[i] ^ mask[i % 4]));
    send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }
  // The next MQTT packet carried in binary frames.
  std::optional<Packet> Next() {
    for (int i = 0; i < 20; ++i) {
      // The decoder is asked before the socket, since one frame can hold several packets and the
      // later ones are already buffered.
      auto r = dec_.Next();
      if (!r) return std::nullopt;
      if (*r) return std::move(**r);
      unsigned char h[2];
      if (!ReadAll(h, 2)) return std::nullopt;
      size_t len = h[1] & 0x7f;
      if (len == 126) {
        unsigned char l[2];
        if (!ReadAll(l, 2)) return std::nullopt;
        // Big-endian: 0x01 0x2C gives 300.
        len = (size_t{l[0]} << 8) | l[1];
      }
      std::string payload(len, '\0');
      if (len > 0 && !ReadAll(payload.data(), len)) return std::nullopt;
      // Frames with another opcode, such as a ping, are read in full and dropped, which keeps the
      // stream aligned on the next frame header.
      if ((h[0] & 0x0f) == 2) dec_.Feed(payload);
    }
    return std::nullopt;
  }

 private:
  // recv may return less than asked for, so it is repeated until n bytes are in. A close, an error
  // or the read timeout gives false.
  bool ReadAll(void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = recv(fd_, c, n, 0);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
  // Keeps a partly received packet between frames and between calls to Next.
  platform::mqtt::Decoder dec_;
};

TEST(WsListener, SubprotocolAndMqttOverFrames) {
  Config c{.IsWS = true, .WsPort = "0", .WsHost = "127.0.0.1"};
  auto b = Start(c);
  ASSERT_TRUE(b);
  int port = WaitPort([&] { return b->WsPort(); });
  ASSERT_NE(port, 0);

  struct Case {
    const char* offered;
    const char* status;
    const char* echoed;  // the Sec-WebSocket-Protocol answered, "" for none
  } cases[] = {
      {"mqtt", "HTTP/1.1 101", "mqtt"},
      {"mqttv3.1", "HTTP/1.1 101", "mqttv3.1"},
      {"", "HTTP/1.1 101", ""},
      {"mqtt, mqttv3.1", "HTTP/1.1 400", ""},
  };
  // Each case dials anew, because a connection can be upgraded only once. Offering two
  // subprotocols in one header is answered with 400, although each is accepted alone.
  for (const auto& k : cases) {
    WsClient ws(port);
    std::string head = ws.Handshake("/any/path", k.offered);
    EXPECT_TRUE(head.starts_with(k.status)) << k.offered << ": " << head;
    bool has = head.find("Sec-WebSocket-Protocol: ") != std::string::npos;
    EXPECT_EQ(has, *k.echoed != '\0') << head;
    if (*k.echoed) {
      EXPECT_NE(head.find(std::string("Sec-WebSocket-Protocol: ") + k.echoed + "\r\n"), std::string::npos);
    }
  }

  // MQTT across frames: a CONNECT split over two frames, an empty client id named by the remote address.
  WsClient sub(port), pub(port);
  ASSERT_TRUE(sub.Handshake("/mqtt", "mqtt").starts_with("HTTP/1.1 101"));
  ASSERT_TRUE(pub.Handshake("/", "mqtt").starts_with("HTTP/1.1 101"));
  Packet cp{.type = Type::Connect, .protocol_name = "MQTT", .protocol_level = 4, .keepalive = 30, .client_id = ""};
  cp.SetFlag(platform::mqtt::kFlagCleanSession, true);
  std::string bytes = platform::mqtt::Encode(cp);
  // The first five bytes are the two-byte fixed header, the two-byte name length and the "M" of
  // "MQTT", so the cut falls inside a field.
  sub.SendBinary(bytes.substr(0, 5));
  sub.SendBinary(bytes.substr(5));
  auto ack = sub.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, Type::Connack);
  EXPECT_EQ(ack->return_code, 0);
  auto sessions = b->SessionManager().List();
  ASSERT_EQ(sessions.size(), 1u);
  // The generated id is the address without the port.
  EXPECT_EQ(sessions[0]->ID(), "127.0.0.1");
  Packet s{.type = Type::Subscribe, .id = 1};
  s.filters = {{"w/#", 1}};
  sub.SendBinary(platform::mqtt::Encode(s));
  auto suback = sub.Next();
  ASSERT_TRUE(suback);
  EXPECT_EQ(suback->type, Type::Suback);

  cp.client_id = "wspub";
  pub.SendBinary(platform::mqtt::Encode(cp));
  ASSERT_TRUE(pub.Next());
  pub.SendBinary(platform::mqtt::Encode(Packet{.type = Type::Publish, .topic = "w/1", .payload = "hello"}));
  std::optional<Packet> got;
  // Skips other packets that may arrive first. A timeout or close gives an empty optional, which
  // also ends the loop.
  do {
    got = sub.Next();
  } while (got && got->type != Type::Publish);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "w/1");
  EXPECT_EQ(got->payload, "hello");
  ASSERT_TRUE(b->Stop());
}

TEST(WsListener, Ipv6HostFailsAndOthersRunOn) {
  Config c{.IsHost = true, .Host = "127.0.0.1", .Port = "0", .IsWS = true, .WsPort = "0", .WsHost = "::1"};
  auto b = Start(c);
  ASSERT_TRUE(b);
  // Waiting for the TCP port shows that the broker is up. The WebSocket listener that could not
  // use its host shows only as port 0, while Start and Stop both succeed.
  EXPECT_NE(WaitPort([&] { return b->TcpPort(); }), 0);
  EXPECT_EQ(b->WsPort(), 0);
  ASSERT_TRUE(b->Stop());
}

// Whether the peer closes `fd` within the socket's read bound (what it sends first is skipped).
bool ClosedByPeer(int fd) {
  char buf[512];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A peer that closes with unread input causes a reset instead of an orderly end, so both count
    // as closed.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;  // the bound passed
  }
}

bool ThreadNamed(const std::string& name) {
  // Linux lists each thread of the process as a directory here, with its name in the file comm.
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return true;
  }
  return false;
}

// Stop on the shared runtime with clients on every listener, a TCP connection that never sent CONNECT
// and one that never finished its TLS handshake: it returns well before its own 10 s wait, each peer
// sees its connection closed, the broker lets go of the runtime, and handlers queued after it are gone
// find nothing of it (the sanitizer build reports any use of the freed broker).
TEST(Stop, ClosesEveryConnectionOnTheSharedRuntime) {
  Certs certs;
  // With a single thread of each kind, a handler that blocks would stall everything else on the
  // runtime, so a Stop that depends on such a handler shows up as a timeout.
  auto runtime = platform::http::Runtime::Create({.io_threads = 1, .worker_threads = 1});
  // Nothing below times out by itself: only Stop ends these connections.
  Tunables t{.connect_timeout = base::Duration::Seconds(60)};
  Config c{.IsHost = true, .Host = "localhost", .Port = "0", .IsTls = true, .TlsHost = "127.0.0.1", .TlsPort = "0",
           .IsWS = true, .WsPort = "0", .WsHost = "127.0.0.1"};
  c.TlsInfo = {.Verify = false, .CertFile = "server.crt", .KeyFile = "server.key", .CertDir = certs.dir.string()};
  auto made = NewBroker(c, nullptr, nullptr, t, runtime);
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<Broker> b = std::move(*made);
  b->Start();
  ASSERT_NE(b->TcpPort(), 0);  // "localhost" was looked up and bound by Start itself
  int tls_port = WaitPort([&] { return b->TlsPort(); });
  int ws_port = WaitPort([&] { return b->WsPort(); });
  ASSERT_NE(tls_port, 0);
  ASSERT_NE(ws_port, 0);
  // A broker that was given a runtime must not start an I/O thread of its own.
  EXPECT_FALSE(ThreadNamed("mqtt-io"));

  auto connect = [](const std::string& id) {
    // Keepalive 0 switches the idle timeout off in MQTT, so silence alone cannot end these
    // clients.
    Packet p{.type = Type::Connect, .protocol_name = "MQTT", .protocol_level = 4, .keepalive = 0, .client_id = id};
    p.SetFlag(platform::mqtt::kFlagCleanSession, true);
    return platform::mqtt::Encode(p);
  };
  // Accepts run in order: once a later peer on the same listener is answered, the earlier one is the
  // broker's.
  int half_open = Dial(b->TcpPort());
  int in_handshake = Dial(tls_port);
  ASSERT_GE(half_open, 0);
  ASSERT_GE(in_handshake, 0);
  int client = Dial(b->TcpPort());
  ASSERT_GE(client, 0);
  std::string bytes = connect("tcp-client");
  ASSERT_EQ(send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  char ack[4];
  // A CONNACK is four bytes long, and MSG_WAITALL waits for all of them. Its arrival also shows
  // that half_open, dialled earlier on this listener, has been accepted.
  ASSERT_EQ(recv(client, ack, sizeof ack, MSG_WAITALL), 4);
  // This is the later peer for the TLS listener, which puts in_handshake in the broker's hands
  // before Stop runs.
  EXPECT_TRUE(TlsConnect(tls_port, certs, false));
  WsClient ws(ws_port);
  ASSERT_TRUE(ws.Handshake("/mqtt", "mqtt").starts_with("HTTP/1.1 101"));
  ws.SendBinary(connect("ws-client"));
  auto wsack = ws.Next();
  ASSERT_TRUE(wsack);
  EXPECT_EQ(wsack->type, Type::Connack);

  // Stop runs on another thread so that its duration can be measured; called directly, a hang
  // would block the test before any check.
  auto stopped = std::async(std::launch::async, [&] { return b->Stop().has_value(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "Stop waits on a connection it did not close";
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(ClosedByPeer(half_open));
  EXPECT_TRUE(ClosedByPeer(in_handshake));
  EXPECT_TRUE(ClosedByPeer(client));
  for (int fd : {half_open, in_handshake, client}) close(fd);
  // Counted while b still exists: Stop itself has to release the runtime, not the broker's
  // destructor. The one reference left is the test's own.
  EXPECT_EQ(runtime.use_count(), 1) << "the stopped broker still holds the shared runtime";

  b.reset();
  std::promise<void> flushed;
  // Posted once the broker has been destroyed, so handlers queued before it get their turn on the
  // single I/O thread while the test waits.
  boost::asio::post(runtime->Context(), [&] { flushed.set_value(); });
  EXPECT_EQ(flushed.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace vaxo::datacollectors::mqttbroker

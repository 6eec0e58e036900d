/*
 * Binds and writes a session's time limits and TLS files as JSON, opens and closes a server's
 * listening socket, and renders one session as text. Each Bind function uses the same member names
 * as its Write partner, so a name changed in one must change in the other or written sessions no
 * longer read back.
 */
#include "datacollectors/tcpsession/tcpsession.h"

namespace vaxo::datacollectors::tcpsession {

namespace json = platform::json;
namespace net = platform::net;

void BindTimeouts(json::Binder& t, Timeouts& x) {
  t.Field("readTimeout", &x.ReadTimeout).Field("writeTimeout", &x.WriteTimeout).Field("connTimeout", &x.ConnTimeout);
}

void WriteTimeouts(json::Writer& w, const Timeouts& x) {
  w.BeginObject()
      .Member("readTimeout", x.ReadTimeout)
      .Member("writeTimeout", x.WriteTimeout)
      .Member("connTimeout", x.ConnTimeout)
      .EndObject();
}

void BindTLSConfig(json::Binder& t, TLSConfig& x) {
  t.Field("tlsCert", &x.Cert).Field("tlsKey", &x.Key).Field("tlsInsecure", &x.Insecure);
}

void WriteTLSConfig(json::Writer& w, const TLSConfig& x) {
  w.BeginObject().Member("tlsCert", x.Cert).Member("tlsKey", x.Key).Member("tlsInsecure", x.Insecure).EndObject();
}

base::Status Listening::listen(const std::string& addr, const std::string& port, bool tls, const std::string& cert,
                               const std::string& key, bool insecure, net::Listener::AcceptFn accept,
                               net::Listener::EndFn end, net::Listener::RejectFn reject) {
  if (addr.empty()) return base::Fail("Server address not present");
  net::ListenOptions lo;
  lo.host = addr == "Any" ? "0.0.0.0" : addr;
  lo.port = port;
  if (tls) {
    if (cert.empty() || key.empty()) return base::Fail(std::string(kErrCertKey));
    lo.tls = true;
    lo.cert_file = cert;
    lo.key_file = key;
    lo.insecure = insecure;
  }
  auto ln = net::Listener::Listen(net::SharedPool(), lo, std::move(accept), std::move(end), std::move(reject));
  if (!ln) return std::unexpected(ln.error());
  // Both members change only after the listen succeeded, so a failed call leaves them as they
  // were. The address is read before the move empties the pointer, and this-> is needed because
  // the parameter hides the member.
  this->addr = (*ln)->LocalAddress();
  listener = std::move(*ln);
  return base::Ok();
}

void Listening::Close() {
  // Closing twice, or before any listen, is harmless: a null listener is skipped.
  if (listener) listener->Close();
  listener.reset();
  addr.clear();
}

base::Result<std::string> TargetJSON(const SessionWriter& write) {
  std::string out;
  json::Writer w(&out);
  write(w);
  // Text already written to out is dropped when the writer reports failure, so callers get no
  // partial JSON.
  if (!w.Finish()) return base::Fail(std::string(kErrGetTarget));
  return out;
}

}  // namespace vaxo::datacollectors::tcpsession

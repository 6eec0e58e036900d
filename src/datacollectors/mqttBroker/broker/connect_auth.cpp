// The auth step of CONNECT: the auth plug-in's check of the offered user name and password, behind a
// throttle of failed checks per client address. After a few failures in a row an address's CONNECTs are
// refused unchecked ("not authorized") for a while, longer after each further failure, so that a client
// cannot try passwords at the speed of the network; a success clears the address's failures.
#include "datacollectors/mqttBroker/broker/internal.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::mqttbroker {

uint8_t Authenticate(Broker::Impl& b, const std::string& host, const Packet& cp) {
  if (b.connectFailures.Wait(host) > base::Duration{}) {
    rlog::Trace(7, "mqttbroker.connect", "refused a connection from {} after repeated failed logins", host);
    return platform::mqtt::kNotAuthorized;
  }
  if (!b.auth->CheckConnect(cp.client_id, cp.username, cp.password, b.sessionMgr->Count())) {
    b.connectFailures.Failed(host);
    return platform::mqtt::kBadUsernameOrPassword;
  }
  b.connectFailures.Succeeded(host);
  return platform::mqtt::kAccepted;
}

}  // namespace vaxo::datacollectors::mqttbroker

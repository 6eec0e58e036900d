// The auth step of CONNECT: the auth plug-in's check of the offered user name and password, and the
// penalty for failed ones. Every CONNECT is checked at once, so a device with the right password connects
// whatever another client of its address does. A failed one is answered late: after a few failures in a
// row of one client (its address and the user name it offers, or its client identifier when it offers
// none) the refusal is held for a while, longer after each further failure, and refusals of that client
// made at once are held one after the other, so that it cannot try passwords at the speed of the network
// nor in parallel. A success clears that client's failures.
#include "datacollectors/mqttBroker/broker/internal.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::mqttbroker {

std::string LoginKey(const std::string& host, const Packet& cp) {
  return cp.username.empty() ? host + "\nid:" + cp.client_id : host + "\nuser:" + cp.username;
}

Login Authenticate(Broker::Impl& b, const std::string& host, const Packet& cp) {
  const std::string key = LoginKey(host, cp);
  if (b.auth->CheckConnect(cp.client_id, cp.username, cp.password, b.sessionMgr->Count())) {
    b.connectFailures.Succeeded(key);
    return {platform::mqtt::kAccepted, {}};
  }
  base::Duration hold = b.connectFailures.FailedHeld(key);
  if (hold > base::Duration{}) {
    rlog::Trace(7, "mqttbroker.connect", "holding the refusal of a failed login from {} for {} ms", host,
                hold.ns / 1000000);
  }
  return {platform::mqtt::kBadUsernameOrPassword, hold};
}

}  // namespace vaxo::datacollectors::mqttbroker

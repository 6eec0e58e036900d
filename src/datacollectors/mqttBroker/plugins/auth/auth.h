// The MQTT broker's auth plug-in interface: may a client connect, may it publish ("2") or subscribe ("1")
// on a topic.
#pragma once

#include <string>

namespace vaxo::datacollectors::mqttbroker::auth {

class Auth {
 public:
  virtual ~Auth() = default;
  virtual bool CheckConnect(const std::string& client_id, const std::string& username, const std::string& password,
                            int sessions) const = 0;
  virtual bool CheckACL(const std::string& action, const std::string& client_id, const std::string& username,
                        const std::string& ip, const std::string& topic) const = 0;
};

}  // namespace vaxo::datacollectors::mqttbroker::auth

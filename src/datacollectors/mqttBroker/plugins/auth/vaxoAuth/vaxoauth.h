// The broker's own auth plug-in: the configured user name and password (each checked only when set,
// against the offered values trimmed of white space, compared in constant time); every topic allowed.
#pragma once

#include <string>

#include "datacollectors/mqttBroker/plugins/auth/auth.h"

namespace vaxo::datacollectors::mqttbroker::auth {

class VaxoAuth final : public Auth {
 public:
  VaxoAuth(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  bool CheckConnect(const std::string& client_id, const std::string& username, const std::string& password,
                    int sessions) const override;
  bool CheckACL(const std::string&, const std::string&, const std::string&, const std::string&,
                const std::string&) const override {
    return true;
  }

 private:
  std::string username_;
  std::string password_;
};

// Whether two texts are equal, in a time that depends only on their lengths.
bool ConstantTimeEqual(const std::string& a, const std::string& b);

}  // namespace vaxo::datacollectors::mqttbroker::auth

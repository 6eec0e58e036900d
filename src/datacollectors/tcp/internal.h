// The session record of the TCP collectors; internal to the package.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "datacollectors/tcp/tcp.h"

namespace vaxo::datacollectors::tcp {

using tcpsession::Timeouts;
using tcpsession::TLSConfig;

using CommandChan = platform::chan::Chan<CommandPtr>;

struct Session {
  std::string id;

  mutable std::mutex mu;  // guards the members up to `conn` (and gen, profile)
  std::string name;
  bool isStatic = false;
  std::string addr;
  std::string port;
  bool isEnabled = false;
  Timeouts timeouts;
  bool tls = false;
  TLSConfig tlsConfig;
  int8_t maxRetries = 0;
  int64_t copyBufSize = 0;
  bool isPersistent = false;
  bool dialOnSend = false;
  int64_t cmdTimeout = 0;
  std::string profile;  // the decoder profile of the last command
  std::shared_ptr<platform::net::Conn> conn;
  uint64_t gen = 0;  // counts connections, so that an old connection's reader leaves a new one alone

  std::atomic<int> state{0};
  std::atomic<int8_t> retries{0};
  std::atomic<bool> first{false};
  std::atomic<bool> closeOnTimeout{false};
  std::atomic<int64_t> access{0};
  // An accepted connection's session from its entry in the table until it is connected: a manager pass
  // must not take it for a closed one and drop it.
  std::atomic<bool> accepting{false};

  std::shared_ptr<CommandChan> cmds = std::make_shared<CommandChan>(kCommandQueue);
};

}  // namespace vaxo::datacollectors::tcp

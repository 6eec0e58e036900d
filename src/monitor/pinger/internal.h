// Internal to the ping monitor: the pieces its files share.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "monitor/pinger/pinger.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"

namespace vaxo::monitor::pinger::internal {

// A new echo handle for `addr` (resolved through platform/net's resolver); kErrResolve when it cannot
// be resolved.
Result<std::shared_ptr<Echoer>> MakeEcho(const std::string& addr);

// One ping of a target (the caller holds no lock of it).
void pingWorker(const std::shared_ptr<Session>& s);
// Queues a ping of `s` on the out-of-cycle pool; a full queue skips it (traced).
void StartPing(const std::shared_ptr<Session>& s);

// The privilege test: one echo run to "localhost".
bool PrivilegeTest();

// The slots.
std::shared_ptr<datacollectors::processor::Publisher> Publishing();
std::shared_ptr<MsgChan> NotificationQueue();
// Requested by StopPings (the monitor's shutdown), so that waits and pings stop; a ping takes it as it
// begins.
std::stop_token ProcessStop();

// The options members of a configuration text, bound onto `c` (absent members keep their values).
void BindOptions(platform::json::Binder& b, controllerConfig& c);
void WriteOptions(platform::json::Writer& w, const controllerConfig& c);
void BindSession(platform::json::Binder& b, SessionFields& s);
void WriteSessionTo(platform::json::Writer& w, const SessionFields& s);

// A target options text read into a new controllerConfig.
Result<controllerConfig> ReadOptions(std::string_view text);

}  // namespace vaxo::monitor::pinger::internal

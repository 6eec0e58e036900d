// The controller: dialling the router, registering the notification methods, and closing.
#include <stop_token>

#include "datacollectors/arduinounoq/arduinounoq.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::arduinounoq {

namespace {

constexpr const char* kMetricsMethod = "tr/v1/metrics";
constexpr const char* kLogMethods[] = {"tr/v1/log/info", "tr/v1/log/warning", "tr/v1/log/error"};

}  // namespace

void ARDUINOUNOQ::closeClient() {
  handlers_stop_.request_stop();
  if (client_) {
    if (auto st = client_->Close(); !st) rlog::Trace(5, "arduinounoq.Stop", "Close error: {}", st.error().Text());
  }
  client_.reset();  // waits for the read loop, and with it for the handlers
}

ARDUINOUNOQ::Prepared ARDUINOUNOQ::prepareStart(uint64_t stops_seen) {
  if (!options_ || options_->SocketPath.empty()) {
    rlog::Trace(5, "arduinounoq.Start", "Invalid configuration: socket path is required");
    if (!options_) options_.emplace();
    options_->SocketPath = std::string(kDefaultSocketPath);
  }
  Prepared p;
  // The handlers of this connection see the name and options as they are now, whole.
  p.snap = std::make_shared<const Snapshot>(Snapshot{dc_name_, options_, output_});
  handlers_stop_ = std::stop_source();
  p.stop = handlers_stop_.get_token();
  std::lock_guard lock(cancel_mu_);
  cancel_ = chan::Context::WithCancel(chan::Context::Background());
  if (stops_.load() != stops_seen) cancel_.Cancel();  // a Stop came between the call and now
  p.cancel = cancel_;
  return p;
}

Result<std::shared_ptr<Client>> ARDUINOUNOQ::connect(const Prepared& p) {
  auto snap = p.snap;
  std::stop_token stop = p.stop;
  NotificationHandler handler = [snap, stop](const std::string& method, const ValueList& params) {
    handleNotification(*snap, method, params, stop);
  };

  std::shared_ptr<Client> client;
  Error last("no dial attempt");
  for (int attempt = 0; attempt < timing_.dial_attempts && !p.cancel.Done(); ++attempt) {
    auto dialed = Client::Dial("unix", snap->Options->SocketPath, {WithNotificationHandler(handler)});
    if (dialed) {
      client = std::move(*dialed);
      break;
    }
    last = dialed.error();
    rlog::Trace(5, "arduinounoq.Start", "Dial error: {}", last.Text());
    (void)clock_.SleepFor(timing_.dial_pause, p.cancel.StopToken());
  }
  if (!client) {
    rlog::Trace(5, "arduinounoq.Start", "Dial error: {}", last.Text());
    return base::Fail("Failed to connect to Arduino bridge");
  }

  // One deadline for every registration.
  auto ctx = chan::Context::WithTimeout(p.cancel, timing_.register_timeout, clock_);
  rlog::Trace(6, "arduinounoq.Start", "Registering method: {}", kMetricsMethod);
  if (auto st = client->Register(ctx, {kMetricsMethod}); !st) {
    (void)client->Close();
    client.reset();
    rlog::Trace(5, "arduinounoq.Start", "Register error: {}", st.error().Text());
    ctx.Cancel();
    return base::Fail("Failed to register metrics method");
  }
  for (const char* method : kLogMethods) {
    rlog::Trace(6, "arduinounoq.Start", "Registering log method: {}", method);
    if (auto st = client->Register(ctx, {method}); !st) {
      rlog::Trace(5, "arduinounoq.Start", "Log method {} not registered (bridge may not support it): {}", method,
                  st.error().Text());
    }
  }
  ctx.Cancel();
  return client;
}

// Start and Stop of the record do the work in two steps around the record's lock (see the header); these
// hooks of the common shape serve ValidateConfig's fresh objects and the stop path.
base::Status ARDUINOUNOQ::StartController() {
  if (ctrl_state_) return base::Ok();
  Prepared p = prepareStart(stops_.load());
  auto client = connect(p);
  if (!client) return std::unexpected(client.error());
  client_ = std::move(*client);
  ctrl_state_ = true;
  return base::Ok();
}

base::Status ARDUINOUNOQ::StopController() {
  rlog::Trace(7, "arduinounoq.Stop", "Stopping Qualcomm Arduino Bridge Controller");
  closeClient();
  ctrl_state_ = false;
  return base::Ok();
}

}  // namespace vaxo::datacollectors::arduinounoq

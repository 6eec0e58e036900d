// Internal to the notification block: what the run loop, the senders and the pollers share.
//
// Lock order: lifeMu (Initialize/Stop), then any one of the others; the others are never held together.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "notifications/notifications.h"
#include "notifications/queue/queue.h"

namespace vaxo::notifications::internal {

platform::chan::Clock& clock();
MailFactory mailFactory();
SMSFactory smsFactory();

// Elements per channel, kept equal to the queues' sizes.
class Counter {
 public:
  int Read(int channel) const;
  void Set(int channel, int n);
  // Waits up to `d` (real time) for the channel's count to be set, or for `stop`.
  void WaitChange(int channel, int seen, platform::base::Duration d, std::stop_token stop);

 private:
  mutable std::shared_mutex mu_;
  std::mutex waitMu_;
  std::condition_variable_any changed_;
  int emailCnt_ = 0;
  int smsCnt_ = 0;
};
Counter& counter();

// Logging's three queues of the current start. Each send waits for the queue to be handed over (or for
// `stop`), then for logging to take the value; a queue closed by a later start is replaced by that
// start's. False when `stop` ended the wait.
bool SendFailure(std::string text, std::stop_token stop);
bool SendEmailStatus(bool online, std::stop_token stop);
bool SendSMSStatus(bool online, std::stop_token stop);

// The e-mail send step: sends with `client`; on a failure of the offline class while the interface is
// online, reports it offline and starts the poller.
Status EmailSend(const std::shared_ptr<mail::Client>& client, std::stop_token stop);

// Starts the channel's poller with `client` unless one runs.
void StartEmailPoller(std::shared_ptr<mail::Client> client);
void StartSMSPoller(std::shared_ptr<sms::Client> client);

// Stop ends and joins both pollers; one that had not finished is kept, and the next start resumes it
// (ResumePollers) where it stopped, so the watch on an outage outlives a restart of the block.
void StopPollers();
void ResumePollers();

// The senders' loops: each sends its queue's elements in order and returns when the channel's count is
// 0 or on `close`. A head that cannot be read is read again 1 s later.
void EmailSenderLoop(const queue::StormQueue& q, std::stop_token close);
void SMSSenderLoop(const queue::StormQueue& q, std::stop_token close);

// The product's display name and the subject of queued notifications.
inline constexpr std::string_view kDisplayName = "Trellivox VAXO";

}  // namespace vaxo::notifications::internal

// SMS clients of the notification block: the Twilio REST client and a test client that writes each
// message to a file under NotifyLogs. The settings' SMS provider chooses one for every element
// ("twilio", "testtwilio"; anything else: none).
//
// Both share the SMS online flag, online at process start: while it is offline, TwilioClient fails every
// send at once with "no such host".
//
// Thread safety: an instance is used by one task at a time; instances share only the online flag.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::notifications::sms {


class Client {
 public:
  virtual ~Client() = default;
  // Sends the text to every recipient; on failure the error and the recipients that failed.
  virtual platform::base::Status Send(std::vector<std::string>* failed) = 0;
  // Whether the service answers now; an answer sets the flag online.
  virtual bool Alive() = 0;
  bool Status() const;
  void SetStatus(bool online);
};

// A client of `provider` filled from these and from the current settings; nullptr for an unknown one.
std::shared_ptr<Client> Init(const std::string& provider, std::vector<std::string> to, std::string text,
                             std::string subject);

bool Online();
void SetOnline(bool online);

// Process settings: the folder that holds NotifyLogs, the service's base address (its API host; the
// client adds /2010-04-01/Accounts/<SID>/Messages.json).
void SetAppDir(std::string dir);
void SetAPIURL(std::string url);
inline constexpr std::string_view kDefaultAPIURL = "https://api.twilio.com";

// The pause after a failed attempt (3 s; tests shorten it).
void SetRetryPause(platform::base::Duration d);

// Requests the SMS clients have attempted since process start (for tests).
uint64_t Attempts();

}  // namespace vaxo::notifications::sms

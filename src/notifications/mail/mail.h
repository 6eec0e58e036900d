// Mail clients of the notification block: the SMTP client and a test client that writes each mail to a
// file under NotifyLogs. The settings' e-mail protocol chooses one for every mail ("smtp", "testsmtp";
// anything else: none).
//
// Both share the e-mail online flag, online at process start: while it is offline, SMTPClient fails every
// send at once with "no such host", and the senders' poller sets it online again when the server answers.
//
//   auto c = mail::Init(cfg.EmailCfg.Protocol, {"a@b.c"}, html, subject, {});
//   if (!c) ...                       // no client for this protocol
//   auto st = c->Send();
//
// Thread safety: an instance is used by one task at a time; instances share only the online flag.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::notifications::mail {


struct Attachment {
  std::string Content;  // the file's bytes
  std::string ContentType;
  std::string Filename;
};

class Client {
 public:
  virtual ~Client() = default;
  // Delivers the mail; the error text carries what the senders classify ("no such host", "i/o timeout",
  // the server's words for a refused login, "Mail server down").
  virtual platform::base::Status Send() = 0;
  // Whether the server accepts a connection and login now.
  virtual bool Alive() = 0;
  bool Status() const;
  void SetStatus(bool online);
};

// A client of `protocol` filled from these and from the current settings; nullptr for an unknown one.
std::shared_ptr<Client> Init(const std::string& protocol, std::vector<std::string> to, std::string html,
                             std::string subject, std::vector<Attachment> attachments);

// The e-mail online flag (shared by every mail client of the process).
bool Online();
void SetOnline(bool online);

// Process settings the clients read: the folder that holds NotifyLogs, and the name given in EHLO.
void SetAppDir(std::string dir);
void SetHelloName(std::string name);

// The pause after a failed connection attempt (3 s; tests shorten it).
void SetRetryPause(platform::base::Duration d);
platform::base::Duration RetryPause();

}  // namespace vaxo::notifications::mail

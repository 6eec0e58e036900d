/*
 * Sends mails over SMTP, or, for trials, writes them to files after checking that the server can
 * be reached. Init picks the class by protocol, and the new client copies the current server
 * settings. Send goes through dial, which repeats failed connections, while Alive makes a single
 * attempt through dialOnce. The online flag, the retry pause, the folder and the hello name are
 * shared by the whole process; the first two are atomics, the others sit behind one mutex.
 */
#include "notifications/mail/mail.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "notifications/config/config.h"
#include "notifications/data/data.h"
#include "platform/smtp/smtp.h"
#include "rlog/rlog.h"

namespace vaxo::notifications::mail {

namespace fs = std::filesystem;
namespace smtp = platform::smtp;
using platform::base::Duration;
using platform::base::Fail;
using platform::base::Ok;

namespace {

constexpr std::string_view kTag = "notifications.mail";

std::atomic<bool> online{true};
std::atomic<int64_t> retryPauseNs{Duration::Seconds(3).ns};

struct Settings {
  std::mutex mu;
  std::string appDir = ".";
  std::string hello = "localhost";
};
Settings& settings() {
  static Settings s;
  return s;
}

// Returns a copy made under the lock, so a later SetAppDir cannot change the string while the
// caller uses it.
std::string appDir() {
  std::lock_guard lock(settings().mu);
  return settings().appDir;
}
std::string helloName() {
  std::lock_guard lock(settings().mu);
  return settings().hello;
}

// What a client reads from the settings when it is made.
struct Server {
  std::string address;
  int port = 0;
  int maxRetries = 0;
  std::string sender;
  std::string password;
};

Server fromSettings() {
  auto cfg = config::Current();
  return Server{cfg.EmailCfg.ServerAddress, static_cast<int>(cfg.EmailCfg.ServerPort), cfg.MaxRetries,
                cfg.EmailCfg.SenderMail, cfg.EmailCfg.SenderPassword};
}

// One attempt without a pause. Port 465 is the standard port for TLS from the first byte; for
// every other port implicit_tls is false.
platform::base::Result<std::unique_ptr<smtp::Conn>> dialOnce(const Server& s, const std::string& hello) {
  return smtp::Dial({.host = s.address, .port = s.port, .implicit_tls = s.port == 465, .hello = hello,
                     .username = s.sender, .password = s.password});
}

// Up to maxRetries attempts, each failure traced and followed by the pause.
platform::base::Result<std::unique_ptr<smtp::Conn>> dial(const Server& s, const std::string& hello) {
  std::optional<platform::base::Error> last;
  for (int i = 0; i < s.maxRetries; ++i) {
    auto c = dialOnce(s, hello);
    if (c) return c;
    last = c.error();
    rlog::Trace(7, kTag, "Failed to dial mail client with error {}, retrying ", c.error().Text());
    std::this_thread::sleep_for(std::chrono::nanoseconds(RetryPause().ns));
  }
  // Reached without an error only when the loop never ran, that is with maxRetries of 0 or less.
  if (!last) return Fail("Mail server down");
  return Fail(*last);
}

class SMTPClient final : public Client {
 public:
  SMTPClient(std::vector<std::string> to, std::string html, std::string subject, std::vector<Attachment> a)
      : server_(fromSettings()), to_(std::move(to)), html_(std::move(html)), subject_(std::move(subject)),
        attachments_(std::move(a)) {}

  // Inside the class, Status names the inherited flag query, so the return type is spelled in
  // full. Only connecting is repeated; a failure while the mail is handed over is returned at
  // once.
  platform::base::Status Send() override {
    if (!Status()) return Fail("no such host");
    smtp::Message m{.From = server_.sender, .To = to_, .Subject = subject_, .HTML = html_, .Attachments = {}};
    for (const auto& a : attachments_) m.Attachments.push_back({a.Content, a.ContentType, a.Filename});
    // Built before dialling, so a mail that cannot be built fails without connection attempts and
    // their pauses.
    auto text = smtp::BuildMessage(m);
    if (!text) return Fail(text.error());
    auto conn = dial(server_, helloName());
    if (!conn) return Fail(conn.error());
    return (*conn)->Send(server_.sender, to_, *text);
  }

  // Reads the settings anew, so a poller that keeps this client for long notices a corrected
  // address or password. Send still uses the settings copied at construction. The online flag is
  // neither read nor changed here.
  bool Alive() override {
    Server now = fromSettings();
    return dialOnce(now, "localhost").has_value();
  }

 private:
  Server server_;
  std::vector<std::string> to_;
  std::string html_;
  std::string subject_;
  std::vector<Attachment> attachments_;
};

class TESTSMTPClient final : public Client {
 public:
  // The file is opened here, named from the subject, which is why the subject is not kept. Its
  // result shows only in Send, through the stream's state.
  TESTSMTPClient(std::string html, const std::string& subject) : server_(fromSettings()), html_(std::move(html)) {
    data::OpenTestFile(appDir(), subject, ".html", &file_);
  }

  // Good for one call: the file is closed at the end, and a second write to the closed stream
  // fails. The online flag is not consulted.
  platform::base::Status Send() override {
    auto conn = dial(server_, "localhost");
    if (!conn) return Fail("Mail server down");
    (*conn)->Close();
    file_ << html_;
    // Pushes the buffered bytes out first, so that a failed write shows in the check below.
    file_.flush();
    if (!file_) return Fail("Failed sending email");
    file_.close();
    return Ok();
  }

  bool Alive() override { return dialOnce(server_, "localhost").has_value(); }

 private:
  Server server_;
  std::string html_;
  std::fstream file_;
};

}  // namespace

bool Client::Status() const { return online.load(); }
void Client::SetStatus(bool v) { online = v; }
bool Online() { return online.load(); }
void SetOnline(bool v) { online = v; }

void SetAppDir(std::string dir) {
  std::lock_guard lock(settings().mu);
  settings().appDir = std::move(dir);
}
// The name is read at each Send, so it also reaches clients that already exist, whereas the folder
// is read only when a test client is made.
void SetHelloName(std::string name) {
  std::lock_guard lock(settings().mu);
  settings().hello = name.empty() ? "localhost" : std::move(name);
}
void SetRetryPause(Duration d) { retryPauseNs = d.ns; }
Duration RetryPause() { return Duration{retryPauseNs.load()}; }

// The protocol is compared exactly, so "SMTP" gives nullptr. The test client takes neither
// recipients nor attachments.
std::shared_ptr<Client> Init(const std::string& protocol, std::vector<std::string> to, std::string html,
                             std::string subject, std::vector<Attachment> attachments) {
  if (protocol == "smtp") {
    return std::make_shared<SMTPClient>(std::move(to), std::move(html), std::move(subject), std::move(attachments));
  }
  if (protocol == "testsmtp") return std::make_shared<TESTSMTPClient>(std::move(html), subject);
  return nullptr;
}

}  // namespace vaxo::notifications::mail

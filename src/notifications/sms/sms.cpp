/*
 * Sends one text to a list of recipients, either through Twilio's REST API or into a local test
 * file. Init picks the client by provider name, the constructor copies the account settings, and
 * Send then walks the recipients. The online flag, retry pause and attempt counter are
 * process-wide atomics, while the folder and base address sit behind a mutex. Send reads the
 * online flag but never changes it: the caller lowers it through SetStatus, and an answered Alive
 * raises it.
 */
#include "notifications/sms/sms.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "httpclient/httpclient.h"
#include "notifications/config/config.h"
#include "notifications/data/data.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::notifications::sms {

namespace fs = std::filesystem;
using platform::base::Duration;
using platform::base::Fail;
using platform::base::Ok;
using platform::base::Value;
using platform::base::ValueMap;

namespace {

constexpr std::string_view kTag = "notifications.sms";

std::atomic<bool> online{true};
std::atomic<int64_t> retryPauseNs{Duration::Seconds(3).ns};
std::atomic<uint64_t> attempts{0};

struct Settings {
  std::mutex mu;
  std::string appDir = ".";
  std::string apiURL = std::string(kDefaultAPIURL);
};
// Callers go through appDir() and apiURL(), which return copies made under the lock, so no
// reference to a guarded string leaves it.
Settings& settings() {
  static Settings s;
  return s;
}
std::string appDir() {
  std::lock_guard lock(settings().mu);
  return settings().appDir;
}
std::string apiURL() {
  std::lock_guard lock(settings().mu);
  return settings().apiURL;
}

// Blocks the calling thread for the full pause; no stop token reaches this point.
void pause() { std::this_thread::sleep_for(std::chrono::nanoseconds(retryPauseNs.load())); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A transport error's text, with a failed name lookup as "no such host".
std::string transportText(const platform::base::Error& e) {
  // Other code recognises an outage by the words "no such host", so differently worded lookup
  // errors are brought to that form. "Could not resolve host" becomes "dial tcp: lookup: no such
  // host"; a timeout text passes unchanged.
  std::string t = e.Text();
  if (contains(t, "resolve") || contains(t, "no such host")) return "dial tcp: lookup: no such host";
  return t;
}

struct Account {
  std::string sid;
  std::string token;
  std::string sender;
  int maxRetries = 0;
};

// A snapshot: a client keeps these values even if the settings change before it sends.
Account fromSettings() {
  auto cfg = config::Current();
  return Account{cfg.SMSCfg.AccountSID, cfg.SMSCfg.AuthToken, cfg.SMSCfg.SenderPhone, cfg.MaxRetries};
}

std::string base64(std::string_view in) {
  std::string out;
  platform::json::AppendBase64(&out, reinterpret_cast<const uint8_t*>(in.data()), in.size());
  return out;
}

// Any HTTP answer counts, whatever its status code, since only reachability is asked. A failed
// request leaves the flag as it is.
bool aliveCheck() {
  auto r = httpclient::SendRequest(apiURL(), "GET", {}, {});
  if (!r) return false;
  online = true;
  return true;
}

class TwilioClient final : public Client {
 public:
  TwilioClient(std::vector<std::string> to, std::string text) : acct_(fromSettings()), to_(std::move(to)), text_(std::move(text)) {}

  // The return type is written in full because plain Status names the member function inside this
  // class.
  platform::base::Status Send(std::vector<std::string>* failed) override {
    failed->clear();
    if (!Status()) return Fail("no such host");
    const std::string url = fmt::format("{}/2010-04-01/Accounts/{}/Messages.json", apiURL(), acct_.sid);
    const std::map<std::string, std::string> headers = {
        {"Authorization", "Basic " + base64(acct_.sid + ":" + acct_.token)}};
    for (const auto& to : to_) {
      ValueMap params{{"From", Value(acct_.sender)}, {"To", Value(to)}, {"Body", Value(text_)}};
      std::vector<ValueMap> options{ValueMap{{"param", Value(params)}}};
      // maxRetries counts the repeats after the first try: with 2, attempt runs 0, 1, 2 and up to
      // three requests go out per recipient.
      for (int attempt = 0; attempt <= acct_.maxRetries; ++attempt) {
        attempts.fetch_add(1);
        auto r = httpclient::SendRequest(url, "POST", headers, options);
        if (r) {
          // 201 is Twilio's answer for a created message. Any other status marks this recipient as
          // failed without a retry, and the loop moves on to the next one.
          if (r->StatusCode != 201) failed->push_back(to);
          break;
        }
        const std::string err = transportText(r.error());
        rlog::Trace(7, kTag, "Failed to send sms to {} with error {}", to, err);
        pause();
        if (!contains(err, "no such host")) break;
        // When the last lookup fails too, the whole send ends, as the other recipients need the
        // same host. Only the current one is added to failed; the caller takes the returned text
        // as the sign of an outage.
        if (attempt == acct_.maxRetries) {
          failed->push_back(to);
          return Fail("no such host");
        }
      }
    }
    if (!failed->empty()) {
      rlog::Trace(7, kTag, "Failed sending sms to {}", data::ListText(*failed));
      return Fail(fmt::format("Failed sending sms to {}", data::ListText(*failed)));
    }
    return Ok();
  }

  bool Alive() override { return aliveCheck(); }

 private:
  Account acct_;
  std::vector<std::string> to_;
  std::string text_;
};

// Ignores the online flag when sending. The file is opened on construction and closed at the end
// of Send, so an instance serves one Send.
class TestTwilioClient final : public Client {
 public:
  TestTwilioClient(std::vector<std::string> to, std::string text, const std::string& subject)
      : acct_(fromSettings()), to_(std::move(to)), text_(std::move(text)) {
    data::OpenTestFile(appDir(), subject, ".txt", &file_);
  }

  platform::base::Status Send(std::vector<std::string>* failed) override {
    failed->clear();
    for (const auto& to : to_) {
      for (int attempt = 0; attempt <= acct_.maxRetries; ++attempt) {
        file_ << fmt::format("Sender : {}, Number : {}\n", acct_.sender, to) << text_ << "\n\n";
        // Flushing pushes the buffered text out, so that the stream state tested next reflects the
        // actual write.
        file_.flush();
        if (file_) break;
        rlog::Trace(7, kTag, "Failed to send sms to {} with error {}", to, "write failed");
        pause();
        break;  // a failed write is not a failed lookup: not tried again
      }
    }
    file_.close();
    return Ok();
  }

  bool Alive() override { return aliveCheck(); }

 private:
  Account acct_;
  std::vector<std::string> to_;
  std::string text_;
  std::fstream file_;
};

}  // namespace

// The flag belongs to the process, not to the instance: a change made through one client is seen
// by all of them.
bool Client::Status() const { return online.load(); }
void Client::SetStatus(bool v) { online = v; }
bool Online() { return online.load(); }
void SetOnline(bool v) { online = v; }

void SetAppDir(std::string dir) {
  std::lock_guard lock(settings().mu);
  settings().appDir = std::move(dir);
}
void SetAPIURL(std::string url) {
  std::lock_guard lock(settings().mu);
  // An empty address restores the default, which is how the tests undo their own.
  settings().apiURL = url.empty() ? std::string(kDefaultAPIURL) : std::move(url);
}
void SetRetryPause(Duration d) { retryPauseNs = d.ns; }
uint64_t Attempts() { return attempts.load(); }

// The provider name is compared exactly, case included. For nullptr the sender loop reports that
// the setting is not configured.
std::shared_ptr<Client> Init(const std::string& provider, std::vector<std::string> to, std::string text,
                             std::string subject) {
  if (provider == "twilio") return std::make_shared<TwilioClient>(std::move(to), std::move(text));
  if (provider == "testtwilio") return std::make_shared<TestTwilioClient>(std::move(to), std::move(text), subject);
  return nullptr;
}

}  // namespace vaxo::notifications::sms

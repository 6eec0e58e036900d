/*
 * Keeps one settings record in the database and a process-wide copy of it in memory, and answers
 * the HTTP requests that read or change it. Init supplies the node that all database work goes
 * through; the two handlers bind the request and call GetNotificationConfig or
 * UpdateNotificationConfig, which replace the copy through SetCurrent only after the database has
 * succeeded. The same field tables drive the stored schema, request binding and JSON output, so a
 * key changed there changes all three. Secrets stay plain in the record and the copy, and are
 * masked only in ToJSON.
 */
#include "notifications/config/config.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/record/fields.h"
#include "rlog/config/config.h"
#include "rlog/rlog.h"

namespace vaxo::platform::record {

// The two sections are stored and answered as nested objects under their own keys.
template <>
struct Describe<notifications::config::EmailConfig> {
  using E = notifications::config::EmailConfig;
  static constexpr std::string_view name = "config.EmailConfig";
  // The order here is the key order of the output, which the tests compare as whole strings.
  static constexpr auto fields = Fields<E>(
      F("protocol", "protocol", &E::Protocol),
      F("serverAddress", "serverAddress", &E::ServerAddress),
      F("serverPort", "serverPort", &E::ServerPort),
      F("senderMail", "senderMail", &E::SenderMail),
      F("senderPassword", "senderPassword", &E::SenderPassword),
      F("firedStateTimeout", "firedStateTimeout", &E::FiredStateTimeout));
};

template <>
struct Describe<notifications::config::SMSConfig> {
  using S = notifications::config::SMSConfig;
  // Shows up in the binding error when the section is not an object: {"smsConfig":5} is refused
  // with this name in the text.
  static constexpr std::string_view name = "config.SMSConfig";
  static constexpr auto fields = Fields<S>(
      F("provider", "provider", &S::Provider),
      F("accountSID", "accountSID", &S::AccountSID),
      F("authToken", "authToken", &S::AuthToken),
      F("senderPhone", "senderPhone", &S::SenderPhone),
      F("firedStateTimeout", "firedStateTimeout", &S::FiredStateTimeout));
};

}  // namespace vaxo::platform::record

namespace vaxo::notifications::config {

using platform::base::Fail;
using platform::base::Ok;
namespace http = platform::http;
namespace kvdb = platform::kvdb;
namespace json = platform::json;
namespace record = platform::record;

namespace {

using record::F;

// Stored and answered under the same keys; DialTimeout goes by "protocol".
constexpr auto kNotificationFields = record::Fields<NotificationConfig>(
    F("emailConfig", "emailConfig", &NotificationConfig::EmailCfg),
    F("smsConfig", "smsConfig", &NotificationConfig::SMSCfg),
    F("id", "id", &NotificationConfig::ID, record::kKey),
    F("maxRetries", "maxRetries", &NotificationConfig::MaxRetries),
    F("firedStateTimeout", "firedStateTimeout", &NotificationConfig::FiredStateTimeout),
    F("protocol", "protocol", &NotificationConfig::DialTimeout));

constexpr int8_t kRecordID = 1;
constexpr std::string_view kTag = "notifications.config";

// Lock order: handlerMu, then nodeMu or copyMu (never both of the last two at once).
struct State {
  std::shared_mutex handlerMu;  // GET shared, PUT exclusive: a PUT is never seen half done
  std::mutex nodeMu;
  // Empty before Init and after Close; node() turns that into an error.
  std::optional<kvdb::Node> node;
  std::shared_mutex copyMu;
  NotificationConfig current;
};

// The senders read the copy; the block's stop has joined them before the process exits.
State& state() {
  static State s;
  return s;
}

// Hands out its own copy of the node, so nodeMu is not held during database work and a Close
// meanwhile does not empty the caller's value.
Result<kvdb::Node> node() {
  State& s = state();
  std::lock_guard lock(s.nodeMu);
  if (!s.node) return Fail("database not initialized");
  return *s.node;
}

void bindFields(json::Binder& b, NotificationConfig* rec) { record::Bind(b, kNotificationFields, rec); }

// An empty secret stays empty even when masked, so an answer shows whether one is set: "pw"
// becomes the placeholder, "" stays "".
std::string masked(const std::string& secret, bool mask) {
  if (!mask || secret.empty()) return secret;
  return std::string(kSecretPlaceholder);
}


}  // namespace

const kvdb::Schema<EmailConfig>& EmailConfig::RecordSchema() {
  // Built on the first call, which the language makes thread-safe, and kept until the process
  // exits, so the returned reference stays valid.
  static const auto s = record::MakeSchema<EmailConfig>("EmailConfig", record::Describe<EmailConfig>::fields);
  return s;
}

const kvdb::Schema<SMSConfig>& SMSConfig::RecordSchema() {
  static const auto s = record::MakeSchema<SMSConfig>("SMSConfig", record::Describe<SMSConfig>::fields);
  return s;
}

const kvdb::Schema<NotificationConfig>& NotificationConfig::RecordSchema() {
  static const auto s = record::MakeSchema<NotificationConfig>("NotificationConfig", kNotificationFields);
  return s;
}

NotificationConfig DefaultRecord() {
  NotificationConfig rec;
  rec.ID = kRecordID;
  rec.MaxRetries = 5;
  rec.FiredStateTimeout = 60;
  rec.EmailCfg.FiredStateTimeout = 300;
  rec.SMSCfg.FiredStateTimeout = 600;
  return rec;
}

void Init(const kvdb::Node& n) {
  {
    // The inner block releases nodeMu before the database read and before SetCurrent takes copyMu,
    // which keeps the lock order stated at State.
    State& s = state();
    std::lock_guard lock(s.nodeMu);
    s.node = n;
  }
  auto stored = n.Get<NotificationConfig>(kRecordID);
  // Falls back to the empty record, not to DefaultRecord(): a start writes nothing, and MaxRetries
  // reads 0 until a first GET stores the defaults.
  SetCurrent(stored ? *stored : NotificationConfig{});
}

void Close() {
  State& s = state();
  std::lock_guard lock(s.nodeMu);
  s.node.reset();
}

Result<NotificationConfig> GetNotificationConfig(NotificationConfig* on_error) {
  auto n = node();
  if (!n) return Fail(n.error());
  auto stored = n->Get<NotificationConfig>(kRecordID);
  NotificationConfig rec;
  if (stored) {
    rec = *stored;
  } else {
    rec = DefaultRecord();
    if (auto st = n->Save(rec); !st) {
      // The failed Result carries just the error, so the defaults reach the caller through this
      // pointer.
      if (on_error) *on_error = rec;
      return Fail(st.error());
    }
  }
  SetCurrent(rec);
  rlog::Trace(7, kTag, "Successfully get configuration, {}", ToJSON(rec, true));
  return rec;
}

Status UpdateNotificationConfig(NotificationConfig rec) {
  auto n = node();
  if (!n) return Fail(n.error());
  // Overrides whatever id the client sent: a PUT with "id":7 still updates record 1.
  rec.ID = kRecordID;
  NotificationConfig stored;
  // Update merges, so rec may lack values that stay stored: with maxRetries 0 in rec and 5 in the
  // database, the result holds 5. Reading back inside the same transaction yields that merged
  // record, with no other write in between.
  auto st = n->RunInTx([&](const kvdb::Node& tx) -> Status {
    if (auto s = tx.Update(rec); !s) return s;
    auto back = tx.Get<NotificationConfig>(kRecordID);
    if (!back) return Fail(back.error());
    stored = *back;
    return Ok();
  });
  if (!st) return st;
  // Runs only once the transaction has succeeded; after a failure the senders go on with the old
  // copy.
  SetCurrent(stored);
  rlog::Trace(7, kTag, "Successfully update configuration, {}", ToJSON(stored, true));
  return Ok();
}

NotificationConfig Current() {
  State& s = state();
  std::shared_lock lock(s.copyMu);
  return s.current;
}

void SetCurrent(const NotificationConfig& rec) {
  State& s = state();
  std::unique_lock lock(s.copyMu);
  s.current = rec;
}

std::string ToJSON(const NotificationConfig& rec, bool mask) {
  // Masks a duplicate, because callers still need the real secrets: GetNotificationConfig returns
  // the same rec it has just traced.
  NotificationConfig shown = rec;
  shown.EmailCfg.SenderPassword = masked(rec.EmailCfg.SenderPassword, mask);
  shown.SMSCfg.AuthToken = masked(rec.SMSCfg.AuthToken, mask);
  std::string out;
  json::Writer w(&out);
  record::WriteObject(w, kNotificationFields, shown);
  (void)w.Finish();  // texts and integers always encode
  return out;
}

http::Response HandleGetNotificationConfig(const RequestBinder& bind) {
  std::shared_lock lock(state().handlerMu);
  NotificationConfig req;
  // The bound values are not used afterwards; binding only decides whether the request is refused.
  if (auto st = bind([&](json::Binder& b) { bindFields(b, &req); }); !st) {
    return http::JSONString(500, "Invalid data provided" + st.error().Text());
  }
  auto rec = GetNotificationConfig();
  if (!rec) return http::JSONString(500, "Failed to get notification data");
  return http::JSONBlob(200, ToJSON(*rec, true));
}

http::Response HandleUpdateNotificationConfig(const RequestBinder& bind) {
  // Held from before the stored secrets are read until the update is done, so no other PUT can
  // change a secret in between.
  std::unique_lock lock(state().handlerMu);
  NotificationConfig req;
  // Keys absent from the body stay empty in req, which the update takes as "keep":
  // {"maxRetries":3} leaves both sections as stored.
  if (auto st = bind([&](json::Binder& b) { bindFields(b, &req); }); !st) {
    return http::JSONString(500, "Invalid data provided" + st.error().Text());
  }
  // The placeholder stands for the stored secret: sent back, the secret stays.
  if (req.EmailCfg.SenderPassword == kSecretPlaceholder || req.SMSCfg.AuthToken == kSecretPlaceholder) {
    auto n = node();
    // Stays empty when there is no node or the read fails; the placeholder then turns into an
    // empty text, so it is not itself written as a secret.
    std::optional<NotificationConfig> stored;
    if (n) {
      if (auto s = n->Get<NotificationConfig>(kRecordID)) stored = *s;
    }
    // The secret must be filled in here, since a non-empty section replaces the stored one whole
    // and would otherwise carry the placeholder into the database.
    if (req.EmailCfg.SenderPassword == kSecretPlaceholder) {
      req.EmailCfg.SenderPassword = stored ? stored->EmailCfg.SenderPassword : "";
    }
    if (req.SMSCfg.AuthToken == kSecretPlaceholder) req.SMSCfg.AuthToken = stored ? stored->SMSCfg.AuthToken : "";
  }
  if (auto st = UpdateNotificationConfig(req); !st) return http::JSONString(500, "Updating notification config failed");
  return http::JSONBlob(200, "");
}

// The handlers take a binder instead of the request, which lets the tests call them without a web
// server.
void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  // Requests bind as the logging settings' do.
  v1.GET("/config/notification",
         [](http::Request& req) { return HandleGetNotificationConfig(rlog::config::BinderFor(req)); });
  v1.PUT("/config/notification",
         [](http::Request& req) { return HandleUpdateNotificationConfig(rlog::config::BinderFor(req)); });
}

}  // namespace vaxo::notifications::config

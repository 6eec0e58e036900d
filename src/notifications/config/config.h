// The notification settings: how mail and SMS are sent (protocol and provider, server and account, the
// attempt limit and the repeat windows). One record, key 1 in the database node "notifications", and a
// process-wide copy that the notification block, its senders and its clients read whenever they need it.
//
// The two secrets (the mail password and the SMS auth token) never leave the process: answers and trace
// lines carry kSecretPlaceholder in their place, and a PUT that sends the placeholder back keeps the
// stored secret.
//
//   notifications::config::Init(*db::Handle()->From("notifications"));   // at every start
//   auto cfg = notifications::config::Current();                          // a consistent copy
//
// Thread safety: every function may be called from any thread. The copy sits behind one reader-writer
// lock: readers take it shared, replacing the copy takes it exclusively.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/error.h"
#include "platform/http/router.h"
#include "platform/kvdb/kvdb.h"
#include "utils/secrets.h"

namespace vaxo::platform::json {
class Binder;
}

namespace vaxo::notifications::config {

using platform::base::Result;
using platform::base::Status;

// What GET answers in place of a stored secret; sent back in a PUT, it keeps the stored secret.
using utils::kSecretPlaceholder;

struct EmailConfig {
  std::string Protocol;        // "smtp", "testsmtp"; empty: e-mail is not configured
  std::string ServerAddress;
  int64_t ServerPort = 0;      // 465: TLS from the first byte
  std::string SenderMail;      // also the login name
  std::string SenderPassword;  // a secret
  int64_t FiredStateTimeout = 0;  // e-mail repeat window, seconds

  static const platform::kvdb::Schema<EmailConfig>& RecordSchema();
};

struct SMSConfig {
  std::string Provider;  // "twilio", "testtwilio"; empty: SMS is not configured
  std::string AccountSID;
  std::string AuthToken;  // a secret
  std::string SenderPhone;
  int64_t FiredStateTimeout = 0;  // SMS repeat window, seconds

  static const platform::kvdb::Schema<SMSConfig>& RecordSchema();
};

struct NotificationConfig {
  EmailConfig EmailCfg;
  SMSConfig SMSCfg;
  int8_t ID = 0;
  int8_t MaxRetries = 0;           // the clients' attempt limit
  int64_t FiredStateTimeout = 0;   // stored and answered only
  int64_t DialTimeout = 0;         // "protocol": stored and answered only

  static const platform::kvdb::Schema<NotificationConfig>& RecordSchema();
};

// The record a first GET stores: maxRetries 5, firedStateTimeout 60, e-mail window 300, SMS window 600,
// id 1, every text empty.
NotificationConfig DefaultRecord();

// Remembers `node` (the database node "notifications") and loads record 1 into the copy; when none is
// stored (or it cannot be read) the copy is the all-empty record. Called at every start.
void Init(const platform::kvdb::Node& node);

// Forgets the node (the database is closing); the copy stays.
void Close();

// Reads record 1; when it cannot be read, stores the default record (a failed store returns the default
// record with the error, the copy untouched). The record becomes the copy. Fails before Init with
// "database not initialized".
Result<NotificationConfig> GetNotificationConfig(NotificationConfig* on_error = nullptr);

// Sets id 1 and updates the stored record field by field: every top-level field that is not empty
// replaces the stored one (a non-empty emailConfig or smsConfig replaces the stored section whole). Fails
// when no record is stored yet. The stored record then becomes the copy.
Status UpdateNotificationConfig(NotificationConfig rec);

// The process-wide copy (all empty until loaded).
NotificationConfig Current();

// Replaces the copy (for tests of the components that read it).
void SetCurrent(const NotificationConfig& rec);

// The record as JSON in the stored key order; with `mask`, stored secrets are the placeholder.
std::string ToJSON(const NotificationConfig& rec, bool mask);

// ---- Routes --------------------------------------------------------------------------------------------

// Binds the request into the fields that `fields` names, the way the web server binds requests.
using RequestBinder = std::function<Status(const std::function<void(platform::json::Binder&)>& fields)>;

// GET /v1/config/notification: 200 with the record, secrets as the placeholder; 500 "Invalid data
// provided" + the binding error; 500 "Failed to get notification data".
platform::http::Response HandleGetNotificationConfig(const RequestBinder& bind);

// PUT /v1/config/notification: 200 with an empty body; 500 "Invalid data provided" + the binding error;
// 500 "Updating notification config failed".
platform::http::Response HandleUpdateNotificationConfig(const RequestBinder& bind);

// Mounts GET and PUT /v1/config/notification in the token group `v1`.
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

}  // namespace vaxo::notifications::config

/*
 * Keeps one settings record in the database and mirrors it in `current`, so Current() answers from
 * memory. A change is saved, read back and only then copied, while a GET reads the store first and
 * falls back to initLocked, which opens the node anew and seeds a record if none can be read. One
 * field table drives the stored schema, the JSON answer and the binding of request bodies. The
 * helpers in the unnamed namespaces take no lock; the functions that call them hold `mu`.
 */
#include "appsettings/appsettings.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "db/db.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/record/fields.h"
#include "rlog/rlog.h"

namespace vaxo::appsettings {

namespace kvdb = platform::kvdb;
namespace json = platform::json;
namespace http = platform::http;
using platform::base::Fail;
using platform::base::Ok;
namespace record = platform::record;

namespace {

using record::F;

// Stored and answered under the same keys.
constexpr auto kAppSettingsFields = record::Fields<AppSettings>(
    F("id", "id", &AppSettings::ID, record::kKey),
    F("saveTimeStampFormat", "saveTimeStampFormat", &AppSettings::DataloggerTimeStampFormat),
    F("NotificationTimeStampFormatStr", "NotificationTimeStampFormatStr", &AppSettings::NotificationTimeStampFormatStr));

}  // namespace

const kvdb::Schema<AppSettings>& AppSettings::RecordSchema() {
  // A function-local static is built once, on the first call, even when threads race, and the
  // returned reference stays valid.
  static const auto s = record::MakeSchema<AppSettings>("AppSettings", kAppSettingsFields);
  return s;
}

namespace {

std::shared_mutex mu;  // guards node and current
std::optional<kvdb::Node> node;
AppSettings current;

// The default text of the record, as trace lines show it: {1 unixmilli }.
std::string text(const AppSettings& s) {
  // A doubled brace prints one literal brace, so the outer pairs frame the three fields.
  return fmt::format("{{{} {} {}}}", s.ID, s.DataloggerTimeStampFormat, s.NotificationTimeStampFormatStr);
}

Result<std::string> toJSON(const AppSettings& s) {
  std::string out;
  json::Writer w(&out);
  record::WriteObject(w, kAppSettingsFields, s);
  if (auto st = w.Finish(); !st) return std::unexpected(st.error());
  return out;
}

// Opens the node on the current database handle; the caller holds the write lock.
Status openNode() {
  auto handle = db::Handle();
  if (!handle) return Fail(kvdb::ErrClosed);
  auto n = handle->From(kNode);
  if (!n) return std::unexpected(n.error());
  node = *n;
  return Ok();
}

// Init's work; the caller holds the write lock.
Status initLocked(bool new_file) {
  // This runs even when a node is already held, so the node is replaced by one on the current
  // database handle.
  if (auto st = openNode(); !st) return st;
  if (!new_file) {
    if (auto stored = node->Get<AppSettings>(1)) {
      current = *stored;
      return Ok();
    }
  }
  AppSettings seed{1, new_file ? "unixmilli" : "iso8601", ""};
  // Saving comes before the copy, so a failed save leaves `current` as it was.
  if (auto st = node->Save(seed); !st) return st;
  current = seed;
  return Ok();
}

}  // namespace

Status Init(bool new_file) {
  // The lock is taken here and not in initLocked, because GetAppSettings calls that with `mu`
  // already held and a shared_mutex cannot be locked twice by one thread.
  std::unique_lock lock(mu);
  return initLocked(new_file);
}

Status SetAppSettings(AppSettings settings) {
  std::unique_lock lock(mu);
  rlog::Trace(5, "appsettings.SetAppSettings", "Called function");
  // Lets settings be stored even if Init has not opened the node.
  if (!node) {
    if (auto st = openNode(); !st) return st;
  }
  settings.ID = 1;
  if (auto st = node->Save(settings); !st) return st;
  auto stored = node->Get<AppSettings>(1);
  if (!stored) return std::unexpected(stored.error());
  current = *stored;
  rlog::Trace(5, "appsettings.SetAppSettings", "Successfully update configuration, {}", text(current));
  return Ok();
}

Result<std::string> GetAppSettings() {
  // The copy is written here too, so this takes the lock for writing: two readers must not both write it.
  std::unique_lock lock(mu);
  std::optional<AppSettings> stored;
  if (node) {
    if (auto s = node->Get<AppSettings>(1)) stored = *s;
  }
  if (!stored) {
    // Reached with no node or after a failed read; passing false tries record 1 again before
    // seeding "iso8601".
    if (auto st = initLocked(false); !st) return std::unexpected(st.error());
    stored = current;
  }
  current = *stored;
  rlog::Trace(5, "appsettings.GetAppSettings", "Successfully get configuration, {}", text(current));
  return toJSON(current);
}

AppSettings Current() {
  // Readers share the lock, and the return by value leaves the caller with nothing that `mu`
  // guards.
  std::shared_lock lock(mu);
  return current;
}

http::Response SetAppSettingsHandler(std::string_view body) {
  // Binding starts from an empty record, not from the stored one, so nothing of the current
  // settings is merged in.
  AppSettings settings;
  auto bound = json::Bind(body, [&](json::Binder& b) { record::Bind(b, kAppSettingsFields, &settings); });
  if (!bound) return http::JSONString(500, "Invalid request data provided");
  if (!SetAppSettings(std::move(settings))) return http::JSONString(500, "Error while setting Application configuration");
  return http::NoContent(204);
}

http::Response GetAppSettingsHandler() {
  auto body = GetAppSettings();
  if (!body) return http::JSONString(500, "Error while getting Application settings");
  return http::JSONBlob(200, std::move(*body));
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  v1.POST("/application/settings", [](http::Request& req) { return SetAppSettingsHandler(req.body); });
  v1.GET("/application/settings", [](http::Request&) { return GetAppSettingsHandler(); });
}

}  // namespace vaxo::appsettings

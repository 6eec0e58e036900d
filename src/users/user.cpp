/*
 * Carries an account record between its three forms: the stored document, the JSON answer and the
 * request body. One field table, kUserFields, drives all three, so a field added there is stored,
 * answered and bound together. Fields whose type or visibility needs special care bring their own
 * writer or binder, defined above the table. Binding also fills a Given, which tells a key that
 * was sent empty from one that was left out.
 */
#include "users/user.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/http/bind.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/kvdb/codec.h"
#include "platform/record/fields.h"

namespace vaxo::platform::kvdb {

Doc Convert<vaxo::users::RawJSON>::To(const vaxo::users::RawJSON& v) {
  if (v.text.empty()) return Doc();
  auto d = Decode(Codec::JSON, v.text);
  // The text was checked as JSON when it was bound; should it not read, nothing is stored.
  return d ? std::move(*d) : Doc();
}

Status Convert<vaxo::users::RawJSON>::From(const Doc& d, vaxo::users::RawJSON* out) {
  // A null document leaves `out` as the caller passed it and still succeeds.
  if (d.IsNull()) return base::Ok();
  out->text = Encode(Codec::JSON, d);
  return base::Ok();
}

}  // namespace vaxo::platform::kvdb

namespace vaxo::users {

namespace http = platform::http;
namespace json = platform::json;
namespace kvdb = platform::kvdb;
namespace record = platform::record;

namespace {

void writeInt8s(json::Writer& w, const std::vector<int8_t>& list) {
  w.BeginArray();
  for (int8_t v : list) w.Int(v);
  w.EndArray();
}

// A list of small integers from JSON: every item a whole number in the int8 range.
bool readInt8s(const nlohmann::json& v, std::vector<int8_t>* out) {
  if (!v.is_array()) return false;
  // Collected aside, so a bad item halfway through leaves `out` unchanged.
  std::vector<int8_t> items;
  for (const auto& item : v) {
    if (!item.is_number_integer()) return false;
    int64_t n = 0;
    // Large unsigned values must be refused before the conversion to int64_t: 18446744073709551615
    // would turn into -1 there and pass the range check below.
    if (item.is_number_unsigned()) {
      if (item.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int8_t>::max())) return false;
      n = static_cast<int64_t>(item.get<uint64_t>());
    } else {
      n = item.get<int64_t>();
    }
    if (n < std::numeric_limits<int8_t>::min() || n > std::numeric_limits<int8_t>::max()) return false;
    items.push_back(static_cast<int8_t>(n));
  }
  *out = std::move(items);
  return true;
}

// A key sent as null counts as not given, the same as a missing key.
bool present(const json::Binder& b, std::string_view key) {
  const nlohmann::json* v = b.Find(key);
  return v != nullptr && !v->is_null();
}

// Ignores the stored value but keeps the key, so an answer carries an empty password text.
void writeNoPassword(json::Writer& w, const std::string&) { w.String(""); }

void bindInt8s(json::Binder& b, std::string_view key, std::vector<int8_t>* out) {
  b.Custom(key, "[]int8", [out](const nlohmann::json& v) { return readInt8s(v, out); });
}

using record::F;

// The stored names and the JSON keys are one; the password is stored but never answered.
constexpr auto kUserFields = record::Fields<User>(
    F("UserID", "UserID", &User::UserID, record::kKey | record::kIncrement),
    F("status", "status", &User::Status),
    F("id", "id", &User::ID, record::kUnique),
    F("fname", "fname", &User::FName),
    F("lname", "lname", &User::LName),
    F("password", "password", &User::Password, 0, writeNoPassword),
    F("company", "company", &User::Company),
    F("email", "email", &User::Email),
    F("phone", "phone", &User::Phone),
    F("role", "role", &User::Role),
    F("isAdmin", "isAdmin", &User::IsAdmin),
    F("lastloggedin", "lastloggedin", &User::LastLoggedIn),
    F("loginstatus", "loginstatus", &User::LoginStatus),
    F("DataDashboardIDs", "DataDashboardIDs", &User::DataDashboardIDs, 0, writeInt8s, bindInt8s),
    F("SystemDashboardIDs", "SystemDashboardIDs", &User::SystemDashboardIDs, 0, writeInt8s, bindInt8s),
    F("NotificationID", "NotificationID", &User::NotificationID),
    F("HomePageConfigID", "HomePageConfigID", &User::HomePageConfigID),
    F("metadata", "metadata", &User::Metadata, 0, record::WriteRawTextOrNull<RawJSON>,
      record::BindRawTextUnlessNull<RawJSON>),
    F("groups", "groups", &User::Groups));

}  // namespace

const kvdb::Schema<User>& User::RecordSchema() {
  // Built on the first call and shared by every later one; the returned reference stays valid.
  static const auto s = record::MakeSchema<User>("User", kUserFields);
  return s;
}

void WriteUser(json::Writer& w, const User& u) { record::WriteObject(w, kUserFields, u); }

std::expected<void, http::HttpError> BindUser(const http::Request& req, User* u, Given* given) {
  *given = Given{};
  return http::Bind(
      req,
      [&](json::Binder& b) {
        record::Bind(b, kUserFields, u);
        // Asked of the body because the record cannot tell: {"groups": []} and a body without the
        // key both leave Groups empty on a fresh record. HandleUpdateProfile compares groups with
        // the stored ones only in the first case.
        given->DataDashboardIDs = present(b, "DataDashboardIDs");
        given->SystemDashboardIDs = present(b, "SystemDashboardIDs");
        given->Groups = present(b, "groups");
        given->Metadata = present(b, "metadata");
      },
      [&](http::FormBinder& f) {
        record::Bind(f, kUserFields, u);
        // For a form, only a non-empty list counts as given, and the other flags stay false from
        // the reset. This relies on `u` arriving without groups, as bindWithID passes it.
        given->Groups = !u->Groups.empty();
      });
}

}  // namespace vaxo::users

#include "users/user.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/http/bind.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/kvdb/codec.h"

namespace vaxo::platform::kvdb {

Doc Convert<vaxo::users::RawJSON>::To(const vaxo::users::RawJSON& v) {
  if (v.text.empty()) return Doc();
  auto d = Decode(Codec::JSON, v.text);
  // The text was checked as JSON when it was bound; should it not read, nothing is stored.
  return d ? std::move(*d) : Doc();
}

Status Convert<vaxo::users::RawJSON>::From(const Doc& d, vaxo::users::RawJSON* out) {
  if (d.IsNull()) return base::Ok();
  out->text = Encode(Codec::JSON, d);
  return base::Ok();
}

}  // namespace vaxo::platform::kvdb

namespace vaxo::users {

namespace http = platform::http;
namespace json = platform::json;
namespace kvdb = platform::kvdb;

const kvdb::Schema<User>& User::RecordSchema() {
  static const auto s = kvdb::Schema<User>("User")
                            .Key("UserID", &User::UserID, kvdb::KeyKind::Increment)
                            .Field("status", &User::Status)
                            .Unique("id", &User::ID)
                            .Field("fname", &User::FName)
                            .Field("lname", &User::LName)
                            .Field("password", &User::Password)
                            .Field("company", &User::Company)
                            .Field("email", &User::Email)
                            .Field("phone", &User::Phone)
                            .Field("role", &User::Role)
                            .Field("isAdmin", &User::IsAdmin)
                            .Field("lastloggedin", &User::LastLoggedIn)
                            .Field("loginstatus", &User::LoginStatus)
                            .Field("DataDashboardIDs", &User::DataDashboardIDs)
                            .Field("SystemDashboardIDs", &User::SystemDashboardIDs)
                            .Field("NotificationID", &User::NotificationID)
                            .Field("HomePageConfigID", &User::HomePageConfigID)
                            .Field("metadata", &User::Metadata)
                            .Field("groups", &User::Groups);
  return s;
}

namespace {

void writeInt8s(json::Writer& w, const std::vector<int8_t>& list) {
  w.BeginArray();
  for (int8_t v : list) w.Int(v);
  w.EndArray();
}

// A list of small integers from JSON: every item a whole number in the int8 range.
bool readInt8s(const nlohmann::json& v, std::vector<int8_t>* out) {
  if (!v.is_array()) return false;
  std::vector<int8_t> items;
  for (const auto& item : v) {
    if (!item.is_number_integer()) return false;
    int64_t n = 0;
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

bool present(const json::Binder& b, std::string_view key) {
  const nlohmann::json* v = b.Find(key);
  return v != nullptr && !v->is_null();
}

}  // namespace

void WriteUser(json::Writer& w, const User& u) {
  w.BeginObject()
      .Member("UserID", u.UserID)
      .Member("status", u.Status)
      .Member("id", u.ID)
      .Member("fname", u.FName)
      .Member("lname", u.LName)
      .Member("password", "")
      .Member("company", u.Company)
      .Member("email", u.Email)
      .Member("phone", u.Phone)
      .Member("role", u.Role)
      .Member("isAdmin", u.IsAdmin)
      .Member("lastloggedin", u.LastLoggedIn)
      .Member("loginstatus", u.LoginStatus);
  w.Key("DataDashboardIDs");
  writeInt8s(w, u.DataDashboardIDs);
  w.Key("SystemDashboardIDs");
  writeInt8s(w, u.SystemDashboardIDs);
  w.Member("NotificationID", u.NotificationID).Member("HomePageConfigID", u.HomePageConfigID);
  if (u.Metadata.text.empty()) {
    w.Key("metadata").Null();
  } else {
    w.MemberRaw("metadata", u.Metadata.text);
  }
  w.Member("groups", u.Groups).EndObject();
}

std::expected<void, http::HttpError> BindUser(const http::Request& req, User* u, Given* given) {
  *given = Given{};
  return http::Bind(
      req,
      [&](json::Binder& b) {
        b.Field("UserID", &u->UserID)
            .Field("status", &u->Status)
            .Field("id", &u->ID)
            .Field("fname", &u->FName)
            .Field("lname", &u->LName)
            .Field("password", &u->Password)
            .Field("company", &u->Company)
            .Field("email", &u->Email)
            .Field("phone", &u->Phone)
            .Field("role", &u->Role)
            .Field("isAdmin", &u->IsAdmin)
            .Field("lastloggedin", &u->LastLoggedIn)
            .Field("loginstatus", &u->LoginStatus)
            .Custom("DataDashboardIDs", "[]int8",
                    [&](const nlohmann::json& v) { return readInt8s(v, &u->DataDashboardIDs); })
            .Custom("SystemDashboardIDs", "[]int8",
                    [&](const nlohmann::json& v) { return readInt8s(v, &u->SystemDashboardIDs); })
            .Field("NotificationID", &u->NotificationID)
            .Field("HomePageConfigID", &u->HomePageConfigID)
            .Field("groups", &u->Groups);
        given->DataDashboardIDs = present(b, "DataDashboardIDs");
        given->SystemDashboardIDs = present(b, "SystemDashboardIDs");
        given->Groups = present(b, "groups");
        if (present(b, "metadata")) {
          b.Raw("metadata", &u->Metadata.text);
          given->Metadata = true;
        }
      },
      [&](http::FormBinder& f) {
        f.Field("UserID", &u->UserID)
            .Field("status", &u->Status)
            .Field("id", &u->ID)
            .Field("fname", &u->FName)
            .Field("lname", &u->LName)
            .Field("password", &u->Password)
            .Field("company", &u->Company)
            .Field("email", &u->Email)
            .Field("phone", &u->Phone)
            .Field("role", &u->Role)
            .Field("isAdmin", &u->IsAdmin)
            .Field("lastloggedin", &u->LastLoggedIn)
            .Field("loginstatus", &u->LoginStatus)
            .Field("groups", &u->Groups);
        given->Groups = !u->Groups.empty();
      });
}

}  // namespace vaxo::users

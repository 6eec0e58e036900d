// The user account record: how it is stored in the database node "Users", written in answers and read
// from request bodies. The same keys serve all three.
//
// Plain values; use each from one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/message.h"
#include "platform/kvdb/schema.h"

namespace vaxo::platform::json {
class Writer;
}

namespace vaxo::users {

// A JSON value kept as its text, exactly as the web UI sent it. Empty text means no value (null).
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// The role bit that makes an account an administrator.
inline constexpr uint32_t kAdminRole = 1;

// One account.
struct User {
  int64_t UserID = 0;        // "UserID": storage key from the node's counter (1, 2, ...), never reused
  bool Status = false;       // "status": the account is enabled
  std::string ID;            // "id": login name, unique, compared exactly
  std::string FName;         // "fname"
  std::string LName;         // "lname"
  std::string Password;      // "password": the stored form (password.h); never answered
  std::string Company;       // "company"
  std::string Email;         // "email": notifications and reports mail to it
  std::string Phone;         // "phone": SMS notifications go to it
  uint32_t Role = 0;         // "role": bit set; kAdminRole makes an administrator, every bit is a group
  bool IsAdmin = false;      // "isAdmin": the protected first account (not deletable, not disablable)
  int64_t LastLoggedIn = 0;  // "lastloggedin": Unix seconds of the last sign-in
  bool LoginStatus = false;  // "loginstatus": signed in (true after sign-in, false after sign-out)
  std::vector<int8_t> DataDashboardIDs;    // "DataDashboardIDs": legacy, kept unchanged
  std::vector<int8_t> SystemDashboardIDs;  // "SystemDashboardIDs": legacy, kept unchanged
  int8_t NotificationID = 0;               // "NotificationID": legacy
  int8_t HomePageConfigID = 0;             // "HomePageConfigID": legacy
  RawJSON Metadata;                        // "metadata": free data of the web UI
  std::vector<std::string> Groups;         // "groups": named groups of the account

  static const platform::kvdb::Schema<User>& RecordSchema();
};

// Which of the list and JSON fields a request body gave (a list sent as [] is given and empties the
// stored list; one left out or null is not given).
struct Given {
  bool DataDashboardIDs = false;
  bool SystemDashboardIDs = false;
  bool Metadata = false;
  bool Groups = false;

  static Given All() { return {true, true, true, true}; }
};

// Writes `u` as a JSON object in the declared key order. The password is written as "" whatever the
// record holds.
void WriteUser(platform::json::Writer& w, const User& u);

// Binds a request body (JSON or form fields, by the web server's binding rules) onto `u`, recording in
// *given which list and JSON fields the body carried. Fields the body lacks keep their values. Returns
// the binding error on failure (a wrong type, a syntax error, an empty body).
std::expected<void, platform::http::HttpError> BindUser(const platform::http::Request& req, User* u, Given* given);

}  // namespace vaxo::users

namespace vaxo::platform::kvdb {
// Stored as the JSON value itself (not as a string holding it).
template <>
struct Convert<vaxo::users::RawJSON> {
  static Doc To(const vaxo::users::RawJSON& v);
  static Status From(const Doc& d, vaxo::users::RawJSON* out);
};
}  // namespace vaxo::platform::kvdb

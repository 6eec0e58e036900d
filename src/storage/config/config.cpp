/*
 * Keeps one storage schedule record in the database and serves it over HTTP. A request is first
 * bound into a fresh ContainerConfig; the reading handlers then answer with the stored record,
 * while the changing handlers merge the bound fields into it. The same field table drives request
 * binding, the JSON answer and the stored form, so a change to it reaches all three. The record
 * functions obtain the database node for the call at hand and keep no state of their own between
 * calls.
 */
#include "storage/config/config.h"

#include <optional>

#include "db/db.h"
#include "platform/http/bind.h"
#include "platform/http/router.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/kvdb/kvdb.h"
#include "platform/record/fields.h"
#include "platform/text/number.h"

namespace vaxo::storage::config {

namespace json = platform::json;
namespace kvdb = platform::kvdb;
namespace record = platform::record;

namespace {

using record::F;

// Stored and answered under the same keys.
constexpr auto kContainerFields = record::Fields<ContainerConfig>(
    F("ID", "ID", &ContainerConfig::ID, record::kKey),
    F("status", "status", &ContainerConfig::Status),
    F("schedule", "schedule", &ContainerConfig::Schedule),
    F("at", "at", &ContainerConfig::At));

// The handle is looked up on each call, so a closed database comes back as ErrClosed, which the
// handlers turn into a 500 answer.
base::Result<kvdb::Node> node() {
  auto handle = db::Handle();
  if (handle == nullptr) return base::Fail(kvdb::ErrClosed);
  return handle->From(kNode);
}

// Binds the request into a fresh record by the web server's rules; the failure as a handler answers it.
std::optional<http::Response> bind(const http::Request& req, ContainerConfig* c) {
  std::string form_id;
  auto bound = http::Bind(
      req,
      [&](json::Binder& b) { record::Bind(b, kContainerFields, c); },
      [&](http::FormBinder& f) {
        f.Field("ID", &form_id);  // the form binder has no 8-bit field: the table's binding leaves it out
        record::Bind(f, kContainerFields, c);
      });
  std::optional<http::HttpError> failure;
  if (!bound) {
    failure = bound.error();
  } else if (!form_id.empty()) {
    // The form binder has no 8-bit field: read the text as the JSON binding would range-check it.
    if (auto n = platform::text::ParseInt(form_id, 10, 8)) {
      // The cast loses nothing because ParseInt was limited to 8 bits: "300" has already failed
      // there as out of range.
      c->ID = static_cast<int8_t>(*n);
    } else {
      failure = http::HttpError{400, n.error().Text()};
    }
  }
  if (!failure) return std::nullopt;
  // The status is 500 whatever the binder reported; its own code survives only in the text, which
  // follows the prefix without a separator, as in "Invalid data providedcode=400, message=...".
  return http::JSONString(500, "Invalid data provided" + failure->Text());
}

http::Response answerStored(http::Request& req) {
  ContainerConfig c;
  // Binding serves as a check here: a malformed request is refused, but the bound values are not
  // used, since GetContainerConfig reads none of the members.
  if (auto failed = bind(req, &c)) return std::move(*failed);
  auto stored = c.GetContainerConfig();
  if (!stored) return http::JSONString(500, "Failed to get storage configuration");
  return http::JSONBlob(200, ContainerConfigJSON(*stored));
}

http::Response update(http::Request& req, std::string_view success) {
  ContainerConfig c;
  if (auto failed = bind(req, &c)) return std::move(*failed);
  // A missing record and a failed write give the same answer; the underlying error is not passed
  // on.
  if (!c.UpdateContainerConfig()) return http::JSONString(500, "Failed to update storage configuration");
  return http::JSONString(200, success);
}

}  // namespace

const kvdb::Schema<ContainerConfig>& ContainerConfig::RecordSchema() {
  // Built on the first call and shared afterwards; the language makes this initialisation happen
  // once even when threads race for it.
  static const auto s = record::MakeSchema<ContainerConfig>("ContainerConfig", kContainerFields);
  return s;
}

base::Result<ContainerConfig> ContainerConfig::GetContainerConfig() const {
  auto n = node();
  if (!n) return std::unexpected(n.error());
  if (auto stored = n->Get<ContainerConfig>(int8_t{1})) return stored;
  ContainerConfig fresh{.ID = 1};
  // Reached after any failed read, not just for a missing record. If the database itself is the
  // trouble, this save is what reports it.
  if (auto st = n->Save(fresh); !st) return std::unexpected(st.error());
  return fresh;
}

base::Status ContainerConfig::UpdateContainerConfig() {
  // Overrides whatever ID the request carried, so a body with "ID":5 still changes record 1.
  ID = 1;
  auto n = node();
  if (!n) return std::unexpected(n.error());
  // With {"status":false,"at":"10:00"} over a stored status of true, the record ends with status
  // true and at "10:00", because false counts as empty.
  return n->Update(*this);
}

std::string ContainerConfigJSON(const ContainerConfig& c) {
  std::string out;
  json::Writer w(&out);
  record::WriteObject(w, kContainerFields, c);
  (void)w.Finish();  // texts, a number and a Boolean: nothing can fail
  return out;
}

http::Response HandleAddContainerConfig(http::Request& req) { return answerStored(req); }
http::Response HandleGetContainerConfig(http::Request& req) { return answerStored(req); }
http::Response HandleListContainerConfig(http::Request& req) { return answerStored(req); }
http::Response HandleUpdateContainerConfig(http::Request& req) { return update(req, "Updated Successful"); }
http::Response HandleDelContainerConfig(http::Request& req) { return update(req, "Delete Successful"); }

void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  // Paths are relative to the group, which supplies the "/v1" prefix.
  v1.POST("/config/storage", HandleAddContainerConfig);
  v1.GET("/config/storage", HandleGetContainerConfig);
  v1.GET("/config/storage/:id", HandleListContainerConfig);
  v1.PUT("/config/storage/:id", HandleUpdateContainerConfig);
  v1.DELETE("/config/storage/:id", HandleDelContainerConfig);
}

}  // namespace vaxo::storage::config

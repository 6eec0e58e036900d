#include "dashboards/dashboard.h"

#include <nlohmann/json.hpp>

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/kvdb/codec.h"
#include "platform/record/fields.h"

namespace vaxo::platform::kvdb {

Doc Convert<vaxo::dashboards::RawJSON>::To(const vaxo::dashboards::RawJSON& v) {
  if (v.text.empty()) return Doc();
  auto d = Decode(Codec::JSON, v.text);
  // The text was checked as JSON when it was decoded from a body; should it not read, nothing is stored.
  return d ? std::move(*d) : Doc();
}

Status Convert<vaxo::dashboards::RawJSON>::From(const Doc& d, vaxo::dashboards::RawJSON* out) {
  if (d.IsNull()) return base::Ok();
  out->text = Encode(Codec::JSON, d);
  return base::Ok();
}

}  // namespace vaxo::platform::kvdb

namespace vaxo::dashboards {

namespace json = platform::json;
namespace kvdb = platform::kvdb;
namespace record = platform::record;

namespace {

bool present(const json::Binder& b, std::string_view key) {
  const nlohmann::json* v = b.Find(key);
  return v != nullptr && !v->is_null();
}

using record::F;

// HasGroups is not stored: it says whether a body gave the groups.
constexpr auto kDashboardFields = record::Fields<Dashboard>(
    F("id", "id", &Dashboard::ID, record::kKey),
    F("name", "name", &Dashboard::Name),
    F("type", "type", &Dashboard::Type),
    F("desc", "desc", &Dashboard::Description),
    F("settings", "settings", &Dashboard::Settings, 0, record::WriteRawTextOrNull<RawJSON>,
      record::BindRawTextUnlessNull<RawJSON>),
    F("default", "default", &Dashboard::Default),
    F("groups", "groups", &Dashboard::Groups));

}  // namespace

const kvdb::Schema<Dashboard>& Dashboard::RecordSchema() {
  static const auto s = record::MakeSchema<Dashboard>("Dashboard", kDashboardFields);
  return s;
}

base::Result<Decoded> DecodeDashboard(std::string_view json_text) {
  auto doc = json::Document::Parse(json_text);
  if (!doc) return base::Fail(doc.error().Text());
  Decoded out;
  if (doc->Root().is_null()) {
    out.null = true;
    return out;
  }
  Dashboard& d = out.record;
  json::Binder b(*doc, "dashboards.Dashboard");
  record::Bind(b, kDashboardFields, &d);
  d.HasGroups = present(b, "groups");
  out.has_name = present(b, "name");
  if (auto st = b.Done(); !st) return base::Fail(st.error().Text());
  return out;
}

std::string DashboardJSON(const Dashboard& d) {
  std::string out;
  json::Writer w(&out);
  record::WriteObject(w, kDashboardFields, d);
  if (!w.Finish()) {
    // Only stored settings that no longer read as JSON can fail here; answer the record without them.
    Dashboard plain = d;
    plain.Settings = {};
    return DashboardJSON(plain);
  }
  return out;
}

std::string ListJSON(const std::vector<ListEntry>& entries) {
  std::string out;
  json::Writer w(&out);
  w.BeginArray();
  for (const auto& e : entries) {
    w.BeginObject().Member("id", e.ID).Member("name", e.Name).Member("type", e.Type);
    w.MemberOmitEmpty("desc", e.Description).Member("default", e.Default);
    if (e.GroupsNull) {
      w.Key("groups").Null();
    } else {
      w.Member("groups", e.Groups);
    }
    w.EndObject();
  }
  w.EndArray();
  (void)w.Finish();  // texts and Booleans only: nothing can fail
  return out;
}

}  // namespace vaxo::dashboards

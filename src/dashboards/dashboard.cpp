#include "dashboards/dashboard.h"

#include <nlohmann/json.hpp>

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/kvdb/codec.h"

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

const kvdb::Schema<Dashboard>& Dashboard::RecordSchema() {
  static const auto s = kvdb::Schema<Dashboard>("Dashboard")
                            .Key("id", &Dashboard::ID)
                            .Field("name", &Dashboard::Name)
                            .Field("type", &Dashboard::Type)
                            .Field("desc", &Dashboard::Description)
                            .Field("settings", &Dashboard::Settings)
                            .Field("default", &Dashboard::Default)
                            .Field("groups", &Dashboard::Groups);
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
  b.Field("id", &d.ID)
      .Field("name", &d.Name)
      .Field("type", &d.Type)
      .Field("desc", &d.Description)
      .Field("default", &d.Default);
  if (const nlohmann::json* s = b.Find("settings"); s != nullptr && !s->is_null()) b.Raw("settings", &d.Settings.text);
  if (const nlohmann::json* g = b.Find("groups"); g != nullptr && !g->is_null()) {
    b.Field("groups", &d.Groups);
    d.HasGroups = true;
  }
  if (auto st = b.Done(); !st) return base::Fail(st.error().Text());
  return out;
}

std::string DashboardJSON(const Dashboard& d) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject()
      .Member("id", d.ID)
      .Member("name", d.Name)
      .Member("type", d.Type)
      .Member("desc", d.Description);
  if (d.Settings.text.empty()) {
    w.Key("settings").Null();
  } else {
    w.MemberRaw("settings", d.Settings.text);
  }
  w.Member("default", d.Default).Member("groups", d.Groups).EndObject();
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

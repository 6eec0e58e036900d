// The decoded event as a session keeps it in "lastRawData".
#include "datacollectors/sensecap/events.h"
#include "platform/json/writer.h"

namespace vaxo::datacollectors::sensecap {

namespace json = platform::json;

namespace {

void bytesMember(json::Writer& w, std::string_view key, const base::Bytes& b) {
  if (!b.empty()) w.Key(key).Base64(b);
}

void listMember(json::Writer& w, std::string_view key, const base::ValueList& l) {
  if (l.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& item : l) w.Any(item);
  w.EndArray();
}

void tagsMember(json::Writer& w, const TagMap& tags) {
  if (tags.empty()) return;
  w.Key("tags").BeginObject();
  for (const auto& [k, v] : tags) w.Member(k, v);
  w.EndObject();
}

void publishedMember(json::Writer& w, const std::optional<base::Time>& t) {
  if (!t) return;
  w.Key("published_at").BeginObject();
  w.MemberOmitEmpty("seconds", t->UnixSec()).MemberOmitEmpty("nanos", t->Nanosecond());
  w.EndObject();
}


}  // namespace

std::string RawDataJSON(const UplinkEvent& e) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.MemberOmitEmpty("application_id", e.ApplicationID)
      .MemberOmitEmpty("application_name", e.ApplicationName)
      .MemberOmitEmpty("device_name", e.DeviceName);
  bytesMember(w, "dev_eui", e.DevEUI);
  listMember(w, "rx_info", e.RxInfo);
  w.MemberOmitEmpty("tx_info", e.TxInfo)
      .MemberOmitEmpty("adr", e.ADR)
      .MemberOmitEmpty("dr", e.DR)
      .MemberOmitEmpty("f_cnt", e.FCnt)
      .MemberOmitEmpty("f_port", e.FPort);
  bytesMember(w, "data", e.Data);
  w.MemberOmitEmpty("object_json", e.ObjectJSON);
  tagsMember(w, e.Tags);
  w.MemberOmitEmpty("confirmed_uplink", e.ConfirmedUplink);
  bytesMember(w, "dev_addr", e.DevAddr);
  publishedMember(w, e.PublishedAt);
  w.MemberOmitEmpty("device_profile_id", e.DeviceProfileID).MemberOmitEmpty("device_profile_name", e.DeviceProfileName);
  w.EndObject();
  // Only values that came from parsed JSON are written, so this does not fail; an empty object if it did.
  if (!w.Finish()) return "{}";
  return out;
}

std::string RawDataJSON(const JoinEvent& e) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.MemberOmitEmpty("application_id", e.ApplicationID)
      .MemberOmitEmpty("application_name", e.ApplicationName)
      .MemberOmitEmpty("device_name", e.DeviceName);
  bytesMember(w, "dev_eui", e.DevEUI);
  bytesMember(w, "dev_addr", e.DevAddr);
  listMember(w, "rx_info", e.RxInfo);
  w.MemberOmitEmpty("tx_info", e.TxInfo).MemberOmitEmpty("dr", e.DR);
  tagsMember(w, e.Tags);
  publishedMember(w, e.PublishedAt);
  w.EndObject();
  // Only values that came from parsed JSON are written, so this does not fail; an empty object if it did.
  if (!w.Finish()) return "{}";
  return out;
}

}  // namespace vaxo::datacollectors::sensecap

/*
 * Builds the reply envelope as JSON text in a fixed member order, with one emptiness test deciding
 * for both the data and the error details whether the key is written at all.
 */
#include "utils/api_response.h"

#include "platform/json/writer.h"

namespace vaxo::utils {

namespace {

// Empty in the sense the envelope uses: no value, false, zero, empty text, or an empty list or map.
bool IsEmpty(const platform::base::Value& v) {
  using platform::base::Kind;
  switch (v.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return !v.AsBool();
    case Kind::Int: return v.AsInt() == 0;
    case Kind::Uint: return v.AsUint() == 0;
    case Kind::Float: return v.AsFloat() == 0;
    case Kind::String: return v.AsString().empty();
    case Kind::Bytes: return v.IfBytes()->empty();
    case Kind::Duration: return v.AsDuration().ns == 0;
    case Kind::List: return v.IfList()->empty();
    case Kind::Map: return v.IfMap()->empty();
    case Kind::Time: return false;
  }
  return false;
}

}  // namespace

platform::base::Result<std::string> APIResponse::ToJSON() const {
  std::string out;
  platform::json::Writer w(&out);
  w.BeginObject();
  w.Member("status", Status);
  if (!Message.empty()) w.Member("message", Message);
  // A count of 0 or a plain false drops the key, yet the list [0] is written, since only a list's
  // length is tested.
  if (!IsEmpty(Data)) w.Key("data").Any(Data);
  if (Error) {
    w.Key("error").BeginObject();
    w.Member("code", Error->Code);
    w.Member("message", Error->Message);
    if (!IsEmpty(Error->Details)) w.Key("details").Any(Error->Details);
    w.EndObject();
  }
  w.EndObject();
  // Encoding errors from the calls above surface here, and the partial text is discarded.
  if (auto st = w.Finish(); !st) return platform::base::Fail(st.error());
  return out;
}

}  // namespace vaxo::utils

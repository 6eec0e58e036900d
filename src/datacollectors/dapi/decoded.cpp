/*
 * Converts between the JSON forms of the decoder routes and the values the listener works with.
 * One function flattens a decoded reading into a map of metrics, one sorts a request body by how
 * far its context can be used, and one puts a status into a document. They share no state, and bad
 * input comes back as a fault, a kind or an error result.
 */
#include "datacollectors/dapi/decoded.h"

#include <cmath>

#include "platform/json/codec.h"
#include "platform/json/indent.h"
#include "platform/json/path.h"
#include "platform/timefmt/timefmt.h"
#include "utils/utils.h"

namespace vaxo::datacollectors::dapi {

namespace base = platform::base;
namespace json = platform::json;
namespace timefmt = platform::timefmt;

namespace {

constexpr std::string_view kContextKey = "trellivox_context";

// Points into `m`, so the result is good only while that map lives unchanged. A member holding
// null still gives a non-null pointer.
const base::Value* member(const base::ValueMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The metric's value, cut to its precision when it asks for it. A precision so large that the cut is
// not a finite number leaves the value as it is (NaN cannot be written out).
base::Value metricValue(const base::ValueMap& metric) {
  const base::Value* value = member(metric, "value");
  if (value == nullptr) return base::Value();
  const base::Value* ptype = member(metric, "ptype");
  const base::Value* precision = member(metric, "precision");
  double x = 0;
  double p = 0;
  if (ptype != nullptr && ptype->IfString() != nullptr && *ptype->IfString() == "float64" && precision != nullptr &&
      value->ToDouble(&x) && precision->ToDouble(&p) && std::isfinite(p)) {
    // Converting a double outside int's range is undefined, so the precision is bounded before the
    // cast: 2.9 becomes 2, and 1e12 becomes 400.
    p = std::trunc(p);
    if (p > 400) p = 400;
    if (p < -400) p = -400;
    const double cut = utils::TruncateFloat(x, static_cast<int>(p));
    if (std::isfinite(cut)) return base::Value(cut);
  }
  return *value;
}

}  // namespace

// The node is checked before the metrics, so a reading lacking both reports kNodeID.
// {"nodeID":"n1","metrics":{"temp":{"value":21.5}}} becomes {"ID":"n1","temp":21.5}.
std::expected<base::ValueMap, ReadingFault> HandOffMap(const base::ValueMap& reading, const base::Time& now) {
  const base::Value* node = member(reading, "nodeID");
  if (node == nullptr || node->IfString() == nullptr) return std::unexpected(ReadingFault::kNodeID);
  const base::Value* metrics = member(reading, "metrics");
  if (metrics == nullptr || metrics->IfMap() == nullptr) return std::unexpected(ReadingFault::kMetrics);

  base::ValueMap out;
  out["ID"] = *node;
  // Without a timestamp member none is written; one that is null, not text or not parseable is
  // replaced by `now`.
  if (const base::Value* stamp = member(reading, "timestamp"); stamp != nullptr) {
    const std::string* text = stamp->IfString();
    if (text != nullptr && timefmt::ParseCompactOffset(*text)) {
      out["timestamp"] = *text;
    } else {
      out["timestamp"] = timefmt::Format(now, timefmt::kOffsetTime);
    }
  }
  for (const auto& [name, metric] : *metrics->IfMap()) {
    const base::ValueMap* m = metric.IfMap();
    // An entry that is not an object is skipped, but an object without "value" still yields its
    // name with a null value.
    if (m == nullptr) continue;
    out[name] = metricValue(*m);
  }
  return out;
}

// A body that is not a JSON object returns with the kind a new NodeRedRequest starts with.
NodeRedRequest ParseNodeRedRequest(std::string_view body) {
  NodeRedRequest r;
  auto doc = json::Decode(body);
  if (!doc || doc->IfMap() == nullptr) return r;
  const base::ValueMap& m = *doc->IfMap();
  const base::Value* context = member(m, kContextKey);
  if (context == nullptr || context->IfMap() == nullptr) {
    r.kind = NodeRedRequest::Kind::kNoContext;
    return r;
  }
  const base::Value* id = member(*context->IfMap(), "unique_identifier");
  if (id == nullptr) {
    r.kind = NodeRedRequest::Kind::kNoIdentifier;
    return r;
  }
  if (id->IfString() == nullptr) {
    r.kind = NodeRedRequest::Kind::kBadIdentifier;
    r.identifier_value = *id;
    return r;
  }
  r.kind = NodeRedRequest::Kind::kDecode;
  // `id` points into the document, so the identifier is copied before the document is moved away.
  r.identifier = *id->IfString();
  r.message = std::move(*doc);
  return r;
}

base::Result<std::string> WithStatus(std::string_view document, std::string_view code, std::string_view message) {
  base::Value status(base::ValueMap{{"code", base::Value(code)}, {"message", base::Value(message)}});
  auto doc = json::Decode(document);
  std::string_view text = document;
  std::string path = std::string(kContextKey) + ".status";
  base::Value value = status;
  // Text that does not parse, or holds a bare value such as 5, is replaced by an empty object, so
  // the status always has a container.
  if (!doc || (doc->IfMap() == nullptr && doc->IfList() == nullptr)) {
    text = "{}";
  } else if (const base::ValueMap* m = doc->IfMap()) {
    const base::Value* context = member(*m, kContextKey);
    // With {"trellivox_context":5} the path shortens to the context itself and the value becomes
    // {"status":{...}}. A missing or null context keeps the longer path.
    if (context != nullptr && !context->IsNull() && context->IfMap() == nullptr && context->IfList() == nullptr) {
      // Any other value on the path gives way to an object.
      path = std::string(kContextKey);
      value = base::Value(base::ValueMap{{"status", status}});
    }
  }
  auto set = json::SetPathInText(text, path, value);
  if (!set) return set;
  return json::Indent(*set, "  ");
}

}  // namespace vaxo::datacollectors::dapi

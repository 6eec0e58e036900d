/*
 * Answers the inspector's REST requests by calling one Inspector and writing its state as JSON.
 * The switching handlers change capture or the ring and return an empty 204. The configuration
 * handlers share configResponse, so reading, setting and clearing the filter answer in one shape.
 * The record handlers turn held events into list rows or a single detailed record. RegisterRoutes
 * ties paths to handlers, and each route ends up at the same process-wide inspector.
 */
#include "datainspector/handlers.h"

#include "datainspector/records.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/text/number.h"

namespace vaxo::datainspector {

namespace http = platform::http;
namespace json = platform::json;

namespace {

http::Response errorResponse(int status, std::string_view text) {
  return http::JSON(status, [&](json::Writer& w) { w.BeginObject().Member("error", text).EndObject(); });
}

// "match" is left out when empty, so a filter sent without it reads back without it, while
// "conditions" is written even as an empty array.
void writeFilter(json::Writer& w, const Filter& f) {
  w.BeginObject().MemberOmitEmpty("match", f.Match).Key("conditions").BeginArray();
  for (const auto& c : f.Conditions) {
    w.BeginObject().Member("field", c.Field).Member("operator", c.Operator).Member("value", c.Value).EndObject();
  }
  w.EndArray().EndObject();
}

http::Response configResponse(const Config& cfg) {
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginObject().Member("enabled", cfg.Enabled);
    // Key writes the name and hands the writer on, so writeFilter must produce exactly one value.
    if (cfg.Filter) writeFilter(w.Key("filter"), *cfg.Filter);
    w.EndObject();
  });
}

struct Column {
  const char* id;
  const char* label;
  const char* format;
  const char* width;
  const char* tooltip;
};

// Sent in this order as the schema of the record list. The ids are the keys of each row's "master"
// object, so the two must change together.
constexpr Column kColumns[] = {
    {"timestamp", "Time", "datetime", "md", "Emission time (UTC)"},
    {"source", "Source", "chip", "md",
     "Configured data collector name (e.g. DefaultHTTPListener, HiveMQClient, Modbus-Panel-1)"},
    {"deviceID", "Device", "text", "md", "Resolved device identifier"},
    {"channel", "Channel", "code", "lg",
     "Inbound channel within the collector, written '<local> <- <remote>' (remote omitted when none, e.g. serial)"},
};

}  // namespace

// Empties before switching on: in the other order, an event captured between the two calls would
// be thrown away.
http::Response HandlerSet::Enable(http::Request&) {
  insp_->Clear();
  insp_->SetEnabled(true);
  return http::NoContent();
}

// Switches off before emptying: in the other order, an event captured between the two calls would
// stay held.
http::Response HandlerSet::Disable(http::Request&) {
  insp_->SetEnabled(false);
  insp_->Clear();
  return http::NoContent();
}

http::Response HandlerSet::Start(http::Request&) {
  insp_->SetEnabled(true);
  return http::NoContent();
}

http::Response HandlerSet::Stop(http::Request&) {
  insp_->SetEnabled(false);
  return http::NoContent();
}

http::Response HandlerSet::Clear(http::Request&) {
  insp_->Clear();
  return http::NoContent();
}

http::Response HandlerSet::Status(http::Request&) {
  const bool on = insp_->Enabled();
  return http::JSON(200, [&](json::Writer& w) { w.BeginObject().Member("enabled", on).EndObject(); });
}

http::Response HandlerSet::Count(http::Request&) {
  const int held = insp_->Count();
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginObject()
        .Member("maxBufferSize", insp_->Capacity())
        .Member("currentRecords", held)
        .Member("evictedRecords", insp_->Evicted())
        .EndObject();
  });
}

http::Response HandlerSet::GetConfig(http::Request&) { return configResponse(insp_->Config()); }

// Binds the body into a local Config and validates it before touching the inspector, so a refused
// body leaves both switch and filter as they were.
http::Response HandlerSet::SetConfig(http::Request& req) {
  Config cfg;
  auto bound = json::Bind(req.body, [&](json::Binder& b) {
    b.Field("enabled", &cfg.Enabled).Object("filter", [&](json::Binder& fb) {
      Filter f;
      fb.Field("match", &f.Match).Records<Condition>("conditions", &f.Conditions, [](json::Binder& cb, Condition& c) {
        cb.Field("field", &c.Field).Field("operator", &c.Operator).Field("value", &c.Value);
      });
      cfg.Filter = std::move(f);
    });
  });
  if (!bound) return errorResponse(400, "invalid config body: " + bound.error().Text());
  if (cfg.Filter) {
    // Runs for an empty condition list too, so {"match":"ANY","conditions":[]} is refused although
    // it holds no condition.
    if (auto st = cfg.Filter->Validate(); !st) return errorResponse(400, st.error().Text());
  }
  insp_->SetConfig(cfg.Enabled, cfg.Filter);
  // Answers from the inspector rather than the body, so the caller sees what is in force: a filter
  // without conditions comes back as no filter.
  return configResponse(insp_->Config());
}

http::Response HandlerSet::ClearFilter(http::Request&) {
  insp_->SetFilter(std::nullopt);
  return configResponse(insp_->Config());
}

http::Response HandlerSet::ListRecords(http::Request&) {
  // The summaries are taken before writing starts, so events captured meanwhile do not change the
  // list being written. Rows go out in the order List gives them.
  const std::vector<Summary> list = insp_->List();
  return http::JSON(200, [&](json::Writer& w) {
    // The schema is written even when there are no rows, so a client can draw an empty table.
    w.BeginObject().Key("schema").BeginObject();
    w.Key("defaultSort").BeginObject().Member("column", "timestamp").Member("direction", "desc").EndObject();
    w.Key("columns").BeginArray();
    for (const auto& c : kColumns) {
      w.BeginObject()
          .Member("id", c.id)
          .Member("label", c.label)
          .Member("format", c.format)
          .Member("width", c.width)
          .Member("tooltip", c.tooltip)
          .EndObject();
    }
    w.EndArray().EndObject();
    w.Key("data").BeginArray();
    for (const auto& s : list) WriteJSON(w, RecordLiteOf(s));
    w.EndArray().EndObject();
  });
}

http::Response HandlerSet::GetRecord(http::Request& req) {
  const std::string_view param = req.Param("sequenceNumber");
  auto n = platform::text::ParseUint(param);
  // "abc" and "-1" stop here; "0" parses and goes on to the lookup, which answers 404.
  if (!n) return errorResponse(400, "invalid sequence: " + std::string(param));
  auto e = insp_->Get(*n);
  if (!e) return http::NoContent(404);
  const Record r = RecordOf(*e);
  return http::JSON(200, [&](json::Writer& w) { WriteJSON(w, r); });
}

// The set holds only a pointer, so copies of it act on the same inspector.
HandlerSet DefaultHandlerSet() { return HandlerSet(Default()); }

void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  auto g = v1.Group("/datainspector");
  // Turns a member function into a route handler. Each closure owns its copy of the set, so
  // nothing local to RegisterRoutes has to outlive it; it is mutable because the handlers are not
  // const.
  auto bind = [](http::Response (HandlerSet::*fn)(http::Request&)) {
    return [set = DefaultHandlerSet(), fn](http::Request& req) mutable { return (set.*fn)(req); };
  };
  g.POST("/enable", bind(&HandlerSet::Enable));
  g.POST("/disable", bind(&HandlerSet::Disable));
  g.POST("/start", bind(&HandlerSet::Start));
  g.POST("/stop", bind(&HandlerSet::Stop));
  g.POST("/clear", bind(&HandlerSet::Clear));
  g.GET("/status", bind(&HandlerSet::Status));
  g.GET("/count", bind(&HandlerSet::Count));
  g.GET("/config", bind(&HandlerSet::GetConfig));
  g.POST("/config", bind(&HandlerSet::SetConfig));
  g.DELETE("/config/filter", bind(&HandlerSet::ClearFilter));
  g.GET("/records", bind(&HandlerSet::ListRecords));
  // The name after the colon must match the one GetRecord passes to Param.
  g.GET("/records/:sequenceNumber", bind(&HandlerSet::GetRecord));
}

}  // namespace vaxo::datainspector

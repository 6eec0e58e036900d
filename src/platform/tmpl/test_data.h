// Shared fixtures of this package's tests: a rule firing's context as template data, a metric()
// function over it, and a helper that parses and executes in one go.
#pragma once

#include <string>
#include <string_view>

#include "platform/tmpl/tmpl.h"

namespace vaxo::platform::tmpl::test {

using base::ValueList;
using base::ValueMap;

inline base::Time When() { return base::Time::Unix(1714557600, 0).UTC(); }  // 2024-05-01 10:00:00 UTC

// The context of a rule firing for /boiler/temp, with a few extra kinds of value.
inline Value Data() {
  ValueMap room{{"floor", Value(2)}, {"wing", Value("east")}};
  return Value(ValueMap{
      {"TargetID", Value("boiler")},
      {"Timestamp", Value(When())},
      {"/boiler/temp", Value(21.5)},
      {"/*/temp", Value(21.5)},
      {"temp", Value(21.5)},
      {"count", Value(3)},
      {"zero", Value(0)},
      {"big", Value(uint64_t{18446744073709551615u})},
      {"on", Value(true)},
      {"empty", Value("")},
      {"nothing", Value()},
      {"span", Value(base::Duration::Minutes(90))},
      {"list", Value(ValueList{Value(1), Value(2.5), Value("three")})},
      {"emptylist", Value(ValueList{})},
      {"device", Value(ValueMap{{"name", Value("Boiler 1")}, {"room", Value(room)}})},
  });
}

// metric(node, name) as the set-metric action offers it: a record with NodeID, Value, Time and Valid
// read from Data(); the node "fail" fails as an unreachable store would.
inline Function MetricFunction() {
  return Function{2, 2, false, [](std::span<const Value> args) -> Result<Value> {
                    if (!args[0].IsString() || !args[1].IsString()) return base::Fail("node and metric must be texts");
                    if (args[0].AsString() == "fail") return base::Fail("store offline");
                    std::string path = "/" + args[0].AsString() + "/" + args[1].AsString();
                    const Value all = Data();
                    const ValueMap& data = *all.IfMap();
                    auto it = data.find(path);
                    bool found = it != data.end();
                    return Value(ValueMap{
                        {"NodeID", Value(path)},
                        {"Value", found ? it->second : Value()},
                        {"Time", Value(found ? When() : base::Time())},
                        {"Valid", Value(found)},
                    });
                  }};
}

inline Options WithMetric(Mode mode = Mode::Text) {
  Options o;
  o.mode = mode;
  o.functions["metric"] = MetricFunction();
  return o;
}

// Parses `text` as "t" and executes it: the output, or the error text.
inline std::string Render(std::string_view text, const Value& data, const Options& options = {}) {
  auto t = Parse("t", text, options);
  if (!t) return t.error().Text();
  auto out = t->Execute(data);
  if (!out) return out.error().Text();
  return *out;
}

}  // namespace vaxo::platform::tmpl::test

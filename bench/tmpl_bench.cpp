// Renders per second of notification templates as rules fire them: a Telegram message in text and in
// HTML mode filled from a firing's context, and a computed value that reads metric(). Parsing is done
// once, outside the timed loop, as the server does when an action is loaded.
#include <benchmark/benchmark.h>

#include "platform/tmpl/tmpl.h"

namespace base = vaxo::platform::base;
namespace tmpl = vaxo::platform::tmpl;

namespace {

// A firing's context snapshot: the target, the time, a few metric values under their paths.
base::Value Context() {
  // The keys that hold slashes can't be written as .Name in a template, so the messages fetch them
  // with index. The timestamp is 2024-05-01 10:00:00 UTC.
  return base::Value(base::ValueMap{
      {"TargetID", base::Value("boiler1")},
      {"Timestamp", base::Value(base::Time::Unix(1714557600, 0).UTC())},
      {"/boiler1/temperature", base::Value(78.25)},
      {"/boiler1/pressure", base::Value(2.4)},
      {"/boiler1/state", base::Value("heating")},
      {"/*/temperature", base::Value(78.25)},
      {"temperature", base::Value(78.25)},
      {"alarms", base::Value(base::ValueList{base::Value("overheat"), base::Value("pressure high")})},
  });
}

// The "{{-" trims the newline before the assignment, so that line leaves no blank line in the
// output. With this context 78.25 exceeds 75.0 and the "(too hot)" branch is taken. In the range,
// index 0 counts as false, so the separator appears only between items: "overheat, pressure high".
constexpr const char* kMessage =
    "Alert for {{.TargetID}} at {{.Timestamp}}\n"
    "{{- $t := index . \"/boiler1/temperature\"}}\n"
    "Temperature: {{printf \"%.1f\" $t}} °C{{if gt $t 75.0}} (too hot){{end}}\n"
    "Pressure: {{index . \"/boiler1/pressure\"}} bar, state {{index . \"/boiler1/state\"}}\n"
    "{{range $i, $a := .alarms}}{{if $i}}, {{end}}{{$a}}{{else}}no alarms{{end}}\n";

// Takes the same branches as kMessage, but puts values both in element text and inside a quoted
// link attribute, so HTML mode meets both positions.
constexpr const char* kHtmlMessage =
    "<b>Alert for {{.TargetID}}</b> at <i>{{.Timestamp}}</i>\n"
    "{{- $t := index . \"/boiler1/temperature\"}}\n"
    "Temperature: <code>{{printf \"%.1f\" $t}}</code> °C{{if gt $t 75.0}} <b>(too hot)</b>{{end}}\n"
    "<a href=\"https://example.com/devices/{{.TargetID}}\">open {{index . \"/boiler1/state\"}} device</a>\n"
    "{{range $i, $a := .alarms}}{{if $i}}, {{end}}<u>{{$a}}</u>{{else}}no alarms{{end}}\n";

// Shared body of the two notification benchmarks, which differ only in text and mode. The context
// is built once and reused, so neither parsing nor building it is timed.
void Render(benchmark::State& state, const char* text, tmpl::Mode mode) {
  auto t = tmpl::Parse("text", text, tmpl::Options{.mode = mode});
  if (!t) {
    // SkipWithError only marks the run as failed; the return is what keeps the code below from
    // using a template that doesn't exist.
    state.SkipWithError(t.error().what());
    return;
  }
  base::Value data = Context();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = t->Execute(data);
    // A failed render adds no bytes but still counts as an item, so failures show up as a lower
    // byte rate.
    bytes += out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_NotificationText(benchmark::State& state) { Render(state, kMessage, tmpl::Mode::Text); }
BENCHMARK(BM_NotificationText);

void BM_NotificationHtml(benchmark::State& state) { Render(state, kHtmlMessage, tmpl::Mode::HTML); }
BENCHMARK(BM_NotificationHtml);

void BM_ComputedValueWithMetric(benchmark::State& state) {
  tmpl::Options o;
  // The function below captures this record by reference, so it must stay alive as long as the
  // template can be executed.
  base::Value record(base::ValueMap{{"NodeID", base::Value("/boiler1/temperature")},
                                    {"Value", base::Value(78.25)},
                                    {"Valid", base::Value(true)}});
  // Ignores its arguments and returns a copy of the fixed record, so the timing covers the call
  // and the field access but no cache lookup.
  o.functions["metric"] = tmpl::Function{2, 2, false, [&](std::span<const base::Value>) -> base::Result<base::Value> {
                                           return record;
                                         }};
  // The parentheses make the call's result the operand of .Value, which picks 78.25 out of the
  // record.
  auto t = tmpl::Parse("value", "{{(metric \"boiler1\" \"temperature\").Value}}", o);
  if (!t) {
    state.SkipWithError(t.error().what());
    return;
  }
  base::Value data = Context();
  for (auto _ : state) {
    auto out = t->Execute(data);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComputedValueWithMetric);

// Times what the other benchmarks leave out: building the parsed template, and destroying it at
// the end of each iteration.
void BM_ParseNotification(benchmark::State& state) {
  for (auto _ : state) {
    auto t = tmpl::Parse("text", kMessage);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseNotification);

}  // namespace

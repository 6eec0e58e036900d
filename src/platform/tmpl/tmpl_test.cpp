/*
 * Checks the template language through its public interface: Parse, Execute with and without
 * bindings, the accessors and the limits. The table tests go through RunTable, which renders each
 * row against the fixture data and compares it with the output or the full error text. The other
 * tests need their own functions, limits, template names or threads. Messages and positions are
 * mostly compared literally, so a change of wording or column in the parser or executor shows up
 * here.
 */
#include "platform/tmpl/tmpl.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tmpl/test_data.h"

namespace vaxo::platform::tmpl {
namespace {

using base::ValueList;
using base::ValueMap;
using test::Data;
using test::Render;

struct Case {
  const char* text;
  const char* want;  // the output, or the error text when it starts with "template: "
};

// Render returns output and error text alike as a string, so rows that succeed and rows that fail
// share one table. EXPECT_EQ lets the remaining rows run after a mismatch.
void RunTable(const std::vector<Case>& cases, const Options& options = test::WithMetric()) {
  for (const Case& c : cases) {
    EXPECT_EQ(Render(c.text, Data(), options), c.want) << "template: " << c.text;
  }
}

TEST(Tmpl, DataAccess) {
  RunTable({
      {"plain text", "plain text"},
      {"", ""},
      {"{{.TargetID}}", "boiler"},
      {"{{.temp}}", "21.5"},
      {"{{.missing}}", "<no value>"},
      {"{{.nothing}}", "<nil>"},
      {"{{.missing.deeper}}", "<no value>"},
      {"{{.nothing.deeper}}", "<no value>"},
      {"{{.device.name}} {{.device.room.floor}}", "Boiler 1 2"},
      {"{{.device.absent}}", "<no value>"},
      {"{{.list}}", "[1 2.5 three]"},
      {"{{.device.room}}", "map[floor:2 wing:east]"},
      {"{{.on}} {{.count}} {{.big}}", "true 3 18446744073709551615"},
      {"{{.Timestamp}}", "2024-05-01 10:00:00 +0000 UTC"},
      {"{{.span}}", "1h30m0s"},
      {"{{.}}", "map[/*/temp:21.5 /boiler/temp:21.5 TargetID:boiler Timestamp:2024-05-01 10:00:00 +0000 UTC big:18446744073709551615 count:3 device:map[name:Boiler 1 room:map[floor:2 wing:east]] empty: emptylist:[] list:[1 2.5 three] nothing:<nil> on:true span:1h30m0s temp:21.5 zero:0]"},
      {"{{index . \"/boiler/temp\"}}", "21.5"},
      {"{{index . \"/*/temp\"}}", "21.5"},
      {"{{index . \"/absent/temp\"}}", "<no value>"},
      {"{{index .list 1}}", "2.5"},
      {"{{index .device \"room\" \"wing\"}}", "east"},
      {"{{index .list}}", "[1 2.5 three]"},
      {"{{(index .device \"room\").floor}}", "2"},
      {"{{$.TargetID}}", "boiler"},
      {"{{with .device}}{{$.TargetID}}/{{.name}}{{end}}", "boiler/Boiler 1"},
      {"{{.TargetID.x}}", "template: t:1:3: at <.TargetID.x>: can't evaluate field x in type string"},
      {"{{.list.x}}", "template: t:1:3: at <.list.x>: can't evaluate field x in type []interface {}"},
  });
}

// A metric that is not in the data still gives a record, so its Value is a null that is present,
// "<nil>", and Valid is false. The wrong argument count is found by Parse and has no "at <...>"
// part; the store failure comes from execution and has one.
TEST(Tmpl, MetricFunction) {
  RunTable({
      {"{{(metric \"boiler\" \"temp\").Value}}", "21.5"},
      {"{{(metric \"boiler\" \"temp\").NodeID}}", "/boiler/temp"},
      {"{{(metric \"boiler\" \"temp\").Valid}}", "true"},
      {"{{(metric \"pump\" \"flow\").Valid}} {{(metric \"pump\" \"flow\").Value}}", "false <nil>"},
      {"{{with metric \"boiler\" \"temp\"}}{{if .Valid}}{{printf \"%.1f\" .Value}}{{end}}{{end}}", "21.5"},
      {"{{metric \"boiler\" \"temp\" | printf \"%v\"}}",
       "map[NodeID:/boiler/temp Time:2024-05-01 10:00:00 +0000 UTC Valid:true Value:21.5]"},
      {"{{$m := metric \"boiler\" \"temp\"}}{{$m.Value}}", "21.5"},
      {"{{metric \"boiler\"}}", "template: t:1:3: wrong number of args for metric: want 2 got 1"},
      {"{{\"temp\" | metric \"boiler\" | printf \"%v\"}}",
       "map[NodeID:/boiler/temp Time:2024-05-01 10:00:00 +0000 UTC Valid:true Value:21.5]"},
      {"{{metric \"fail\" \"x\"}}", "template: t:1:3: at <metric \"fail\" \"x\">: error calling metric: store offline"},
  });
}

// Zero, a missing key, the empty text and the empty list count as false. gt compares the float
// 21.5 with the integer 20. `with $x := .count` sets both $x and the dot, hence "33". A single
// range variable receives the value, not the index, and $ stays the root data inside nested
// ranges.
TEST(Tmpl, Control) {
  RunTable({
      {"{{if .on}}yes{{end}}", "yes"},
      {"{{if .zero}}yes{{else}}no{{end}}", "no"},
      {"{{if .missing}}yes{{else}}no{{end}}", "no"},
      {"{{if .empty}}yes{{else}}no{{end}}", "no"},
      {"{{if .emptylist}}yes{{else}}no{{end}}", "no"},
      {"{{if .list}}yes{{else}}no{{end}}", "yes"},
      {"{{if .Timestamp}}yes{{end}}", "yes"},
      {"{{if gt .temp 30.0}}hot{{else if gt .temp 20}}warm{{else}}cold{{end}}", "warm"},
      {"{{if lt .temp 0}}a{{else if lt .temp 10}}b{{else if lt .temp 30}}c{{else}}d{{end}}", "c"},
      {"{{with .device.room}}{{.wing}}{{end}}", "east"},
      {"{{with .missing}}x{{else}}none{{end}}", "none"},
      {"{{with $x := .count}}{{$x}}{{.}}{{end}}", "33"},
      {"{{range .list}}[{{.}}]{{end}}", "[1][2.5][three]"},
      {"{{range $i, $v := .list}}{{$i}}={{$v}} {{end}}", "0=1 1=2.5 2=three "},
      {"{{range $v := .list}}{{$v}},{{end}}", "1,2.5,three,"},
      {"{{range $k, $v := .device.room}}{{$k}}:{{$v}};{{end}}", "floor:2;wing:east;"},
      {"{{range .device.room}}{{.}};{{end}}", "2;east;"},
      {"{{range .emptylist}}x{{else}}empty{{end}}", "empty"},
      {"{{range .missing}}x{{else}}empty{{end}}", "empty"},
      {"{{range .nothing}}x{{else}}empty{{end}}", "empty"},
      {"{{range .temp}}x{{end}}", "template: t:1:1: at <{{range .temp}}>: range can't iterate over a value of type float64"},
      {"{{range .list}}{{range $.list}}.{{end}}|{{end}}", "...|...|...|"},
      {"{{range $i, $v := .list}}{{if eq $i 1}}{{$v}}{{end}}{{end}}", "2.5"},
  });
}

// A variable lives until the end of its block. One declared in the condition of an if is known in
// both branches, one declared in the first branch is unknown in the else. Assigning with = inside
// a range changes the outer variable, so $n ends as the last element, "three".
TEST(Tmpl, Variables) {
  RunTable({
      {"{{$x := 1}}{{$x}}", "1"},
      {"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"{{$x := .TargetID}}{{with .device}}{{$x}}{{end}}", "boiler"},
      {"{{$n := 0}}{{range .list}}{{$n = .}}{{end}}{{$n}}", "three"},
      {"{{if .on}}{{$x := 1}}{{end}}{{$x}}", "template: t:1:31: undefined variable $x"},
      {"{{if $x := .on}}{{$x}}{{else}}{{$x}}{{end}}", "true"},
      {"{{if .zero}}{{$y := 1}}{{else}}{{$y}}{{end}}", "template: t:1:34: undefined variable $y"},
      {"{{range $i, $v := .list}}{{end}}{{$i}}", "template: t:1:35: undefined variable $i"},
      {"{{$x = 1}}", "template: t:1:3: undefined variable $x"},
      {"{{$ := 1}}", "template: t:1:3: cannot declare or assign $"},
      {"{{$i, $v := .list}}", "template: t:1:3: only range can declare two variables"},
      {"{{$a := 1}}{{$b := 2}}{{$a}}{{$b}}", "12"},
  });
}

// The blank next to the dash makes it a trim marker: {{-3}} is the number -3 and keeps the text
// around it, while {{- 3}} prints 3 and removes the blanks before it. Trimming inside a range body
// applies to every pass, which gives "12.5three".
TEST(Tmpl, TrimAndComments) {
  RunTable({
      {"a  {{- .count}}  b", "a3  b"},
      {"a  {{.count -}}  b", "a  3b"},
      {"a \n\t {{- .count -}} \n b", "a3b"},
      {"{{- .count -}}", "3"},
      {"x {{-3}} y", "x -3 y"},
      {"x {{- 3}} y", "x3 y"},
      {"a {{/* a comment */}} b", "a  b"},
      {"a {{- /* a comment */ -}} b", "ab"},
      {"a {{/* spans\nlines */}}b", "a b"},
      {"{{range .list -}}\n  {{.}}\n{{- end}}", "12.5three"},
      {"{{/* unclosed", "template: t:1:1: unclosed comment"},
      {"{{/* x */ .count}}", "template: t:1:1: comment ends before closing delimiter"},
  });
}

// The piped value becomes the last argument, so "id" fills the first %s and "boiler" the second.
// In the print chain the second step makes "ba" and the third "cba", without blanks because all
// values are texts.
TEST(Tmpl, Pipelines) {
  RunTable({
      {"{{.temp | printf \"%.2f\"}}", "21.50"},
      {"{{.TargetID | printf \"%s-%s\" \"id\"}}", "id-boiler"},
      {"{{.list | len | printf \"%d items\"}}", "3 items"},
      {"{{(len .list)}}", "3"},
      {"{{printf \"%d\" (len (slice .list 1))}}", "2"},
      {"{{\"a\" | print \"b\" | print \"c\"}}", "cba"},
      {"{{.count | eq 3}}", "true"},
      {"{{.temp | .count}}", "template: t:1:11: can't give argument to non-function .count"},
      {"{{.count 1}}", "template: t:1:3: can't give argument to non-function .count"},
  });
}

// Doubled backslashes are for C++; the template sees one, which the quoted form decodes and the
// raw form keeps. 99999999999999999999 is beyond the uint64 maximum and is refused rather than
// turned into a float. nil may be an argument but not a command of its own.
TEST(Tmpl, Literals) {
  RunTable({
      {"{{\"a\\tb\\u00e9\\x41\"}}", "a\tbéA"},
      {"{{`raw \\n text`}}", "raw \\n text"},
      {"{{`two\nlines`}}", "two\nlines"},
      {"{{42}} {{-7}} {{+7}} {{0x1F}} {{1.5}} {{1e3}} {{2.5e-3}}", "42 -7 7 31 1.5 1000 0.0025"},
      {"{{true}} {{false}}", "true false"},
      {"{{print nil}}", "<nil>"},
      {"{{nil}}", "template: t:1:3: nil is not a command"},
      {"{{12ab}}", "template: t:1:3: bad number syntax: \"12ab\""},
      {"{{99999999999999999999}}", "template: t:1:3: bad number syntax: \"99999999999999999999\""},
      {"{{\"unterminated}}", "template: t:1:3: unterminated quoted string"},
      {"{{`unterminated}}", "template: t:1:3: unterminated raw quoted string"},
      {"{{\"bad \\q escape\"}}", "template: t:1:3: bad escape in quoted string \"bad \\q escape\""},
      {"{{'x'}}", "template: t:1:3: unexpected \"'\" in action"},
  });
}

// A block without its end is reported at its opening action, as 2:1 shows. Columns count
// characters, not bytes: in the last row "°" takes two bytes, and the closing braces are still at
// column 17, where a byte count would say 18.
TEST(Tmpl, ParseErrors) {
  RunTable({
      {"{{", "template: t:1:1: unclosed action"},
      {"abc {{.x", "template: t:1:5: unclosed action"},
      {"{{}}", "template: t:1:3: missing value for command"},
      {"{{if}}x{{end}}", "template: t:1:5: missing value for if"},
      {"{{range}}{{end}}", "template: t:1:8: missing value for range"},
      {"{{if .on}}x", "template: t:1:1: missing {{end}} for {{if}}"},
      {"a\n{{range .list}}x{{else}}y", "template: t:2:1: missing {{end}} for {{range}}"},
      {"{{end}}", "template: t:1:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1:1: unexpected {{else}}"},
      {"{{if .on}}a{{else}}b{{else}}c{{end}}", "template: t:1:21: unexpected {{else}} after {{else}}"},
      {"{{with .on}}a{{else with .x}}b{{end}}", "template: t:1:21: unexpected \"with\" in else"},
      {"{{end 1}}", "template: t:1:7: unexpected \"1\" in end"},
      {"{{nosuch 1}}", "template: t:1:3: function \"nosuch\" not defined"},
      {"{{print index}}", "template: t:1:9: wrong number of args for index: want at least 1 got 0"},
      {"{{len}}", "template: t:1:3: wrong number of args for len: want 1 got 0"},
      {"{{lt 1 2 3}}", "template: t:1:3: wrong number of args for lt: want 2 got 3"},
      {"{{printf}}", "template: t:1:3: wrong number of args for printf: want at least 1 got 0"},
      {"{{slice .list 1 2 3}}", "template: t:1:3: wrong number of args for slice: want 1 to 3 got 4"},
      {"{{print (1}}", "template: t:1:11: unexpected \"}}\" in parenthesized pipeline"},
      {"{{print 1)}}", "template: t:1:10: unexpected \")\" in command"},
      {"{{print \"a\"\"b\"}}", "template: t:1:12: unexpected \"\\\"b\\\"\" in operand"},
      {"{{print if}}", "template: t:1:9: unexpected \"if\" in operand"},
      {"{{.x # y}}", "template: t:1:6: unexpected \"#\" in action"},
      {"{{print ($x := 1)}}", "template: t:1:10: cannot declare a variable in a parenthesized pipeline"},
      {"line 1\nline 2 °C {{.x |}}", "template: t:2:17: missing value for command"},
  });
}

// The forms the system's stored templates use: computed values ("value"), Telegram messages ("text",
// "html") and the set-metric action's metric().
TEST(Tmpl, StoredForms) {
  struct Form {
    // Given to Parse as the template name, so it appears in the expected error texts.
    const char* name;
    Mode mode;
    const char* text;
    const char* want;
  };
  // Mode decides how a missing key looks: the HTML row ends in nothing where text mode would write
  // "<no value>". The markup and the &lt; in the template's own text pass unchanged, and braces
  // outside an action are plain text.
  std::vector<Form> forms = {
      {"value", Mode::Text, "{{.TargetID}}", "boiler"},
      {"value", Mode::Text, "expr://{{.count}}", "expr://3"},
      {"value", Mode::Text, "}}", "}}"},
      {"value", Mode::Text, "  {{if .zero}}x{{end}}  ", "    "},
      {"value", Mode::Text, "{{", "template: value:1:1: unclosed action"},
      {"value", Mode::Text, "{{(metric \"boiler\" \"temp\").Value}}", "21.5"},
      {"value", Mode::Text, "{{(metric \"never\" \"reported\").Value}} {{(metric \"never\" \"reported\").Valid}}",
       "<nil> false"},
      {"text", Mode::Text, "*{{.TargetID}}* is at {{index . \"/boiler/temp\"}} \\(°C\\)", "*boiler* is at 21.5 \\(°C\\)"},
      {"html", Mode::HTML, "<b>{{.TargetID}}</b> {{index . \"/*/temp\"}} {{.device.name}} {{.missing}}",
       "<b>boiler</b> 21.5 Boiler 1 "},
      {"html", Mode::HTML, "<b>{{index . \"/boiler/temp\" | printf \"%.1f\"}}</b> &lt; {{.count}}", "<b>21.5</b> &lt; 3"},
  };
  for (const Form& f : forms) {
    auto t = Parse(f.name, f.text, test::WithMetric(f.mode));
    // Parse errors are compared by their text; an execution error would appear as the fixed words,
    // which match no row.
    std::string got = t ? t->Execute(Data()).value_or("execution failed") : t.error().Text();
    EXPECT_EQ(got, f.want) << f.text;
  }
}

TEST(Tmpl, ExecutionErrorsKeepTheCause) {
  const Error offline = Error::Sentinel("store offline");
  Options o;
  // The lambda holds `offline` by reference, so that variable must outlive the executions of t.
  o.functions["metric"] = Function{2, 2, false, [&](std::span<const Value>) -> Result<Value> { return base::Fail(offline); }};
  auto t = Parse("value", "x {{metric \"a\" \"b\"}}", o);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  auto r = t->Execute(Value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "template: value:1:5: at <metric \"a\" \"b\">: error calling metric: store offline");
  // The text alone would not prove that the cause survived; Is has to find the sentinel under the
  // added position and function name.
  EXPECT_TRUE(r.error().Is(offline));
}

TEST(Tmpl, BindingsReplaceFunctionsPerExecution) {
  Options o;
  o.functions["metric"] = Function{2, 2, false, [](std::span<const Value>) -> Result<Value> { return Value("first"); }};
  auto t = Parse("value", "{{metric \"a\" \"b\"}}", o);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Execute(Value()).value(), "first");
  // The template is parsed once, so the changed result can only come from the bindings passed to
  // Execute.
  FuncMap bound;
  bound["metric"] = Function{2, 2, false, [](std::span<const Value> args) -> Result<Value> {
                               return Value(args[0].AsString() + "/" + args[1].AsString());
                             }};
  EXPECT_EQ(t->Execute(Value(), bound).value(), "a/b");
  bound["other"] = bound["metric"];  // unknown to the parser: ignored
  EXPECT_EQ(t->Execute(Value(), bound).value(), "a/b");
  // The binding held for its own execution only.
  EXPECT_EQ(t->Execute(Value()).value(), "first");
}

TEST(Tmpl, CallersFunctionHidesBuiltin) {
  Options o;
  // The built-in len takes exactly one argument. Both calls below parse because the caller's
  // limits, from 0 to unlimited, apply instead.
  o.functions["len"] = Function{0, -1, false, [](std::span<const Value>) -> Result<Value> { return Value("mine"); }};
  EXPECT_EQ(Render("{{len}} {{len 1 2}}", Value(), o), "mine mine");
  // A function without `call` is refused even though the template "x" does not use it.
  Options missing_body;
  missing_body.functions["f"] = Function{};
  EXPECT_EQ(Render("x", Value(), missing_body), "template: t:1:1: function \"f\" has no body");
}

TEST(Tmpl, Limits) {
  Options o;
  o.limits.max_text = 10;
  // The limit is inclusive: 10 bytes pass, the 11th fails.
  EXPECT_EQ(Render("0123456789", Value(), o), "0123456789");
  EXPECT_EQ(Render("0123456789A", Value(), o), "template: t:1:1: template text longer than 10 bytes");

  o = Options{};
  o.limits.max_depth = 3;
  // Blocks and parentheses share one count: two ifs and one parenthesis make the 3 allowed levels.
  // In the next text the fourth if, at column 25, is one too many.
  EXPECT_EQ(Render("{{if 1}}{{if 1}}{{print (print 1)}}{{end}}{{end}}", Value(), o), "1");
  EXPECT_EQ(Render("{{if 1}}{{if 1}}{{if 1}}{{if 1}}{{end}}{{end}}{{end}}{{end}}", Value(), o),
            "template: t:1:25: nesting deeper than 3 levels");
  EXPECT_EQ(Render("{{print (print (print (print 1)))}}", Value(), o), "1");
  EXPECT_EQ(Render("{{print (print (print (print (print 1))))}}", Value(), o),
            "template: t:1:30: nesting deeper than 3 levels");

  // A nested range over a small list multiplies its work; the step limit ends it.
  ValueList ten;
  for (int i = 0; i < 10; i++) ten.push_back(Value(i));
  Value data(ValueMap{{"l", Value(ten)}});
  o = Options{};
  o.limits.max_steps = 500;
  // Three ranges over ten values would write x 1000 times, twice the step limit. The stop is
  // reported at the plain text x, so text counts as a step too.
  std::string nested = "{{range .l}}{{range $.l}}{{range $.l}}x{{end}}{{end}}{{end}}";
  EXPECT_EQ(Render(nested, data, o), "template: t:1:39: at <x>: execution stopped after 500 steps");

  // The run time limit holds however many steps are allowed.
  o.limits.max_steps = INT64_MAX;
  o.limits.max_time = base::Duration::Milliseconds(20);
  std::string deep;
  // Each turn wraps the text in another range. Eight levels over ten values make 10^8 innermost
  // passes, far too many for 20 ms.
  for (int i = 0; i < 8; i++) deep = "{{range $.l}}" + deep + "{{end}}";
  std::string r = Render(deep, data, o);
  // Where the time runs out varies from run to run, so the position is left out of the comparison.
  EXPECT_NE(r.find("execution stopped: run time over 20ms"), std::string::npos) << r.substr(0, 200);

  // Fresh options also bring back the default step and time limits.
  o = Options{};
  o.limits.max_output = 25;
  EXPECT_EQ(Render("{{range .l}}{{.}}{{end}}", data, o), "0123456789");
  // Three digits for each value would make 30 bytes. Eight passes write 24, the first action of
  // the ninth makes 25, and the second one, at column 18, goes over.
  EXPECT_EQ(Render("{{range .l}}{{.}}{{.}}{{.}}{{end}}", data, o),
            "template: t:1:18: at <{{.}}>: output longer than 25 bytes");
}

// Four threads execute one shared template at once. Each has its own data and expects its own
// digit three times, such as "222" for k = 2, so output or state leaking between executions would
// show as a wrong text.
TEST(Tmpl, ConcurrentExecutions) {
  auto t = Parse("text", "{{range $i, $v := .l}}{{$v}}{{end}}", Options{});
  ASSERT_TRUE(t.has_value());
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; k++) {
    // k is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, k] {
      Value data(ValueMap{{"l", Value(ValueList{Value(k), Value(k), Value(k)})}});
      std::string want(3, static_cast<char>('0' + k));
      for (int i = 0; i < 500; i++) {
        auto r = t->Execute(data);
        if (!r || *r != want) bad++;
      }
    });
  }
  // Joining first makes sure that all executions are counted before `bad` is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Tmpl, DefaultTemplateIsEmpty) {
  Template t;
  // The data is ignored, as an empty template has nothing to execute.
  EXPECT_EQ(t.Execute(Value("x")).value(), "");
  EXPECT_EQ(t.Name(), "");
  auto p = Parse("html", "<b>{{.}}</b>", Options{.mode = Mode::HTML});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Name(), "html");
  EXPECT_EQ(p->Text(), "<b>{{.}}</b>");
  EXPECT_EQ(p->GetMode(), Mode::HTML);
}

}  // namespace
}  // namespace vaxo::platform::tmpl

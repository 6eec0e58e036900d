// The built-in functions and printf's verbs, through templates as users write them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tmpl/test_data.h"
#include "platform/tmpl/tmpl.h"

namespace vaxo::platform::tmpl {
namespace {

using test::Data;
using test::Render;

// One template and the exact text expected from rendering it. Error rows include the position as
// line and column, both counted from 1: in {{and 1 (index .list 9)}} the failing call starts at
// the tenth character, hence t:1:10.
struct FuncCase {
  const char* text;
  const char* want;  // the output, or the error text when it starts with "template: "
};

// Uses EXPECT_EQ so that one bad row doesn't hide the rest. The template is added to the message
// because each failure is reported from the same source line.
void RunFuncTable(const std::vector<FuncCase>& cases) {
  for (const FuncCase& c : cases) {
    EXPECT_EQ(Render(c.text, Data()), c.want) << "template: " << c.text;
  }
}

// These calls return one of their arguments, not a bool. The first false one decides "and", so and
// 1 0 2 gives 0; the first true one decides "or"; if none decides, the last is returned. That is
// why the second row expects blanks around boiler: its outer calls end on an empty text and a
// missing value. A piped value arrives as the last argument, so .zero | and 1 means and 1 0.
TEST(Funcs, Logic) {
  RunFuncTable({
      {"{{and 1 2}} {{and 1 0 2}} {{and .on .TargetID}}", "2 0 boiler"},
      {"{{or 0 \"\"}} {{or 0 .TargetID 5}} {{or .missing .empty}}", " boiler "},
      {"{{not .on}} {{not .zero}} {{not .missing}} {{not .list}} {{not .emptylist}}", "false true true false true"},
      // and/or stop at the first deciding argument: the failing call is never made.
      {"{{and 0 (index .list 9)}} {{or 1 (index .list 9)}}", "0 1"},
      {"{{and 1 (index .list 9)}}", "template: t:1:10: at <index .list 9>: error calling index: index out of range: 9"},
      {"{{.zero | and 1}} {{.count | or 0}}", "0 3"},
      {"{{if and (gt .temp 20) (lt .temp 25)}}in band{{end}}", "in band"},
  });
}

// Numbers compare by value across kinds, so 3 equals 3.0. The row with .big guards exactness: it
// holds 18446744073709551615, while the same digits written as a float round up to 2^64, so
// equality must be false; converting both to double would make it true. Likewise -1 must stay
// below .big and not wrap to a large unsigned number. Unlike kinds are merely unequal for eq and
// ne, but an error for the ordering functions, and so is ordering two bools.
TEST(Funcs, Comparison) {
  RunFuncTable({
      {"{{eq .TargetID \"boiler\"}} {{eq .TargetID \"pump\"}}", "true false"},
      {"{{eq .count 3}} {{eq .count 3.0}} {{eq .temp 21.5}} {{eq .big 18446744073709551615.0}}", "true true true false"},
      {"{{eq .count 1 2 3}} {{eq .count 1 2}}", "true false"},
      {"{{eq .missing nil}} {{eq .nothing nil}} {{eq .on true}}", "true true true"},
      {"{{eq .count \"3\"}} {{ne .count \"3\"}}", "false true"},
      {"{{ne .temp 21.5}} {{ne .TargetID \"pump\"}}", "false true"},
      {"{{lt 1 2}} {{le 2 2}} {{gt 2.5 2}} {{ge 2 3}}", "true true true false"},
      {"{{lt -1 .big}} {{gt .big 1e30}}", "true false"},
      {"{{lt \"abc\" \"abd\"}} {{gt \"b\" \"abc\"}}", "true true"},
      {"{{lt .span .span}} {{le .Timestamp .Timestamp}}", "false true"},
      {"{{lt .TargetID 3}}", "template: t:1:3: at <lt .TargetID 3>: error calling lt: incompatible types for comparison: string and int64"},
      {"{{gt .missing 3}}", "template: t:1:3: at <gt .missing 3>: error calling gt: incompatible types for comparison: nil and int64"},
      {"{{lt .on true}}", "template: t:1:3: at <lt .on true>: error calling lt: incompatible types for comparison: bool and bool"},
  });
}

// Texts are measured and indexed in bytes: the degree sign takes two in UTF-8, so "°C" has length
// 3, and index 0 of boiler gives 98. The end position separates the two functions: index .list 3
// fails on three elements, while slice .list 3 gives an empty list.
TEST(Funcs, LenIndexSlice) {
  RunFuncTable({
      {"{{len .list}} {{len .TargetID}} {{len .device}} {{len .emptylist}} {{len \"°C\"}}", "3 6 2 0 3"},
      {"{{len .temp}}", "template: t:1:3: at <len .temp>: error calling len: len of type float64"},
      {"{{len .missing}}", "template: t:1:3: at <len .missing>: error calling len: len of nil"},
      {"{{index .TargetID 0}} {{index .list 2}} {{index .list 1.0}}", "98 three 2.5"},
      {"{{index .list 3}}", "template: t:1:3: at <index .list 3>: error calling index: index out of range: 3"},
      {"{{index .list -1}}", "template: t:1:3: at <index .list -1>: error calling index: index out of range: -1"},
      {"{{index .list \"a\"}}", "template: t:1:3: at <index .list \"a\">: error calling index: cannot index with a value of type string"},
      {"{{index . 1}}", "template: t:1:3: at <index . 1>: error calling index: map key must be a string, not int64"},
      {"{{index .temp 0}}", "template: t:1:3: at <index .temp 0>: error calling index: can't index item of type float64"},
      {"{{index .missing \"a\"}}", "template: t:1:3: at <index .missing \"a\">: error calling index: index of nil"},
      {"{{index . \"absent\" \"deeper\"}}", "template: t:1:3: at <index . \"absent\" \"deeper\">: error calling index: index of nil"},
      {"{{slice .list 1}} {{slice .list 1 2}} {{slice .list}} {{slice .list 3}}", "[2.5 three] [2.5] [1 2.5 three] []"},
      {"{{slice .TargetID 1 3}} {{slice .TargetID 6}}", "oi "},
      {"{{slice .list 2 1}}", "template: t:1:3: at <slice .list 2 1>: error calling slice: invalid slice index: 2 > 1"},
      {"{{slice .list 0 4}}", "template: t:1:3: at <slice .list 0 4>: error calling slice: index out of range: 4"},
      {"{{slice .device 0}}", "template: t:1:3: at <slice .device 0>: error calling slice: can't slice item of type map[string]interface {}"},
  });
}

TEST(Funcs, Print) {
  RunFuncTable({
      {"{{print 1 2 \"a\" \"b\" 3 .on}}", "1 2ab3 true"},
      {"{{print .missing}} {{print}}", "<nil> "},
      {"{{println 1 \"a\" .list}}", "1 a [1 2.5 three]\n"},
      {"{{html \"<a href='x'>&\\\"\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {"{{js \"it's <b> \\\"x\\\" \\\\ a=b\\n\"}}", "it\\'s \\u003Cb\\u003E \\\"x\\\" \\\\ a\\u003Db\\u000A"},
      {"{{js \"\u2028\"}}", "\\u2028"},
      {"{{urlquery \"a b&c=°C\"}} {{urlquery \"x\" 1}}", "a+b%26c%3D%C2%B0C x1"},
      {"{{.TargetID | urlquery}}", "boiler"},
  });
}

// Rounding follows the exact binary value: 2.5 is a true tie and goes to the even 2, 0.05 is
// stored slightly above and gives 0.1, and -1.005 is stored slightly nearer zero and gives -1.00.
// Width covers sign and quotes: %05d of -42 is -0042 and %5q of "x" gets two blanks. Precision on
// a text counts characters, so %.1s of "°C" keeps the whole degree sign. Only a format that isn't
// a string stops the template.
TEST(Funcs, Printf) {
  RunFuncTable({
      {"{{printf \"%v|%s|%d|%t|%q|%%\" .temp .TargetID .count .on .TargetID}}", "21.5|boiler|3|true|\"boiler\"|%"},
      {"{{printf \"%f|%.2f|%.0f|%.1f|%.2f\" .temp .temp 2.5 0.05 -1.005}}", "21.500000|21.50|2|0.1|-1.00"},
      {"{{printf \"%8.3f|%-8.2f|%08.2f|%+.1f|% .1f\" 3.14159 3.14159 -3.14159 2.0 2.0}}",
       "   3.142|3.14    |-0003.14|+2.0| 2.0"},
      {"{{printf \"%5d|%-5d|%05d|%+d|%.3d|%x|%X|%x\" 42 42 -42 42 7 255 255 -255}}", "   42|42   |-0042|+42|007|ff|FF|-ff"},
      {"{{printf \"%d\" 3.0}} {{printf \"%d\" .big}}", "3 18446744073709551615"},
      {"{{printf \"%e|%.2e|%E|%g|%.3g|%g|%G\" 123456.789 123456.789 0.000123 1e6 3.14159 100000.0 1e-7}}",
       "1.234568e+05|1.23e+05|1.230000E-04|1e+06|3.14|100000|1E-07"},
      {"{{printf \"%x|%X\" \"hi\" \"hi\"}}", "6869|6869"},
      {"{{printf \"%6s|%-6s|%.2s|%.1s\" \"ab\" \"ab\" \"abc\" \"°C\"}}", "    ab|ab    |ab|°"},
      {"{{printf \"%q|%q|%5q\" \"a\\\"b\\n\" .list \"x\"}}", "\"a\\\"b\\n\"|[1 2.5 \"three\"]|  \"x\""},
      {"{{printf \"%v|%v|%v|%s\" .list .device.room .span .Timestamp}}",
       "[1 2.5 three]|map[floor:2 wing:east]|1h30m0s|2024-05-01 10:00:00 +0000 UTC"},
      {"{{printf \"%v %s\" .missing .nothing}}", "<nil> <nil>"},
      {"{{printf \"%5v|%-5v|\" 1.5 true}}", "  1.5|true |"},
      {"{{printf \"%f %f %.2f\" (index .list 0) 1e21 .zero}}", "1.000000 1000000000000000000000.000000 0.00"},
      // Mistakes are shown in the output, never hidden and never fatal.
      {"{{printf \"%d|%t|%f|%x\" \"abc\" 1 \"x\" 1.5}}", "%!d(string=abc)|%!t(int64=1)|%!f(string=x)|%!x(float64=1.5)"},
      {"{{printf \"%d %d\" 1}}", "1 %!d(MISSING)"},
      {"{{printf \"%d\" 1 2 \"x\"}}", "1%!(EXTRA int64=2, string=x)"},
      {"{{printf \"%z|%d\" 1 .nothing}}", "%!z(int64=1)|%!d(<nil>)"},
      {"{{printf \"100%\"}}", "100%!(NOVERB)"},
      {"{{printf \"%99999d|%.99999f\" 1 2.0}}", "%!(BADWIDTH)1|%!(BADPREC)2.000000"},
      {"{{printf .count}}", "template: t:1:3: at <printf .count>: error calling printf: format must be a string, not int64"},
  });
}

}  // namespace
}  // namespace vaxo::platform::tmpl

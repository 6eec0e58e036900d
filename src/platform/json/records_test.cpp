/*
 * Checks the record scanner by turning its callbacks into a text log and comparing that with the
 * expected lines. The Scan helper supplies the three callbacks and can make them give up at a
 * chosen key. The tests cover the accepted shape, the kinds and ranges of numbers, refused texts,
 * and stops by a callback or a limit.
 */
#include "platform/json/records.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vaxo::platform::json {
namespace {

// What ScanRecords reported, one event a line; "refused" when it returned false.
std::string Scan(std::string_view text, const std::string& give_up_on = "", const DecodeOptions& options = {}) {
  // The callbacks append here while the scan runs. The log is returned only when the scan
  // succeeds, so lines written before a refusal are dropped.
  std::string out;
  auto scalar = [](ScalarEvent& v) -> std::string {
    using Kind = ScalarEvent::Kind;
    switch (v.kind) {
      case Kind::Null: return "null";
      case Kind::Bool: return v.boolean ? "true" : "false";
      case Kind::Negative: return fmt::format("neg {}", v.integer);
      case Kind::Unsigned: return fmt::format("uns {}", v.whole);
      case Kind::Float: return fmt::format("flt {}", v.number);
      case Kind::String: return fmt::format("str {}", *v.text);
    }
    return "?";
  };
  RecordScan scan;
  scan.outer = [&](std::string_view key, ScalarEvent& v) {
    out += fmt::format("outer {}: {}\n", key, scalar(v));
    // The event is logged first and then refused when its key is the one to give up on.
    return key != give_up_on;
  };
  scan.record = [&](size_t index) {
    out += fmt::format("record {}\n", index);
    return true;
  };
  scan.member = [&](std::string_view key, ScalarEvent& v) {
    out += fmt::format("  {}: {}\n", key, scalar(v));
    return key != give_up_on;
  };
  return ScanRecords(text, "data", scan, options) ? out : "refused";
}

TEST(ScanRecords, ReadsTheBulkShapeInTextOrder) {
  // White space surrounds the tokens, the second record is empty and a scalar follows the array.
  // The record with index 1 therefore has a line but no members.
  EXPECT_EQ(Scan(" { \"dataFormat\" : \"datapoint\", \"data\" : [ {\"metric\":\"a/b\",\"value\":21.5,"
                 "\"timestamp\":1700000000000} , {}, {\"value\":\"t\",\"on\":true,\"x\":null}],"
                 "\"after\":-3 }\n"),
            "outer dataFormat: str datapoint\n"
            "record 0\n  metric: str a/b\n  value: flt 21.5\n  timestamp: uns 1700000000000\n"
            "record 1\n"
            "record 2\n  value: str t\n  on: true\n  x: null\n"
            "outer after: neg -3\n");
  // An empty array counts as the records, so the scan succeeds without a single event.
  EXPECT_EQ(Scan(R"({"data":[]})"), "");
}

TEST(ScanRecords, NumbersKeepHowTheyAreWritten) {
  // The kind follows the spelling, not the value: 1.5e3 is a float though it equals 1500, and -0
  // is Negative with integer 0. The values of b and e are the largest uint64 and the smallest
  // int64.
  EXPECT_EQ(Scan(R"({"data":[{"a":-0,"b":18446744073709551615,"c":1.5e3,"d":-2.5E-1,"e":-9223372036854775808,)"
                 R"("f":0,"g":0.5e+2}]})"),
            "record 0\n  a: neg 0\n  b: uns 18446744073709551615\n  c: flt 1500\n  d: flt -0.25\n"
            "  e: neg -9223372036854775808\n  f: uns 0\n  g: flt 50\n");
  ScalarEvent e;
  int64_t out = 7;
  e.kind = ScalarEvent::Kind::Unsigned;
  // This is 2^63, one more than an int64 holds.
  e.whole = 9223372036854775808u;
  EXPECT_FALSE(e.ToInt64(&out));
  e.whole = 42;
  EXPECT_TRUE(e.ToInt64(&out));
  EXPECT_EQ(out, 42);
  // The value 42 is whole, but the Float kind alone makes ToInt64 refuse it.
  e.kind = ScalarEvent::Kind::Float;
  e.number = 42;
  EXPECT_FALSE(e.ToInt64(&out));
}

TEST(ScanRecords, AnyOtherShapeOrBadTextIsRefused) {
  // Some of these fail late: the text with a trailing comma after its record has already reported
  // record 0 and its value when the scan finds no further record.
  const char* texts[] = {
      R"([{"data":[]}])",                             // not an object
      R"("data")",                                    // a bare scalar
      R"({"dataFormat":"datapoint"})",                // no records
      R"({"data":null})",                             // records null
      R"({"data":{"metric":"a/b"}})",                 // records not an array
      R"({"data":[],"data":[]})",                     // records twice
      R"({"Data":[]})",                               // records under another spelling
      R"({"data":[{"value":[1]}]})",                  // a nested value in a record
      R"({"data":[{"value":{"x":1}}]})",              //
      R"({"data":[],"opts":{}})",                     // a nested value in the outer object
      R"({"data":[],"list":[]})",                     //
      R"({"data":[1]})",                              // a scalar record
      R"({"data":[[]]})",                             // an array record
      R"({"data":[{"value":1},]})",                   // not JSON
      R"({"data":[]} x)",                             //
      R"({"data":[{"value":1e999}]})",                // beyond float64
      R"({"data":[{"value":18446744073709551616}]})",  // whole numbers beyond 64 bits
      R"({"data":[{"value":-9223372036854775809}]})",  //
      R"({"data":[{"value":01}]})",                   // numbers JSON does not have
      R"({"data":[{"value":1.}]})",                   //
      R"({"data":[{"value":.5}]})",                   //
      R"({"data":[{"value":-}]})",                    //
      R"({"data":[{"value":+1}]})",                   //
      R"({"data":[{"value":1e}]})",                   //
      R"({"data":[{"value":tru}]})",                  //
      R"({"data":[{"value":nul,"x":1}]})",            //
      R"({"data":[{"value":"a\"b"}]})",               // strings with an escape, outside ASCII, a control byte
      "{\"data\":[{\"metric\":\"\xc3\xa9\"}]}",         //
      "{\"data\":[{\"metric\":\"a\tb\"}]}",             //
      R"({"data":[{"value":"open)",                   // cut short
      R"({"data":[{"value" 1}]})",                    //
      R"({"data":[{"value":1}})",                     //
      R"({"data":[{"metric":"a/b")",                  // cut short
      "",
  };
  // The text is added to the message, since one loop covers the whole table.
  for (const char* text : texts) EXPECT_EQ(Scan(text), "refused") << text;
}

TEST(ScanRecords, ACallbackOrALimitStopsIt) {
  // The first call gives up in the outer object, the second at the second member of a record.
  EXPECT_EQ(Scan(R"({"f":"x","data":[]})", "f"), "refused");
  EXPECT_EQ(Scan(R"({"data":[{"metric":"a/b","value":1}]})", "value"), "refused");
  DecodeOptions small;
  // The text with an empty array is exactly 11 bytes and passes; adding an empty record makes it
  // 13 and over the limit.
  small.max_bytes = 11;
  EXPECT_EQ(Scan(R"({"data":[]})", "", small), "");
  EXPECT_EQ(Scan(R"({"data":[{}]})", "", small), "refused");
  DecodeOptions shallow;
  // This text nests only two levels and is refused all the same, because the limit is checked
  // before the text is read.
  shallow.max_depth = 2;
  EXPECT_EQ(Scan(R"({"data":[]})", "", shallow), "refused");
}

}  // namespace
}  // namespace vaxo::platform::json

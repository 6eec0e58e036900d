/*
 * Pins the rules for column lists, decoders and record values, mostly with tables of inputs and
 * expected results. Spec strings go through the whole chain of rewriting, reading and checking,
 * while JSON lists are read, checked and written separately. SCOPED_TRACE or a streamed message
 * names the failing row, since several rows share one assertion. The later tests cover the
 * handling of a single record: type inference, typed values, splitting and taking out its time.
 */
#include "datacollectors/dcutils/fields.h"

#include <gtest/gtest.h>

#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::dcutils {
namespace {

// Unnamed columns appear as empty strings, so a comparison also checks their positions.
std::vector<std::string> names(const std::vector<Field>& fs) {
  std::vector<std::string> out;
  for (const Field& f : fs) out.push_back(f.Name);
  return out;
}

TEST(SpecString, Table) {
  struct Case {
    std::string spec;
    std::string error;                // empty: accepted
    std::vector<std::string> names;   // when accepted
    std::vector<std::string> types;
  };
  // The refusals come from different steps. "n:t-1" and the degree sign leave unquoted characters,
  // so the rewritten text is not JSON. "ty:datetime" and "ty:float" read well and fail only in the
  // type check. A lone "-" has no comma beside it, so it stays a hyphen in the JSON and is
  // refused. Names of 48 and 49 bytes sit on either side of the limit.
  const Case cases[] = {
      {"n:temp;ty:number, n:hum;ty:number", "", {"temp", "hum"}, {"number", "number"}},
      {"  n:temp  ", "", {"temp"}, {""}},
      {"n:a;ty:number,-,n:b", "", {"a", "", "b"}, {"number", "", ""}},
      {"-,n:b,-", "", {"", "b", ""}, {"", "", ""}},
      {"n : a ; ty : bool ,\tn:b", "", {"a", "b"}, {"bool", ""}},
      {"n:ts;ty:timestamp", "", {"ts"}, {"timestamp"}},
      {"-", "Invalid decoder format", {}, {}},
      {"n:t-1;ty:number", "Invalid decoder format", {}, {}},
      {"n:temp;u:°C", "Invalid decoder format", {}, {}},
      {"n:x;ty:datetime", "Invalid decoder format", {}, {}},
      {"n:x;ty:float", "Invalid decoder format", {}, {}},
      {"", "Decoder format not set", {}, {}},
      {"   ", "Decoder format not set", {}, {}},
      {"n:" + std::string(48, 'a'), "", {std::string(48, 'a')}, {""}},
      {"n:" + std::string(49, 'a'), "Name must be less than 48 characters in data format", {}, {}},
      {"n:a;ty:number\"},{\"n\":\"b", "Invalid decoder format", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto got = FieldsFromSpecString(c.spec);
    if (!c.error.empty()) {
      // This must stop the test on failure, because the next line reads the error, which exists
      // only when the call failed.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(names(*got), c.names);
    std::vector<std::string> types;
    for (const Field& f : *got) types.push_back(f.Type);
    EXPECT_EQ(types, c.types);
  }
  // Checks the intermediate text itself, where the hyphen column has to be an empty object between
  // its neighbours.
  EXPECT_EQ(parseSpecString("n:a;ty:number,-,n:b"), R"([{"n":"a","ty":"number"},{},{"n":"b"}])");
}

TEST(FieldList, TwoCheckForms) {
  struct Case {
    std::string type;
    bool spec_ok;
    bool json_ok;
  };
  // The two forms differ only in "timestamp", which the spec form alone accepts, and "datetime",
  // which the JSON form alone accepts; "int" belongs to neither.
  const Case cases[] = {
      {"", true, true},          {"ignore", true, true}, {"number", true, true}, {"bool", true, true},
      {"date", true, true},      {"time", true, true},   {"string", true, true}, {"timestamp", true, false},
      {"datetime", false, true}, {"int", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<Field> fs{{.Name = "x", .Type = c.type}};
    EXPECT_EQ(bool(CheckSpecFields(fs)), c.spec_ok);
    EXPECT_EQ(bool(CheckJSONFields(fs)), c.json_ok);
  }
  // An unnamed column is not checked beyond its name.
  EXPECT_TRUE(CheckJSONFields({{.Name = "", .Type = "whatever"}}));
  // The type is empty and therefore allowed, so the name's length is the only possible cause of
  // the error.
  std::vector<Field> long_name{{.Name = std::string(49, 'n')}};
  EXPECT_EQ(CheckJSONFields(long_name).error().Text(), "Name must be less than 48 characters in data format");
  EXPECT_TRUE(CheckJSONFields({{.Name = std::string(48, 'n')}}));
}

TEST(FieldList, JSONRoundTripAndRefusals) {
  // One list covers an unknown key that is dropped, an upper-case "N" read as "n", and a null item
  // that becomes an unnamed column.
  auto fs = ReadFieldList(R"([{"n":"t","dn":"Temp","ty":"number","u":"C","du":"°C","t":"x","extra":1},{"N":"h"},null])");
  ASSERT_TRUE(fs);
  ASSERT_EQ(fs->size(), 3u);
  EXPECT_EQ((*fs)[0], (Field{"t", "Temp", "number", "x", "C", "°C"}));
  EXPECT_EQ((*fs)[1].Name, "h");
  // The output follows the writer's fixed key order, with "t" before "u", and not the order of the
  // input. The null item comes back as an object because "n" is written even when empty.
  EXPECT_EQ(FieldListJSON(*fs),
            R"([{"n":"t","dn":"Temp","ty":"number","t":"x","u":"C","du":"°C"},{"n":"h"},{"n":""}])");
  // The inputs stop the reader at different points: text that does not parse, a root that is not
  // an array, an item that is not an object, and a name that is not a string.
  for (const char* bad : {"", "{}", "\"n:a\"", "[1]", R"([{"n":5}])", "[{"}) {
    SCOPED_TRACE(bad);
    auto r = ReadFieldList(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Invalid decoder format");
  }
}

TEST(Decoders, UniqueNamesAndKinds) {
  auto d = NewDecoder(3);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->GetFields().error().Text(), "Fields not set");
  // The second "x" becomes "x_1" and the fourth column "x_2", since the unnamed one between them
  // is not counted. The last column was given as "x_1", a name not yet seen among the given ones,
  // so it stays as it is.
  std::vector<Field> fs{{.Name = "x"}, {.Name = "x"}, {.Name = ""}, {.Name = "x"}, {.Name = "x_1"}};
  ASSERT_TRUE(d->SetFields(fs));
  // The list passed in is changed too; a made name is not compared again.
  EXPECT_EQ(names(fs), (std::vector<std::string>{"x", "x_1", "", "x_2", "x_1"}));
  EXPECT_EQ(names(*d->GetFields()), names(fs));

  auto at = NewDecoder(1);
  ASSERT_NE(at, nullptr);
  // This decoder accepts the five columns without keeping them, so the list read back is empty and
  // yet not an error.
  ASSERT_TRUE(at->SetFields(fs));
  ASSERT_TRUE(at->GetFields());
  EXPECT_TRUE(at->GetFields()->empty());
  EXPECT_NE(NewDecoder(2), nullptr);
  EXPECT_EQ(NewDecoder(0), nullptr);
  EXPECT_EQ(NewDecoder(4), nullptr);
}

TEST(Values, TypeOf) {
  // "0x1.8p3" is hexadecimal floating point, 1.5 times 8, hence a number. "tRUE" is not among the
  // accepted Boolean spellings and falls through to string, as does the empty text.
  const std::pair<std::string, std::string> cases[] = {
      {" 2.5 ", "number"}, {"1", "number"},   {"0", "number"},    {"-1e3", "number"}, {"0x1.8p3", "number"},
      {"inf", "number"},   {"NaN", "number"}, {"T", "bool"},      {"t", "bool"},      {"F", "bool"},
      {"TRUE", "bool"},    {"yes", "string"}, {"tRUE", "string"}, {"", "string"},     {"12:00", "string"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(typeof(in), want) << in;
}

TEST(Values, VerifyFieldType) {
  using base::Value;
  struct Case {
    std::string type, value;
    bool ok;
    Value want;
  };
  // "-0x1p4" is minus 1 times 2 to the 4th, so -16, while "0x10" is refused because it lacks the p
  // exponent. The last two rows expect ok together with a null value: the type has no rule, which
  // is not a failure.
  const Case cases[] = {
      {"number", "21.5", true, Value(21.5)},
      {"number", "-0x1p4", true, Value(-16.0)},
      {"number", "0x10", false, Value()},
      {"number", "1e3", true, Value(1000.0)},
      {"number", "abc", false, Value()},
      {"number", "", false, Value()},
      {"bool", "True", true, Value(true)},
      {"bool", "0", true, Value(false)},
      {"bool", "yes", false, Value()},
      {"string", "", true, Value("")},
      {"date", "2024-05-01", true, Value("2024-05-01")},
      {"time", "10:00", true, Value("10:00")},
      {"datetime", "anything", true, Value()},
      {"ignore", "x", true, Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    auto got = verifyFieldType(c.type, c.value);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.value, c.want);
  }
  // Timestamps: a four-digit offset, then a colon offset with a fraction; Z refused.
  auto a = verifyFieldType("timestamp", "2024-05-01T10:00:00+0200");
  ASSERT_TRUE(a.ok);
  // 10:00 at +02:00 is 08:00 UTC. Equal compares the instant, so the offset of 7200 seconds is
  // checked separately to show that it was kept.
  EXPECT_TRUE(a.value.AsTime().Equal(platform::timefmt::DateUTC(2024, 5, 1, 8, 0, 0, 0)));
  EXPECT_EQ(a.value.AsTime().Offset(), 7200);
  auto b = verifyFieldType("timestamp", "2024-05-01T10:00:00.250+02:00");
  ASSERT_TRUE(b.ok);
  EXPECT_TRUE(b.value.AsTime().Equal(platform::timefmt::DateUTC(2024, 5, 1, 8, 0, 0, 250000000)));
  EXPECT_FALSE(verifyFieldType("timestamp", "2024-05-01T10:00:00Z").ok);
  // A space in place of the "T" matches neither layout.
  EXPECT_FALSE(verifyFieldType("timestamp", "2024-05-01 10:00:00").ok);
}

TEST(Records, SplitAndNames) {
  auto v = SplitRecord(" a , b,,c ");
  EXPECT_EQ(v, (std::vector<std::string_view>{"a", "b", "", "c"}));
  // There is one more value than there are commas, so an empty line still yields one value, and
  // the quoted text is cut at its comma.
  EXPECT_EQ(SplitRecord("").size(), 1u);
  EXPECT_EQ(SplitRecord("\"x,y\"").size(), 2u);
  EXPECT_EQ(specFieldNames({{.Name = "a"}, {.Name = ""}, {.Name = "c"}}), "a, ?, c");
  EXPECT_EQ(specFieldNames({}), "");
  EXPECT_EQ(InfoCountMismatch(3, "a, b, c", 2),
            "Field count mismatch: the configured format expects 3 fields (a, b, c) but this line has 2 "
            "comma-separated values. Make the device output match the configured columns, or update the field "
            "configuration.");
}

// A record's "timestamp" entry leaves its data and becomes its time in UTC; an entry that holds no time
// leaves all the same and gives none.
TEST(Records, TakeTimestamp) {
  // The instant is 2024-05-01 10:00 UTC, carried with an offset of two hours, so a result that
  // merely kept its zone would fail the IsUTC check below.
  const base::Time at = base::Time::Unix(1714557600, 0).InZone(7200, "");
  msg::ValueTable data{{"timestamp", base::Value(at)}, {"temp", base::Value(21.5)}};
  auto t = TakeTimestamp(&data);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Equal(at));
  EXPECT_TRUE(t->IsUTC());
  EXPECT_EQ(data.size(), 1u);

  // A text is stored under the key this time: no time comes back, yet the entry must be gone.
  data.insert_or_assign("timestamp", base::Value("12:00"));
  EXPECT_FALSE(TakeTimestamp(&data));
  EXPECT_FALSE(data.contains("timestamp"));
  // With the entry already removed, this call covers the missing key, and the count below shows
  // that "temp" was left alone.
  EXPECT_FALSE(TakeTimestamp(&data));
  EXPECT_EQ(data.size(), 1u);
}

}  // namespace
}  // namespace vaxo::datacollectors::dcutils

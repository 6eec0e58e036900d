/*
 * Checks that values come back unchanged from both codecs, and that input which does not fit is
 * refused with a telling error. A record goes through its schema and Convert into a Doc and from
 * there into JSON or MessagePack bytes; the tests run that path in both directions. Everything and
 * Inner are the records they share, while the later tests call DecodeMsgPack, the base64 functions
 * and Doc directly. Several expectations spell out stored text or error wording, so changing
 * either shows up here.
 */
#include "platform/kvdb/codec.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/kvdb/schema.h"

namespace vaxo::platform::kvdb {
namespace {

enum class Color : int8_t { Red = 1, Blue = 2 };

// The tests brace-initialise this type by position, as in {"inner", 3}, so the order of the
// members matters.
struct Inner {
  std::string Name;
  int32_t Level = 0;
  static const Schema<Inner>& RecordSchema() {
    static const auto s = Schema<Inner>("Inner").Field("name", &Inner::Name).Field("level", &Inner::Level);
    return s;
  }
};

// Takes one round trip through the integer, float, bool, text, bytes, time, duration, dynamic,
// list, map, record and enum conversions. A field added here also needs a line in RecordSchema and
// a check in the round-trip test, or its loss goes unnoticed.
struct Everything {
  int8_t ID = 0;
  uint64_t Big = 0;
  int64_t Negative = 0;
  double Ratio = 0;
  bool On = false;
  std::string Text;
  base::Bytes Raw;
  base::Time When;
  base::Duration Span;
  base::Value Any;
  std::vector<std::string> Tags;
  std::map<std::string, int> Counts;
  Inner Nested;
  std::vector<Inner> Items;
  Color Shade = Color::Red;

  static const Schema<Everything>& RecordSchema() {
    static const auto s = Schema<Everything>("Everything")
                              .Key("id", &Everything::ID)
                              .Field("big", &Everything::Big)
                              .Field("negative", &Everything::Negative)
                              .Field("ratio", &Everything::Ratio)
                              .Field("on", &Everything::On)
                              .Field("text", &Everything::Text)
                              .Field("raw", &Everything::Raw)
                              .Field("when", &Everything::When)
                              .Field("span", &Everything::Span)
                              .Field("any", &Everything::Any)
                              .Field("tags", &Everything::Tags)
                              .Field("counts", &Everything::Counts)
                              .Field("nested", &Everything::Nested)
                              .Field("items", &Everything::Items)
                              .Field("shade", &Everything::Shade);
    return s;
  }
};

Everything sample() {
  Everything e;
  // The integers sit at their limits: -128 is the lowest int8, and the highest uint64,
  // 18446744073709551615, would be rounded if it passed through a double.
  e.ID = -128;
  e.Big = std::numeric_limits<uint64_t>::max();
  e.Negative = std::numeric_limits<int64_t>::min();
  e.Ratio = 0.1;
  e.On = true;
  e.Text = "a<b>&c \xE2\x80\xA8 ü";
  // 0xfe and 0xff never occur in valid UTF-8, so these bytes would be damaged if they were stored
  // as plain text.
  e.Raw = {0, 1, 0xfe, 0xff};
  e.When = base::Time::Unix(1714557600, 250000000);
  e.Span = base::Duration::Milliseconds(1500);
  // The 7 is an int64_t because Convert<base::Value>::From turns unsigned numbers that fit into
  // int64.
  e.Any = base::Value(base::ValueMap{{"n", base::Value(int64_t{7})}, {"l", base::Value(base::ValueList{"x", true})}});
  e.Tags = {"t1", "t2"};
  e.Counts = {{"a", 1}, {"b", -2}};
  e.Nested = {"inner", 3};
  e.Items = {{"i1", 1}, {"i2", 2}};
  e.Shade = Color::Blue;
  return e;
}

class CodecRoundTrip : public ::testing::TestWithParam<Codec> {};

TEST_P(CodecRoundTrip, EveryFieldTypeComesBackEqual) {
  const Everything in = sample();
  Everything out;
  // Stops on failure, since a failed decode may have filled only part of out.
  ASSERT_TRUE(DecodeValue(GetParam(), EncodeValue(GetParam(), in), &out));
  EXPECT_EQ(out.ID, in.ID);
  EXPECT_EQ(out.Big, in.Big);
  EXPECT_EQ(out.Negative, in.Negative);
  // Compared exactly, so the JSON text must carry enough digits to give back the same double.
  EXPECT_EQ(out.Ratio, in.Ratio);
  EXPECT_EQ(out.On, in.On);
  EXPECT_EQ(out.Text, in.Text);
  EXPECT_EQ(out.Raw, in.Raw);
  EXPECT_TRUE(out.When.Equal(in.When));
  EXPECT_EQ(out.Span, in.Span);
  EXPECT_EQ(out.Any, in.Any);
  EXPECT_EQ(out.Tags, in.Tags);
  EXPECT_EQ(out.Counts, in.Counts);
  EXPECT_EQ(out.Nested.Name, "inner");
  EXPECT_EQ(out.Nested.Level, 3);
  ASSERT_EQ(out.Items.size(), 2u);
  EXPECT_EQ(out.Items[1].Name, "i2");
  EXPECT_EQ(out.Shade, Color::Blue);
}

INSTANTIATE_TEST_SUITE_P(BothCodecs, CodecRoundTrip, ::testing::Values(Codec::JSON, Codec::MsgPack));

TEST(JSONCodec, WritesDeclaredOrderAndTheCommonEscaping) {
  Inner in{"<a&b>", 2};
  EXPECT_EQ(EncodeValue(Codec::JSON, in), R"({"name":"\u003ca\u0026b\u003e","level":2})");
  // Bytes that are not UTF-8 become U+FFFD instead of making the text unreadable.
  EXPECT_EQ(EncodeValue(Codec::JSON, std::string("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(JSONCodec, DecodingMatchesKeysWithoutCaseAndKeepsAbsentFields) {
  Inner out{"keep", 9};
  ASSERT_TRUE(DecodeValue(Codec::JSON, R"({"LEVEL":4,"unknown":[1,2]})", &out));
  EXPECT_EQ(out.Name, "keep");
  EXPECT_EQ(out.Level, 4);
  // A null leaves the field as it was.
  ASSERT_TRUE(DecodeValue(Codec::JSON, R"({"name":null})", &out));
  EXPECT_EQ(out.Name, "keep");
}

TEST(Codecs, RefuseInputThatDoesNotFit) {
  // The rows range from numbers just past a limit (128, where int8 ends at 127) to malformed
  // bytes. The 200 nested lists exceed kMaxDepth, which is 128.
  struct Case {
    Codec codec;
    std::string bytes;
    std::string want;  // part of the error text
  } cases[] = {
      {Codec::JSON, R"({"id":128})", "out of range for int8"},
      {Codec::JSON, R"({"id":"1"})", "cannot decode string into int8"},
      {Codec::JSON, R"({"big":-1})", "out of range for uint64"},
      {Codec::JSON, R"({"id":1.5})", "cannot decode number into int8"},
      {Codec::JSON, R"({"raw":"@@@@"})", "illegal base64"},
      {Codec::JSON, R"({"when":"2024-02-30T00:00:00Z"})", "day out of range"},
      {Codec::JSON, R"({"tags":"x"})", "cannot decode string into list"},
      {Codec::JSON, R"({"id":1} x)", "invalid JSON"},
      {Codec::JSON, R"({"id":)", "invalid JSON"},
      {Codec::JSON, std::string(200, '[') + std::string(200, ']'), "nested too deeply"},
      {Codec::MsgPack, std::string("\x81\x01\x02", 3), "map key is not a string"},
      {Codec::MsgPack, std::string("\xc0\xc0", 2), "trailing bytes"},
      // A list that claims four billion elements in a few bytes.
      {Codec::MsgPack, std::string("\xdd\xff\xff\xff\xff\x01", 6), "msgpack"},
      {Codec::MsgPack, std::string(200, '\x91') + std::string("\xc0", 1), "msgpack"},
  };
  for (const auto& c : cases) {
    Everything out;
    auto st = DecodeValue(c.codec, c.bytes, &out);
    // Prints at most 40 bytes, because the nested JSON case is 400 long.
    ASSERT_FALSE(st) << c.bytes.substr(0, 40);
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
  }
}

// A format of its own may hold the MessagePack decoder to a smaller depth; binary stays binary and a
// repeated key stays in the map.
TEST(Codecs, MsgPackWithADepthOfItsOwn) {
  const std::string nested = std::string(10, '\x91') + std::string("\xc0", 1);  // ten lists, then nil
  // The limit counts the lists and not the nil inside them, so ten lists pass at 10 and fail at 9.
  EXPECT_TRUE(DecodeMsgPack(nested, 10));
  EXPECT_FALSE(DecodeMsgPack(nested, 9));
  EXPECT_TRUE(Decode(Codec::MsgPack, nested));

  // An \x escape swallows every hex digit after it. The letters k and x may follow one directly,
  // but a letter from a to f would become part of the escape.
  auto d = DecodeMsgPack(std::string("\x82\xa1k\xc4\x01x\xa1k\x01", 9), 4);  // {k: bin "x", k: 1}
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->IfObject()->size(), 2u);
  EXPECT_EQ(*d->IfObject()->at(0).second.IfBytes(), Doc::Bytes{'x'});
  EXPECT_EQ(*d->IfObject()->at(1).second.IfUint(), 1u);
}

TEST(TimeField, KeepsInstantAndOffset) {
  // The last time is one second before the epoch at -05:30, that is 1969-12-31T18:29:59-05:30,
  // which covers a negative second count and an offset that is not in whole hours.
  for (const auto& t : {base::Time(), base::Time::Unix(1714557600, 1).InZone(2 * 3600, ""),
                        base::Time::Unix(-1, 0).InZone(-(5 * 3600 + 30 * 60), "")}) {
    base::Time back;
    ASSERT_TRUE(DecodeValue(Codec::JSON, EncodeValue(Codec::JSON, t), &back));
    EXPECT_TRUE(back.Equal(t));
    EXPECT_EQ(back.Offset(), t.Offset());
  }
  EXPECT_EQ(EncodeValue(Codec::JSON, base::Time::Unix(1714557600, 250000000)), "\"2024-05-01T10:00:00.25Z\"");
}

TEST(Base64, RoundTripsEveryPaddingLength) {
  const base::Bytes all = {'f', 'o', 'o', 'b', 'a', 'r'};
  const char* want[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  // The prefixes of 0 to 6 bytes meet each remainder modulo 3 at least twice, with and without a
  // full group in front.
  for (size_t n = 0; n <= all.size(); ++n) {
    base::Bytes b(all.begin(), all.begin() + static_cast<long>(n));
    EXPECT_EQ(Base64Encode(b), want[n]);
    auto back = Base64Decode(want[n]);
    ASSERT_TRUE(back) << want[n];
    EXPECT_EQ(*back, b);
  }
  // In order: a length that is not a multiple of 4, padding in the second place, padding followed
  // by a letter, a character outside the alphabet, and padding in the first place.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zg="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(DocZero, EmptyMeansEmptyAllTheWayDown) {
  EXPECT_TRUE(ToDoc(Inner{}).IsZero());
  EXPECT_FALSE(ToDoc(Inner{"", 1}).IsZero());
  EXPECT_TRUE(ToDoc(std::vector<int>{}).IsZero());
  EXPECT_FALSE(ToDoc(std::vector<int>{0}).IsZero());
  EXPECT_TRUE(Doc::Float(0.0).IsZero());
  EXPECT_TRUE(Doc::Int(5) == Doc::Uint(5));
  // Casting -1 to uint64_t gives exactly this maximum, so a comparison by plain cast would wrongly
  // call the two equal.
  EXPECT_FALSE(Doc::Int(-1) == Doc::Uint(std::numeric_limits<uint64_t>::max()));
}

}  // namespace
}  // namespace vaxo::platform::kvdb

/*
 * Exercises the field tables from declaration to use. One table, kProbe, feeds the schema, writer,
 * binder and equality tests and is also the source for copying and mirroring, so a change to its
 * order or flags shifts many expectations at once. Smaller tables cover raw JSON text, lists and
 * strict reading. Every test fills its own local records; what they share is constexpr tables and
 * the Describe specialization.
 */
#include "platform/record/fields.h"

#include <gtest/gtest.h>

#include "platform/kvdb/codec.h"

namespace vaxo::platform::record::fields_test {

struct Window {
  int64_t From = 0;
  std::string Unit;
};

// The member order matters: the tests fill this aggregate by position, as in Probe{7, "n", "",
// "pw", ...}.
struct Probe {
  int64_t Num = 0;
  std::string Name;
  std::string Note;
  std::string Secret;
  base::Value Extra;
  Window Win;
  std::string Cache;  // stored only
  bool Seen = false;  // written only
};

}  // namespace vaxo::platform::record::fields_test

namespace vaxo::platform::record {

// An explicit specialization has to sit in a namespace enclosing the template, hence the break out
// of fields_test. It must also come before the first use of Window as a table member, since
// Described<Window> decides which branch the writer, binder and schema take.
template <>
struct Describe<fields_test::Window> {
  static constexpr auto fields = Fields<fields_test::Window>(F("From", "from", &fields_test::Window::From),
                                                            F("Unit", "unit", &fields_test::Window::Unit));
};

namespace fields_test {
namespace {

// Gives nearly every field a different mix of names and flags. The unary plus turns the lambda
// into a function pointer; without it F could not deduce M from that argument. The lambda ignores
// its value and writes "", so Secret never shows in JSON output, yet it is still bound and stored.
constexpr auto kProbe = Fields<Probe>(
    F("Num", "num", &Probe::Num, kKey | kIncrement), F("Name", "name", &Probe::Name, kUnique),
    F("Note", "note", &Probe::Note, kOmitEmpty),
    F("Secret", "secret", &Probe::Secret, 0, +[](json::Writer& w, const std::string&) { w.String(""); }),
    F("Extra", "extra", &Probe::Extra, kOmitNull), F("Win", "win", &Probe::Win), F("Cache", "", &Probe::Cache),
    F("", "seen", &Probe::Seen, kWriteOnly));

std::string Write(const Probe& p) {
  std::string out;
  json::Writer w(&out);
  WriteObject(w, kProbe, p);
  // Finish is checked here so that each caller only has to compare the text.
  EXPECT_TRUE(w.Finish());
  return out;
}

TEST(RecordFields, SchemaTakesStoredFieldsInOrderWithKeyAndUniques) {
  auto s = MakeSchema<Probe>("Probe", kProbe);
  EXPECT_EQ(s.Bucket(), "Probe");
  std::vector<std::string> names;
  for (const auto& f : s.Fields()) names.push_back(f.name);
  // Seen is missing because its storage name is empty. The key and unique indexes below count
  // positions in this list: Num is 0, Name is 1.
  EXPECT_EQ(names, (std::vector<std::string>{"Num", "Name", "Note", "Secret", "Extra", "Win", "Cache"}));
  EXPECT_EQ(s.KeyIndex(), 0);
  EXPECT_TRUE(s.Increment());
  EXPECT_EQ(s.Uniques(), std::vector<int>{1});

  Probe p{7, "n", "", "pw", base::Value(), Window{3, "s"}, "c", true};
  // JSON flags and write functions have no say in storage: the empty Note and the null Extra are
  // kept, and Secret appears as "pw", not as the "" the JSON writer gives.
  EXPECT_EQ(kvdb::Encode(kvdb::Codec::JSON, s.ToDoc(&p)),
            R"({"Num":7,"Name":"n","Note":"","Secret":"pw","Extra":null,"Win":{"From":3,"Unit":"s"},"Cache":"c"})");
  Probe back;
  ASSERT_TRUE(s.FromDoc(s.ToDoc(&p), &back));
  // Equal also compares fields that are not stored, and back.Seen still has its default false, so
  // p must be brought in line first.
  p.Seen = false;  // not stored
  EXPECT_TRUE(Equal(kProbe, p, back));
}

TEST(RecordFields, WriterFollowsFlagsAndNestedTables) {
  Probe p{7, "n", "", "pw", base::Value(), Window{3, "s"}, "c", true};
  // Note falls to kOmitEmpty and Extra to kOmitNull, while Cache has no JSON key at all.
  EXPECT_EQ(Write(p), R"({"num":7,"name":"n","secret":"","win":{"from":3,"unit":"s"},"seen":true})");
  p.Note = "x";
  // An empty map is empty but not null, so kOmitNull lets it through as {}.
  p.Extra = base::Value(base::ValueMap{});
  EXPECT_EQ(Write(p), R"({"num":7,"name":"n","note":"x","secret":"","extra":{},"win":{"from":3,"unit":"s"},"seen":true})");
}

TEST(RecordFields, BindIsLenientAndSkipsWriteOnlyAndUnkeyedFields) {
  Probe p;
  p.Cache = "kept";
  p.Win.Unit = "kept";
  // "NUM" reaches Num, so this binder matches keys without regard to case, unlike ReadStrict. The
  // nested object lacks "unit", which must leave the preset Win.Unit alone.
  auto st = json::Bind(R"({"NUM":4,"note":"a","win":{"from":9},"seen":true,"cache":"no","extra":[1]})",
                       [&p](json::Binder& b) { Bind(b, kProbe, &p); });
  ASSERT_TRUE(st);
  EXPECT_EQ(p.Num, 4);
  EXPECT_EQ(p.Note, "a");
  EXPECT_EQ(p.Win.From, 9);
  EXPECT_EQ(p.Win.Unit, "kept");
  EXPECT_FALSE(p.Seen);
  EXPECT_EQ(p.Cache, "kept");
  EXPECT_FALSE(p.Extra.IsNull());

  // The error has to carry the whole path, "win.from", and not just the inner key.
  auto bad = json::Bind(R"({"win":{"from":"x"}})", [&p](json::Binder& b) { Bind(b, kProbe, &p); });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("win.from"), std::string::npos) << bad.error().Text();
}

TEST(RecordFields, EqualComparesEveryFieldIncludingNested) {
  Probe a{1, "n", "", "", base::Value(), Window{3, "s"}, "c", false};
  Probe b = a;
  EXPECT_TRUE(Equal(kProbe, a, b));
  b.Win.Unit = "m";
  EXPECT_FALSE(Equal(kProbe, a, b));
  b = a;
  // Seen is write-only and not stored, yet a difference in it still counts.
  b.Seen = true;
  EXPECT_FALSE(Equal(kProbe, a, b));
}

struct ProbeOut {
  int64_t Num = 0;
  std::string Label;  // another key at the position of Name: not copied
  std::string Note;
};

TEST(RecordFields, CopyPairsFieldsByPositionKeyAndTypeAndValueMapTakesJSONKeys) {
  constexpr auto kOut = Fields<ProbeOut>(F("n", "num", &ProbeOut::Num), F("l", "label", &ProbeOut::Label),
                                         F("t", "note", &ProbeOut::Note));
  Probe p{7, "n", "x", "pw", base::Value(), Window{3, "s"}, "c", true};
  ProbeOut o;
  // Only the first three positions are paired, the shorter table's length. Position 0 agrees on
  // "num" and position 2 on "note"; position 1 has "name" against "label" and is skipped. The
  // storage names differ throughout and play no part.
  Copy(kProbe, p, kOut, &o);
  EXPECT_EQ(o.Num, 7);
  EXPECT_EQ(o.Label, "");
  EXPECT_EQ(o.Note, "x");

  auto map = ToValueMap(Describe<Window>::fields, p.Win);
  EXPECT_EQ(base::Value(map), base::Value(base::ValueMap{{"from", base::Value(3)}, {"unit", base::Value("s")}}));
}

// The raw text helpers reach the value through a member called `text`, so that name is required.
struct Raw {
  std::string text;
};
struct Holder {
  Raw Settings;
};

TEST(RecordFields, RawTextIsWrittenAsItStandsOrNullAndBoundUnlessNull) {
  constexpr auto kHolder = Fields<Holder>(
      F("s", "settings", &Holder::Settings, 0, WriteRawTextOrNull<Raw>, BindRawTextUnlessNull<Raw>));
  Holder h;
  h.Settings.text = "keep";
  for (const char* body : {R"({})", R"({"settings":null})"}) {
    ASSERT_TRUE(json::Bind(body, [&h, &kHolder](json::Binder& b) { Bind(b, kHolder, &h); }));
    EXPECT_EQ(h.Settings.text, "keep") << body;
  }
  ASSERT_TRUE(json::Bind(R"({"settings": {"a" : [1, 2]}})", [&h, &kHolder](json::Binder& b) { Bind(b, kHolder, &h); }));
  // The spaces inside the value survive binding, whereas the written form further down has none.
  EXPECT_EQ(h.Settings.text, R"({"a" : [1, 2]})");

  std::string out;
  json::Writer w(&out);
  // The array gives the two objects a single root value, so one writer can take both.
  w.BeginArray();
  WriteObject(w, kHolder, h);
  WriteObject(w, kHolder, Holder{});
  w.EndArray();
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(out, R"([{"settings":{"a":[1,2]}},{"settings":null}])");
}

struct Sent {
  std::string Key;
  int64_t TimerUnits = 0;
  base::Value Extra;
  std::string Skipped;
};

struct Batch {
  std::vector<Window> Windows;
};

// The mirrored form: the source's JSON keys and JSON flags, its own members, stored in snake_case; key and
// index flags stay behind, so the form has no key.
TEST(RecordFields, MirrorTakesKeysAndJSONFlagsAndStoresInSnakeCase) {
  // Members are matched to kProbe by position, and one member may serve several. Types may differ
  // too: Num, an integer, lands on the text Key. Only where they agree, as for Secret on Skipped,
  // does the source's write function come along.
  constexpr auto kMirrored = Mirror<Sent>(kProbe, kStoreSnakeCase, &Sent::Key, &Sent::TimerUnits,
                                          At<Sent, base::Value>{&Sent::Extra, kOmitEmpty}, &Sent::Skipped,
                                          At<Sent, base::Value>{&Sent::Extra, 0}, &Sent::Skipped, &Sent::Skipped,
                                          &Sent::Skipped);
  static_assert(std::get<1>(kMirrored).json == "name");
  // kOmitEmpty comes both from Note and from its At, and combining them with OR keeps it once.
  static_assert(std::get<2>(kMirrored).flags == (kOmitEmpty | kStoreSnakeCase));
  auto s = MakeSchema<Sent>("Sent", kMirrored);
  std::vector<std::string> names;
  for (const auto& f : s.Fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"num", "name", "note", "secret", "extra", "win", "seen"}))
      << "the stored-only field has no JSON key, so no snake-case name either: it is not stored";
  EXPECT_EQ(s.KeyIndex(), -1);
  EXPECT_EQ(internal::SnakeCase("isConditionValid"), "is_condition_valid");
  // Underscores already present pass through without being doubled.
  EXPECT_EQ(internal::SnakeCase("is_en"), "is_en");

  // Name is listed before Num so that each source type meets the same type in Sent; Copy would
  // skip a pair whose types differ.
  constexpr auto kBack = Fields<Probe>(F("Name", "name", &Probe::Name), F("Num", "num", &Probe::Num));
  constexpr auto kSentBack = Mirror<Sent>(kBack, 0, &Sent::Key, &Sent::TimerUnits);
  Sent out;
  Copy(kBack, Probe{.Num = 4, .Name = "n"}, kSentBack, &out);
  EXPECT_EQ(out.Key, "n");
  EXPECT_EQ(out.TimerUnits, 4);
  EXPECT_TRUE(MakeSchema<Sent>("Sent", kSentBack).Fields().empty()) << "without kStoreSnakeCase nothing is stored";
}

TEST(RecordFields, ListOfDescribedRecordsIsWrittenAndBoundAsAnArray) {
  constexpr auto kBatch = Fields<Batch>(F("Windows", "windows", &Batch::Windows));
  Batch b;
  ASSERT_TRUE(json::Bind(R"({"windows":[{"from":1},{"unit":"s"}]})",
                         [&](json::Binder& in) { Bind(in, kBatch, &b); }));
  ASSERT_EQ(b.Windows.size(), 2u);
  EXPECT_EQ(b.Windows[0].From, 1);
  EXPECT_EQ(b.Windows[1].Unit, "s");
  std::string out;
  json::Writer w(&out);
  WriteObject(w, kBatch, b);
  ASSERT_TRUE(w.Finish());
  // Each element starts from a default Window, so the key its input lacked is written as "" or 0.
  EXPECT_EQ(out, R"({"windows":[{"from":1,"unit":""},{"from":0,"unit":"s"}]})");
  auto bad = json::Bind(R"({"windows":[5]})", [&](json::Binder& in) { Bind(in, kBatch, &b); });
  EXPECT_FALSE(bad);
}

// Strict reading: every field present with its kind; numbers for integers lose their fraction.
TEST(RecordFields, ReadStrictWantsEveryFieldOfItsKind) {
  struct Body {
    std::string Name;
    int64_t Kind = 0;
    bool On = false;
    std::string ID;
  };
  // Table order decides how far a failing read gets: name, then kind, then on, with id passed over
  // as the key.
  constexpr auto kBody = Fields<Body>(F("id", "id", &Body::ID, kKey), F("Name", "name", &Body::Name),
                                      F("Kind", "kind", &Body::Kind), F("On", "on", &Body::On));
  auto map = [](std::initializer_list<std::pair<const std::string, base::Value>> l) { return base::ValueMap(l); };
  Body b;
  ASSERT_TRUE(
      ReadStrict(kBody, map({{"name", base::Value("x")}, {"kind", base::Value(2.7)}, {"on", base::Value(true)}}), &b));
  EXPECT_EQ(b.Name, "x");
  // The cast to int64_t cuts 2.7 to 2; it does not round.
  EXPECT_EQ(b.Kind, 2);
  EXPECT_TRUE(b.On);
  EXPECT_EQ(b.ID, "") << "the key is never read";
  struct Case {
    base::ValueMap in;
    const char* why;
  };
  // Each row breaks one rule. 1e19 is a valid number but exceeds the 9.2e18 limit of FitsInt64. A
  // refused read may already have set earlier fields, as the first row does with Name and Kind, so
  // b is not examined afterwards.
  const Case refused[] = {
      {map({{"name", base::Value("x")}, {"kind", base::Value(2)}}), "a field missing"},
      {map({{"name", base::Value("x")}, {"kind", base::Value("2")}, {"on", base::Value(true)}}), "a number as text"},
      {map({{"name", base::Value("x")}, {"kind", base::Value(1e19)}, {"on", base::Value(true)}}), "beyond 64 bits"},
      {map({{"Name", base::Value("x")}, {"kind", base::Value(2)}, {"on", base::Value(true)}}), "keys match exactly"},
      {map({{"name", base::Value(1)}, {"kind", base::Value(2)}, {"on", base::Value(true)}}), "a number for a text"},
  };
  for (const auto& c : refused) EXPECT_FALSE(ReadStrict(kBody, c.in, &b)) << c.why;
}

}  // namespace
}  // namespace fields_test
}  // namespace vaxo::platform::record

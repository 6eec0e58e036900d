#include "platform/record/fields.h"

#include <gtest/gtest.h>

#include "platform/kvdb/codec.h"

namespace vaxo::platform::record::fields_test {

struct Window {
  int64_t From = 0;
  std::string Unit;
};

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

template <>
struct Describe<fields_test::Window> {
  static constexpr auto fields = Fields<fields_test::Window>(F("From", "from", &fields_test::Window::From),
                                                            F("Unit", "unit", &fields_test::Window::Unit));
};

namespace fields_test {
namespace {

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
  EXPECT_TRUE(w.Finish());
  return out;
}

TEST(RecordFields, SchemaTakesStoredFieldsInOrderWithKeyAndUniques) {
  auto s = MakeSchema<Probe>("Probe", kProbe);
  EXPECT_EQ(s.Bucket(), "Probe");
  std::vector<std::string> names;
  for (const auto& f : s.Fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Num", "Name", "Note", "Secret", "Extra", "Win", "Cache"}));
  EXPECT_EQ(s.KeyIndex(), 0);
  EXPECT_TRUE(s.Increment());
  EXPECT_EQ(s.Uniques(), std::vector<int>{1});

  Probe p{7, "n", "", "pw", base::Value(), Window{3, "s"}, "c", true};
  EXPECT_EQ(kvdb::Encode(kvdb::Codec::JSON, s.ToDoc(&p)),
            R"({"Num":7,"Name":"n","Note":"","Secret":"pw","Extra":null,"Win":{"From":3,"Unit":"s"},"Cache":"c"})");
  Probe back;
  ASSERT_TRUE(s.FromDoc(s.ToDoc(&p), &back));
  p.Seen = false;  // not stored
  EXPECT_TRUE(Equal(kProbe, p, back));
}

TEST(RecordFields, WriterFollowsFlagsAndNestedTables) {
  Probe p{7, "n", "", "pw", base::Value(), Window{3, "s"}, "c", true};
  EXPECT_EQ(Write(p), R"({"num":7,"name":"n","secret":"","win":{"from":3,"unit":"s"},"seen":true})");
  p.Note = "x";
  p.Extra = base::Value(base::ValueMap{});
  EXPECT_EQ(Write(p), R"({"num":7,"name":"n","note":"x","secret":"","extra":{},"win":{"from":3,"unit":"s"},"seen":true})");
}

TEST(RecordFields, BindIsLenientAndSkipsWriteOnlyAndUnkeyedFields) {
  Probe p;
  p.Cache = "kept";
  p.Win.Unit = "kept";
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
  Copy(kProbe, p, kOut, &o);
  EXPECT_EQ(o.Num, 7);
  EXPECT_EQ(o.Label, "");
  EXPECT_EQ(o.Note, "x");

  auto map = ToValueMap(Describe<Window>::fields, p.Win);
  EXPECT_EQ(base::Value(map), base::Value(base::ValueMap{{"from", base::Value(3)}, {"unit", base::Value("s")}}));
}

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
  EXPECT_EQ(h.Settings.text, R"({"a" : [1, 2]})");

  std::string out;
  json::Writer w(&out);
  w.BeginArray();
  WriteObject(w, kHolder, h);
  WriteObject(w, kHolder, Holder{});
  w.EndArray();
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(out, R"([{"settings":{"a":[1,2]}},{"settings":null}])");
}

}  // namespace
}  // namespace fields_test
}  // namespace vaxo::platform::record

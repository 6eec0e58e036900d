/*
 * Checks the CSV writer, the reader and the plain split against literal expected results. Several
 * tests walk a table of cases under SCOPED_TRACE, so a failure names its case, and a round trip
 * feeds the writer's text back to the reader. Broken input is checked by exact error text, line
 * and column included, as well as by error kind, and a stream buffer that throws plays the failing
 * source.
 */
#include "platform/csv/csv.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace vaxo::platform::csv {
namespace {

using Records = std::vector<std::vector<std::string>>;

// The columns differ just where a policy adds something: a leading tab, space or no-break space
// needs quotes from kLeadingSpace on, and \. only under kBackslashDot, while \.x stays bare under
// all of them.
TEST(CsvWriterTest, QuotingPolicies) {
  struct Case {
    std::string field;
    const char* special;  // kSpecial; the later policies quote what the earlier ones do
    const char* leading_space;
    const char* backslash_dot;
  };
  const Case cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"", "", "", ""},
      {"a,b", "\"a,b\"", "\"a,b\"", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\"", "\"\"\"\"", "\"\"\"\""},
      {"a\rb", "\"a\rb\"", "\"a\rb\"", "\"a\rb\""},
      {"line\nbreak", "\"line\nbreak\"", "\"line\nbreak\"", "\"line\nbreak\""},
      {"   ", "   ", "\"   \"", "\"   \""},
      {" lead", " lead", "\" lead\"", "\" lead\""},
      {"\tx", "\tx", "\"\tx\"", "\"\tx\""},
      {"\xc2\xa0x", "\xc2\xa0x", "\"\xc2\xa0x\"", "\"\xc2\xa0x\""},  // no-break space
      {"trail ", "trail ", "trail ", "trail "},
      {"a;b|c'd", "a;b|c'd", "a;b|c'd", "a;b|c'd"},
      {"\\.", "\\.", "\\.", "\"\\.\""},
      {"\\.x", "\\.x", "\\.x", "\\.x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const std::pair<Quoting, const char*> want[] = {{Quoting::kSpecial, c.special},
                                                    {Quoting::kLeadingSpace, c.leading_space},
                                                    {Quoting::kBackslashDot, c.backslash_dot},
                                                    {Quoting::kNever, c.field.c_str()}};
    for (auto [quoting, text] : want) {
      // The leading x shows that AppendField adds to the string rather than replacing it.
      std::string out = "x";
      AppendField(&out, c.field, quoting);
      EXPECT_EQ(out, std::string("x").append(text)) << "policy " << static_cast<int>(quoting);
    }
  }
}

TEST(CsvWriterTest, RecordsEndInOneLineFeed) {
  std::string out;
  // The header holds strings and the row string_views, so both overloads of AppendRecord run.
  const std::vector<std::string> header{"timestamp", "/a/x", "/a/y"};
  const std::vector<std::string_view> row{"1000", "1.5", ""};
  AppendRecord(&out, header, Quoting::kLeadingSpace);
  AppendRecord(&out, row, Quoting::kLeadingSpace);
  EXPECT_EQ(out, "timestamp,/a/x,/a/y\n1000,1.5,\n");

  std::ostringstream stream;
  Writer writer(stream, Quoting::kNever);
  const std::vector<std::string_view> position{"[1.000000,-2.000000]", "x"};
  ASSERT_TRUE(writer.Write(position));
  ASSERT_TRUE(writer.Flush());
  EXPECT_EQ(stream.str(), "[1.000000,-2.000000],x\n");

  std::ostream broken(nullptr);  // a stream that fails every write
  Writer failing(broken, Quoting::kSpecial);
  auto status = failing.Write(header);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "write failed");
}

// Whatever the quoting policies (other than kNever) write, the reader gives back unchanged.
TEST(CsvWriterTest, ReaderGetsBackWhatWasWritten) {
  // No record here is a single empty field: it would be written as an empty line, which the reader
  // skips. Three empty fields come out as ",," and survive.
  const Records records{
      {"1709622900000", "boiler1", "temperature", "21.5", "float64", "", "C", ""},
      {"a,b", "say \"hi\"", "two\nlines", "cr\r\nlf", " lead", "trail ", "\\.", "\"\""},
      {"", "", ""},
      {"\xc2\xa0x", "µs", ",", "\n"},
  };
  for (Quoting quoting : {Quoting::kSpecial, Quoting::kLeadingSpace, Quoting::kBackslashDot}) {
    SCOPED_TRACE(static_cast<int>(quoting));
    std::string text;
    for (const auto& r : records) AppendRecord(&text, r, quoting);
    auto back = Reader::ReadAll(text);
    ASSERT_TRUE(back) << back.error().Text();
    Records want = records;
    want[1][3] = "cr\nlf";  // CR LF reads as LF, also inside quotes
    EXPECT_EQ(*back, want);
  }
}

TEST(CsvReaderTest, WellFormedInput) {
  struct Case {
    const char* name;
    std::string input;
    Records want;
  };
  // Line ends matter most here: CR LF reads as LF even inside quotes, a CR alone is data, and
  // blank lines vanish between records but are kept inside a quoted field.
  const Case cases[] = {
      {"lf", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"no final line end", "a,b\nc", {{"a", "b"}, {"c"}}},
      {"empty lines skipped", "\n\na\n\r\n\nb\n", {{"a"}, {"b"}}},
      {"spaces kept", " a , b \n", {{" a ", " b "}}},
      {"empty fields", ",\na,\n,b\n", {{"", ""}, {"a", ""}, {"", "b"}}},
      {"quoted", "\"x,y\",\"l1\r\nl2\",\"q\"\"q\",\"\"\n", {{"x,y", "l1\nl2", "q\"q", ""}}},
      {"empty lines inside quotes", "\"a\n\n\nb\",c\n", {{"a\n\n\nb", "c"}}},
      {"lone cr is data", "a\rb,c\r\n", {{"a\rb", "c"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Reader::ReadAll(c.input);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Reads every record, writing each outcome as its first field or its error text.
std::vector<std::string> Outcomes(Reader& reader) {
  std::vector<std::string> out;
  std::vector<std::string> fields;
  for (;;) {
    // An error does not end the loop, because the next call goes on after the broken record; only
    // false, the end of the input, does.
    auto next = reader.Next(&fields);
    if (!next) {
      out.push_back(next.error().Text());
      continue;
    }
    if (!*next) return out;
    out.push_back(fields[0]);
  }
}

TEST(CsvReaderTest, BrokenRecordsAreReportedAndSkipped) {
  const std::string input =
      "timestamp,source,attribute,value,datatype,semantic_type,units,metadata\n"
      "1,s,a,v,float64,,,\n"
      "2,s,a\n"
      "3,s\"x,a,v,float64,,,\n"
      "4,\"s\"x,a,v,float64,,,\n"
      "5,s,a,v,float64,,,,\n"
      "6,s,\"multi\nline\",v,float64,,,\n"
      "7,\"never closed,a,v,float64,,,\n"
      "8,s,a,v,float64,,,\n";
  Reader reader(input, {.fields_per_record = 8});
  std::vector<std::string> want{
      "timestamp",
      "1",
      "line 3: wrong number of fields: 3, want 8",
      "line 4, column 4: quote in unquoted field",
      "line 5, column 6: quoted field not closed properly",
      "line 6: wrong number of fields: 9, want 8",
      "6",
      "line 9: quoted field not closed before the end of the input",
  };
  EXPECT_EQ(Outcomes(reader), want);

  std::vector<std::string> fields;
  // Both broken lines have one field; had either set the count, x,y with its two would be
  // rejected.
  Reader kinds("a\"b\n\"a\"b\nx,y\n", {.fields_per_record = 0});
  EXPECT_TRUE(kinds.Next(&fields).error().Is(ErrBareQuote()));
  EXPECT_TRUE(kinds.Next(&fields).error().Is(ErrQuote()));
  EXPECT_EQ(kinds.Line(), 2u);
  EXPECT_TRUE(*kinds.Next(&fields)) << "the first good record sets the field count";
  EXPECT_FALSE(*kinds.Next(&fields));
}

TEST(CsvReaderTest, FieldCountFromTheFirstRecord) {
  auto got = Reader::ReadAll("n:temp;ty:number,hum\n21.5,40\n22\n", {.fields_per_record = 0});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrFieldCount()));
  EXPECT_EQ(got.error().Text(), "line 3: wrong number of fields: 1, want 2");
  EXPECT_TRUE(Reader::ReadAll("a,b\nc\n")) << "any count without the option";
}

TEST(CsvReaderTest, LazyQuotes) {
  struct Case {
    std::string input;
    Records want;
    // Whether the same input is an error without lazy_quotes. A doubled quote is well formed, so
    // the last case reads alike in both modes.
    bool strict_fails;
  };
  const Case cases[] = {
      {"a\"b,c\n", {{"a\"b", "c"}}, true},
      {"\"ab\"c\",d\n", {{"ab\"c", "d"}}, true},
      {"\"open\nrest", {{"open\nrest"}}, true},
      {"\"x\"\"y\",z\n", {{"x\"y", "z"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = Reader::ReadAll(c.input, {.lazy_quotes = true});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(!Reader::ReadAll(c.input).has_value(), c.strict_fails);
  }
}

TEST(CsvReaderTest, RecordsOverTheLimitAreSkipped) {
  const std::string input = "short\n" + std::string(40, 'x') + "\n\"a\nbbbbbbbbbbbbbbbbbbbb\nc\"\nnext\n";
  Reader reader(input, {.max_record_bytes = 16});
  // The quoted record is cut where it passed the limit; what follows that line is read afresh.
  std::vector<std::string> want{"short", "line 2: record longer than 16 bytes",
                                "line 3: record longer than 16 bytes", "line 5, column 2: quote in unquoted field",
                                "next"};
  EXPECT_EQ(Outcomes(reader), want);
}

TEST(CsvReaderTest, StreamMatchesText) {
  std::string text;
  // Every record spans two lines and the text runs to more than 90,000 bytes, which gives blocks
  // read from the stream a chance to end inside a record.
  for (int i = 0; i < 3000; ++i) {
    const std::vector<std::string> r{std::to_string(i), "quoted, with\nline " + std::to_string(i), "\"q\""};
    AppendRecord(&text, r, Quoting::kSpecial);
  }
  std::istringstream stream(text);
  Reader from_stream(stream);
  Reader from_text(text);
  std::vector<std::string> a, b;
  size_t n = 0;
  for (;; ++n) {
    auto x = from_stream.Next(&a);
    auto y = from_text.Next(&b);
    ASSERT_TRUE(x && y);
    ASSERT_EQ(*x, *y);
    if (!*x) break;
    ASSERT_EQ(a, b);
    ASSERT_EQ(from_stream.Line(), from_text.Line());
  }
  EXPECT_EQ(n, 3000u);
}

// A stream buffer that hands out its text, then fails as a broken disk or a damaged gzip member would.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string text) : text_(std::move(text)) {
    // The get area points into text_, so the member must not change afterwards. Once the area is
    // used up, the stream machinery calls underflow.
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  // std::istream catches what its buffer throws and sets badbit, so with the default exception
  // mask the reader meets a failed stream, not an exception.
  int_type underflow() override { throw std::runtime_error("input/output error"); }

 private:
  std::string text_;
};

TEST(CsvReaderTest, AFailingStreamEndsTheReading) {
  std::string text;
  int whole = 0;
  while (text.size() < 5000) {
    // Counts the records that begin in the first 4000 bytes, the fewest that must come back. Later
    // ones may be lost with the read that failed, so the test sets just a lower bound.
    if (text.size() < 4000) ++whole;
    text += std::to_string(text.size()) + ",\"some text\"\n";
  }
  text += "cut,\"sho";
  FailingBuf buf(text);
  std::istream in(&buf);
  Reader reader(in);
  std::vector<std::string> fields;
  int read = 0;
  base::Result<bool> next;
  while ((next = reader.Next(&fields)) && *next) ++read;
  // What the stream delivered before it failed comes through; the record it cut short does not.
  EXPECT_GE(read, whole);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(ErrRead()));
  // The error is given once; after it the reader reports the end, so a loop that goes on after
  // errors, as Outcomes does, still finishes.
  EXPECT_FALSE(*reader.Next(&fields));
}

TEST(CsvSplitTest, PlainSplit) {
  struct Case {
    std::string line;
    std::vector<std::string_view> want;
  };
  // Text without a comma, even empty text, gives one value. Quotes stay in the values and do not
  // protect the comma, and the no-break space is trimmed like ASCII blanks.
  const Case cases[] = {
      {"a, b ,c", {"a", "b", "c"}},
      {"", {""}},
      {",", {"", ""}},
      {"\"q,r\",x", {"\"q", "r\"", "x"}},
      {" \t1.5\xc2\xa0 ,true", {"1.5", "true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitPlain(c.line), c.want);
  }
}

}  // namespace
}  // namespace vaxo::platform::csv

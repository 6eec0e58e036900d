/*
 * Pins down the on-disk format and the life of a record: the paths derived from a time and a
 * source, the CSV line a record encodes to, the checks it must pass, and the pool that recycles
 * it. Path, line and validation cases are mostly tables of input and expected text. The pool tests
 * instead depend on the order in which records are acquired, dropped and outlived by their pool.
 */
#include "tsmem/internal/disk/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "platform/chan/clock.h"
#include "tsmem/internal/disk/record.h"
#include "tsmem/internal/disk/timesource.h"

namespace vaxo::tsmem::internal::disk {
namespace {

// 2024-03-05T07:15:00Z
constexpr int64_t kT = 1709622900000;

// Paths are expected in UTC whatever the machine's time zone. The four rows that subtract one
// millisecond make the hour, day, month and year roll back in turn, since every date part of the
// path comes from the same instant.
TEST(Paths, HourFilesFollowTheUTCHour) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {
      {kT, "/d/2024/03/05/boiler1/07.csv"},
      {1709622000000, "/d/2024/03/05/boiler1/07.csv"},      // exactly 07:00:00.000
      {1709622000000 - 1, "/d/2024/03/05/boiler1/06.csv"},  // the millisecond before
      {1709596800000 - 1, "/d/2024/03/04/boiler1/23.csv"},  // before midnight: previous day
      {1709251200000 - 1, "/d/2024/02/29/boiler1/23.csv"},  // before March 1st of a leap year
      {1704067200000 - 1, "/d/2023/12/31/boiler1/23.csv"},  // before New Year
  };
  for (const auto& c : cases) EXPECT_EQ(buildPath("/d", "boiler1", c.ms), c.want) << c.ms;
  EXPECT_EQ(buildPath("/d/", "boiler 1", kT), "/d/2024/03/05/boiler 1/07.csv");
  // 07:15 is 900000 ms past the hour, and 1709622900000 - 900000 = 1709622000000. A time already
  // on the hour maps to itself.
  EXPECT_EQ(hourBoundary(kT), 1709622000000);
  EXPECT_EQ(hourBoundary(1709622000000), 1709622000000);
  EXPECT_EQ(buildArtifactsDir("/d", "cam", kT), "/d/2024/03/05/cam/artifacts");
  EXPECT_EQ(buildArtifactPath("/d", "cam", kT), "/d/2024/03/05/cam/artifacts/1709622900000.bin");
  EXPECT_EQ(buildRelativeArtifactPath(kT), "artifacts/1709622900000.bin");
  EXPECT_EQ(buildRelativeArtifactPath(kT, 2), "artifacts/1709622900000-2.bin");
}

TEST(Paths, PresentHourFromEitherClock) {
  // The fake clock starts at 06:59:59.999, whose hour began at 06:00 (1709618400000). One more
  // millisecond must move the answer on by a full hour.
  platform::chan::FakeClock fake(base::Time::UnixMilli(1709622000000 - 1));
  EXPECT_EQ(TimeSource(&fake).HourStartMilli(), 1709618400000);
  fake.Advance(base::Duration::Milliseconds(1));
  EXPECT_EQ(TimeSource(&fake).HourStartMilli(), 1709622000000);

  // The system's clock: the hour of the precise reading, whichever side of a boundary the calls fall.
  const TimeSource real;
  const int64_t before = hourBoundary(real.NowMilli());
  const int64_t got = real.HourStartMilli();
  const int64_t after = hourBoundary(real.NowMilli());
  EXPECT_TRUE(got == before || got == after) << got;
}

TEST(Paths, ReadingAPathBack) {
  auto ok = parseSourceAndHour("/d", "/d/2024/03/05/boiler1/07.csv");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->source, "boiler1");
  EXPECT_EQ(ok->hour, 1709622000000);
  // Base and path are spelled differently here, with and without the leading dot and the trailing
  // slash, and must still match. Hour 00 is a real hour, midnight at 1709596800000, not a failed
  // parse.
  auto relative = parseSourceAndHour("./data/", "data/2024/03/05/b/00.csv");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->hour, 1709596800000);

  // Each path departs from the layout in its own way. One that was accepted would be taken for an
  // hour file, and eviction would then close the writer of the source and hour it seemed to name.
  const char* refused[] = {
      "/d/2024/03/05/boiler1/extra/07.csv",  // extra folder level
      "/d/24/03/05/boiler1/07.csv",          // two-digit year
      "/d/2024/13/05/boiler1/07.csv",        // month 13
      "/d/2024/03/32/boiler1/07.csv",        // day 32
      "/d/2024/03/05/boiler1/24.csv",        // hour 24
      "/d/2024/03/05/boiler1/07.csv.gz",     // compressed
      "/d/2024/03/05/boiler1/.csv",          // no hour
      "/d/2024/03/05/boiler1/07.txt",
      "/e/2024/03/05/boiler1/07.csv",        // outside the base directory
      "/d/../2024/03/05/boiler1/07.csv",
  };
  for (const char* p : refused) EXPECT_FALSE(parseSourceAndHour("/d", p)) << p;
}

// A value's text does not give its type: 3.0 and the integer 3 both print as 3, and the datatype
// column tells them apart. The float rows also pin where exponents start: 100000 and 0.0001 stay
// plain, while 1e6 and 0.00001 switch.
TEST(Lines, ValuesAndTextFieldsAreWrittenExactly) {
  struct Case {
    const char* name;
    std::function<void(Record&)> fill;
    const char* want;
  } cases[] = {
      {"float with units", [](Record& r) { r.SetFloat64(21.5); r.Units = "C"; },
       "1709622900000,boiler1,temperature,21.5,float64,,C,\n"},
      {"million", [](Record& r) { r.SetFloat64(1e6); }, "1709622900000,boiler1,temperature,1e+06,float64,,,\n"},
      {"seven digits", [](Record& r) { r.SetFloat64(1234567); },
       "1709622900000,boiler1,temperature,1.234567e+06,float64,,,\n"},
      {"small", [](Record& r) { r.SetFloat64(0.00001); }, "1709622900000,boiler1,temperature,1e-05,float64,,,\n"},
      {"plain small", [](Record& r) { r.SetFloat64(0.0001); }, "1709622900000,boiler1,temperature,0.0001,float64,,,\n"},
      {"whole float", [](Record& r) { r.SetFloat64(3.0); }, "1709622900000,boiler1,temperature,3,float64,,,\n"},
      {"hundred thousand", [](Record& r) { r.SetFloat64(100000); },
       "1709622900000,boiler1,temperature,100000,float64,,,\n"},
      {"fraction kept", [](Record& r) { r.SetFloat64(123456.7); },
       "1709622900000,boiler1,temperature,123456.7,float64,,,\n"},
      {"negative zero", [](Record& r) { r.SetFloat64(-0.0); }, "1709622900000,boiler1,temperature,-0,float64,,,\n"},
      {"nan", [](Record& r) { r.SetFloat64(std::nan("")); }, "1709622900000,boiler1,temperature,NaN,float64,,,\n"},
      {"+inf", [](Record& r) { r.SetFloat64(std::numeric_limits<double>::infinity()); },
       "1709622900000,boiler1,temperature,+Inf,float64,,,\n"},
      {"-inf", [](Record& r) { r.SetFloat64(-std::numeric_limits<double>::infinity()); },
       "1709622900000,boiler1,temperature,-Inf,float64,,,\n"},
      {"integer", [](Record& r) { r.SetInt64(3); }, "1709622900000,boiler1,temperature,3,int64,,,\n"},
      {"negative integer", [](Record& r) { r.SetInt64(INT64_MIN); },
       "1709622900000,boiler1,temperature,-9223372036854775808,int64,,,\n"},
      {"bool", [](Record& r) { r.SetBool(true); }, "1709622900000,boiler1,temperature,true,bool,,,\n"},
      {"comma", [](Record& r) { r.SetString("a,b"); }, "1709622900000,boiler1,temperature,\"a,b\",string,,,\n"},
      {"quote", [](Record& r) { r.SetString("say \"hi\""); },
       "1709622900000,boiler1,temperature,\"say \"\"hi\"\"\",string,,,\n"},
      {"line break", [](Record& r) { r.SetString("a\r\nb"); },
       "1709622900000,boiler1,temperature,\"a\r\nb\",string,,,\n"},
      {"spaces only", [](Record& r) { r.SetString("   "); }, "1709622900000,boiler1,temperature,   ,string,,,\n"},
      {"binary path", [](Record& r) { r.SetBinaryPath("artifacts/1.bin"); },
       "1709622900000,boiler1,temperature,artifacts/1.bin,binary,,,\n"},
      {"all text fields", [](Record& r) {
         // The attribute holds a comma and is quoted. The metadata holds = and & but no comma,
         // quote or line break, so it is written bare.
         r.SetFloat64(2.5);
         r.Attribute = "t,1";
         r.SemanticType = "temp";
         r.Units = "°C";
         r.SetMetadataString("a=1&b=2");
       },
       "1709622900000,boiler1,\"t,1\",2.5,float64,temp,°C,a=1&b=2\n"},
  };
  for (const auto& c : cases) {
    Record r;
    r.Timestamp = kT;
    r.Source = "boiler1";
    r.Attribute = "temperature";
    c.fill(r);
    EXPECT_EQ(r.encode(), c.want) << c.name;
  }
  std::string header;
  appendHeader(header);
  EXPECT_EQ(header, "timestamp,source,attribute,value,datatype,semantic_type,units,metadata\n");
  EXPECT_EQ(header.size(), 71u);
}

// Pairs become form-encoded text: a space turns into +, and a literal +, =, & or % into its
// percent code, so the separators stay unambiguous. The degree sign is two bytes in UTF-8, hence
// %C2%B0. A list of odd length gives empty metadata, not the pairs before the lone key.
TEST(Lines, MetadataPairs) {
  struct Case {
    std::vector<std::string> pairs;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{"a", "1", "b"}, ""},
      {{"unit", "°C"}, "unit=%C2%B0C"},
      {{"note", "a b&c", "k=", "+%"}, "note=a+b%26c&k%3D=%2B%25"},
  };
  for (const auto& c : cases) {
    Record r;
    r.SetMetadata(std::span<const std::string>(c.pairs));
    EXPECT_EQ(r.Metadata(), c.want);
  }
}

// Some rows break several rules, and the error expected is that of the first check: time, then
// source, attribute and data type. The row with three dots and no attribute gets as far as the
// attribute error, which shows that such a source passes while one or two dots do not. A slash is
// refused in a source but allowed in an attribute.
TEST(Record, ChecksInOrder) {
  struct Case {
    int64_t ts;
    // A std::string because one row holds a zero byte: built from a plain literal, that name would
    // end after its first letter and pass as valid.
    std::string source;
    const char* attribute;
    uint8_t type;  // 0: none set
    const char* want;
  } cases[] = {
      {0, "", "", 0, "disk: invalid timestamp"},
      {-5, "b", "a", 1, "disk: invalid timestamp"},
      {1, "", "", 0, "disk: empty source name"},
      {1, "a/b", "x", 1, "disk: invalid source name"},
      {1, "a\\b", "x", 1, "disk: invalid source name"},
      {1, std::string("a\0b", 3), "x", 1, "disk: invalid source name"},
      {1, ".", "x", 1, "disk: invalid source name"},
      {1, "..", "x", 1, "disk: invalid source name"},
      {1, "...", "", 1, "disk: empty attribute name"},
      {1, "b", "x", 0, "disk: invalid data type"},
      {1, "Kessel Süd", "a/b", 2, ""},
  };
  for (const auto& c : cases) {
    Record r;
    r.Timestamp = c.ts;
    r.Source = c.source;
    r.Attribute = c.attribute;
    // The type column decides just whether a value is set: any non-zero number stores a float.
    // Left at zero, the record has no data type and that check must fail.
    if (c.type != 0) r.SetFloat64(1);
    auto st = r.Validate();
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.source;
  }
}

TEST(Record, PoolHandsBackClearedRecords) {
  RecordPool pool;
  Record* first;
  {
    RecordPtr r = pool.Acquire();
    first = r.get();
    r->Timestamp = 5;
    r->Source = "s";
    r->SetString("v");
    r->SetMetadataString("m");
    (void)r->encode();
  }
  RecordPtr again = pool.Acquire();
  // Getting the same record back is not promised, so the clearing is checked when it happens and
  // skipped otherwise.
  if (again.get() == first) {
    EXPECT_EQ(again->Timestamp, 0);
    EXPECT_TRUE(again->Source.empty());
    EXPECT_TRUE(again->Value().IsNull());
    EXPECT_EQ(again->DataType(), 0);
    EXPECT_TRUE(again->Metadata().empty());
  }
  // A record whose line grew huge is freed, not kept.
  again->SetString(std::string(70000, 'x'));
  (void)again->encode();
  releaseRecord(std::move(again));
  RecordPtr next = pool.Acquire();
  // Not the big record from the pool: its room is back to the usual size. (Its address says nothing: the
  // allocator may well hand the freed memory out again for the next record.)
  EXPECT_GE(next->bufferCapacity(), 256u);
  EXPECT_LE(next->bufferCapacity(), 65536u);
}

// Records come back after their pool's owner has gone, on the thread that destroyed it and on others,
// and threads switch between pools: every record and the pool's state are freed once, and none is used
// after being freed (the sanitizer build checks both).
TEST(Record, RecordsOutliveTheirPool) {
  // Declared before the record holders, so it is destroyed after them. The inner pool goes at the
  // end of its block with 52 records still out: 50 in many, plus here and elsewhere.
  RecordPool other;
  RecordPtr other_record = other.Acquire();
  RecordPtr here;
  RecordPtr elsewhere;
  std::vector<RecordPtr> many;
  {
    RecordPool pool;
    for (int i = 0; i < 100; ++i) many.push_back(pool.Acquire());
    many.resize(50);  // 50 come back before the pool goes, into this thread's cache and the shared list
    here = pool.Acquire();
    elsewhere = pool.Acquire();
    std::jthread([&] {
      RecordPtr r = pool.Acquire();  // kept in that thread's cache, handed back as the thread ends
    }).join();
    RecordPtr from_other = other.Acquire();  // this thread's cache turns to `other`, then back
  }
  here->Source = "still usable";
  EXPECT_EQ(here->Source, "still usable");
  here.reset();
  // The capture moves ownership into the thread, so this record is given back on a thread that
  // never used the pool, after the pool has gone.
  std::jthread([r = std::move(elsewhere)]() mutable { r.reset(); }).join();
  many.clear();
  other_record.reset();
  EXPECT_TRUE(other.Acquire()->Source.empty());
}

}  // namespace
}  // namespace vaxo::tsmem::internal::disk

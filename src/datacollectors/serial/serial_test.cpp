/*
 * Drives the serial collector from JSON options to delivered messages, first without a port and
 * then over a pseudo-terminal. The SerialTest cases call the configuration methods or
 * ProcessRecord on the test's own thread and take messages from a queue through Next and NextData.
 * The ReaderTest cases write bytes to a Line, so records also pass through the reader task, with
 * its waits cut short by Fast. A collector needs its configuration and then Status(true) before
 * Start. stored_ counts the calls of the in-band callback, made when a header is learned or the
 * collector disables itself.
 */
#include "datacollectors/serial/serial.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "datacollectors/processor/test_datapath.h"
#include "datainspector/inspector.h"
#include "flags/flags.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::serial {
namespace {

namespace chan = platform::chan;
namespace timefmt = platform::timefmt;
using base::Duration;
using platform::testing::Eventually;

// A pseudo-terminal whose slave is reached through a fixed symlink, so that a test can take the line away
// and bring a new one back under the same path, as a device that is unplugged and plugged in again.
class Line {
 public:
  explicit Line(std::string link) : link_(std::move(link)) { Plug(); }
  ~Line() { Unplug(); }
  // The ASSERTs leave only this function, not the test. The slave cannot be opened before grantpt
  // and unlockpt. A new pair may get another slave name, so the link is made anew, and the old one
  // is removed first because create_symlink throws when the path exists.
  void Plug() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    std::filesystem::remove(link_);
    std::filesystem::create_symlink(ptsname(master_), link_);
  }
  // Closing the master hangs up the slave, which the reader takes for a lost port. The link stays
  // behind, and master_ = -1 lets the destructor call this again without closing a descriptor
  // twice.
  void Unplug() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void Send(std::string_view bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  const std::string& path() const { return link_; }

 private:
  std::string link_;
  int master_ = -1;
};

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Get().AppDir = dir_;
    queue_ = std::make_shared<MsgChan>(64);
  }
  void TearDown() override {
    while (queue_->TryReceive()) {
    }
  }

  // A collector named "ser" with these options (JSON members without braces).
  std::shared_ptr<SERIAL> Make(const std::string& options, Tunables tun = {}) {
    auto s = std::make_shared<SERIAL>(CollectorDeps{.publisher = path_.PublisherOn(queue_)}, chan::SystemClock(), tun);
    // Init comes first, as SetName and UpdateConfig copy the current snapshot and there is none
    // before it.
    s->Init(12);
    s->SetName("ser");
    s->SetInBandConfigFn([this](const std::string&) {
      ++stored_;
      return base::Ok();
    });
    // The options are pasted in after a comma, so they must hold at least one member and no
    // trailing comma. EXPECT is used because ASSERT cannot leave a function that returns a value.
    auto st = s->UpdateConfig("", R"({"controller":{"options":{"targetID":"dev1",)" + options + "}}}");
    EXPECT_TRUE(st) << st.error().Text();
    return s;
  }

  // The next message, or nullptr when none comes within the limit.
  msg::MsgPtr Next(Duration limit = Duration::Milliseconds(50)) {
    auto m = queue_->ReceiveFor(limit);
    return m ? std::move(*m) : nullptr;
  }
  // The data of the next message as "k=v" texts in key order, "none" when no message comes.
  std::string NextData(Duration limit = Duration::Milliseconds(50)) {
    msg::MsgPtr m = Next(limit);
    if (m == nullptr) return "none";
    std::map<std::string, std::string> sorted;
    // Strings are quoted and numbers are not, so an expectation also checks the type: v=1 is a
    // number, v='1' a string. The sorted map gives a fixed order whatever the order of DataMap.
    for (const auto& [k, v] : m->DataMap) {
      if (v.IsFloat()) sorted[k] = fmt::format("{}", v.AsFloat());
      else if (v.IsBool()) sorted[k] = v.AsBool() ? "true" : "false";
      else if (v.IsString()) sorted[k] = "'" + v.AsString() + "'";
      else sorted[k] = "?";
    }
    msg::PutMsg(std::move(m));
    std::string out;
    for (const auto& [k, v] : sorted) out += (out.empty() ? "" : " ") + k + "=" + v;
    return out;
  }

  platform::testing::TempDir tmp_{"serial"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<MsgChan> queue_;
  // The device registry and the normaliser the readings go through.
  datacollectors::processor::testing::TestDataPath path_;
  // Atomic because selfDisable makes the callback on the reader task while the test polls the
  // count.
  std::atomic<int> stored_{0};
};

TEST_F(SerialTest, UpdateConfigChecks) {
  struct Case {
    std::string options;
    std::string error;  // empty: accepted
  };
  // Without server time an empty timeStampIndex is refused, so the cases about columns and headers
  // set this to keep that error out.
  const std::string server = R"("isServerTime":true,)";
  // The decoder types accept different column types: datetime passes for type 3, timestamp does
  // not. Type 1 does not read "n:a" as columns and so reports missing fields. The last case fails
  // already in the binding, because its decoder type is a string.
  const Case cases[] = {
      {server + R"("decoderType":2,"specString":"n:temp;ty:number")", ""},
      {server + R"("decoderType":2,"specString":"  ")", "Decoder format not set"},
      {server + R"("decoderType":2,"specString":5)", "Invalid decoder format"},
      {server + R"("decoderType":2,"specString":"n:t-1;ty:number")", "Invalid decoder format"},
      {server + R"("decoderType":2,"specString":[{"n":"a","ty":"number"}])", ""},
      {server + R"("decoderType":3,"specString":[{"n":"a","ty":"datetime"}])", ""},
      {server + R"("decoderType":3,"specString":[{"n":"a","ty":"timestamp"}])", "Invalid decoder format"},
      {server + R"("decoderType":3,"specString":"n:a")", "Invalid decoder format"},
      {server + R"("decoderType":1,"specString":"n:a")", "Invalid configuration - fields not provided"},
      {server + R"("decoderType":3,"specString":[],"isSpecDynamic":true,"isHeaderTag":true,"headerTag":"#H")", ""},
      {server + R"("decoderType":3,"specString":[],"isSpecDynamic":true,"isHeaderTag":true,"headerContains":"x")",
       "Invalid configuration provided"},
      {server + R"("decoderType":3,"specString":[],"isSpecDynamic":true,"isHeaderTag":false,"headerTag":"#H")",
       "Invalid configuration provided"},
      {server + R"("decoderType":3,"specString":[],"isSpecDynamic":true)", "Invalid configuration provided"},
      {server + R"("decoderType":3,"isSpecDynamic":true,"isHeaderTag":true,"headerTag":"#H")", ""},
      {server + R"("decoderType":3,"specString":null,"isSpecDynamic":true,"isHeaderTag":true,"headerTag":"#H")", ""},
      {server + R"("decoderType":3)", "Invalid configuration - fields not provided"},
      {R"("decoderType":2,"specString":"n:a","isServerTime":false,"timeStampIndex":"")",
       "Invalid configuration provided - Timestamp fields must be integers"},
      {R"("decoderType":2,"specString":"n:a","isServerTime":false,"timeStampIndex":"1, x")",
       "Invalid configuration provided - Timestamp fields must be integers"},
      {R"("decoderType":2,"specString":"n:a","isServerTime":false,"timeStampIndex":"1, 0,7")", ""},
      {R"("decoderType":"2")", "Invalid configuration provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // Each case gets a new object, since options or a decoder left by an accepted case would be
    // the starting point of the next.
    SERIAL s;
    s.Init(12);
    auto st = s.ValidateConfig(R"({"controller":{"options":{)" + c.options + "}}}");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST_F(SerialTest, ConfigJSONInDeclaredOrderAndReload) {
  auto s = Make(R"("port":"/dev/x","baudRate":9600,"decoderType":2,"specString":"n:a;ty:number","isServerTime":true)");
  auto text = s->GetConfig();
  ASSERT_TRUE(text);
  // The literal covers the whole options object, so a moved, renamed or missing member breaks the
  // match. Members that were not given appear with their defaults, such as "dataBits":0.
  EXPECT_NE(text->find(R"("options":{"port":"/dev/x","targetID":"dev1","baudRate":9600,"stopBits":0,"dataBits":0,)"
                       R"("parity":"","isSpecDynamic":false,"decoderType":2,"specString":"n:a;ty:number","isHeaderTag":false,)"
                       R"("headerTag":"","headerContains":"","isServerTime":true,"timeStampFormat":"","isUTCTimeZone":false,)"
                       R"("timeStampIndex":"","recordDelimiter":""})"),
            std::string::npos)
      << *text;
  auto again = std::make_shared<SERIAL>();
  again->Init(12);
  EXPECT_TRUE(again->UpdateConfig("", *text));
  EXPECT_EQ(*again->GetConfig(), *text);
}

TEST_F(SerialTest, ProcessTypedColumnsAndHandOff) {
  // The "-" column and the ignore column deliver nothing but still count. "21.5, true ,zz,hello,9"
  // has the five values needed, of which zz and 9 are left out; "1,2" has two and is refused
  // whole.
  auto s = Make(R"("port":"/dev/ttyX","baudRate":9600,"decoderType":2,"specString":"n:temp;ty:number,n:on;ty:bool,-,n:note;ty:string,n:x;ty:ignore","isServerTime":true)");
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"21.5, true ,zz,hello,9", "note='hello' on=true temp=21.5"},
      {",,,,", "note=''"},                      // empty values: only the string column is kept
      {"abc,maybe,,text,", "note='text'"},       // values that fail their types are dropped
      {"1,2", "none"},                          // count mismatch
      {"boot message", "none"},                 // no commas
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    s->ProcessRecord(c.line);
    EXPECT_EQ(NextData(), c.want);
  }
  s->ProcessRecord("1,true,,x,");
  msg::MsgPtr m = Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->DstID, msg::kDstCollectorResponse);
  EXPECT_EQ(m->Opcode, msg::kOpData);
  EXPECT_EQ(m->SrcID, 0);
  EXPECT_EQ(m->GetCtxString(msg::kCtxDataCollectorName, ""), "ser");
  // The default passed in is true, so this holds only if the message itself carries the flag as
  // false.
  EXPECT_FALSE(m->GetCtxBool(msg::kCtxIsValidRespCh, true));
  msg::PutMsg(std::move(m));
}

TEST_F(SerialTest, TimestampPaths) {
  const base::Time when = timefmt::DateUTC(2024, 5, 1, 10, 0, 0, 0);
  struct Case {
    std::string name, options, line;
    bool delivered;
    base::Time want;
  };
  const std::string utc = R"("isServerTime":false,"isUTCTimeZone":true,)";
  // Date and time columns are joined by a space, plain columns by a comma, so the first two
  // formats differ. In the third case position 9 does not exist and adds an empty part: the text
  // is "2024-05-01 10:00:00,", which is why the format ends in a comma. In the fourth the
  // timestamp column is used although timeStampIndex names 9, and 12:00 at +0200 is 10:00 UTC.
  const Case cases[] = {
      {"date and time columns", utc + R"("decoderType":2,"specString":"n:d;ty:date,n:t;ty:time,n:v;ty:number","timeStampIndex":"1,2","timeStampFormat":"2006-01-02 15:04:05")",
       "2024-05-01,10:00:00,5", true, when},
      {"positions joined by a comma", utc + R"("decoderType":2,"specString":"n:d,n:t,n:v;ty:number","timeStampIndex":"1,2","timeStampFormat":"2006-01-02,15:04:05")",
       "2024-05-01,10:00:00,5", true, when},
      {"position outside the record gives an empty part", utc + R"("decoderType":2,"specString":"n:d,n:v;ty:number","timeStampIndex":"1,9","timeStampFormat":"2006-01-02 15:04:05,")",
       "2024-05-01 10:00:00,5", true, when},
      {"timestamp column with offset", utc + R"("decoderType":2,"specString":"n:ts;ty:timestamp,n:v;ty:number","timeStampIndex":"9","timeStampFormat":"2006-01-02T15:04:05-0700")",
       "2024-05-01T12:00:00+0200,5", true, when},
      {"layout without a date: year 0", utc + R"("decoderType":2,"specString":"n:t,n:v;ty:number","timeStampIndex":"1","timeStampFormat":"15:04:05")",
       "10:00:00,5", false, {}},
      {"the zero moment", utc + R"("decoderType":2,"specString":"n:t,n:v;ty:number","timeStampIndex":"1","timeStampFormat":"2006-01-02 15:04:05")",
       "0001-01-01 00:00:00,5", false, {}},
      {"unparsable", utc + R"("decoderType":2,"specString":"n:t,n:v;ty:number","timeStampIndex":"1","timeStampFormat":"2006-01-02 15:04:05")",
       "yesterday,5", false, {}},
      {"no format", utc + R"("decoderType":2,"specString":"n:t,n:v;ty:number","timeStampIndex":"1")", "x,5", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make(c.options);
    s->ProcessRecord(c.line);
    msg::MsgPtr m = Next();
    if (!c.delivered) {
      EXPECT_EQ(m, nullptr);
      if (m) msg::PutMsg(std::move(m));
      continue;
    }
    ASSERT_NE(m, nullptr);
    base::Time got = m->GetCtxTimestamp(msg::kCtxTimestamp, base::Time());
    EXPECT_TRUE(got.Equal(c.want)) << timefmt::FormatDefault(got);
    EXPECT_TRUE(got.IsUTC());
    EXPECT_EQ(m->DataMap.count("timestamp"), 0u);
    EXPECT_EQ(m->DataMap.size(), 1u);  // only v: the timestamp columns are no metrics
    auto len = m->CtxMap.find(std::string_view(msg::kCtxLength));
    ASSERT_NE(len, m->CtxMap.end());
    EXPECT_EQ(len->second.AsInt(), 2);  // v and the timestamp, counted before the timestamp leaves
    msg::PutMsg(std::move(m));
  }
}

TEST_F(SerialTest, HeaderLearningInTagMode) {
  auto s = Make(R"("decoderType":3,"specString":[],"isSpecDynamic":true,"isHeaderTag":true,"headerTag":"#HDR","isServerTime":true)");
  s->ProcessRecord("12:00,21.5,40");  // no header yet
  EXPECT_EQ(NextData(), "none");
  s->ProcessRecord("boot #HDR v2");
  EXPECT_TRUE(s->HeaderTagReceived());
  s->ProcessRecord("time,temp,hum");
  EXPECT_FALSE(s->HeaderTagReceived());
  // The names are stored at once, before a value has shown its type; the first data line settles
  // the types and causes the second store.
  EXPECT_EQ(stored_, 1);
  s->ProcessRecord("12:00,21.5,40");
  EXPECT_EQ(NextData(), "hum=40 temp=21.5 time='12:00'");
  EXPECT_EQ(stored_, 2);  // the inferred types are stored
  auto text = s->GetConfig();
  // The types come from the line "12:00,21.5,40": 12:00 is no number and makes time a string
  // column, while the other two values parse as numbers.
  EXPECT_NE(text->find(R"("specString":[{"n":"time","ty":"string"},{"n":"temp","ty":"number"},{"n":"hum","ty":"number"}])"),
            std::string::npos)
      << *text;
  // A fresh object reloads the stored list.
  SERIAL again;
  again.Init(12);
  ASSERT_TRUE(again.UpdateConfig("", *text));
  EXPECT_EQ(*again.GetConfig(), *text);

  // After the tag: a 65-byte line without a comma is ignored and the tag is awaited again; 64 bytes is a
  // one-column header; a column named 1 or true refuses the header.
  s->ProcessRecord("#HDR");
  s->ProcessRecord(std::string(65, 'a'));
  EXPECT_FALSE(s->HeaderTagReceived());
  s->ProcessRecord("#HDR");
  s->ProcessRecord("a,1,b");
  EXPECT_FALSE(s->HeaderTagReceived());
  // The time column was learned as a string, so 7 comes out quoted while 8 and 9 are numbers.
  s->ProcessRecord("7,8,9");
  EXPECT_EQ(NextData(), "hum=9 temp=8 time='7'");  // the old header is still in force
  s->ProcessRecord("#HDR");
  s->ProcessRecord(std::string(64, 'a'));
  s->ProcessRecord("x");
  EXPECT_EQ(NextData(), "" + std::string(64, 'a') + "='x'");
}

TEST_F(SerialTest, HeaderCleaningAndMarkerMode) {
  // "Temp(C),Hum%" first becomes "Temp_C_,Hum_"; the underscore before the comma goes, while the
  // last one has no comma after it and stays. "a(),b" passes through "a__,b" and "a_,b" to "a,b".
  // In "a___b" the single pass turns the first two underscores into one and leaves the third.
  const std::pair<std::string, std::string> cases[] = {
      {"Temp(C),Hum%", "Temp_C,Hum_"}, {"a,,b", "a,,b"},  {"a__b", "a_b"}, {"a___b", "a__b"},
      {"t°C,x", "t_C,x"},              {"x:y z,w", "x:y z,w"}, {"a(),b", "a,b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanHeader(in), want) << in;

  // This mode has no tag line: the line that contains "Temp" is itself the header.
  auto s = Make(R"("decoderType":1,"isSpecDynamic":true,"isHeaderTag":false,"headerContains":"Temp","isServerTime":true)");
  s->ProcessRecord("Temp(C),,Hum%");
  s->ProcessRecord("21, 5 ,40");
  EXPECT_EQ(NextData(), "Hum_=40 Temp_C=21");  // the unnamed middle column is skipped
}

// What the data inspector is told: each unusable line once, with its explanation; a handed-on line as ok.
TEST_F(SerialTest, InspectorTexts) {
  // The inspector is one object for the whole process, so it is cleared before and after and
  // switched off again; entries from other tests would upset the count of four.
  auto& insp = datainspector::Default();
  insp.Clear();
  insp.SetEnabled(true);
  auto s = Make(R"("port":"/dev/ttyX","baudRate":9600,"decoderType":2,"specString":"n:a;ty:number,n:b;ty:number","isServerTime":true)");
  // The four lines stand for the four outcomes: no comma, three values for two columns, two values
  // that are not numbers, and a good line, the only one to reach the queue.
  s->ProcessRecord("hello");
  s->ProcessRecord("1,2,3");
  s->ProcessRecord("x,y");
  s->ProcessRecord("1,2");
  insp.SetEnabled(false);
  EXPECT_EQ(NextData(), "a=1 b=2");
  std::map<std::string, std::string> got;  // message -> status
  for (const auto& e : insp.List()) {
    got[e.Message] = e.Status;
    EXPECT_EQ(e.Source, "serial");
    EXPECT_EQ(e.Label, "/dev/ttyX@9600");
    EXPECT_EQ(e.Metadata.at("deviceID"), "dev1");
    EXPECT_EQ(e.Metadata.at("dataCollector"), "ser");
  }
  // The size is checked before the lookups, because operator[] adds an entry for a message that is
  // missing.
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(got[dcutils::InfoNoCommas(2, "a, b")], "info");
  EXPECT_EQ(got[dcutils::InfoCountMismatch(2, "a, b", 3)], "info");
  EXPECT_EQ(got["No usable values in this line: every field was empty, marked 'ignore', or failed type validation, so "
                "there is nothing to record. Check that the values match the configured field types."],
            "info");
  EXPECT_EQ(got[""], "ok");
  insp.Clear();
}

// The reader over a pty: delimiters, the watchdog, the loss of the line and its return.
class ReaderTest : public SerialTest {
 protected:
  // Probation stays at 100 ms. The first reopen attempt comes at once and the other four after 20
  // ms each, so a line that is gone disables the collector after about 80 ms of waiting, against
  // 29 s with the defaults.
  Tunables Fast() {
    Tunables t;
    t.watchdog = Duration::Milliseconds(20);
    t.reopen_wait = Duration::Milliseconds(20);
    t.reopen_attempts = 5;
    t.stop_pause = Duration::Milliseconds(1);
    return t;
  }
  std::shared_ptr<SERIAL> Running(Line& line, const std::string& delimiter, Tunables tun) {
    // The column has no type, so the value decides: "1" arrives as a number, "a" as a string.
    auto s = Make(R"("port":")" + line.path() + R"(","baudRate":9600,"decoderType":2,"specString":"n:v","isServerTime":true,"recordDelimiter":")" +
                      delimiter + "\"",
                  tun);
    s->Status(true);
    auto st = s->Start();
    EXPECT_TRUE(st) << st.error().Text();
    return s;
  }
};

TEST_F(ReaderTest, Delimiters) {
  struct Case {
    std::string delimiter, input;
    std::vector<std::string> want;
  };
  // In the first case "a\r\n" loses both LF and CR, "\r\n" and the lone "\n" are empty and
  // skipped, and "c" has no delimiter and stays pending. The NUL case passes its length of 7, as a
  // string made from the literal alone would end at the first NUL. Its "c\n" loses the LF too,
  // since handleRecord drops one line end before whatever delimiter is set.
  const Case cases[] = {
      {"newLine", "a\r\n\r\nb\n\nc", {"v='a'", "v='b'"}},
      {"both", "a\r\nb\n", {"v='a'", "v='b'"}},
      {"carriageReturn", "a\r\nb\r\n", {"v='a'", "v='b'"}},  // "\nb": the value is trimmed
      {"", "a\n", {"v='a'"}},
      {"weird", std::string("a\nb\0c\n\0", 7), {"v='a\nb'", "v='c'"}},  // an unknown name: NUL ends records
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delimiter);
    Line line(dir_ + "/tty");
    auto s = Running(line, c.delimiter, Fast());
    line.Send(c.input);
    for (const std::string& w : c.want) EXPECT_EQ(NextData(Duration::Seconds(5)), w);
    EXPECT_EQ(NextData(Duration::Milliseconds(100)), "none");
    EXPECT_TRUE(s->Stop());
  }
}

TEST_F(ReaderTest, UnfinishedRecordOverTheLimitIsDiscarded) {
  Line line(dir_ + "/tty");
  auto s = Running(line, "newLine", Fast());
  std::atomic<bool> discarded{false};
  ASSERT_TRUE(s->StartDebug([&](std::string_view, std::string_view err, bool) {
    // The text must match the reader's letter for letter, including its spelling and the default
    // limit of 4096.
    if (err == "Maximum record size 4096 reached while reading for the delimeter") discarded = true;
  }));
  // Exactly the limit is enough, as the reader compares with >=. A waiting unfinished record also
  // shortens the read to the watchdog's 20 ms, so the check does not have to wait for the 5 s
  // time-out.
  line.Send(std::string(4096, 'x'));
  // The watchdog's next check drops the bytes; the record the next delimiter ends holds what came after.
  ASSERT_TRUE(Eventually([&] { return discarded.load(); }));
  // Sent only after the discard; any earlier, "tail" would have been joined to the x bytes.
  line.Send("tail\nnext\n");
  EXPECT_EQ(NextData(Duration::Seconds(5)), "v='tail'");
  EXPECT_EQ(NextData(Duration::Seconds(5)), "v='next'");
  EXPECT_TRUE(s->Stop());
}

// Fault: the line hangs up under the reader. Back in time: reading resumes. Gone for good: the collector
// disables itself and has the store update it.
TEST_F(ReaderTest, LineLostThenBackOrGone) {
  Line line(dir_ + "/tty");
  auto s = Running(line, "newLine", Fast());
  line.Send("1\n");
  EXPECT_EQ(NextData(Duration::Seconds(5)), "v=1");
  line.Unplug();
  line.Plug();
  // The line is sent again in each round, as the test cannot know when the reader has reopened the
  // port.
  EXPECT_TRUE(Eventually([&] {
    line.Send("2\n");
    return NextData(Duration::Milliseconds(50)) == "v=2";
  }));
  EXPECT_TRUE(s->GetStatus());
  const int stored_before = stored_;

  line.Unplug();
  // Without the link each reopen fails, and after the fifth the reader disables the collector.
  std::filesystem::remove(line.path());
  // Both conditions are awaited, since selfDisable clears the status first and makes the callback
  // later.
  EXPECT_TRUE(Eventually([&] { return !s->GetStatus() && stored_ > stored_before; }));
  EXPECT_NE(s->GetConfig()->find(R"("isEnabled":false)"), std::string::npos);
  // A start without the status set first is refused.
  auto st = s->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "controller is disabled");
}

TEST_F(ReaderTest, StartFailures) {
  auto s = Make(R"("port":")" + dir_ + R"(/none","baudRate":9600,"decoderType":2,"specString":"n:v","isServerTime":true)");
  s->Status(true);
  auto st = s->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Serial port not found");
  EXPECT_NE(s->GetConfig()->find(R"("status":false)"), std::string::npos);

  Line line(dir_ + "/tty");
  auto first = Running(line, "newLine", Fast());
  auto second = Make(R"("port":")" + line.path() + R"(","baudRate":9600,"decoderType":2,"specString":"n:v","isServerTime":true)");
  second->Status(true);
  st = second->Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("busy"), std::string::npos);
  // Stop closes the port before it returns, even if the reader task is still ending, so the second
  // start finds it free.
  EXPECT_TRUE(first->Stop());
  second->Status(true);  // a failed start left it disabled
  st = second->Start();
  EXPECT_TRUE(st) << st.error().Text();  // free after the stop
}

}  // namespace
}  // namespace vaxo::datacollectors::serial

// The hourly writer under failing storage: its health states, its bounded buffer and the integrity of
// the lines that reach the file.
#include "tsmem/internal/disk/hourly_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/chan/clock.h"
#include "platform/testing/tempdir.h"
#include "tsmem/internal/disk/fault_fs_testutil.h"
#include "tsmem/internal/disk/layout.h"

namespace vaxo::tsmem::internal::disk {
namespace {

using testing::FaultFS;
using testing::ReadFile;
using platform::testing::TempDir;

// Passed to the writer directly, so the file path depends on this value and not on the fake clock.
constexpr int64_t kHour = 1709622000000;  // 2024-03-05T07:00:00Z

// Builds a line of exactly len bytes, line feed included: Line(12) is "12", 47 times x and a line
// feed. With the number in front, std::stoi can read it back, stopping at the first x. len - 1
// must be at least the number of digits, or resize cuts the number and different lines could look
// alike.
std::string Line(int i, size_t len = 50) {
  std::string s = fmt::format("{}", i);
  s.resize(len - 1, 'x');
  return s + "\n";
}

class HourlyWriterTest : public ::testing::Test {
 protected:
  // Uses EXPECT because a gtest ASSERT returns without a value and does not compile in a function
  // that returns a pointer. A failed opening is recorded and comes back as nullptr.
  std::shared_ptr<HourlyWriter> Open() {
    auto w = newHourlyWriter(fs_, TimeSource(&clock_), dir_.Path(), "b", kHour, writerConfig{});
    EXPECT_TRUE(w) << (w ? "" : w.error().Text());
    return w ? *w : nullptr;
  }
  // Rebuilt with buildPath instead of asking the writer, so the content checks also prove that the
  // file lies where the layout puts it.
  std::string Path() const { return buildPath(dir_.Path(), "b", kHour); }
  // Writes Line(0) to the file, then drives the writer into degraded with three failing syncs.
  void Degrade(HourlyWriter& w, int err = EIO) {
    ASSERT_TRUE(w.Write(Line(0)));
    ASSERT_TRUE(w.Flush());
    // The line is in the file before the syncs fail, so the buffer is empty on reaching degraded
    // and later content checks must expect Line(0). With the default limit of 3, failures 1 and 2
    // give retry and failure 3 gives degraded. The fault is cleared at the end, so the caller
    // chooses the next one.
    fs_.sync_err = err;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(w.Sync());
    fs_.sync_err = 0;
    ASSERT_EQ(w.State(), writerState::degraded);
  }

  TempDir dir_;
  // A fault set here stays until the test sets it back to 0, and it hits writers that are already
  // open as well as openings that follow.
  FaultFS fs_;
  platform::chan::FakeClock clock_;
};

TEST_F(HourlyWriterTest, NewFileGetsTheHeaderOnceAndReopeningAppends) {
  auto w = Open();
  EXPECT_EQ(ReadFile(Path()), kHeader) << "header is on disk before any line";
  EXPECT_EQ(fs_.syncs.load(), 0) << "opening forces nothing to storage";
  // No line has been written yet: the header alone counts as bytes that still have to be forced to
  // storage.
  ASSERT_TRUE(w->Sync());
  EXPECT_EQ(fs_.syncs.load(), 1) << "the next sync forces the header";
  ASSERT_TRUE(w->Write(Line(1)));
  ASSERT_TRUE(w->Close());
  // The file has content now, so this opening must append after Line(1) without a second header.
  auto again = Open();
  ASSERT_TRUE(again->Write(Line(2)));
  ASSERT_TRUE(again->Close());
  EXPECT_EQ(ReadFile(Path()), std::string(kHeader) + Line(1) + Line(2));
}

// A crash during a write leaves the last line unfinished. Reopening drops the fragment, so the next line
// starts on a line of its own; a file torn inside its header gets a whole header again.
TEST_F(HourlyWriterTest, ReopeningDropsALineTornByACrash) {
  const std::string whole = std::string(kHeader) + Line(1);
  // In the long case the last line feed is 5001 bytes before the end of the file, so finding where
  // the fragment starts takes more than a look at a short tail. In the torn header case there is
  // no line feed at all: the 10 bytes go, and the emptied file is treated like a new one.
  struct Case {
    const char* name;
    std::string on_disk;
    std::string after;
  } cases[] = {
      {"torn line", whole + Line(2).substr(0, 20), whole + Line(3)},
      {"torn header", std::string(kHeader.substr(0, 10)), std::string(kHeader) + Line(3)},
      {"torn after a long line", std::string(kHeader) + std::string(9000, 'y') + "\n" + std::string(5000, 'z'),
       std::string(kHeader) + std::string(9000, 'y') + "\n" + Line(3)},
      {"whole file", whole, whole + Line(3)},
  };
  for (const auto& c : cases) {
    // On the first pass no writer has created the folder yet, and ofstream does not create
    // folders. Later passes reuse the same path, where trunc wipes what the previous case left.
    std::filesystem::create_directories(std::filesystem::path(Path()).parent_path());
    { std::ofstream(Path(), std::ios::binary | std::ios::trunc) << c.on_disk; }
    // The stream above is a temporary that closes at the end of its statement, so the torn content
    // is in the file before the writer looks at it.
    auto w = Open();
    ASSERT_NE(w, nullptr) << c.name;
    ASSERT_TRUE(w->Write(Line(3)));
    ASSERT_TRUE(w->Close());
    EXPECT_EQ(ReadFile(Path()), c.after) << c.name;
  }
}

TEST_F(HourlyWriterTest, OpeningFailuresNameTheStepAndKeepTheCause) {
  fs_.mkdir_err = EACCES;
  auto w = newHourlyWriter(fs_, TimeSource(&clock_), dir_.Path(), "b", kHour, writerConfig{});
  ASSERT_FALSE(w);
  // The folder is the path up to its last slash. It shows up twice in the expected text: once from
  // the writer's own prefix and once from the file system's mkdir error, which is kept as the
  // cause.
  const std::string dir = Path().substr(0, Path().rfind('/'));
  EXPECT_EQ(w.error().Text(), fmt::format("create directory {}: mkdir {}: permission denied", dir, dir));
  EXPECT_TRUE(w.error().Is(ErrnoError(EACCES)));
  fs_.mkdir_err = 0;
  fs_.open_err = EMFILE;
  w = newHourlyWriter(fs_, TimeSource(&clock_), dir_.Path(), "b", kHour, writerConfig{});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Text().starts_with("open file " + Path() + ": "));
  fs_.open_err = 0;
  // The header goes to the file during opening, so a write fault already surfaces here. That needs
  // an empty file, which holds because the two earlier attempts failed before writing anything.
  fs_.write_err = ENOSPC;
  w = newHourlyWriter(fs_, TimeSource(&clock_), dir_.Path(), "b", kHour, writerConfig{});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Text().starts_with("write header to " + Path() + ": "));
  EXPECT_TRUE(w.error().Is(ErrnoError(ENOSPC)));
}

TEST_F(HourlyWriterTest, HealthStatesFollowSyncResults) {
  struct Step {
    int err;             // errno of the sync, 0 for success
    int64_t advance_s;   // seconds the clock moves before the sync
    writerState want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"three failures degrade", {{EIO, 0, writerState::retry}, {EIO, 0, writerState::retry}, {EIO, 0, writerState::degraded}}},
      {"no space in degraded is critical at once",
       {{EIO, 0, writerState::retry}, {EIO, 0, writerState::retry}, {EIO, 0, writerState::degraded},
        {ENOSPC, 0, writerState::critical}}},
      {"other errors need more than 60 s in degraded",
       {{EIO, 0, writerState::retry}, {EIO, 0, writerState::retry}, {EIO, 0, writerState::degraded},
        {EIO, 60, writerState::degraded}, {EIO, 1, writerState::critical}}},
      {"success resets the count",
       {{EIO, 0, writerState::retry}, {EIO, 0, writerState::retry}, {0, 0, writerState::normal},
        {EIO, 0, writerState::retry}, {EIO, 0, writerState::retry}}},
      {"no space does not skip retry", {{ENOSPC, 0, writerState::retry}, {ENOSPC, 0, writerState::retry}}},
      {"success in degraded", {{EIO, 0, writerState::retry}, {EIO, 0, writerState::retry}, {EIO, 0, writerState::degraded},
                               {0, 0, writerState::normal}}},
  };
  // A new folder and writer per case start the failure count at zero. The file system and the
  // clock are shared, which works because sync_err is cleared after each case and the time in
  // degraded is measured from entering it: 60 s later is not yet more than the limit, 61 s later
  // is.
  for (const auto& c : cases) {
    TempDir dir;
    auto w = *newHourlyWriter(fs_, TimeSource(&clock_), dir.Path(), "b", kHour, writerConfig{});
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // A normal writer skips the storage when no bytes are new, so without this line the injected
      // error could go unseen. Critical refuses lines, so a critical step has to be the last of
      // its case.
      ASSERT_TRUE(w->Write(Line(static_cast<int>(i))));
      clock_.Advance(base::Duration::Seconds(s.advance_s));
      fs_.sync_err = s.err;
      auto st = w->Sync();
      EXPECT_EQ(static_cast<bool>(st), s.err == 0) << c.name << " step " << i;
      EXPECT_EQ(String(w->State()), String(s.want)) << c.name << " step " << i;
    }
    fs_.sync_err = 0;
  }
}

TEST_F(HourlyWriterTest, CriticalRefusesLinesUntilASyncGetsThrough) {
  auto w = Open();
  Degrade(*w);
  // Three failures are already counted and the writer is degraded, so one no-space error is enough
  // for critical, without any time passing.
  fs_.sync_err = ENOSPC;
  EXPECT_FALSE(w->Sync());
  ASSERT_EQ(w->State(), writerState::critical);
  auto refused = w->Write(Line(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "disk: storage unavailable: source=b");
  EXPECT_TRUE(refused.error().Is(ErrStorageUnavailable));

  fs_.sync_err = 0;
  // Nothing was written since the failed sync, as Line(1) was refused. The sync still probes the
  // storage because the writer is not normal, and that is its way out of critical.
  ASSERT_TRUE(w->Sync());
  EXPECT_EQ(w->State(), writerState::normal);
  // Line(0) stops counting once a sync has succeeded; failed syncs leave it in the count.
  EXPECT_EQ(w->RecordCount(), 0);
  ASSERT_TRUE(w->Write(Line(2)));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(ReadFile(Path()), std::string(kHeader) + Line(0) + Line(2));
}

TEST_F(HourlyWriterTest, DegradedBufferDropsOldestWholeLines) {
  auto w = Open();
  Degrade(*w);
  fs_.write_err = EIO;  // nothing reaches the file while degraded
  // The cap is 512000, so these lines fit with 50 bytes to spare and nothing is dropped yet.
  const int n = 511950 / 50;  // 10,239 lines of 50 bytes: 511,950 bytes
  for (int i = 0; i < n; ++i) ASSERT_TRUE(w->Write(Line(i)));
  ASSERT_EQ(w->BufferLen(), 511950u);
  // 100 more bytes: at least 50 must go; the first line feed at offset 50 or later ends line 1.
  ASSERT_TRUE(w->Write(Line(n, 100)));
  EXPECT_EQ(w->BufferLen(), 511950u - 100 + 100);

  fs_.write_err = 0;
  ASSERT_TRUE(w->Flush());
  std::string want = std::string(kHeader) + Line(0);
  for (int i = 2; i < n; ++i) want += Line(i);
  want += Line(n, 100);
  EXPECT_EQ(ReadFile(Path()), want);

  // A single line longer than the cap empties the buffer and stays alone.
  fs_.write_err = EIO;
  // The flush emptied the buffer but left the writer degraded, so the cap still applies. This line
  // gives the next write something to drop; the huge line is one byte over the cap.
  ASSERT_TRUE(w->Write(Line(1)));
  const std::string huge = Line(7, 512001);
  ASSERT_TRUE(w->Write(huge));
  EXPECT_EQ(w->BufferLen(), huge.size());
}

TEST_F(HourlyWriterTest, FailedFlushKeepsTheBufferAndTheState) {
  auto w = Open();
  ASSERT_TRUE(w->Write(Line(1)));
  fs_.write_err = EIO;
  auto st = w->Flush();
  ASSERT_FALSE(st);
  // The second "write" starts the file system's own error text, kept behind the writer's prefix.
  EXPECT_TRUE(st.error().Text().starts_with("write to " + Path() + ": write "));
  EXPECT_EQ(w->BufferLen(), Line(1).size());
  EXPECT_EQ(w->State(), writerState::normal);
  fs_.write_err = 0;
  ASSERT_TRUE(w->Flush());
  // The second flush finds an empty buffer. The content check then proves that the line was not
  // written again.
  ASSERT_TRUE(w->Flush());
  EXPECT_EQ(ReadFile(Path()), std::string(kHeader) + Line(1));
}

TEST_F(HourlyWriterTest, ShortWritesNeitherRepeatNorTearLines) {
  auto w = Open();
  ASSERT_TRUE(w->Write(Line(1)));
  ASSERT_TRUE(w->Write(Line(2)));
  fs_.write_err = ENOSPC;
  fs_.short_write = 70;  // line 1 and 20 bytes of line 2
  ASSERT_FALSE(w->Flush());
  EXPECT_EQ(w->BufferLen(), 30u);
  fs_.short_write = 0;
  ASSERT_FALSE(w->Flush());
  fs_.write_err = 0;
  ASSERT_TRUE(w->Flush());
  EXPECT_EQ(ReadFile(Path()), std::string(kHeader) + Line(1) + Line(2));

  // In degraded, making room never drops the rest of a line already begun in the file.
  Degrade(*w);
  ASSERT_TRUE(w->Write(Line(3)));
  fs_.write_err = ENOSPC;
  fs_.short_write = 10;
  ASSERT_FALSE(w->Flush());
  fs_.short_write = 0;
  for (int i = 4; i < 10500; ++i) ASSERT_TRUE(w->Write(Line(i)));
  fs_.write_err = 0;
  ASSERT_TRUE(w->Close());
  const std::string file = ReadFile(Path());
  std::string want_prefix = std::string(kHeader) + Line(1) + Line(2) + Line(0) + Line(3);
  ASSERT_EQ(file.substr(0, want_prefix.size()), want_prefix);
  // Every later line is one whole line that was written, in order, ending with the newest.
  size_t pos = want_prefix.size();
  int last = 3;
  // Gaps between numbers are allowed, since lines were dropped. Strictly rising numbers rule out
  // repeats and reordering, and comparing with Line(i) rules out torn lines.
  while (pos < file.size()) {
    size_t nl = file.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = file.substr(pos, nl + 1 - pos);
    int i = std::stoi(line);
    ASSERT_GT(i, last);
    ASSERT_EQ(line, Line(i));
    last = i;
    pos = nl + 1;
  }
  EXPECT_EQ(last, 10499);
}

// Several lines at once: all taken in order, or none when the writer refuses lines (critical, closed).
TEST_F(HourlyWriterTest, LinesTogetherAreTakenAllOrNone) {
  auto w = Open();
  Degrade(*w);
  // The lines need named strings because the arrays hold views, which would dangle if they pointed
  // at the temporaries Line returns.
  const std::string a = Line(1), b = Line(2), c = Line(3);
  std::array<std::string_view, 2> two{a, b};
  int records = 0;
  auto n = w->WriteLines(two, &records);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, a.size() + b.size());
  EXPECT_EQ(records, 3);  // Line(0) of Degrade, whose syncs failed, and these two
  fs_.sync_err = ENOSPC;
  EXPECT_FALSE(w->Sync());
  ASSERT_EQ(w->State(), writerState::critical);
  std::array<std::string_view, 1> one{c};
  auto refused = w->WriteLines(one);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrStorageUnavailable));
  fs_.sync_err = 0;
  ASSERT_TRUE(w->Sync());
  ASSERT_TRUE(w->Close());
  // The same line is refused for the second time, now because the writer is closed, so it must be
  // missing from the file.
  EXPECT_FALSE(w->WriteLines(one));
  EXPECT_EQ(ReadFile(Path()), std::string(kHeader) + Line(0) + a + b);
}

TEST_F(HourlyWriterTest, ClosedWriterRefusesLinesAndClosesOnce) {
  auto w = Open();
  ASSERT_TRUE(w->Write(Line(1)));
  EXPECT_TRUE(w->Close());
  EXPECT_TRUE(w->Close());
  auto st = w->Write(Line(2));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk: logger closed");
  // After Close, Flush and Sync report success although Write is refused, so a late timer call
  // gets no error.
  EXPECT_TRUE(w->Flush());
  EXPECT_TRUE(w->Sync());
  EXPECT_EQ(ReadFile(Path()), std::string(kHeader) + Line(1));
}

TEST(NoSpace, RecognisedTexts) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"write x: no space left on device", true}, {"DISK FULL", true}, {"errno ENOSPC", true},
               {"error_disk_full", true},                  {"input/output error", false}, {"", false}};
  for (const auto& c : cases) {
    base::Error e(c.text);
    EXPECT_EQ(isNoSpaceError(&e), c.want) << c.text;
  }
  EXPECT_FALSE(isNoSpaceError(nullptr));
  // The enum has a fixed underlying type of int, so it can hold 7 although no name exists for it.
  EXPECT_EQ(String(static_cast<writerState>(7)), "unknown(7)");
}

}  // namespace
}  // namespace vaxo::tsmem::internal::disk

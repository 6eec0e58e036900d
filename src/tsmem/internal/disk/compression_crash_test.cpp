// A process that compresses hour files is killed with SIGKILL at every file operation of a pass in turn;
// after each kill every value must still be readable, and after a restart's pass every value must be
// there exactly once, with no plain hour file left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "platform/csv/csv.h"
#include "platform/testing/tempdir.h"
#include "tsmem/internal/disk/compression.h"
#include "tsmem/internal/disk/fault_fs_testutil.h"
#include "tsmem/internal/disk/reader.h"
#include "tsmem/internal/disk/tree_testutil.h"

namespace vaxo::tsmem::internal::disk {
namespace {

using testing::SetMTime;
using platform::testing::TempDir;
using testing::WriteFile;
using testing::WriteGzip;
namespace fs = std::filesystem;

constexpr std::string_view kHead = "timestamp,source,attribute,value,datatype,semantic_type,units,metadata\n";
constexpr int64_t kTen = 1709632800000;  // 2024-03-05T10:00:00Z

// The real file system, ending the process at its n-th operation (a File's operations included).
class KillingFS final : public FileSystem {
 public:
  explicit KillingFS(int n) : left_(n) {}

  base::Status MkdirAll(const std::string& p, uint32_t perm) override { return Step(), real_->MkdirAll(p, perm); }
  base::Result<std::unique_ptr<File>> OpenAppend(const std::string& p, uint32_t perm) override {
    Step();
    return real_->OpenAppend(p, perm);
  }
  base::Status CreateNew(const std::string& p, std::string_view d, uint32_t perm) override {
    return Step(), real_->CreateNew(p, d, perm);
  }
  base::Status Remove(const std::string& p) override { return Step(), real_->Remove(p); }
  base::Result<std::unique_ptr<File>> Create(const std::string& p, uint32_t perm) override {
    Step();
    auto f = real_->Create(p, perm);
    if (!f) return f;
    return std::unique_ptr<File>(new KillingFile(this, std::move(*f)));
  }
  base::Status Rename(const std::string& a, const std::string& b) override { return Step(), real_->Rename(a, b); }
  base::Status SyncDir(const std::string& p) override { return Step(), real_->SyncDir(p); }
  base::Status RemoveAll(const std::string& p) override { return Step(), real_->RemoveAll(p); }

  void Step() {
    if (--left_ == 0) ::kill(::getpid(), SIGKILL);
  }

 private:
  class KillingFile final : public File {
   public:
    KillingFile(KillingFS* fs, std::unique_ptr<File> real) : fs_(fs), real_(std::move(real)) {}
    WriteResult Write(std::string_view d) override {
      // Half of the bytes reach the file before the end: a torn write.
      if (fs_->left_ == 1 && d.size() > 1) (void)real_->Write(d.substr(0, d.size() / 2));
      fs_->Step();
      return real_->Write(d);
    }
    base::Status Sync() override { return fs_->Step(), real_->Sync(); }
    base::Result<int64_t> Size() override { return fs_->Step(), real_->Size(); }
    base::Status Close() override { return fs_->Step(), real_->Close(); }

   private:
    KillingFS* fs_;
    std::unique_ptr<File> real_;
  };

  int left_;
  std::shared_ptr<FileSystem> real_ = OSFileSystem();
};

class SilentLog final : public Log {
 public:
  void Write(LogLevel, std::string_view, std::span<const LogAttr>) override {}
};

std::string Lines(int64_t from, int n, std::string_view tag) {
  std::string out(kHead);
  for (int i = 0; i < n; ++i) out += fmt::format("{},s,a,{}{},float64,,,\n", from + i, tag, i);
  return out;
}

// The tree a pass starts from: a large plain hour file and a small one, late lines beside a compressed
// hour, and a left-over plain file beside its copy. Returns how often each value is stored.
std::map<std::string, int> Prepare(const std::string& dir) {
  fs::remove_all(dir);
  std::map<std::string, int> values;
  auto add = [&](std::string_view rel, const std::string& body) {
    WriteFile(dir + "/" + std::string(rel), body);
    SetMTime(dir + "/" + std::string(rel),
             std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count() - 3 * 3600000);
  };
  const std::string big = Lines(kTen, 6000, "a10-");
  const std::string small = Lines(kTen + 3600000, 5, "a11-");
  const std::string hour = Lines(kTen, 50, "b-");
  const std::string late = Lines(kTen + 3500000, 3, "b-late-");
  const std::string leftover = Lines(kTen, 30, "c-");
  add("2024/03/05/a/10.csv", big);
  add("2024/03/05/a/11.csv", small);
  WriteGzip(dir + "/2024/03/05/b/10.csv.gz", {hour});
  add("2024/03/05/b/10.csv", late);
  WriteGzip(dir + "/2024/03/05/c/10.csv.gz", {leftover});
  add("2024/03/05/c/10.csv", leftover);
  for (const std::string* body : {&big, &small, &hour, &late, &leftover}) {
    auto rows = platform::csv::Reader::ReadAll(*body);
    for (size_t i = 1; i < rows->size(); ++i) values[(*rows)[i][3]] = 1;
  }
  return values;
}

std::map<std::string, int> Stored(const std::string& dir) {
  std::map<std::string, int> got;
  auto rows = Reader(dir).Query({});
  if (!rows) return {{"<query failed: " + rows.error().Text() + ">", 1}};
  for (const auto& r : *rows) ++got[r.Value];
  return got;
}

int PlainFiles(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".csv") ++n;
  }
  return n;
}

TEST(CompressionCrashTest, KilledAtAnyFileOperationLosesNoValue) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/metrics";
  auto config = std::make_shared<DynamicConfig>();
  int kills = 0;
  for (int n = 1;; ++n) {
    const std::map<std::string, int> want = Prepare(dir);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CompressionManager m(dir, config, std::make_shared<SilentLog>(), nullptr, TimeSource(),
                           std::make_shared<KillingFS>(n));
      (void)m.RunOnce();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;

    // Every value is in the plain file, the compressed one, or both.
    std::map<std::string, int> got = Stored(dir);
    for (const auto& [value, times] : got) {
      ASSERT_TRUE(want.contains(value)) << "kill at operation " << n << ": unexpected " << value;
    }
    for (const auto& [value, times] : want) {
      ASSERT_TRUE(got.contains(value)) << "kill at operation " << n << ": lost " << value;
    }

    // A restart's pass leaves each value once, and only compressed files.
    CompressionManager again(dir, config, std::make_shared<SilentLog>(), nullptr);
    ASSERT_TRUE(again.RunOnce());
    EXPECT_EQ(Stored(dir), want) << "kill at operation " << n;
    EXPECT_EQ(PlainFiles(dir), 0) << "kill at operation " << n;
    if (!killed) break;
    ++kills;
  }
  EXPECT_GT(kills, 20);
}

}  // namespace
}  // namespace vaxo::tsmem::internal::disk

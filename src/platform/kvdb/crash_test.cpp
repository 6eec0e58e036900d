// A writer killed with SIGKILL in the middle of its work leaves a file that opens, passes SQLite's
// integrity check and holds every transaction that had committed, and no part of any other.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "platform/kvdb/kvdb.h"
#include "platform/testing/tempdir.h"

namespace vaxo::platform::kvdb {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string ID;
  int64_t Batch = 0;
  std::string Payload;
  static const Schema<Entry>& RecordSchema() {
    static const auto s = Schema<Entry>("Entry")
                              .Key("ID", &Entry::ID)
                              .Field("Batch", &Entry::Batch)
                              .Field("Payload", &Entry::Payload);
    return s;
  }
};

// A batch is larger than SQLite's page cache, so part of it reaches the file before its commit, and its
// keys are scattered over the key range that committed batches use. A kill in the middle of a batch
// thus leaves an interrupted transaction in the file that the next open must undo.
constexpr int kPerBatch = 600;
constexpr int kMidBatch = 550;

std::string scattered(int64_t n) {
  uint64_t z = static_cast<uint64_t>(n) + 0x9e3779b97f4a7c15u;  // splitmix64
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return fmt::format("{:016x}", z ^ (z >> 31));
}

// The child: commits batches of records from `first` on for ever. It writes each committed batch number
// to `fd` after its commit returned, and the negated number when the batch is well under way.
[[noreturn]] void writeForever(const std::string& path, int64_t first, int fd) {
  auto db = DB::Open(path);
  if (!db) _exit(2);
  Node n = *(*db)->From("crash");
  for (int64_t batch = first;; ++batch) {
    auto st = n.RunInTx([batch, fd](const Node& tx) -> Status {
      for (int i = 0; i < kPerBatch; ++i) {
        Entry e{scattered(batch * kPerBatch + i), batch, std::string(4096, static_cast<char>('a' + i % 26))};
        if (auto s = tx.Save(e); !s) return s;
        if (i == kMidBatch) {
          const int64_t mid = -batch;
          if (write(fd, &mid, sizeof mid) != static_cast<ssize_t>(sizeof mid)) _exit(4);
        }
      }
      return base::Ok();
    });
    if (!st) _exit(3);
    if (write(fd, &batch, sizeof batch) != static_cast<ssize_t>(sizeof batch)) _exit(4);
  }
}

// Opening for writing lets SQLite roll back the interrupted transaction (its "hot" journal) first.
std::string integrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return result;
}

TEST(CrashTest, KilledWriterLosesNoCommittedRecord) {
  testing::TempDir dir("kvdb-crash");
  const std::string path = dir.File("crash.dat");

  int64_t last_reported = 0;
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writeForever(path, last_reported + 1, fds[1]);
    }
    close(fds[1]);
    // Let it commit a few batches, then kill it in the middle of the next one.
    const int64_t target = last_reported + 1 + round;
    // The writer is given up on after two minutes without news, however long its batches take on a busy
    // machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool mid_batch = false;
    while (!mid_batch && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      int64_t batch = 0;
      if (read(fds[0], &batch, sizeof batch) != static_cast<ssize_t>(sizeof batch)) break;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      if (batch > 0) last_reported = batch;
      mid_batch = batch == -(target + 1);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_TRUE(mid_batch) << "the writer stopped early, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(integrityCheck(path), "ok");
    auto db = DB::Open(path);
    ASSERT_TRUE(db) << db.error().Text();
    EXPECT_FALSE((*db)->Created());
    std::vector<Entry> all;
    ASSERT_TRUE((*db)->From("crash")->All(&all));
    std::map<int64_t, int> per_batch;
    for (const auto& e : all) per_batch[e.Batch]++;
    // Every committed batch is there whole, and nothing of the one the kill interrupted.
    ASSERT_FALSE(per_batch.empty());
    EXPECT_EQ(per_batch.begin()->first, 1);
    EXPECT_EQ(per_batch.rbegin()->first, last_reported);
    EXPECT_EQ(static_cast<int64_t>(per_batch.size()), per_batch.rbegin()->first);
    for (const auto& [batch, n] : per_batch) EXPECT_EQ(n, kPerBatch) << "batch " << batch;
  }
}

}  // namespace
}  // namespace vaxo::platform::kvdb

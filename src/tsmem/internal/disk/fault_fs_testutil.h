// Test helpers: a file system that fails on command (scratch folders are platform/testing's TempDir).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tsmem/internal/disk/fs.h"

namespace vaxo::tsmem::internal::disk::testing {

// The real file system, with faults switched on and off by the test: an errno for mkdir, open, write
// and fsync, a short write (only the first `short_write` bytes of a failing write reach the file), an
// errno for creating a file, renaming, removing (the next `remove_fails` removals, or every one while
// remove_err is set without a count) and removing a folder tree, a gate that holds every OpenAppend
// until opened, a gate that holds every file sync likewise, and a slow disk (each file write takes
// write_delay_us).
class FaultFS final : public FileSystem {
 public:
  std::atomic<int> mkdir_err{0};
  std::atomic<int> open_err{0};
  std::atomic<int> write_err{0};
  std::atomic<size_t> short_write{0};
  std::atomic<int> sync_err{0};
  std::atomic<int> syncs{0};
  std::atomic<int> create_err{0};
  std::atomic<int> rename_err{0};
  std::atomic<int> remove_err{0};
  std::atomic<int> remove_fails{-1};  // with remove_err: how many removals fail; -1 for all
  std::atomic<int> remove_all_err{0};
  std::atomic<int> removes{0};        // removal attempts
  std::atomic<int> write_delay_us{0};
  std::atomic<int64_t> free_bytes{-1};  // what FreeBytes says; -1: the real file system's answer

  void HoldSyncs() {
    std::lock_guard lock(mu_);
    syncs_held_ = true;
  }
  void ReleaseSyncs() {
    {
      std::lock_guard lock(mu_);
      syncs_held_ = false;
    }
    cv_.notify_all();
  }
  // Waits (up to a few seconds) until a file sync is held at its gate.
  bool AwaitSyncHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return syncs_waiting_ > 0; });
  }
  // The files whose syncs are held at the gate now, in the order they arrived.
  std::vector<std::string> HeldSyncPaths() {
    std::lock_guard lock(mu_);
    return held_syncs_;
  }

  void HoldOpens() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void ReleaseOpens() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits (up to a few seconds) until a caller is held at the gate.
  bool AwaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ > 0; });
  }

  base::Result<uint64_t> FreeBytes(const std::string& path) override {
    if (int64_t n = free_bytes.load(); n >= 0) return static_cast<uint64_t>(n);
    return real_->FreeBytes(path);
  }

  base::Status MkdirAll(const std::string& path, uint32_t perm) override {
    if (int e = mkdir_err.load()) return Fault("mkdir", path, e);
    return real_->MkdirAll(path, perm);
  }

  base::Result<std::unique_ptr<File>> OpenAppend(const std::string& path, uint32_t perm) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      --waiting_;
    }
    if (int e = open_err.load()) return base::Fail(Fault("open", path, e).error());
    auto f = real_->OpenAppend(path, perm);
    if (!f) return f;
    return std::unique_ptr<File>(new FaultFile(this, std::move(*f), path));
  }

  base::Status CreateNew(const std::string& path, std::string_view data, uint32_t perm) override {
    if (int e = write_err.load()) return Fault("write", path, e);
    return real_->CreateNew(path, data, perm);
  }

  base::Status Remove(const std::string& path) override {
    removes.fetch_add(1);
    if (int e = remove_err.load()) {
      int left = remove_fails.load();
      if (left != 0) {
        if (left > 0) remove_fails.fetch_sub(1);
        return Fault("remove", path, e);
      }
    }
    return real_->Remove(path);
  }

  base::Result<std::unique_ptr<File>> Create(const std::string& path, uint32_t perm) override {
    if (int e = create_err.load()) return base::Fail(Fault("open", path, e).error());
    auto f = real_->Create(path, perm);
    if (!f) return f;
    return std::unique_ptr<File>(new FaultFile(this, std::move(*f), path));
  }

  base::Status Rename(const std::string& from, const std::string& to) override {
    if (int e = rename_err.load()) return Fault("rename", from, e);
    return real_->Rename(from, to);
  }

  base::Status SyncDir(const std::string& path) override {
    if (int e = sync_err.load()) return Fault("sync", path, e);
    return real_->SyncDir(path);
  }

  base::Status RemoveAll(const std::string& path) override {
    if (int e = remove_all_err.load()) return Fault("remove", path, e);
    return real_->RemoveAll(path);
  }

 private:
  static base::Status Fault(std::string_view op, std::string_view path, int e) {
    base::Error cause = ErrnoError(e);
    return base::Fail(base::Error(fmt::format("{} {}: {}", op, path, cause.Text()), cause));
  }

  class FaultFile final : public File {
   public:
    FaultFile(FaultFS* fs, std::unique_ptr<File> real, std::string path)
        : fs_(fs), real_(std::move(real)), path_(std::move(path)) {}
    WriteResult Write(std::string_view data) override {
      if (int e = fs_->write_err.load()) {
        size_t n = std::min(fs_->short_write.load(), data.size());
        if (n > 0) (void)real_->Write(data.substr(0, n));
        return {n, Fault("write", path_, e)};
      }
      if (int us = fs_->write_delay_us.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
      return real_->Write(data);
    }
    base::Status Sync() override {
      {
        std::unique_lock lock(fs_->mu_);
        ++fs_->syncs_waiting_;
        if (fs_->syncs_held_) fs_->held_syncs_.push_back(path_);
        fs_->cv_.notify_all();
        fs_->cv_.wait(lock, [&] { return !fs_->syncs_held_; });
        std::erase(fs_->held_syncs_, path_);
        --fs_->syncs_waiting_;
      }
      fs_->syncs.fetch_add(1);
      if (int e = fs_->sync_err.load()) return Fault("sync", path_, e);
      return real_->Sync();
    }
    base::Result<int64_t> Size() override { return real_->Size(); }
    base::Result<int64_t> DropTornTail() override { return real_->DropTornTail(); }
    base::Status Close() override { return real_->Close(); }

   private:
    FaultFS* fs_;
    std::unique_ptr<File> real_;
    std::string path_;
  };

  std::shared_ptr<FileSystem> real_ = OSFileSystem();
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
  bool syncs_held_ = false;
  int syncs_waiting_ = 0;
  std::vector<std::string> held_syncs_;
};

// The whole file, or "<missing>".
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vaxo::tsmem::internal::disk::testing

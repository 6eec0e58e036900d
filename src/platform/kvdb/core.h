// Package-private: the SQLite connection behind a DB, who holds it, and its prepared statements.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/base/error.h"

namespace vaxo::platform::kvdb::internal {

using base::Error;
using base::Result;
using base::Status;

// One cached prepared statement in use. Reset and unbound when destroyed, so that no statement is left
// running when a transaction commits.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt();
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;

  // Parameters are numbered from 1.
  Stmt& Text(int i, std::string_view v);
  Stmt& Blob(int i, std::string_view v);
  Stmt& Int(int i, int64_t v);

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Runs to completion (for statements that return no rows).
  Status Run();
  // The last step's SQLite result code (for telling constraint failures apart).
  int Code() const { return code_; }

  std::string_view ColumnBlob(int i) const;
  int64_t ColumnInt(int i) const;

 private:
  sqlite3_stmt* s_;
  int code_ = SQLITE_OK;
};

class Core {
 public:
  // Creates the file (mode 0600) when missing, opens it and prepares the tables. *created tells whether
  // the file was new (or empty).
  static Result<std::shared_ptr<Core>> Open(const std::string& path, int busy_timeout_ms, bool* created);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Takes the connection for one operation or one transaction, waiting while another holder has it.
  // Fails with ErrClosed after Close, and when this thread is the holder already.
  Status Acquire();
  void Release();
  Status Close();

  // For the holder only.
  Result<Stmt> Prepare(std::string_view sql);
  Status Exec(const char* sql);
  Error Err(std::string_view context) const;
  // Rows changed by the last statement.
  int64_t Changes() const { return sqlite3_changes64(db_); }

 private:
  Core() = default;
  void closeConnection();

  sqlite3* db_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  bool closed_ = false;
  std::thread::id holder_;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

// An open write transaction; its destruction rolls back what was not committed.
struct Tx {
  std::shared_ptr<Core> core;
  bool open = true;
  ~Tx();
};

}  // namespace vaxo::platform::kvdb::internal

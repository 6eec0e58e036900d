/*
 * Opens the SQLite file behind the database, shares its one connection between threads and keeps
 * its prepared statements. Open creates the file and the tables; after that a thread calls
 * Acquire, works through Prepare, Stmt and Exec, and calls Release. Those working calls take no
 * lock themselves: db_ and stmts_ are guarded only by holding the connection. A Stmt borrows its
 * handle from the cache, so it must be gone before Close finalises the handles. A Tx still open
 * when destroyed rolls back and releases.
 */
#include "platform/kvdb/core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/kvdb/kvdb.h"

namespace vaxo::platform::kvdb::internal {

using base::Fail;
using base::Ok;

namespace {

// Runs at every open, hence IF NOT EXISTS. The primary key of kvdb_unique lets a field value
// belong to one record key only, and the index finds a record's entries from its key without a
// scan.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS kvdb_records (
  node TEXT NOT NULL, bucket TEXT NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,
  PRIMARY KEY (node, bucket, key)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS kvdb_unique (
  node TEXT NOT NULL, bucket TEXT NOT NULL, field TEXT NOT NULL, value BLOB NOT NULL, key BLOB NOT NULL,
  PRIMARY KEY (node, bucket, field, value)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS kvdb_unique_by_key ON kvdb_unique (node, bucket, key);
CREATE TABLE IF NOT EXISTS kvdb_sequences (
  node TEXT NOT NULL, bucket TEXT NOT NULL, last INTEGER NOT NULL,
  PRIMARY KEY (node, bucket)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS kvdb_entries (
  node TEXT NOT NULL, bucket TEXT NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,
  PRIMARY KEY (node, bucket, key)) WITHOUT ROWID;
)sql";

// The system's reason texts are lower-case sentences ("no such file or directory").
std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

// Creates the file with mode 0600 unless it exists. A file that exists but is empty holds no database
// yet (a start that stopped between creating and filling it) and counts as new.
Result<bool> createFile(const std::string& path) {
  // O_EXCL makes the check and the creation one step, so of several processes starting together
  // only one is told that it made the file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != EEXIST) return Fail(fmt::format("open {}: {}", path, reason(errno)));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(fmt::format("stat {}: {}", path, reason(errno)));
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

// Resets the handle but does not finalise it, because Core keeps it for the next Prepare of the
// same text. Without the reset an unfinished SELECT would hold its read lock, and the old bindings
// would reach the next user.
Stmt::~Stmt() {
  if (s_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

// SQLITE_TRANSIENT makes SQLite copy the text, so v need not outlive the call. Parameters count
// from 1, whereas result columns count from 0.
Stmt& Stmt::Text(int i, std::string_view v) {
  sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::Blob(int i, std::string_view v) {
  // A zero-length blob still binds as a blob (not NULL) when given a non-null pointer.
  sqlite3_bind_blob(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::Int(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

// True means a row is ready, false that the statement is finished. The code is kept in code_, in
// its extended form since Open turns that on.
Result<bool> Stmt::Step() {
  code_ = sqlite3_step(s_);
  if (code_ == SQLITE_ROW) return true;
  if (code_ == SQLITE_DONE) return false;
  return Fail(sqlite3_errmsg(sqlite3_db_handle(s_)));
}

// Steps to the end and drops any rows, for statements whose effect is all that matters.
Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return Ok();
  }
}

// The view points into SQLite's memory and is valid only until the next Step or the end of the
// Stmt; copy it to keep it. NULL and a zero-length blob both give an empty view.
std::string_view Stmt::ColumnBlob(int i) const {
  const void* p = sqlite3_column_blob(s_, i);
  const int n = sqlite3_column_bytes(s_, i);
  return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

int64_t Stmt::ColumnInt(int i) const { return sqlite3_column_int64(s_, i); }

Result<std::shared_ptr<Core>> Core::Open(const std::string& path, int busy_timeout_ms, bool* created) {
  auto made = createFile(path);
  if (!made) return std::unexpected(made.error());
  *created = *made;

  // Owned from the start, so the early returns below close the connection through ~Core. That
  // includes a failed open, where SQLite may still hand back a handle.
  std::shared_ptr<Core> core(new Core());
  // The connection is serialised by Core itself (Acquire/Release), so SQLite's own mutex is not needed.
  int rc = sqlite3_open_v2(path.c_str(), &core->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = core->db_ != nullptr ? sqlite3_errmsg(core->db_) : sqlite3_errstr(rc);
    return Fail(fmt::format("open {}: {}", path, msg));
  }
  sqlite3_extended_result_codes(core->db_, 1);
  sqlite3_busy_timeout(core->db_, busy_timeout_ms);
  // Refuse statements that could corrupt the file on purpose (writable schema and the like).
  sqlite3_db_config(core->db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(core->db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

  // The first statement reads the file's header: a file that is not a database fails here.
  for (const char* sql : {"PRAGMA journal_mode=DELETE", "PRAGMA synchronous=FULL"}) {
    if (auto st = core->Exec(sql); !st) return std::unexpected(st.error());
  }
  // IMMEDIATE takes the write lock at once, so processes opening the same file wait for each other
  // within the busy timeout. The transaction makes the tables appear together or not at all.
  if (auto st = core->Exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
  if (auto st = core->Exec(kSchema); !st) {
    (void)core->Exec("ROLLBACK");
    return std::unexpected(st.error());
  }
  if (auto st = core->Exec("COMMIT"); !st) {
    (void)core->Exec("ROLLBACK");
    return std::unexpected(st.error());
  }
  return core;
}

Core::~Core() { closeConnection(); }

// Statements are finalised first, since sqlite3_close_v2 keeps a connection alive while any
// remain. Clearing stmts_ and db_ makes a second call harmless, as when ~Core runs after Close.
void Core::closeConnection() {
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  stmts_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Status Core::Acquire() {
  std::unique_lock lock(mu_);
  // Checked before waiting: a thread that already holds the connection would otherwise wait for
  // itself forever.
  if (busy_ && holder_ == std::this_thread::get_id()) {
    return Fail("a transaction is open in this thread: use its node");
  }
  cv_.wait(lock, [this] { return !busy_ || closed_; });
  if (closed_) return Fail(ErrClosed);
  busy_ = true;
  holder_ = std::this_thread::get_id();
  return Ok();
}

void Core::Release() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    holder_ = std::thread::id();
  }
  // Waking one waiter is enough, as only one can take the connection; if it is an Acquire, its own
  // Release wakes the next.
  cv_.notify_one();
}

Status Core::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return Ok();
  if (busy_ && holder_ == std::this_thread::get_id()) {
    return Fail("cannot close the database inside one of its transactions");
  }
  // closed_ is set only after this wait, so other threads may still get a turn before the close.
  cv_.wait(lock, [this] { return !busy_; });
  closed_ = true;
  closeConnection();
  lock.unlock();
  // Wakes all the threads waiting in Acquire, which then fail with ErrClosed.
  cv_.notify_all();
  return Ok();
}

// Statements are cached by their exact text and stay until the connection closes, so pass values
// through bindings and not inside the SQL. Two live Stmts with the same text would share one
// handle.
Result<Stmt> Core::Prepare(std::string_view sql) {
  auto it = stmts_.find(std::string(sql));
  if (it != stmts_.end()) return Stmt(it->second);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(Err("prepare"));
  stmts_.emplace(std::string(sql), s);
  return Stmt(s);
}

Status Core::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Ok();
  // The message is copied before SQLite's buffer is freed.
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Fail(text);
}

Error Core::Err(std::string_view context) const {
  return Error(fmt::format("{}: {}", context, db_ != nullptr ? sqlite3_errmsg(db_) : "database not open"));
}

// The rollback comes before Release, as another thread may use the connection right afterwards.
// Its result is ignored so that the connection is released in any case. Code that ends the
// transaction itself must clear open.
Tx::~Tx() {
  if (open && core) {
    (void)core->Exec("ROLLBACK");
    core->Release();
  }
}

}  // namespace vaxo::platform::kvdb::internal

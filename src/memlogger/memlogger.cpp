/*
 * Keeps recent records and counters per signature in memory and can append records to files.
 * Writing a record and making or raising a counter go through entry(), which creates a missing
 * entry; reads, clears and size changes only look one up. Logger and IDToSigMapping change
 * together under the store's exclusive lock, so an id and its entry stay in step. The process-wide
 * pointer has a mutex of its own, held just to copy or swap it, and a caller's copy keeps the old
 * store alive after a Reset.
 */
#include "memlogger/memlogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/ids/ids.h"
#include "platform/json/writer.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::memlogger {

namespace fs = std::filesystem;
namespace json = platform::json;

// Takes the highest named level that is not above the given one, so the difference is negative
// only below DEBUG. Level 6 is WARN with 2 left over, "WARN+2"; level -8 gives "DEBUG-4".
std::string LevelName(int level) {
  auto str = [](std::string_view name, int diff) {
    return diff == 0 ? std::string(name) : fmt::format("{}{:+d}", name, diff);
  };
  if (level < kLevelInfo) return str("DEBUG", level - kLevelDebug);
  if (level < kLevelWarn) return str("INFO", level - kLevelInfo);
  if (level < kLevelError) return str("WARN", level - kLevelWarn);
  return str("ERROR", level - kLevelError);
}

std::string CollectorSignature(std::string_view collector_name) {
  return "Data Collectors/" + std::string(collector_name);
}

Record MakeRecord(base::Time t, int level, std::string msg) {
  // Level and time become text here, once, so the ring and the debug file show the same strings
  // for a record.
  return Record{LevelName(level), std::move(msg), platform::timefmt::Format(t.Local(), "2006-01-02T15:04:05-0700")};
}

namespace {

void writeRecord(json::Writer& w, const Record& r) {
  w.BeginObject().Member("level", r.level).Member("msg", r.msg).Member("time", r.time).EndObject();
}

}  // namespace

std::string RecordJSON(const Record& r) {
  std::string out;
  json::Writer w(&out);
  writeRecord(w, r);
  (void)w.Finish();
  return out;
}

// ---- CircularBuffer ----

void CircularBuffer::Push(Record r) {
  // tail_ is the next slot to write, head_ the oldest record. In a full ring the two are equal, so
  // the write replaces the oldest and head_ moves on with tail_. With size 3, record 4 lands in
  // slot 0, head_ becomes 1 and the order reads 2, 3, 4.
  data_[tail_] = std::move(r);
  tail_ = (tail_ + 1) % size_;
  if (count_ < size_) {
    ++count_;
  } else {
    head_ = (head_ + 1) % size_;
  }
}

std::string CircularBuffer::Raw() const {
  if (count_ == 0) return "[]";
  std::string out;
  json::Writer w(&out, json::WriteOptions::Indented("  "));
  w.BeginArray();
  // The count_ slots from head_ on, wrapped at size_, are the filled ones, so the dereference
  // never meets an empty optional.
  for (size_t i = 0; i < count_; ++i) writeRecord(w, *data_[(head_ + i) % size_]);
  w.EndArray();
  (void)w.Finish();
  return out;
}

// Rebuilds the ring, because positions wrapped at the old size_ mean nothing under a new one. The
// survivors are moved out before Clear destroys the slots, and size_ is set before the refill
// because Push wraps at it. With 50 records and n = 10, skip is 40 and the latest ten stay.
void CircularBuffer::SetSize(int n) {
  size_t want = static_cast<size_t>(std::clamp(n, 1, static_cast<int>(kRingSlots)));
  std::vector<Record> keep;
  size_t skip = count_ > want ? count_ - want : 0;
  for (size_t i = skip; i < count_; ++i) keep.push_back(std::move(*data_[(head_ + i) % size_]));
  Clear();
  size_ = want;
  for (auto& r : keep) Push(std::move(r));
}

// Leaves size_ alone, so a capacity set earlier outlasts a clear.
void CircularBuffer::Clear() {
  for (auto& slot : data_) slot.reset();
  head_ = tail_ = count_ = 0;
}

// ---- Counter ----

void Counter::SetMessage(std::string m) {
  std::lock_guard lock(msg_mu_);
  message_ = std::move(m);
}
std::string Counter::Message() const {
  std::lock_guard lock(msg_mu_);
  return message_;
}
// Value and message are reset in two steps. ClearAllCounters calls this under the exclusive lock,
// so GetCounters cannot see one reset without the other.
void Counter::Clear() {
  value_.store(0);
  SetMessage("");
}
std::string Counter::MarshalJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject().Member("id", id_).Member("name", name_).Member("title", title_).Member("value", Count());
  w.Member("message", Message()).EndObject();
  (void)w.Finish();
  return out;
}

std::unique_ptr<LoggerEntry> NewLoggerEntry() {
  auto e = std::make_unique<LoggerEntry>();
  e->ID = platform::ids::NewString();
  return e;
}

// ---- MemoryLogger ----

LoggerEntry& MemoryLogger::entry(std::string_view signature) {
  // The maps compare with std::less<>, so this lookup needs no string copy; one is made only for a
  // new signature.
  auto it = Logger.find(signature);
  if (it != Logger.end()) return *it->second;
  auto e = NewLoggerEntry();
  // The id is read before the entry is moved into Logger, as e is null afterwards.
  IDToSigMapping[e->ID] = std::string(signature);
  return *Logger.emplace(std::string(signature), std::move(e)).first->second;
}

// The exclusive lock also covers the disk step, so the lines this store appends follow the order
// of the ring; other calls on the store wait for the write.
base::Status MemoryLogger::WriteLog(std::string_view signature, const Record& r, bool disk) {
  std::unique_lock lock(mu_);
  entry(signature).Logs.Push(r);
  if (!disk) return base::Ok();
  return appendToDisk(signature, r);
}

// The folder is <app>/debug joined with the signature's parts; a part that is empty or "." is dropped,
// and ".." (which would leave the folder) refuses the write. Symbolic links out of <app>/debug are
// refused too: the folder found must lie inside it, and the file itself is never a link.
base::Status MemoryLogger::appendToDisk(std::string_view signature, const Record& r) {
  const fs::path root = fs::path(app_dir_) / "debug";
  fs::path dir = root;
  size_t start = 0;
  // The last part ends at size(), which sets start to size() + 1 and ends the loop. An empty
  // signature gives one empty part and so the debug folder itself.
  while (start <= signature.size()) {
    size_t slash = signature.find('/', start);
    if (slash == std::string_view::npos) slash = signature.size();
    std::string_view part = signature.substr(start, slash - start);
    if (part == "..") return base::Fail(fmt::format("invalid signature for a debug file: {}", signature));
    // Parts are joined one at a time because appending an absolute path would replace dir; "/a"
    // splits into "" and "a" and stays below the root.
    if (!part.empty() && part != ".") dir /= std::string(part);
    start = slash + 1;
  }
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return base::Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
    // Sets the mode of the deepest folder only; parents made by the same call keep their default
    // mode.
    fs::permissions(dir, fs::perms(0770), fs::perm_options::replace, ec);
  }
  // canonical needs an existing path, so both calls come after the folder is made.
  auto real_root = fs::canonical(root, ec);
  if (ec) return base::Fail(fmt::format("{}: {}", root.string(), ec.message()));
  auto real_dir = fs::canonical(dir, ec);
  if (ec) return base::Fail(fmt::format("{}: {}", dir.string(), ec.message()));
  // Both paths are free of links by now, so comparing names is enough. A link to a sibling of
  // debug gives "../outside", which is refused; the debug folder itself gives ".", which passes.
  auto rel = real_dir.lexically_relative(real_root);
  if (rel.empty() || *rel.begin() == "..") return base::Fail(fmt::format("{} leaves the debug folder", dir.string()));
  const std::string file = (real_dir / "debug.log").string();
  // O_NOFOLLOW covers just the last component, the file; links among the folders are dealt with by
  // the check above.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", file, std::strerror(errno)));
  // Record and newline go out in a single write, so with O_APPEND a line is not put together from
  // several calls.
  std::string line = RecordJSON(r) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    return base::Fail(fmt::format("write {}: {}", file, n < 0 ? std::strerror(err) : "short write"));
  }
  return base::Ok();
}

base::Result<std::string> MemoryLogger::GetBuffer(std::string_view signature) const {
  std::shared_lock lock(mu_);
  auto it = Logger.find(signature);
  if (it == Logger.end()) return base::Fail("signature not available");
  return it->second->Logs.Raw();
}

base::Result<std::string> MemoryLogger::GetCounters(std::string_view signature) const {
  std::shared_lock lock(mu_);
  auto it = Logger.find(signature);
  if (it == Logger.end()) return base::Fail("signature not available");
  std::string out;
  json::Writer w(&out, json::WriteOptions::Indented("  "));
  w.BeginObject();
  for (const auto& [name, c] : it->second->Counters) w.MemberRaw(name, c->MarshalJSON());
  w.EndObject();
  (void)w.Finish();
  return out;
}

std::string MemoryLogger::GetAllSignatures() const {
  std::shared_lock lock(mu_);
  if (Logger.empty()) return "[]";
  std::string out;
  json::Writer w(&out, json::WriteOptions::Indented("  "));
  w.BeginArray();
  for (const auto& [sig, e] : Logger) w.BeginObject().Member("id", e->ID).Member("signature", sig).EndObject();
  w.EndArray();
  (void)w.Finish();
  return out;
}

void MemoryLogger::ClearAllCounters(std::string_view signature) {
  std::unique_lock lock(mu_);
  auto it = Logger.find(signature);
  if (it == Logger.end()) return;
  for (auto& [name, c] : it->second->Counters) c->Clear();
}

void MemoryLogger::ClearLogBuffer(std::string_view signature) {
  std::unique_lock lock(mu_);
  auto it = Logger.find(signature);
  if (it != Logger.end()) it->second->Logs.Clear();
}

void MemoryLogger::SetBufferSize(std::string_view signature, int size) {
  std::unique_lock lock(mu_);
  auto it = Logger.find(signature);
  if (it != Logger.end()) it->second->Logs.SetSize(size);
}

void MemoryLogger::NewCounter(std::string_view signature, std::string_view name, std::string_view title) {
  std::unique_lock lock(mu_);
  LoggerEntry& e = entry(signature);
  if (e.Counters.contains(std::string(name))) return;
  // Ids count from 1 in order of creation. They stay unique within the entry because counters are
  // added but not removed singly.
  int id = static_cast<int>(e.Counters.size()) + 1;
  e.Counters.emplace(std::string(name), std::make_unique<Counter>(id, std::string(name), std::string(title)));
}

void MemoryLogger::IncrCounter(std::string_view signature, std::string_view name) {
  std::unique_lock lock(mu_);
  // An unknown signature gets an entry even when the counter is missing, so it then shows up in
  // the signature list.
  LoggerEntry& e = entry(signature);
  auto it = e.Counters.find(std::string(name));
  if (it != e.Counters.end()) it->second->Inc(1);
}

void MemoryLogger::Delete(std::string_view signature) {
  std::unique_lock lock(mu_);
  auto it = Logger.find(signature);
  if (it == Logger.end()) return;
  // The mapping goes first, since the id is read from the entry that the next line destroys. A
  // later write under this signature makes a new entry with a new id.
  IDToSigMapping.erase(it->second->ID);
  Logger.erase(it);
}

std::string MemoryLogger::SignatureOf(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = IDToSigMapping.find(id);
  return it == IDToSigMapping.end() ? std::string() : it->second;
}

// ---- The process-wide store ----

namespace {
std::mutex default_mu;
std::shared_ptr<MemoryLogger> default_logger;
}  // namespace

void Reset(std::string app_dir) {
  auto fresh = std::make_shared<MemoryLogger>(std::move(app_dir));
  std::lock_guard lock(default_mu);
  // Callers that still hold the old store go on using it; it is destroyed with its last pointer.
  default_logger = std::move(fresh);
}

std::shared_ptr<MemoryLogger> Default() {
  std::lock_guard lock(default_mu);
  return default_logger;
}

void WriteRecord(std::string_view signature, base::Time t, int level, std::string msg, bool disk) {
  // The status is dropped, so a failed disk write does not reach the code that logs.
  if (auto m = Default()) (void)m->WriteLog(signature, MakeRecord(t, level, std::move(msg)), disk);
}
void NewCounter(std::string_view signature, std::string_view name, std::string_view title) {
  if (auto m = Default()) m->NewCounter(signature, name, title);
}
void IncrCounter(std::string_view signature, std::string_view name) {
  if (auto m = Default()) m->IncrCounter(signature, name);
}
void Delete(std::string_view signature) {
  if (auto m = Default()) m->Delete(signature);
}

}  // namespace vaxo::memlogger

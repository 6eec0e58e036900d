// The process-wide stores, the store writer and the store's routes.

#include "rlog/westore/westore.h"

#include <charconv>
#include <limits>
#include <mutex>

#include "platform/chan/periodic.h"
#include "platform/chan/pool.h"
#include "platform/http/middleware.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::rlog::westore {

using platform::base::Fail;
using platform::base::Ok;
namespace json = platform::json;
namespace http = platform::http;

namespace {

// The lines bound for the file between two group commits (see DBWriter). Shared with the commit jobs it
// hands to the background pool, which may run after the stores are gone at exit.
struct Group {
  std::mutex mu;
  std::vector<std::string> lines;       // guarded by mu
  std::shared_ptr<PersistentDB> file;   // where they go; guarded by mu
  bool queued = false;                  // a commit job is handed out; guarded by mu
  std::mutex commit_mu;                 // one commit at a time, so the events keep the lines' order
};

thread_local bool t_committing = false;  // this thread runs a group commit

// Commits the waiting lines, one transaction for all that wait, again while more arrived meanwhile. A
// line that the transaction could not take is tried alone, so a failure loses only the lines that fail
// by themselves, each traced (as a line written alone would be) unless `trace` is off (at exit, when the
// trace log may be gone).
void commitGroup(const std::shared_ptr<Group>& g, bool trace = true) {
  if (t_committing) return;  // a line logged by the commit itself: the loop below takes it
  std::lock_guard commit(g->commit_mu);
  t_committing = true;
  for (;;) {
    std::vector<std::string> lines;
    std::shared_ptr<PersistentDB> file;
    {
      std::lock_guard lock(g->mu);
      lines.swap(g->lines);
      file = g->file;
      if (lines.empty()) {
        g->queued = false;
        break;
      }
    }
    if (file->InsertAll(lines)) continue;
    for (const std::string& line : lines) {
      if (!file->Insert(line) && trace) Trace(7, "DBWriter.Write", "Failed to write to westore DB Log:'{}", line);
    }
  }
  t_committing = false;
}

struct Stores {
  std::mutex mu;  // the choice of the active store
  std::shared_ptr<Group> group = std::make_shared<Group>();
  std::shared_ptr<PersistentDB> file;
  std::shared_ptr<MemDB> ring = std::make_shared<MemDB>();
  bool persistent = false;  // which one is active
  ~Stores() {
    detail::EndLogging();  // the store writer writes errors and warnings
    commitGroup(group, false);  // lines written after the stop's Close, or without a stop
  }
};

Stores& stores() {
  static Stores s;
  return s;
}

// Every line written so far is in the file when it returns.
void commitWaiting() { commitGroup(stores().group); }

// The active store for the routes, with every line written so far in it.
std::shared_ptr<Store> active() {
  commitWaiting();
  Stores& s = stores();
  std::lock_guard lock(s.mu);
  if (s.persistent && s.file) return s.file;
  if (s.persistent) return nullptr;  // the file is not open (before the first start)
  return s.ring;
}


// A decimal integer as the query reads it: an optional sign and digits, nothing else.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void writeEntries(json::Writer& w, const std::vector<logEntry>& list, size_t from, size_t to) {
  w.BeginArray();
  for (size_t i = from; i < to; ++i) {
    WriteJSON(w, list[i]);
  }
  w.EndArray();
}

}  // namespace

Status LogDBInit(const std::string& appDir) {
  const bool persistent = config::Current()->PersistentLog;
  const std::string path = appDir.empty() ? std::string(kFileName) : appDir + "/" + std::string(kFileName);
  std::shared_ptr<PersistentDB> old;
  {
    Stores& s = stores();
    std::lock_guard lock(s.mu);
    old = std::move(s.file);
  }
  commitWaiting();
  if (old) (void)old->Close();  // a start without a stop before it
  auto file = PersistentDB::Open(path);
  if (!file) {
    Error("rlog.initPersistentDB", "Failed to init Log DB due to error {}", file.error());
    return Fail(platform::base::Error::Wrap("Error in opening log database", file.error()));
  }
  Stores& s = stores();
  std::lock_guard lock(s.mu);
  s.file = std::move(*file);
  s.ring = std::make_shared<MemDB>();
  s.persistent = persistent;
  return Ok();
}

void Close() {
  commitWaiting();
  std::shared_ptr<PersistentDB> file;
  {
    Stores& s = stores();
    std::lock_guard lock(s.mu);
    file = s.file;
  }
  // The store stays in place, closed: inserts fail (and are traced) until the next start opens it again.
  if (file) (void)file->Close();
}

Status DBWriter(std::string_view line) {
  Stores& s = stores();
  std::shared_ptr<Store> ring;
  std::shared_ptr<PersistentDB> file;
  {
    std::lock_guard lock(s.mu);
    s.persistent = config::Current()->PersistentLog;
    if (s.persistent) {
      file = s.file;
    } else {
      ring = s.ring;
    }
  }
  if (ring) {
    (void)ring->Insert(line);  // never fails
    return Ok();
  }
  if (!file) {
    Trace(7, "DBWriter.Write", "Failed to write to westore DB Log:'{}", line);
    return Ok();
  }
  // Each commit of the file waits for the disk (four syncs), so the line is committed by a job on the
  // background pool together with the lines written while the last commit ran: the logging thread does
  // not wait, and a burst (the start writes about fifteen lines) costs a few commits, not one a line.
  const std::shared_ptr<Group>& g = s.group;
  bool hand_out = false;
  {
    std::lock_guard lock(g->mu);
    g->lines.emplace_back(line);
    g->file = std::move(file);
    hand_out = !g->queued && !t_committing;
    g->queued = g->queued || hand_out;
  }
  if (hand_out && !platform::chan::BackgroundPool().TrySubmit([g] { commitGroup(g); })) {
    commitGroup(g);  // the pool is full or closed (at exit): commit here
  }
  return Ok();
}

// With a range, start < 0 counts as 0; the answer runs from start through end, or through the last event
// when end + 1 reaches past the list; a start beyond end + 1 or beyond the list gives an empty list.
http::Response HandleListWeStore(std::string_view start, std::string_view end) {
  std::optional<int64_t> from, to;
  if (!start.empty() || !end.empty()) {
    from = parseInt(start);
    to = parseInt(end);
  }
  const bool ranged = from && to;

  auto store = active();
  if (!store) return http::JSONString(500, "Getting Log entries failed");
  auto list = store->List();
  if (!list) return http::JSONString(500, list.error().Text());
  if (!*list) return http::JSONBlob(200, "null");

  const auto& events = **list;
  size_t lo = 0, hi = events.size();
  if (ranged) {
    const int64_t n = static_cast<int64_t>(events.size());
    int64_t s = *from < 0 ? 0 : *from;
    int64_t e1 = *to == std::numeric_limits<int64_t>::max() ? *to : *to + 1;
    int64_t h = e1 < n ? e1 : n;
    if (s > h) s = h = 0;  // an empty list
    lo = static_cast<size_t>(s);
    hi = static_cast<size_t>(h);
  }
  std::string body;
  json::Writer w(&body);
  writeEntries(w, events, lo, hi);
  (void)w.Finish();  // texts always encode
  return http::JSONBlob(200, std::move(body));
}

http::Response HandleGetWeStoreStats() {
  auto store = active();
  if (!store) return http::JSONString(500, "Getting Log entry count failed");
  auto total = store->GetStats();
  if (!total) return http::JSONString(500, total.error().Text());
  std::string body;
  json::Writer w(&body);
  w.BeginObject().Member("total", *total).EndObject();
  (void)w.Finish();
  return http::JSONBlob(200, std::move(body));
}

http::Response HandleDeleteWeStoreRecord(const std::string& id) {
  auto store = active();
  if (!store) return http::JSONString(500, "Getting Log entry failed");
  if (auto st = store->Delete(id); !st) return http::JSONString(500, st.error().Text());
  return http::JSONString(200, "Deleted successfully");
}

http::Response HandleClearWeStoreRecords() {
  auto store = active();
  if (!store) return http::JSONString(500, "Getting Log entries failed");
  if (auto st = store->Clear(); !st) return http::JSONString(500, st.error().Text());
  return http::JSONString(200, "Deleted successfully");
}

void RegisterRoutes(http::Router& root, http::RouteGroup& v1) {
  root.GET("/log/trvaxo", [](http::Request&) { return HandleErrorLogs(); });
  v1.GET(
      "/rlog/westore", [](http::Request& req) { return HandleListWeStore(req.Query("start"), req.Query("end")); },
      {http::Gzip({.level = 5})});
  v1.GET("/rlog/westore/stats", [](http::Request&) { return HandleGetWeStoreStats(); });
  v1.DELETE("/rlog/westore/:id",
            [](http::Request& req) { return HandleDeleteWeStoreRecord(std::string(req.Param("id"))); });
  v1.POST("/rlog/westore/clear", [](http::Request&) { return HandleClearWeStoreRecords(); });
}

}  // namespace vaxo::rlog::westore

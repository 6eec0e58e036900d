/*
 * Builds the metric and node listings from the live device records and rewrites the export file.
 * The records are locked one at a time, so a result may mix moments of different devices. Listings
 * take shared locks; the export takes exclusive ones because it updates each record it writes. The
 * export's text is complete before the file work starts, so no record stays locked during disk
 * access.
 */
#include "devicemgr/admin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "devicemgr/registry.h"
#include "flags/flags.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::devicemgr {

namespace base = platform::base;
namespace json = platform::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSerializeTag = "devicemgr.SerializeDevices";

// Changes ASCII letters only; other bytes are compared as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `part` occurs in `text`, both lower-cased.
bool containsIgnoreCase(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  if (part.size() > text.size()) return false;
  // Tries each start where `part` still fits: with 5 characters of text and a part of 3, these are
  // 0, 1 and 2.
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < part.size() && lower(text[i + k]) == lower(part[k])) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

bool excluded(const DeviceRecord& rec, std::span<const std::string> exclusions) {
  for (const auto& word : exclusions) {
    if (word == kExcludeDisabled && !rec.IsEnabled) return true;
    if (word == kExcludeUnregistered && !rec.IsRegistered) return true;
  }
  return false;
}

base::Error errnoError(std::string_view what) { return base::Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Writes `data` to `path` with `mode` by way of a temporary file in the same folder, so that readers and
// a crash see the old file or the new one, never a part.
Status writeFileReplacing(const fs::path& path, std::string_view data, mode_t mode) {
  // The temporary name is fixed, so two writers for one path must not run at once;
  // SerializeDevices holds serialize_mu_ around the call.
  const std::string tmp = path.string() + ".tmp";
  // O_TRUNC drops what an interrupted earlier write may have left under this name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errnoError("open " + tmp));
  size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked. If 4096 of 10000 are taken, the next round starts
    // at 4096 and asks for 5904.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error text is made before close and unlink, since both may change errno.
      auto err = errnoError("write " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    done += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask; the file's mode is part of its contract.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    auto err = errnoError("sync " + tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::close(fd) != 0) {
    auto err = errnoError("close " + tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // The step that makes the new contents visible. It comes after fsync, so the final name is not
  // moved to data that has yet to reach the disk, and a failure up to here leaves the old file in
  // place.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errnoError("rename " + tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return base::Ok();
}

}  // namespace

Result<std::vector<MetricRow>> Registry::ListMetrics(std::string_view search, std::string_view type, int64_t limit,
                                                     std::span<const std::string> exclusions) const {
  std::vector<MetricRow> rows;
  for (const auto& rec : All()) {
    // Held while this device's rows are built. The rows copy their strings, so they stay valid
    // after the lock is released.
    std::shared_lock lock(rec->GetLock());
    if (excluded(*rec, exclusions)) continue;
    const std::string& node = rec->NodeName();
    for (const auto& [name, config] : rec->Metrics) {
      const std::string& metric = config.Alias.empty() ? name : config.Alias;
      std::string path = MetricPath(node, metric);
      // The search runs over the whole path, so the node's name can match as well as the metric's.
      if (!search.empty() && !containsIgnoreCase(path, search)) continue;
      if (!type.empty() && config.Type != type) continue;
      rows.push_back(MetricRow{node, metric, std::move(path), config.Type});
    }
  }
  std::sort(rows.begin(), rows.end(), [](const MetricRow& a, const MetricRow& b) {
    if (a.Node != b.Node) return a.Node < b.Node;
    return a.Metric < b.Metric;
  });
  // Cut only after sorting, so the limit keeps the first rows by name and not the first visited:
  // limit 2 over B/x, A/y, A/x leaves A/x and A/y.
  if (limit > 0 && static_cast<uint64_t>(limit) < rows.size()) rows.resize(static_cast<size_t>(limit));
  return rows;
}

Result<NodeListing> Registry::ListNodes(bool /*refresh*/) const {
  NodeListing out;
  for (const auto& rec : All()) {
    std::shared_lock lock(rec->GetLock());
    if (!rec->IsEnabled) continue;
    const std::string& node = rec->NodeName();
    out.Names.push_back(node);
    // Enabled devices with the same name share one entry here, filled by the one visited last,
    // while Names gets the name once for each.
    out.Meta[node] = NodeMeta{rec->Description, rec->IsEnabled,     rec->IsRegistered,
                              rec->Timeout,     rec->GetLastSeen(), rec->LastError,
                              static_cast<int64_t>(rec->Metrics.size())};
  }
  std::sort(out.Names.begin(), out.Names.end());
  return out;
}

Status Registry::SerializeDevices() const {
  if (!Opened()) return base::Ok();
  // Held from collecting the records to the rename, so an older snapshot cannot replace a newer
  // one.
  std::lock_guard serialize(serialize_mu_);

  auto all = All();
  // Sorting by identifier keeps the order of the array steady between rewrites.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->DeviceID < b->DeviceID; });
  std::string text;
  json::Writer w(&text, json::WriteOptions::Indented("  "));
  w.BeginArray();
  size_t count = 0;
  for (const auto& rec : all) {
    // Exclusive, because LastSeen is written below.
    std::unique_lock lock(rec->GetLock());
    if (!rec->IsRegistered) continue;
    rec->LastSeen = rec->GetLastSeen();
    rec->WriteJSON(w);
    ++count;
  }
  w.EndArray();

  fs::path dir = flags::Get().AppDir;
  if (dir.empty()) {
    std::error_code ec;
    // The error_code overloads report failures through `ec` instead of throwing, so they can be
    // logged and returned.
    dir = fs::current_path(ec);
    if (ec) {
      base::Error err(ec.message());
      rlog::Errorf(err, kSerializeTag, "Failed to get working directory");
      return std::unexpected(err);
    }
  }
  const fs::path folder = dir / "devices";
  const fs::path file = folder / "devices.json";

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    base::Error err(ec.message());
    rlog::Errorf(err, kSerializeTag, "Failed to create devices directory: {}", folder.string());
    return std::unexpected(err);
  }

  // With no registered device the text would be an empty array; the file is removed instead of
  // holding that.
  if (count == 0) {
    if (!fs::exists(file, ec)) return base::Ok();
    // remove gives false without an error when the file is already gone, and that counts as
    // success.
    if (!fs::remove(file, ec) && ec) {
      base::Error err(ec.message());
      rlog::Errorf(err, kSerializeTag, "Failed to remove empty devices file: {}", file.string());
      return std::unexpected(err);
    }
    rlog::Trace(4, kSerializeTag, "Removed empty devices file: {}", file.string());
    return base::Ok();
  }

  // Errors met while writing the records surface here, before the existing file is touched.
  if (auto st = w.Finish(); !st) {
    rlog::Errorf(st.error(), kSerializeTag, "Failed to marshal devices to JSON");
    return st;
  }
  if (auto st = writeFileReplacing(file, text, 0644); !st) {
    rlog::Errorf(st.error(), kSerializeTag, "Failed to write devices to file: {}", file.string());
    return st;
  }
  rlog::Trace(4, kSerializeTag, "Successfully serialized {} registered devices to {}", count, file.string());
  return base::Ok();
}

}  // namespace vaxo::devicemgr

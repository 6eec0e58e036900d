// The manager's per-collector operations: scheduled commands, targets, debug capture, serial ports.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "datacollectors/internal.h"
#include "datacollectors/manager.h"
#include "platform/base/time.h"
#include "platform/json/writer.h"
#include "platform/serial/serial.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors {

namespace fs = std::filesystem;

// Reads the configuration back from the collector itself, so the store gets the state after the
// change together with its id, name, type and status. The collector has already changed when this
// runs, and a failure here does not undo that.
base::Status DataCollectors::resave(const CollectorPtr& c) {
  auto cfg = c->GetConfig();
  if (!cfg) return std::unexpected(cfg.error());
  return UpdateDataCollectorStore(c->GetID(), c->GetName(), c->GetType(), c->GetStatus(), *cfg);
}

// Commands and targets are capabilities of some types only. A collector without the one asked for
// answers as if the operation succeeded with an empty result (an empty id or text, an empty list), and
// the operations that change a collector still re-save it.

Result<std::string> DataCollectors::AddCommand(const std::string& id, const std::string& cmd_json) {
  // The lookup yields a Result holding a CollectorPtr, hence **c for the collector itself and *c
  // for the pointer that resave takes.
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  std::string cmd;
  if (auto* cap = CapabilityOf<CommandCapability>(**c)) {
    auto added = cap->AddCommand(cmd_json);
    // A refusal by the collector returns before resave, so the stored record stays as it was.
    if (!added) return added;
    cmd = std::move(*added);
  }
  // The id reaches the caller only once the store has taken the new configuration. If saving
  // fails, the caller gets the error although the collector already holds the command.
  if (auto st = resave(*c); !st) return std::unexpected(st.error());
  return cmd;
}

base::Status DataCollectors::DelCommand(const std::string& id, const std::string& cmd_id) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  if (auto* cap = CapabilityOf<CommandCapability>(**c)) {
    // The collector's error goes back unchanged and skips the re-save, as there is nothing new to
    // store.
    if (auto st = cap->DelCommand(cmd_id); !st) return st;
  }
  return resave(*c);
}

Result<std::string> DataCollectors::GetCommand(const std::string& id, const std::string& cmd_id) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  // The collector's own Result passes straight through, so an unknown command id is an error here,
  // while a missing capability is an empty text.
  if (auto* cap = CapabilityOf<CommandCapability>(**c)) return cap->GetCommand(cmd_id);
  return std::string();
}

base::Status DataCollectors::UpdateCommand(const std::string& id, const std::string& cmd_id,
                                           const std::string& cmd_json) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  if (auto* cap = CapabilityOf<CommandCapability>(**c)) {
    // The first id picks the collector, the second the command inside it; only the second is
    // passed on.
    if (auto st = cap->UpdateCommand(cmd_id, cmd_json); !st) return st;
  }
  return resave(*c);
}

Result<std::vector<std::string>> DataCollectors::ListCommands(const std::string& id) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  if (auto* cap = CapabilityOf<CommandCapability>(**c)) return cap->ListCommands();
  return std::vector<std::string>();
}

base::Status DataCollectors::EnableCommand(const std::string& id, const std::string& cmd_id) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  if (auto* cap = CapabilityOf<CommandCapability>(**c)) {
    // An id the collector does not have is its error ("command not found"), not a success.
    if (auto st = cap->EnableCommand(cmd_id); !st) return st;
  }
  return resave(*c);
}

base::Status DataCollectors::DisableCommand(const std::string& id, const std::string& cmd_id) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  if (auto* cap = CapabilityOf<CommandCapability>(**c)) {
    // An id the collector does not have is its error ("command not found"), not a success.
    if (auto st = cap->DisableCommand(cmd_id); !st) return st;
  }
  return resave(*c);
}

Result<std::string> DataCollectors::AddTarget(const std::string& id, bool enabled, const std::string& name,
                                              const std::string& options) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  std::string tgt;
  // Target operations are split over several capabilities: adding and deleting ask for
  // TargetEditCapability, updating and switching for TargetSwitchCapability, reading for
  // TargetCapability and clearing for TargetRefreshCapability. A type may therefore answer some of
  // them for real and others with the empty success.
  if (auto* cap = CapabilityOf<TargetEditCapability>(**c)) {
    auto added = cap->AddTarget(enabled, name, options);
    if (!added) return added;
    tgt = std::move(*added);
  }
  if (auto st = resave(*c); !st) return std::unexpected(st.error());
  return tgt;
}

base::Status DataCollectors::DelTarget(const std::string& id, const std::string& tgt_id) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  // Unlike DelCommand, the status returned comes from the lookup and the re-save alone.
  if (auto* cap = CapabilityOf<TargetEditCapability>(**c)) cap->DelTarget(tgt_id);
  return resave(*c);
}

Result<std::string> DataCollectors::GetTarget(const std::string& id, const std::string& tgt_id) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  if (auto* cap = CapabilityOf<TargetCapability>(**c)) return cap->GetTarget(tgt_id);
  return std::string();
}

base::Status DataCollectors::UpdateTarget(const std::string& id, const std::string& tgt_id, bool enabled,
                                          const std::string& name, const std::string& options) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  if (auto* cap = CapabilityOf<TargetSwitchCapability>(**c)) {
    if (auto st = cap->UpdateTarget(tgt_id, enabled, name, options); !st) return st;
  }
  return resave(*c);
}

Result<std::vector<std::string>> DataCollectors::ListTargets(const std::string& id) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  if (auto* cap = CapabilityOf<TargetCapability>(**c)) return cap->ListTargets();
  return std::vector<std::string>();
}

// Ends without a re-save, unlike the other operations here that change targets, so the stored
// record is not rewritten.
base::Status DataCollectors::ClearTargets(const std::string& id) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  if (auto* cap = CapabilityOf<TargetRefreshCapability>(**c)) cap->ClearTargets();
  return base::Ok();
}

base::Status DataCollectors::EnableTarget(const std::string& id, const std::string& tgt_id) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  if (auto* cap = CapabilityOf<TargetSwitchCapability>(**c)) {
    if (auto st = cap->EnableTarget(tgt_id); !st) return st;
  }
  return resave(*c);
}

base::Status DataCollectors::DisableTarget(const std::string& id, const std::string& tgt_id) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  if (auto* cap = CapabilityOf<TargetSwitchCapability>(**c)) {
    if (auto st = cap->DisableTarget(tgt_id); !st) return st;
  }
  return resave(*c);
}

// ---- Debug capture ----

std::optional<std::string> DebugFolderName(std::string_view name) {
  // As a path component "." would name the parent folder itself and ".." the one above it, and an
  // empty name adds no component, so none of them can be a folder of its own.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string out(name);
  // Replacing both separators and the NUL byte keeps the name to one path component: "a/b" becomes
  // "a_b" and "../x" becomes ".._x". Different names can map to one folder, as "a/b" and "a_b" do,
  // and then share its log.
  for (char& ch : out) {
    if (ch == '/' || ch == '\\' || ch == '\0') ch = '_';
  }
  return out;
}

namespace {

// One open debug file, shared by the hook's copies. Each line is written with one write() under the
// lock, so lines from concurrent callers never interleave.
struct DebugFile {
  std::mutex mu;
  int fd = -1;
  ~DebugFile() {
    // Covers a hook that is dropped without a close call. After a close call fd is -1, so the
    // descriptor is not closed twice.
    if (fd >= 0) ::close(fd);
  }
};

// Builds one JSON object per line, leaving out msg or error when empty. A writer failure gives an
// empty string, which the hook takes as nothing to write.
std::string debugLine(const std::string& id, const std::string& name, std::string_view msg, std::string_view err) {
  std::string out;
  platform::json::WriteOptions opts;
  // The newline is part of the returned text, so it goes out in the same write as the object.
  opts.trailing_newline = true;
  platform::json::Writer w(&out, opts);
  w.BeginObject()
      .Member("ts", platform::timefmt::Format(base::Time::Now(), "2006-01-02 03:04:05 PM MST"))
      .Member("id", id)
      .Member("name", name)
      .MemberOmitEmpty("msg", msg)
      .MemberOmitEmpty("error", err)
      .EndObject();
  if (!w.Finish()) return "";
  return out;
}

}  // namespace

base::Status DataCollectors::StartDebug(const std::string& id) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  // The hook keeps its own copy of this name, so a rename during a capture changes neither the
  // folder nor the name in the lines.
  const std::string name = (*c)->GetName();
  const auto folder_name = DebugFolderName(name);
  if (!folder_name) return std::unexpected(ErrDebugDir);
  const fs::path root = fs::path(options_.app_dir) / "debug" / "datacollectors";
  const fs::path folder = root / *folder_name;
  if (!internal::MkdirAll(folder, 0766)) return std::unexpected(ErrDebugDir);
  // The folder must be the one inside debug/datacollectors, not a link to elsewhere.
  std::error_code ec;
  auto real_root = fs::canonical(root, ec);
  // The second call runs only if the first succeeded; a success would clear ec and hide the first
  // error. With a folder linked to /tmp/x, the real parent is /tmp, which differs from real_root,
  // and the capture is refused.
  auto real_folder = ec ? fs::path() : fs::canonical(folder, ec);
  if (ec || real_folder.parent_path() != real_root) return std::unexpected(ErrDebugDir);

  const std::string path = (real_folder / "debug.log").string();
  // Shared ownership gives every copy of the hook the same descriptor and lock, so a close through
  // one copy ends writing through all of them.
  auto file = std::make_shared<DebugFile>();
  // O_APPEND puts each write at the end and keeps earlier captures, O_NOFOLLOW fails if debug.log
  // is itself a link, and O_CLOEXEC keeps the descriptor out of programs this process executes.
  file->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0655);
  if (file->fd < 0) return std::unexpected(ErrDebugFile);

  DebugHook hook = [file, id, name](std::string_view msg, std::string_view err, bool close) {
    std::lock_guard lock(file->mu);
    // Calls that arrive after the close, a second close included, do nothing.
    if (file->fd < 0) return;
    if (close) {
      ::close(file->fd);
      file->fd = -1;
      return;
    }
    const std::string line = debugLine(id, name, msg, err);
    // Capture is best effort: the result of the write is dropped, so a full disk does not reach
    // the collector as an error.
    if (!line.empty()) (void)!::write(file->fd, line.data(), line.size());
  };
  return (*c)->StartDebug(std::move(hook));
}

// Only an unknown id is an error; what the collector answers to the stop is ignored.
base::Status DataCollectors::StopDebug(const std::string& id) {
  auto c = GetDataCollector(id);
  if (!c) return std::unexpected(c.error());
  (void)(*c)->StopDebug();
  return base::Ok();
}

// False stands both for an unknown id and for a collector whose debug is off.
bool DataCollectors::GetDebug(const std::string& id) {
  auto c = GetDataCollector(id);
  return c && (*c)->GetDebugStatus();
}

Result<std::vector<std::string>> DataCollectors::GetSerialPorts() {
  auto ports = platform::serial::GetPortsList();
  // A failed listing and an empty one give the same error, so a successful result holds at least
  // one port.
  if (!ports || ports->empty()) return std::unexpected(ErrNoSerialPorts);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& p : *ports) {
    // The set takes a copy before the name is moved out, and only the first occurrence is kept, in
    // listing order: a, b, a gives a, b.
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vaxo::datacollectors

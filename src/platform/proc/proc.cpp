/*
 * Reads process facts from the proc file system and sends signals. SystemLister finds the numeric
 * folders in /proc and hands each lookup to ReadProcess, which takes its root folder as a
 * parameter and so can read another tree of the same layout. A process may end between listing and
 * lookup, so a number from Pids can still fail in Info.
 */
#include "platform/proc/proc.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace vaxo::platform::proc {

namespace fs = std::filesystem;

namespace {

// The whole text must be a number: "12a" fails although `*out` already holds 12, so use `*out`
// only on true.
bool parseInt(std::string_view s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

class SystemLister final : public Lister {
 public:
  base::Result<std::vector<int>> Pids() override {
    std::vector<int> out;
    std::error_code ec;
    // The error_code forms report failures without throwing; a failed step ends the loop and is
    // examined after it.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      int pid = 0;
      // Skips entries that are not processes, such as "self".
      if (parseInt(it->path().filename().string(), &pid)) out.push_back(pid);
    }
    if (ec) return base::Fail(fmt::format("reading /proc: {}", ec.message()));
    // Directory order is unspecified; sorting gives callers ascending numbers.
    std::sort(out.begin(), out.end());
    return out;
  }
  base::Result<ProcessInfo> Info(int pid) override { return ReadProcess("/proc", pid); }
  base::Status Signal(int pid, int sig) override {
    if (::kill(pid, sig) != 0) return base::Fail(std::strerror(errno));
    return base::Ok();
  }
  base::Result<std::string> SelfExe() override {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Fail(fmt::format("reading /proc/self/exe: {}", ec.message()));
    return p.string();
  }
  // The real user id, the same one that ReadProcess takes from the status file.
  uint32_t SelfUID() override { return static_cast<uint32_t>(::getuid()); }
};

}  // namespace

std::shared_ptr<Lister> System() {
  // Created on first use, which the language makes thread-safe, and shared by all callers.
  static const std::shared_ptr<Lister> lister = std::make_shared<SystemLister>();
  return lister;
}

base::Result<ProcessInfo> ReadProcess(const std::string& proc_root, int pid) {
  const fs::path dir = fs::path(proc_root) / std::to_string(pid);
  std::ifstream status(dir / "status");
  if (!status) return base::Fail(fmt::format("process {} not found", pid));
  ProcessInfo info;
  info.pid = pid;
  bool have_name = false, have_parent = false, have_uid = false;
  std::string line;
  while (std::getline(status, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Both views point into `line` and hold only until the next getline.
    std::string_view key(line.data(), colon);
    std::string_view value(line);
    value.remove_prefix(colon + 1);
    while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.remove_prefix(1);
    if (key == "Name") {
      info.name = std::string(value);
      have_name = true;
    } else if (key == "PPid") {
      have_parent = parseInt(value, &info.parent);
    } else if (key == "Uid") {
      // The line lists several ids and the real one comes first: "1000\t1001\t1001\t1001" gives
      // 1000.
      std::string_view first = value.substr(0, value.find_first_of("\t "));
      int uid = 0;
      have_uid = parseInt(first, &uid);
      info.uid = static_cast<uint32_t>(uid);
    }
  }
  // All three fields are required, so a status cut short yields an error and not a half-filled
  // result.
  if (!have_name || !have_parent || !have_uid) return base::Fail(fmt::format("process {}: unreadable status", pid));
  std::error_code ec;
  auto exe = fs::read_symlink(dir / "exe", ec);
  // The path is optional: kernel threads have none, and reading another user's link may be denied.
  if (!ec) info.exe = exe.string();
  return info;
}

}  // namespace vaxo::platform::proc

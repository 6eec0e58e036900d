// The command record: construction, settings, JSON, environment entries, argument splitting, and the
// package's short-lived tasks.
#include <condition_variable>
#include <filesystem>
#include <list>
#include <utility>

#include <nlohmann/json.hpp>

#include "datacollectors/custom/custom.h"
#include "flags/flags.h"
#include "platform/chan/pool.h"
#include "platform/ids/ids.h"
#include "platform/json/bind.h"
#include "platform/json/codec.h"
#include "platform/json/writer.h"
#include "platform/proc/child.h"
#include "platform/text/number.h"

namespace vaxo::datacollectors::custom {

namespace json = platform::json;

namespace {

// The tasks of every group that are running, for WaitIdle.
std::mutex goMu;
std::condition_variable goCv;
// Guarded by goMu. It is raised before a task's thread starts and lowered as the task's last act,
// with goCv signalled then.
int goRunning = 0;

// The group whose task this thread runs, so that a group destroyed by one of its own tasks does not wait
// for that task.
thread_local const void* currentRuns = nullptr;

Runs& packageRuns() {
  // Built on first use. Its destructor at program exit waits for the tasks still running.
  static Runs runs;
  return runs;
}

}  // namespace

// Normalising removes doubled slashes and a leading dot: "/opt/app/" gives "/opt/app/plugins", and
// an empty AppDir gives "plugins", relative to the working directory.
std::string PluginsDir() {
  std::string app = flags::Get().AppDir;
  if (app.empty()) app = ".";
  return std::filesystem::path(app + "/plugins").lexically_normal().string();
}

// ---- Task groups ----

struct Runs::State {
  // Guards all fields below. The state is shared by the group and each of its tasks, so a task can
  // still record its end after the Runs object has gone.
  std::mutex mu;
  std::condition_variable cv;  // a task ended
  bool closed = false;
  std::list<platform::chan::NamedThread> running;  // a task moves its own handle to `ended` as it ends
  // A thread cannot join itself, so its handle waits here until the next Go, WaitIdle or the
  // destructor joins it.
  std::vector<platform::chan::NamedThread> ended;

  // Empties the list under the lock and leaves joining to the caller, outside it, so other tasks
  // can end meanwhile.
  std::vector<platform::chan::NamedThread> takeEnded() {
    std::lock_guard lock(mu);
    return std::exchange(ended, {});
  }
};

Runs::Runs() : state_(std::make_shared<State>()) {}

Runs::~Runs() {
  State& st = *state_;
  const bool own = currentRuns == &st;
  std::unique_lock lock(st.mu);
  // Set before the wait, so no new task can join the group while it drains.
  st.closed = true;
  // If one of three tasks destroys the group, the count must fall from 3 to 1, not 0: the last
  // entry is the caller itself, which is why front() below is this thread.
  st.cv.wait(lock, [&] { return st.running.size() == (own ? 1u : 0u); });
  if (own) st.running.front().detach();  // this very thread: it ends once this destructor has returned
  std::vector<platform::chan::NamedThread> ended = std::exchange(st.ended, {});
  lock.unlock();
  for (auto& t : ended) t.join();  // they have returned: the waits are short
}

// Starts fn on a thread of its own, or returns false without running it when the group is closed.
// Joining the ended threads first keeps finished handles from piling up.
bool Runs::Go(std::function<void()> fn) {
  for (auto& t : state_->takeEnded()) t.join();
  std::lock_guard lock(state_->mu);
  if (state_->closed) return false;
  {
    // Taken inside the group's lock. The task takes the two locks one after the other, not nested,
    // so the order here cannot deadlock with it.
    std::lock_guard count(goMu);
    ++goRunning;
  }
  // List iterators stay valid while other entries come and go, so the task can keep this one to
  // find its own handle.
  auto it = state_->running.emplace(state_->running.end());
  // The task cannot end before its handle is stored: it takes the lock held here first.
  *it = platform::chan::NamedThread("custom-run", platform::chan::kDefaultStack, [state = state_, it, fn = std::move(fn)]() mutable {
    currentRuns = state.get();
    fn();
    fn = nullptr;  // what it holds (its command, that command's group) goes while the task still counts as running
    currentRuns = nullptr;
    {
      std::lock_guard lock(state->mu);
      // The handle is moved out before the entry is erased; erasing first would destroy the handle
      // of the thread that is running.
      state->ended.push_back(std::move(*it));
      state->running.erase(it);
      state->cv.notify_all();
    }
    // Lowered last, so when the package's WaitIdle sees zero, each task has already left its
    // group's running list.
    std::lock_guard count(goMu);
    --goRunning;
    goCv.notify_all();
  });
  return true;
}

// Refuses new tasks only; those already running go on, and WaitIdle is the call that waits for
// them.
void Runs::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
}

void Runs::Open() {
  std::lock_guard lock(state_->mu);
  state_->closed = false;
}

// Returns false if tasks are still running when the bound ends; those that have ended are joined
// either way. A task that calls this on its own group waits out the whole bound, as it counts as
// running itself.
bool Runs::WaitIdle(platform::base::Duration bound) {
  bool idle;
  {
    std::unique_lock lock(state_->mu);
    idle = state_->cv.wait_for(lock, bound.Chrono(), [&] { return state_->running.empty(); });
  }
  for (auto& t : state_->takeEnded()) t.join();
  return idle;
}

void Go(std::function<void()> fn) { (void)packageRuns().Go(std::move(fn)); }

bool WaitIdle(platform::base::Duration bound) {
  std::unique_lock lock(goMu);
  return goCv.wait_for(lock, bound.Chrono(), [] { return goRunning == 0; });
}

// ---- Environment and command line ----

std::optional<std::string> EnvValue(const EnvEntry& e) {
  // Gives KEY=text for the process environment, or nothing if the value is not valid JSON, does
  // not match its type or has an unknown type.
  auto v = json::Decode(e.Value);
  if (!v) return std::nullopt;
  if (e.Type == "JSON") {
    std::string out;
    json::Writer w(&out);
    w.Raw(e.Value);
    if (!w.Finish()) return std::nullopt;
    return e.Key + "=" + out;
  }
  if (e.Type == "bool") {
    if (!v->IsBool()) return std::nullopt;
    return e.Key + "=" + (v->AsBool() ? "true" : "false");
  }
  if (e.Type == "number") {
    // A number must arrive as a JSON string: "42" gives KEY=42, while a bare 42 is refused. It is
    // parsed in base 10 as a 32-bit value and printed anew, so "007" becomes 7.
    const std::string* s = v->IfString();
    if (s == nullptr) return std::nullopt;
    auto n = platform::text::ParseInt(*s, 10, 32);
    if (!n) return std::nullopt;
    return e.Key + "=" + std::to_string(*n);
  }
  if (e.Type == "string") {
    const std::string* s = v->IfString();
    if (s == nullptr) return std::nullopt;
    return e.Key + "=" + *s;
  }
  return std::nullopt;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = line.find_first_not_of(kSpace);
  // A blank line still gives one element, an empty string, so the result is not empty for any
  // input.
  if (b == std::string_view::npos) return {""};
  line = line.substr(b, line.find_last_not_of(kSpace) - b + 1);
  std::vector<std::string> out;
  while (true) {
    // Splits at each single space, with no meaning given to quotes: "a  b" gives "a", "" and "b".
    // The other blanks in kSpace are trimmed at the ends but stay inside a piece.
    size_t at = line.find(' ');
    out.emplace_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

// ---- JSON ----

void BindCommandConfig(json::Binder& b, CommandConfig* c) {
  // Fields missing from the text keep what c already holds, which is what makes a partial update
  // work.
  b.Field("name", &c->Name)
      .Field("id", &c->ID)
      .Field("isDaemon", &c->IsDaemon)
      .Field("isEnabled", &c->IsEnabled)
      .Field("executable", &c->Executable)
      .Field("options", &c->Options)
      .Field("timeout", &c->Timeout)
      .Field("schedulerType", &c->Type)
      .Field("at", &c->At)
      .Field("duration", &c->Duration)
      .Field("unit", &c->Unit)
      .Raw("settings", &c->Settings);
  // A null list and an empty one stay distinct: null resets Environment and is written back as
  // null, while [] is written as [].
  if (const nlohmann::json* env = b.Find("env"); env != nullptr && env->is_null()) {
    c->Environment.reset();
  } else {
    b.Custom("env", "[]custom.EnvEntry", [&](const nlohmann::json& list) {
      if (!list.is_array()) return false;
      std::vector<EnvEntry> entries;
      bool ok = true;
      // A bad item makes the result false but does not end the loop, so the remaining items are
      // still read.
      for (const auto& item : list) {
        if (!item.is_object()) {
          ok = false;
          continue;
        }
        EnvEntry e;
        json::Binder eb(item, "custom.EnvEntry");
        eb.Field("key", &e.Key).Field("type", &e.Type);
        // Kept as JSON text, the form EnvValue decodes: true is stored as true, and a string keeps
        // its quotes.
        if (const nlohmann::json* v = eb.Find("value")) e.Value = v->dump();
        ok = ok && eb.ok();
        entries.push_back(std::move(e));
      }
      c->Environment = std::move(entries);
      return ok;
    });
  }
  b.Raw("pluginConfig", &c->PluginConfig).Field("status", &c->Status).Field("message", &c->Message);
}

void WriteCommandConfig(json::Writer& w, const CommandConfig& c) {
  auto raw = [&w](std::string_view key, const std::string& text) {
    w.Key(key);
    // Raw text cannot be empty in JSON, so a setting never given is written as null. Read back, it
    // holds the text null rather than nothing.
    if (text.empty()) w.Null();
    else w.Raw(text);
  };
  w.BeginObject()
      .Member("name", c.Name)
      .Member("id", c.ID)
      .Member("isDaemon", c.IsDaemon)
      .Member("isEnabled", c.IsEnabled)
      .Member("executable", c.Executable)
      .Member("options", c.Options)
      .Member("timeout", c.Timeout)
      .Member("schedulerType", c.Type)
      .Member("at", c.At)
      .Member("duration", c.Duration)
      .Member("unit", c.Unit);
  raw("settings", c.Settings);
  w.Key("env");
  if (!c.Environment) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : *c.Environment) {
      w.BeginObject().Member("key", e.Key).Member("type", e.Type).MemberRaw("value", e.Value).EndObject();
    }
    w.EndArray();
  }
  raw("pluginConfig", c.PluginConfig);
  w.Member("status", c.Status).Member("message", c.Message).EndObject();
}

// ---- Construction and settings ----

CommandOption WithExecutable(std::string path) {
  // The option owns its path and applies it through a copy of the settings. Reading and storing
  // are two separate locks, so it suits a command no other thread is changing.
  return [path = std::move(path)](Command& c) {
    auto cfg = c.Config();
    cfg.Executable = path;
    c.SetConfig(std::move(cfg));
  };
}
CommandOption WithExecOptions(std::string options) {
  return [options = std::move(options)](Command& c) {
    auto cfg = c.Config();
    cfg.Options = options;
    c.SetConfig(std::move(cfg));
  };
}
CommandOption WithOutCh(std::shared_ptr<processor::Publisher> out) {
  return [out = std::move(out)](Command& c) { c.SetOutCh(out); };
}
CommandOption WithTimeout(int64_t seconds) {
  return [seconds](Command& c) {
    auto cfg = c.Config();
    cfg.Timeout = seconds;
    c.SetConfig(std::move(cfg));
  };
}

CommandPtr NewCommand(const std::vector<CommandOption>& options) {
  auto c = std::make_shared<Command>();
  // Options apply in the order given, so of two that set the same field the later one wins.
  for (const auto& o : options) o(*c);
  return c;
}

// Each command starts with a fresh id; decoding text that has an id field replaces it, which lets
// stored commands keep theirs.
Command::Command() { cfg_.ID = platform::ids::NewString(); }

Command::~Command() {
  validation_.request_stop();
  std::lock_guard lock(procMu_);
  // Kills the whole process group with SIGKILL, so that children the plug-in started in that group
  // go with it.
  if (cmd_) (void)cmd_->KillGroup(9);
}

// Returns a copy, so callers work on the settings without holding the lock, and changes take
// effect only through SetConfig.
CommandConfig Command::Config() const {
  std::lock_guard lock(cfgMu_);
  return cfg_;
}

void Command::SetConfig(CommandConfig c) {
  std::lock_guard lock(cfgMu_);
  cfg_ = std::move(c);
}

std::string Command::ID() const {
  std::lock_guard lock(cfgMu_);
  return cfg_.ID;
}

platform::base::Status Command::Decode(std::string_view text) {
  // Binding goes into a copy that is stored only on success, so text that fails halfway leaves the
  // command unchanged.
  CommandConfig c = Config();
  auto st = json::Bind(text, [&](json::Binder& b) { BindCommandConfig(b, &c); });
  if (!st) return platform::base::Fail(st.error().Text());
  SetConfig(std::move(c));
  return platform::base::Ok();
}

platform::base::Result<std::string> Command::JSON() const {
  CommandConfig c = Config();
  std::string out;
  json::Writer w(&out);
  WriteCommandConfig(w, c);
  if (auto st = w.Finish(); !st) return std::unexpected(st.error());
  return out;
}

void Command::SetOutCh(std::shared_ptr<processor::Publisher> out) {
  // cfgMu_ guards the output, the task group and the input bytes as well as the settings.
  std::lock_guard lock(cfgMu_);
  outCh_ = std::move(out);
}

std::shared_ptr<processor::Publisher> Command::OutCh() const {
  std::lock_guard lock(cfgMu_);
  return outCh_;
}

void Command::SetRuns(std::shared_ptr<Runs> runs) {
  std::lock_guard lock(cfgMu_);
  runs_ = std::move(runs);
}

void Command::SetInBuf(std::string bytes) {
  std::lock_guard lock(cfgMu_);
  inBuf_ = std::move(bytes);
}

}  // namespace vaxo::datacollectors::custom

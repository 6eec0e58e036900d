// Loading, scanning and calling decoders.
#include "datacollectors/javascriptmanager/javascriptmanager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stop_token>
#include <system_error>

#include <fmt/format.h>

#include "platform/chan/clock.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::javascriptmanager {

namespace js = platform::js;
namespace chan = platform::chan;

namespace {

constexpr std::string_view kTag = "codec.execute";
constexpr std::string_view kExt = ".js";

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// mkdir -p with `mode` for each folder made.
bool mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return false;
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Walks `dir` in lexical order, entering real folders only; calls `fn` with each other entry's path,
// base name and lstat information.
template <typename F>
void walk(const std::string& dir, int depth, F&& fn) {
  if (depth > 32) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(path, depth + 1, fn);
      continue;
    }
    fn(path, n, st);
  }
}

// Whether `file` resolves to a place inside `dir` (both made canonical).
bool inside(const std::string& dir, const std::string& file) {
  char* real_dir = ::realpath(dir.c_str(), nullptr);
  char* real_file = ::realpath(file.c_str(), nullptr);
  bool ok = false;
  if (real_dir != nullptr && real_file != nullptr) {
    std::string_view d = real_dir;
    std::string_view f = real_file;
    ok = f.size() > d.size() + 1 && f.substr(0, d.size()) == d && (f[d.size()] == '/' || d == "/");
  }
  std::free(real_dir);
  std::free(real_file);
  return ok;
}

// Ends the watchdog of one call: once Finish has run, the timer and the context can no longer reach the
// interpreter, so an interruption never lands on a later call.
struct Watch {
  std::mutex mu;
  js::VM* vm = nullptr;  // null once the call is over

  void Fire(const char* reason) {
    std::lock_guard lock(mu);
    if (vm != nullptr) vm->Interrupt(reason);
  }
  void Finish() {
    std::lock_guard lock(mu);
    vm = nullptr;
  }
};

// Interrupts `vm` with "timeout" once `limit` has passed and with "context canceled" when `ctx` ends,
// for as long as it lives: what the VM runs after it went is never interrupted by it.
class Watchdog {
 public:
  Watchdog(js::VM& vm, const chan::Context& ctx, base::Duration limit) : watch_(std::make_shared<Watch>()) {
    watch_->vm = &vm;
    auto w = watch_;
    timer_ = chan::SystemClock().AfterFunc(limit, [w] { w->Fire("timeout"); });
    on_cancel_.emplace(ctx.StopToken(), [w] { w->Fire("context canceled"); });
  }
  ~Watchdog() {
    // Before the context's callback goes: once Finish has run, neither the timer nor the context reaches
    // the VM.
    timer_.Stop();
    watch_->Finish();
    on_cancel_.reset();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::shared_ptr<Watch> watch_;
  chan::Timer timer_;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
};

}  // namespace

const base::Error ErrBusy = base::Error::Sentinel("decoders busy");

void JSManager::Init() {
  {
    std::unique_lock lock(mu_);
    scripts_.clear();
  }
  struct stat st {};
  if (::stat(Path.c_str(), &st) != 0 && !mkdirAll(Path, 0755)) {
    rlog::Error("JSManager.Init", "Error in creating decoders directory in the application directory path");
  }
}

std::pair<std::vector<std::string>, std::vector<std::string>> JSManager::ScanDirectory() {
  std::vector<std::string> all;
  std::vector<std::string> updated;
  struct stat st {};
  if (::stat(Path.c_str(), &st) != 0) return {all, updated};
  walk(Path, 0, [&](const std::string&, const std::string& base, const struct stat& info) {
    if (!endsWith(base, kExt)) return;
    std::string name = base.substr(0, base.size() - kExt.size());
    all.push_back(name);
    std::shared_ptr<Script> loaded = Get(name);
    if (loaded != nullptr && static_cast<int64_t>(info.st_mtime) > loaded->modifiedTime) updated.push_back(name);
  });
  return {all, updated};
}

void JSManager::LoadScripts() {
  for (const std::string& name : ScanDirectory().first) (void)LoadScript(name);
}

base::Status JSManager::SoftLoadScripts() {
  for (const std::string& name : ScanDirectory().second) (void)LoadScript(name);
  return base::Ok();
}

std::shared_ptr<Script> JSManager::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = scripts_.find(name);
  return it == scripts_.end() ? nullptr : it->second;
}

base::Status JSManager::LoadScript(const std::string& name) {
  return loadScript(name, chan::Context::Background(), Script::kDefaultTimeout);
}

base::Status JSManager::loadScript(const std::string& name, const chan::Context& ctx, int64_t limit_seconds,
                                   bool first) {
  // A decoder always lies directly in the folder: no separators, no NUL, and no symlink that leads out.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return base::Fail("decoder not found");
  }
  const std::string file = Path + "/" + name + std::string(kExt);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !inside(Path, file)) return base::Fail("decoder not found");

  auto vm = js::VM::New(js_options_);
  if (!vm) return base::Fail(vm.error());
  std::string source;
  if (!S_ISREG(st.st_mode)) return base::Fail("error reading decoder");  // a FIFO would block the read
  {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (!in.good() || !S_ISREG(st.st_mode)) return base::Fail("error reading decoder");
    source = std::move(buf).str();
  }
  auto program = (*vm)->Compile(source, "decoder");
  if (!program) return base::Fail(fmt::format("compilation error: {}", program.error().Text()));

  auto script = std::make_shared<Script>();
  script->vm = std::move(*vm);
  script->compiledProgram = std::move(*program);
  script->modifiedTime = static_cast<int64_t>(st.st_mtime);

  // A failed reload takes the stale version out; a failed first load has nothing of its own to take out.
  auto remove = [&] {
    if (first) return;
    std::unique_lock lock(mu_);
    scripts_.erase(name);
  };
  // The file's own code is limited as a call is: a loop at its top level ends too. What it returned
  // goes before the VM may (when another call's load came first).
  {
    base::Result<js::Ref> ran = base::Fail("not run");
    {
      Watchdog watchdog(*script->vm, ctx, base::Duration::Seconds(std::max<int64_t>(limit_seconds, 0)));
      ran = script->vm->Run(script->compiledProgram);
    }
    if (!ran) {
      remove();
      return base::Fail(fmt::format("{}: {}", file, ran.error().Text()));
    }
  }
  js::Ref decode = script->vm->Global(script->DecodeFn);
  if (!script->vm->IsFunction(decode)) {
    remove();
    return base::Fail(fmt::format("{}: 'decode' function not found", file));
  }
  script->decodeFn = std::move(decode);
  if (js::Ref encode = script->vm->Global(script->EncodeFn); script->vm->IsFunction(encode)) {
    script->encodeFn = std::move(encode);
  }

  std::shared_ptr<Script> old;
  {
    std::unique_lock lock(mu_);
    std::shared_ptr<Script>& stored = scripts_[name];
    if (first && stored != nullptr) {
      old = std::move(script);  // another call's load came first: its VM is the decoder's
    } else {
      old = std::exchange(stored, std::move(script));
    }
  }
  return base::Ok();  // `old` goes here, outside the lock (a call may still hold it)
}

Result<std::string> JSManager::Execute(const chan::Context& ctx, const std::string& name,
                                       const base::ValueMap& context, const base::Value& message,
                                       int64_t limit_seconds) {
  // A run slot first, before anything waits: a call that cannot have one holds no worker.
  if (runs_.fetch_add(1) >= max_runs_) {
    runs_.fetch_sub(1);
    return std::unexpected(ErrBusy);
  }
  struct Slot {
    std::atomic<int>& runs;
    ~Slot() { runs.fetch_sub(1); }
  } slot{runs_};

  const int64_t limit = limit_seconds != 0 ? limit_seconds : Script::kDefaultTimeout;
  std::shared_ptr<Script> script = Get(name);
  if (script == nullptr) {
    if (auto loaded = loadScript(name, ctx, limit, true); !loaded) {
      rlog::Error(kTag, "Error while compiling codec {}: {}", name, loaded.error().Text());
      return base::Fail(fmt::format("error while loading decoder: {}", loaded.error().Text()));
    }
    script = Get(name);
    if (script == nullptr) return base::Fail("error while loading decoder: decoder not found");
  }

  std::lock_guard exec(script->execMu);
  js::VM& vm = *script->vm;
  // An interruption left by the last call is taken back first: the heap grants no memory while one is
  // pending. Cleared before the watchdog is armed, so an interruption it makes at once (a limit already
  // spent, a context already ended) stands.
  vm.ClearInterrupt();
  // The globals and the arguments are the same two objects, as the decoder sees them. A heap that the
  // decoder filled to its cap has no room for them: the call fails as a throwing decoder's does.
  js::Ref context_value;
  js::Ref message_value;
  auto prepare = [&]() -> base::Status {
    auto c = vm.ToValue(base::Value(context));
    if (!c) return std::unexpected(c.error());
    context_value = std::move(*c);
    auto m = vm.ToValue(message);
    if (!m) return std::unexpected(m.error());
    message_value = std::move(*m);
    if (auto st = vm.SetGlobal("msg", message_value); !st) return st;
    return vm.SetGlobal("context", context_value);
  };
  if (auto set = prepare(); !set) {
    rlog::Error(kTag, "Error calling decoder function: {}", set.error().Text());
    return base::Fail(fmt::format("error calling decoder function, {}", set.error().Text()));
  }
  Watchdog watchdog(vm, ctx,
                     base::Duration::Seconds(std::max<int64_t>(limit_seconds != 0 ? limit_seconds : script->Timeout, 0)));
  auto out = vm.Call(script->decodeFn, nullptr, {&context_value, &message_value});
  if (!out) {
    rlog::Error(kTag, "Error calling decoder function: {}", out.error().Text());
    return base::Fail(fmt::format("error calling decoder function, {}", out.error().Text()));
  }
  auto json = vm.ToObjectJSON(*out);
  if (!json) return base::Fail("error serializing result object");
  return json;
}

Result<std::string> ExecuteScript(JSManager* manager, const chan::Context& ctx, const std::string& name,
                                  const base::ValueMap& context, const base::Value& message, int64_t limit_seconds) {
  if (manager == nullptr) {
    rlog::Error(kTag, "Error while compiling codec {}: {}", name, "decoder not found");
    return base::Fail("error while loading decoder: decoder not found");
  }
  return manager->Execute(ctx, name, context, message, limit_seconds);
}

}  // namespace vaxo::datacollectors::javascriptmanager

// Entry of the vaxo server: configuration file, command line, service control or running the server.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>

#include "flags/flags.h"
#include "main/banner.h"
#include "main/cmdline.h"
#include "main/lockfile.h"
#include "main/profile.h"
#include "main/stdlog.h"
#include "platform/base/descriptors.h"
#include "platform/chan/pool.h"
#include "platform/lineedit/lineedit.h"
#include "platform/service/service.h"
#include "platform/text/quote.h"
#include "start/cli.h"
#include "start/cli_services.h"
#include "start/start.h"
#include "utils/fatal.h"
#include "version/version.h"

namespace fs = std::filesystem;
using namespace vaxo;
using mainentry::StdFatal;
using mainentry::StdLog;

namespace {

std::string ExecutableDir() {
  std::string exe = platform::service::ExecutablePath();
  return exe.empty() ? fs::current_path().string() : fs::path(exe).parent_path().string();
}

// Reads trvaxo.toml beside the executable when it exists. Gives 0, or the exit status of a failure, which
// is fatal.
int LoadConfigFile(const std::string& exe_dir) {
  fs::path path = fs::path(exe_dir) / flags::kConfigFileName;
  flags::Config cfg;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    auto decoded = flags::DecodeConfig(ss.str());
    if (!decoded) return StdFatal(decoded.error().Text());
    if (auto st = flags::ValidateConfig(*decoded); !st) {
      return StdFatal(fmt::format("Configuration validation failed in {}: {}", path.string(), st.error().Text()));
    }
    cfg = *decoded;
  }
  flags::Apply(cfg, exe_dir, version::kConsoleDebug);
  return 0;
}

// Standard error goes to the null device, unless console debugging is on.
void RedirectStdErr() {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) {
    fmt::print("Error creating file: open /dev/null: {}\n", std::strerror(errno));
    std::exit(1);
  }
  int saved = ::dup(STDERR_FILENO);
  if (::dup2(null_fd, STDERR_FILENO) < 0) {
    fmt::print("Error redirecting stderr: {}\n", std::strerror(errno));
    std::exit(1);
  }
  ::close(null_fd);
  if (flags::Get().ConsoleDebug == "1" && saved >= 0) ::dup2(saved, STDERR_FILENO);
  if (saved >= 0) ::close(saved);
}

platform::service::Description ServiceDescription() {
  platform::service::Description d;
  d.Name = "TRVAXO";
  d.DisplayName = "Trellivox VAXO";
  d.Description = "IoT Data Manager";
  d.Options = {{"Restart", "on-success"}, {"SuccessExitStatus", "1 2 8 SIGKILL"}};
  // A service has no terminal for the shell.
  d.Arguments = {"-noshell"};
  return d;
}

// Settings of the service manager interface; the environment can point them elsewhere (tests).
platform::service::Settings ServiceSettings() {
  platform::service::Settings s;
  if (const char* dir = std::getenv("VAXO_SERVICE_UNIT_DIR"); dir != nullptr && *dir != '\0') s.UnitDir = dir;
  if (const char* cmd = std::getenv("VAXO_SYSTEMCTL"); cmd != nullptr && *cmd != '\0') s.Systemctl = cmd;
  return s;
}

platform::base::Status Control(platform::service::Service& svc, const std::string& action) {
  using platform::base::Fail;
  platform::base::Status st;
  if (action == "start") {
    st = svc.Start();
  } else if (action == "stop") {
    st = svc.Stop();
  } else if (action == "restart") {
    st = svc.Restart();
  } else if (action == "install") {
    st = svc.Install();
  } else if (action == "uninstall") {
    st = svc.Uninstall();
  } else if (action == "status") {
    auto state = svc.GetStatus();
    std::string app(version::kAppName);
    if (!state) {
      fmt::print("application service: {}\n", "unknown state");
      fmt::print("{} {}\n", "unknown state", app);
    } else if (*state == platform::service::State::Running) {
      fmt::print("application service {} is running\n", app);
    } else if (*state == platform::service::State::Stopped) {
      fmt::print("application service {} is not running\n", app);
    } else {
      fmt::print("{} {}\n", "unknown state", app);
    }
    return platform::base::Ok();
  } else {
    st = Fail(fmt::format("Unknown action {}", action));
  }
  if (!st) return Fail(fmt::format("Failed to {} {}: {}", action, "Trellivox VAXO", st.error().Text()));
  return st;
}

// The wrapper's task: the single-instance lock, the start sequence, then the shell (which runs the
// signal loop once it ends, or at once with -noshell). A fatal error ends the program the way a
// terminate signal does, with its status: the start sequence has taken down what it had started.
void Run() {
  std::string lock = mainentry::LockFilePath();
  long pid = 0;
  if (mainentry::IsRunning(lock, &pid)) {
    StdLog(fmt::format("Process found {}", pid));
    platform::service::Service::RequestStop(
        StdFatal("Another instance of Trellivox VAXO is already running on this machine"));
    return;
  }
  (void)mainentry::WriteLockFile(lock);
  if (!start::Start()) {
    platform::service::Service::RequestStop(1);
    return;
  }
  // Detached: it may wait for a line of input for ever. It ends the program only through RequestStop.
  std::thread([] {
    pthread_setname_np(pthread_self(), "shell");
    start::StartCLI();
  }).detach();
}

// The shell's quit (after its stop sequence) ends the program the way a terminate signal does: the service
// wrapper's Run returns and main returns with the status. The shell's thread has nothing more to do.
[[noreturn]] void ExitFromShell(int status) {
  std::fflush(nullptr);
  platform::service::Service::RequestStop(status);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe_dir = ExecutableDir();
  if (int status = LoadConfigFile(exe_dir); status != 0) return status;

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "vaxo";
  auto parsed = mainentry::ParseCommandLine(args);
  if (parsed.outcome == mainentry::ParseOutcome::Help) {
    std::fputs(mainentry::UsageText(program).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == mainentry::ParseOutcome::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), mainentry::UsageText(program).c_str());
    return 2;
  }
  const auto& opts = parsed.options;
  if (opts.version) {
    std::fputs(mainentry::VersionLine().c_str(), stdout);
    return 1;
  }
  if (!opts.positional.empty()) {
    std::puts("Error: Unexpected arguments provided.");
    std::fputs(mainentry::UsageText(program).c_str(), stderr);
    return 1;
  }
  if (opts.sample_config) {
    std::fputs(flags::SampleConfig(exe_dir).c_str(), stdout);
    return 1;
  }
  flags::Get().NoShell = opts.noshell;
  RedirectStdErr();

  platform::service::Service svc(ServiceDescription(), ServiceSettings());
  if (!opts.service.empty()) {
    if (auto st = Control(svc, opts.service); !st) {
      const std::vector<std::string> actions{"start", "stop", "restart", "install", "uninstall"};
      StdLog(fmt::format("Valid actions: {}\n", platform::text::QuoteList(actions)));
      return StdFatal(st.error().Text());
    }
    return 0;
  }

  // Threads that ask for no size get the deep stack: a collector's task may run a JavaScript decoder,
  // whose recursion through the interpreter's natives overflows the default stack (the js tests show it).
  platform::chan::SetProcessDefaultStack(platform::chan::kDeepStack);
  // Every listener leaves a reserve of descriptors free below the soft limit (platform/base/descriptors.h);
  // the hard limit is the room the system grants, so take it all.
  (void)platform::base::RaiseDescriptorLimit();
#ifdef __GLIBC__
  // Each thread that allocates under contention would get an arena of its own (two a core on a 32-bit
  // board, eight on 64-bit), and an arena keeps what a burst of big requests left in it. Two a lane of
  // the data path serve its busy threads (the HTTP I/O threads, transform workers, history lanes and
  // disk writers each number one a lane): two on a one- or two-core board, where fewer arenas keep the
  // memory small, and up to eight where the cores are many, so that bulk writes on four lanes do not
  // queue on two arenas' locks. The HTTP servers trim after big bodies (platform/http).
  ::mallopt(M_ARENA_MAX, static_cast<int>(2 * platform::chan::LanesForCores()));
#endif
  // Hang-up, quit and signal 7 are reported by the signal loop once the shell ends; block them in every
  // thread from here on (threads inherit the mask) so that only that loop takes them.
  sigset_t reported;
  sigemptyset(&reported);
  sigaddset(&reported, SIGHUP);
  sigaddset(&reported, SIGQUIT);
  sigaddset(&reported, SIGBUS);
  pthread_sigmask(SIG_BLOCK, &reported, nullptr);
  start::CLIServices().Exit = ExitFromShell;
  // The shutdown route ends the program the same way a terminate signal does.
  utils::SetExitHook([](int status) { platform::service::Service::RequestStop(status); });
  mainentry::StartProfiling(flags::Get().DbgProfile);
  // The start task is joined before main returns: the start sequence has ended by then (Stop waits for it).
  std::jthread starter;
  auto started = svc.Run(
      [&starter] {
        if (platform::service::Service::Interactive()) std::fputs(mainentry::BannerText().c_str(), stdout);
        starter = std::jthread([] {
          pthread_setname_np(pthread_self(), "start");
          Run();
        });
        return platform::base::Ok();
      },
      [] {
        if (start::GracefulRunning()) std::fputs("Interrupt received\nexit\n", stdout);
        start::Stop();
        return platform::base::Ok();
      });
  if (!started) StdLog("Error while running service " + started.error().Text());
  if (starter.joinable()) starter.join();
  mainentry::StopProfiling();
  std::fflush(nullptr);
  // The shell may be editing a line: give the terminal its settings back.
  platform::lineedit::RestoreTerminal();
  // The stop sequence has taken every component down; what still runs (logging, the shell waiting for a
  // line) only touches objects that live as long as the process.
  return platform::service::Service::ExitStatus();
}

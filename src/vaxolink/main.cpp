// vaxolink: carries JSON-RPC lines between an MCP client's standard input and output and the MCP
// endpoint of a VAXO server, over HTTP with server-sent events, reconnecting when the server goes away.
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vaxolink/connection.h"
#include "vaxolink/log.h"
#include "vaxolink/options.h"

using namespace vaxolink;

int main(int argc, char** argv) {
  // Every thread inherits this mask: the signals are taken only by sigwait below. SIGUSR1 is the stdin
  // reader's wake-up call for a fatal error; SIGPIPE keeps its default.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = ParseOptions(args, DefaultLogFile());
  if (!parsed.run) {
    ssize_t ignored = ::write(2, parsed.message.data(), parsed.message.size());
    (void)ignored;
    return parsed.exitCode;
  }
  const Options& o = parsed.options;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  initLogging(o.logFile, o.logLevel, o.logMaxSize, o.logMaxBackups, o.logMaxAge);
  LogInfo("Starting Vaxolink", {Str("version", kVersion), Str("build", kBuildNum), Str("app", kAppName),
                                Str("server", o.config.ServerURL), Str("log_level", o.logLevel),
                                Str("log_file", o.logFile)});

  // Not destroyed: the tasks still running at the end are abandoned.
  auto* manager = new ConnectionManager(o.config);
  pthread_t mainThread = pthread_self();
  manager->SetFatalErrorHook([mainThread] { pthread_kill(mainThread, SIGUSR1); });

  if (MaybeError err = manager->Connect()) {
    LogError("Initial connection failed", {Str("error", *err)});
    manager->SetState(ConnectionState::Disconnected);
    manager->SignalReconnect();
  }
  manager->StartTasks();

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGINT || sig == SIGTERM) {
      LogInfo("Received shutdown signal", {Str("signal", sig == SIGINT ? "interrupt" : "terminated")});
      break;
    }
    if (auto err = manager->errorChan().TryRecv()) {
      LogError("Fatal runtime error", {Str("error", *err)});
      break;
    }
  }
  manager->Shutdown();
  _exit(0);
}

// The JavaScript decoders: small scripts in the "codecs" folder of the application directory, one file
// each (<name>.js), that turn a device's own payload into readings. A decoder's file must leave a global
// function decode(context, msg); the HTTP data listener's routes call it by name:
//
//   // codecs/csvtemp.js
//   function decode(context, msg) {
//     var p = msg.split(",");
//     return {nodeID: p[0], metrics: {t: {value: parseFloat(p[1]), ptype: "float64", precision: 1}}};
//   }
//
//   auto json = ExecuteScript(ctx, "csvtemp", {{"source_ip", "10.0.0.5"}}, base::Value("room1,21.57"), 90);
//
// Each loaded decoder has its own interpreter, so its globals live on from call to call until the file
// is reloaded. Calls of one decoder run one at a time; different decoders run in parallel. Every call
// has a time limit (the caller's, or the decoder's Timeout of 120 s when the caller gives 0) and ends
// early when the caller's context ends; either stops the interpreter wherever the script is, also inside
// a built-in function. Each decoder's heap is capped (js::Options::memory_limit, 16 MB).
//
// At most `max_runs` calls run (or wait for their decoder) at once, 2 unless told otherwise: a call beyond
// that fails at once with ErrBusy. The data listeners run their handlers on 4 workers, so decoders that
// hang until their limit can take at most half of them, and the other routes keep theirs.
//
// Decoder names come from request URLs and bodies: a name holding "/" or a NUL, or whose file resolves
// (through a symlink) outside the folder, is "decoder not found".
//
// Thread safety: every operation may be called from any thread. Lock order: a decoder's execMu, then
// the registry's mu (a call takes mu only briefly to look the decoder up, never while it holds execMu
// for the call itself).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/chan/context.h"
#include "platform/js/js.h"

namespace vaxo::datacollectors::javascriptmanager {

namespace base = platform::base;
template <typename T>
using Result = base::Result<T>;

// One loaded decoder. The registry owns it; a call in progress keeps it alive across a reload.
class Script {
 public:
  // Declared first, so the Refs below go before their interpreter.
  std::unique_ptr<platform::js::VM> vm;
  platform::js::Ref compiledProgram;
  int64_t modifiedTime = 0;  // the file's modification time at load, whole seconds since the epoch
  static constexpr int64_t kDefaultTimeout = 120;
  int64_t Timeout = kDefaultTimeout;  // seconds; the limit of a call whose caller gives none
  std::string DecodeFn = "decode";
  std::string EncodeFn = "encode";
  platform::js::Ref decodeFn;
  platform::js::Ref encodeFn;  // empty when the script has no encode function
  std::mutex execMu;           // held for the whole of each call

  Script() = default;
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
};

// Execute's error when `max_runs` calls are already running: the caller should come back shortly.
extern const base::Error ErrBusy;

class JSManager {
 public:
  static constexpr int kDefaultMaxRuns = 2;

  explicit JSManager(std::string path, platform::js::Options js_options = {}, int max_runs = kDefaultMaxRuns)
      : Path(std::move(path)), js_options_(js_options), max_runs_(max_runs) {}
  JSManager(const JSManager&) = delete;
  JSManager& operator=(const JSManager&) = delete;

  // Empties the registry and creates the folder (mode 0755, with its parents) when it is missing; a
  // failure is logged ("Error in creating decoders directory in the application directory path").
  void Init();
  // Names of every *.js file under the folder and its subfolders (lexical order, symlinked folders not
  // entered), and of those among them whose loaded decoder is older than the file (whole seconds).
  std::pair<std::vector<std::string>, std::vector<std::string>> ScanDirectory();
  // Loads every listed name; results ignored.
  void LoadScripts();
  // Reloads the decoders whose file is newer; always succeeds.
  base::Status SoftLoadScripts();
  // Loads or reloads one decoder from <Path>/<name>.js. The file's top-level code runs within 120 s
  // ("<file>: timeout"). Errors: "decoder not found", "error reading decoder", "compilation error:
  // <message>", "<file>: <message>" when the program throws and "<file>: 'decode' function not found"
  // (both of these remove the decoder).
  base::Status LoadScript(const std::string& name);

  // Calls decoder `name` (loading it first when needed, which has the same limit and context) with
  // `context` and `message`, within `limit_seconds` (0: the decoder's Timeout) and until `ctx` ends.
  // Returns the result as JSON text.
  // Errors: ErrBusy, "error while loading decoder: <load error>", "error calling decoder function,
  // <error>" (an interruption's error is "timeout" or "context canceled"; a decoder that filled its heap
  // gives "Error: alloc failed") and "error serializing result object" (also for a result that is
  // undefined or null).
  Result<std::string> Execute(const platform::chan::Context& ctx, const std::string& name,
                              const base::ValueMap& context, const base::Value& message, int64_t limit_seconds);

  // Calls inside Execute now, running or waiting for their decoder.
  int Runs() const { return runs_.load(); }

  // The loaded decoder of that name, or null (tests).
  std::shared_ptr<Script> Get(const std::string& name) const;

  const std::string Path;

 private:
  // Loads the file and stores it under `name`. A reload (`first` false) replaces what is stored; a call's
  // load of a decoder not loaded yet (`first` true) keeps one that a call made at the same time stored
  // before it, so that every call runs in one VM and its globals.
  base::Status loadScript(const std::string& name, const platform::chan::Context& ctx, int64_t limit_seconds,
                          bool first = false);

  platform::js::Options js_options_;
  const int max_runs_;
  std::atomic<int> runs_{0};      // calls inside Execute now
  mutable std::shared_mutex mu_;  // over scripts_
  std::map<std::string, std::shared_ptr<Script>> scripts_;
};

// Execute on `manager` (the server's registry, which start-up makes anew at every start and the HTTP data
// listeners are handed); "error while loading decoder: decoder not found" when there is none.
Result<std::string> ExecuteScript(JSManager* manager, const platform::chan::Context& ctx, const std::string& name,
                                  const base::ValueMap& context, const base::Value& message, int64_t limit_seconds);

}  // namespace vaxo::datacollectors::javascriptmanager

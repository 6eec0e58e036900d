// The plug-in routes of the /v1 group: a test run of a command (validation), stopping it, and the list of
// plug-ins with their descriptions.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "datacollectors/custom/custom.h"
#include "platform/chan/clock.h"
#include "platform/http/bind.h"
#include "platform/http/router.h"
#include "platform/json/bind.h"
#include "platform/json/codec.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::custom {

namespace base = platform::base;
namespace chan = platform::chan;
namespace http = platform::http;
namespace json = platform::json;
namespace fs = std::filesystem;

namespace {

// A validation request.
struct ValidationCmd {
  CommandPtr Cmd;
  int64_t Timeout = 0;
  std::string InBuf;  // the raw "in" member; "" when absent
  bool CheckData = false;
};

// The validation in progress: the latest request's; only the stop route reads it.
std::mutex slotMu;
std::shared_ptr<ValidationCmd> slot;

// The outcome of one validation, shared with its timer.
struct Outcome {
  std::mutex mu;
  std::string msg = "Executing plugin successful";
  std::optional<base::Error> err;
  bool timeUp = false;
};

bool checkJSONRequest(const http::Request& req) { return req.Header("Content-Type") == "application/json"; }

bool isFiltered(std::string_view path) { return path.find("node_modules") != std::string_view::npos; }

http::Response answer(int status, std::string_view msg, const std::vector<std::string>& data, std::string_view err,
                      std::string_view cmd) {
  return http::JSON(status, [&](json::Writer& w) {
    w.BeginObject().Member("msg", msg).Key("data");
    if (data.empty()) {
      w.Null();
    } else {
      w.Put(data);
    }
    w.Member("err", err).Member("cmd", cmd).EndObject();
  });
}

// The input document of the rows of "in": {"/node/metric":[{"time":...,"value":...}]}, a later row
// replacing an earlier one; rows without a text source or property are skipped.
std::string inputDocument(const base::Value& rows) {
  std::map<std::string, base::Value> by_path;
  if (const auto* list = rows.IfList()) {
    for (const auto& row : *list) {
      const auto* m = row.IfMap();
      if (m == nullptr) continue;
      auto src = m->find("source");
      auto prop = m->find("property");
      if (src == m->end() || prop == m->end() || !src->second.IfString() || !prop->second.IfString()) continue;
      auto val = m->find("value");
      by_path["/" + *src->second.IfString() + "/" + *prop->second.IfString()] =
          val == m->end() ? base::Value() : val->second;
    }
  }
  const base::Time now = chan::SystemClock().Now();
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  for (const auto& [path, v] : by_path) {
    w.Key(path).BeginArray().BeginObject().Member("time", now).Key("value").Any(v).EndObject().EndArray();
  }
  w.EndObject();
  if (!w.Finish()) return "{}";
  return out;
}

// A metric report with at least two distinct keys.
bool isData(std::string_view line) {
  auto p = sanitizeAndParseData(line);
  return p && p->kind == LineKind::kMetric && p->keys.size() >= 2;
}

// The executables below `dir`, walked in lexical order without following links.
void walk(const fs::path& root, const fs::path& dir, std::vector<std::string>* out) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(root, p, out);
      continue;
    }
    if (isFiltered(p.string()) || (st.st_mode & 0111) == 0) continue;
    out->push_back(p.lexically_relative(root).string());
  }
}

}  // namespace

http::Response HandleValidateCmd(http::Request& req) {
  auto v = std::make_shared<ValidationCmd>();
  v->Cmd = NewCommand();
  {
    std::lock_guard lock(slotMu);
    slot = v;
  }
  CommandConfig cfg = v->Cmd->Config();
  auto bound = http::Bind(req, [&](json::Binder& b) {
    b.Object("cmd", [&](json::Binder& c) { BindCommandConfig(c, &cfg); }, "custom.Command")
        .Field("timeout", &v->Timeout)
        .Raw("in", &v->InBuf)
        .Field("CheckData", &v->CheckData);
  });
  if (!bound || !checkJSONRequest(req)) {
    return answer(500, "Error in request body", {}, bound ? "" : bound.error().Text(), "");
  }
  v->Cmd->SetConfig(cfg);
  if (cfg.Executable.empty()) {
    return answer(500, "Error in request body", {}, "Executable is not provided in the request body", "");
  }
  if (!v->InBuf.empty() && v->InBuf != "null") {
    auto rows = json::Decode(v->InBuf);
    v->Cmd->SetInBuf(inputDocument(rows ? *rows : base::Value()));
  }
  const std::string cmdText = cfg.Executable + " " + cfg.Options;
  CommandPtr cmd = v->Cmd;
  rlog::Trace(6, "custom.HandleValidateCmd", "Validating command {}", cmdText);

  // The run is over once ExecuteCommand has returned. Its running state is no sign of that: on a busy
  // machine the run may not have started the plug-in yet when the first wait below ends.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Go([cmd, finished] {
    (void)cmd->ExecuteCommand(true);
    *finished = true;
  });

  auto outcome = std::make_shared<Outcome>();
  const int64_t timeout = v->Timeout;
  const bool daemon = cfg.IsDaemon;
  std::weak_ptr<Command> weak = cmd;
  chan::Timer timer = chan::SystemClock().AfterFunc(SecondsCapped(timeout), [outcome, weak, timeout, daemon] {
    std::lock_guard lock(outcome->mu);
    outcome->timeUp = true;
    auto c = weak.lock();
    if (!c || !c->IsRunning()) return;
    if (!daemon) outcome->msg = fmt::format("Executing plugin successful, command not terminated after {} seconds", timeout);
    if (auto st = c->Kill(); !st) {
      outcome->err = st.error();
      outcome->msg = "Error trying to kill the plugin";
    }
  });

  std::vector<std::string> lines;
  bool dataSeen = false;
  while (true) {
    std::optional<std::string> line;
    std::optional<base::Error> err;
    auto s = chan::SelectWithin({.timeout = base::Duration::Seconds(1)}, chan::Recv(cmd->OutBufCh(), &line),
                                chan::Recv(cmd->ErrCh(), &err));
    if (s.index == 0 && line) {
      if (isData(*line)) dataSeen = true;
      lines.push_back(std::move(*line));
    } else if (s.index == 1 && err) {
      std::lock_guard lock(outcome->mu);
      outcome->err = *err;
      outcome->msg = "Error while executing plugin";
    }
    std::lock_guard lock(outcome->mu);
    // The run hands over its lines and, after a failure of its own, its error before it returns; a kill
    // (time up, the stop route) ends it at once.
    if (outcome->err || finished->load()) break;
  }
  timer.Stop();
  cmd->EndValidation();

  std::lock_guard lock(outcome->mu);
  if (v->CheckData && !dataSeen && !outcome->err) {
    outcome->msg = "Error while executing daemon, *NO DATA*";
    outcome->err = base::Error("Data not found from the plugin");
  }
  if (daemon && !outcome->timeUp) {
    outcome->msg = "Error while executing daemon, plugin exited";
    if (!outcome->err) outcome->err = base::Error("Invalid plugin used for background process");
  }
  return answer(outcome->err ? 500 : 200, outcome->msg, lines, outcome->err ? outcome->err->Text() : "", cmdText);
}

http::Response HandleStopValidateCmd(http::Request&) {
  std::shared_ptr<ValidationCmd> v;
  {
    std::lock_guard lock(slotMu);
    v = slot;
  }
  if (v && v->Cmd->IsRunning()) {
    if (auto st = v->Cmd->Kill(); !st) return http::JSONString(500, st.error().Text());
  }
  return http::JSONString(200, "Stopping validation successful");
}

http::Response HandleBrowsePlugins(http::Request&) {
  const fs::path root = PluginsDir();
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return http::JSONString(500, "Failed to read plugin directory");
  }
  std::vector<std::string> found;
  walk(root, root, &found);
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginObject();
    for (const std::string& key : found) {
      w.Key(key);
      auto desc = ReadCustomConfig(key);
      if (desc) w.Raw(*desc);
      else w.Null();
    }
    w.EndObject();
  });
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  v1.POST("/datacollector/command/validate/start", HandleValidateCmd);
  v1.POST("/datacollector/command/validate/stop", HandleStopValidateCmd);
  v1.POST("/datacollector/command/plugins", HandleBrowsePlugins);
}

}  // namespace vaxo::datacollectors::custom

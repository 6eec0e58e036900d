/*
 * Answers the web UI's requests about collectors and their commands, targets, certificate files
 * and debug state. RegisterRoutes ties each path to a handler and the shared DataCollectors
 * manager; a handler reads path parameters and body, calls the manager and turns the result into a
 * JSON reply. Handlers for collectors, commands, targets and debug hold handler_mu for the whole
 * call, shared or exclusive. Failures are answered with status 500 and a JSON string, mostly
 * through failed, which also traces them.
 */
#include "datacollectors/handlers.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "datacollectors/fieldcheck.h"
#include "datacollectors/internal.h"
#include "datacollectors/manager.h"
#include "platform/http/bind.h"
#include "platform/json/bind.h"
#include "platform/json/codec.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"
#include "utils/secrets.h"
#include "utils/upload/upload.h"

namespace vaxo::datacollectors {

namespace json = platform::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadBody = "Invalid request body provided";

// Orders the handlers against each other; guards no data.
std::shared_mutex handler_mu;

using Exclusive = std::unique_lock<std::shared_mutex>;
using Shared = std::shared_lock<std::shared_mutex>;

// Replies with a quoted JSON string, not plain text, so a client has to decode even a simple
// success message.
http::Response text(int status, std::string_view s) { return http::JSONString(status, s); }
// The same error text goes to the trace, under the handler's tag, and to the client.
http::Response failed(std::string_view tag, const Error& err) {
  rlog::Trace(7, tag, "{}", err.Text());
  return text(500, err.Text());
}

// An exact comparison: "application/json; charset=utf-8" does not count as JSON here.
bool jsonRequest(const http::Request& req) { return req.Header("Content-Type") == "application/json"; }

// A list of JSON texts as an array of JSON strings.
http::Response stringList(const std::vector<std::string>& items) {
  // Each item is itself JSON text and gets escaped once more: {"a":1} is sent as "{\"a\":1}". The
  // client decodes the array first and then each item.
  std::string out;
  json::Writer w(&out);
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
  (void)w.Finish();
  return http::JSONBlob(200, std::move(out));
}

// Config is optional to keep "not given" apart from an empty text: adding refuses the first,
// updating passes it on as empty.
struct CollectorReq {
  std::string ID;
  std::string Name;
  int32_t Type = 0;
  bool IsEnable = false;
  std::optional<std::string> Config;  // the collector's JSON text, when given as an object or a string
};

// The body of adding and updating a collector. `Config` as an object is encoded again (compact, keys
// sorted, numbers as doubles); as a string it is taken as it is; anything else leaves it unset.
bool decodeCollectorReq(const http::Request& req, CollectorReq* out) {
  std::string raw;
  bool has_config = false;
  auto st = json::Bind(req.body, [&](json::Binder& b) {
    b.Field("ID", &out->ID).Field("Name", &out->Name).Field("Type", &out->Type).Field("IsEnable", &out->IsEnable);
    // Presence is noted inside the binder, the only place where the fields of the body can be
    // looked up.
    has_config = b.Find("Config") != nullptr;
    b.Raw("Config", &raw);
  });
  if (!st) {
    rlog::Trace(7, "datacollectors.decodeCollectorReq", "{}", st.error().Text());
    return false;
  }
  // Still a success: a body without Config is well formed, and the caller decides whether it will
  // do.
  if (!has_config) return true;
  auto v = json::Decode(raw);
  if (!v) return true;
  // A Config of "{\"a\":1}" is stored as {"a":1} with its own spacing and key order, unlike the
  // object form, which is encoded anew.
  if (const std::string* s = v->IfString()) {
    out->Config = *s;
  } else if (v->IfMap() != nullptr) {
    auto encoded = json::Encode(*v);
    if (encoded) out->Config = std::move(*encoded);
  }
  return true;
}

}  // namespace

// ---- Collectors ----

http::Response HandleAddDataCollector(DataCollectors& mgr, http::Request& req) {
  // Held until the reply is built, so no other handler that takes this lock sees the manager
  // halfway through the change.
  Exclusive lock(handler_mu);
  rlog::Trace(6, "datacollectors.HandleAddDataCollector", "Adding data collector");
  CollectorReq r;
  // The order matters: the body is decoded only when the header fits, and Config is looked at only
  // after decoding. Past this line r.Config has a value, which the call below relies on.
  if (!jsonRequest(req) || !decodeCollectorReq(req, &r) || !r.Config) return text(500, kBadBody);
  auto id = mgr.AddDataCollector(r.Name, r.Type, r.IsEnable, *r.Config);
  if (!id) return failed("datacollectors.HandleAddDataCollector", id.error());
  // The reply is the new collector's id.
  return text(200, *id);
}

http::Response HandleDelDataCollector(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string id(req.Param("id"));
  rlog::Trace(6, "datacollectors.HandleDelDataCollector", "Deleting data collector {}", id);
  if (auto st = mgr.DelDataCollector(id); !st) return failed("datacollectors.HandleDelDataCollector", st.error());
  return text(200, "Delete data collector successful");
}

http::Response HandleGetDataCollector(DataCollectors& mgr, http::Request& req) {
  // Shared, so reads can run side by side but wait for any change in progress.
  Shared lock(handler_mu);
  const std::string id(req.Param("id"));
  rlog::Trace(6, "datacollectors.HandleGetDataCollector", "Getting data collector {}", id);
  auto c = mgr.GetDataCollector(id);
  if (!c) return failed("datacollectors.HandleGetDataCollector", c.error());
  auto cfg = (*c)->GetConfig();
  if (!cfg) return failed("datacollectors.HandleGetDataCollector", cfg.error());
  // The configuration is already JSON and goes out as it is, not quoted. Which fields are masked
  // depends on the collector's type, so the type's secret paths are looked up for each reply.
  return http::JSONBlob(200, utils::MaskSecrets(std::move(*cfg), mgr.Types().SecretPaths((*c)->GetType())));
}

http::Response HandleUpdateDataCollector(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string id(req.Param("id"));
  rlog::Trace(6, "datacollectors.HandleUpdateDataCollector", "Updating data collector {}", id);
  CollectorReq r;
  if (!jsonRequest(req) || !decodeCollectorReq(req, &r)) return text(500, kBadBody);
  // Unlike adding, an update without Config is not refused here; the manager receives empty text
  // and settles what that means. Name, type and enabled state are passed along in every case.
  if (auto st = mgr.UpdateDataCollector(id, r.Name, r.Type, r.IsEnable, r.Config.value_or("")); !st) {
    return failed("datacollectors.HandleUpdateDataCollector", st.error());
  }
  return text(200, "Update data collector successful");
}

http::Response HandleListDataCollectors(DataCollectors& mgr, http::Request& req) {
  Shared lock(handler_mu);
  rlog::Trace(6, "datacollectors.HandleListDataCollectors", "Listing data collectors");
  auto all = mgr.ListDataCollectors();
  // A failed listing is treated as no collectors, so the client gets "null" and not an error.
  std::vector<CollectorPtr> list = all ? *all : std::vector<CollectorPtr>();
  const std::string types = req.Query("types");
  if (!types.empty()) {
    std::vector<int32_t> wanted;
    size_t start = 0;
    // With <=, the part after the last comma is still read, even if empty. For "4,10" start goes
    // 0, 2, 5: the parts are "4" and "10", and 5 is past the size of 4, which ends the loop.
    while (start <= types.size()) {
      size_t comma = types.find(',', start);
      if (comma == std::string::npos) comma = types.size();
      std::string_view part(types.data() + start, comma - start);
      // from_chars does not accept a leading plus, so one is removed by hand.
      if (part.starts_with('+')) part.remove_prefix(1);
      int32_t n = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
      // The number must fill the whole part. Empty parts, "4x" and values too large for int32_t
      // are skipped without an error.
      if (!part.empty() && ec == std::errc() && p == part.data() + part.size() && !part.starts_with('+')) {
        wanted.push_back(n);
      }
      start = comma + 1;
    }
    std::vector<CollectorPtr> narrowed;
    for (const CollectorPtr& c : list) {
      const int type = c->GetType();
      // Collectors keep their listed order. A type given twice, as in "4,4", brings its collectors
      // in twice.
      for (int32_t t : wanted) {
        if (t == type) narrowed.push_back(c);
      }
    }
    list = std::move(narrowed);
  }
  // No collectors gives null rather than an empty array, also when the filter holds no usable
  // number.
  if (list.empty()) return http::JSONBlob(200, "null");
  std::string out = "[";
  bool first = true;
  for (const CollectorPtr& c : list) {
    auto cfg = c->GetConfig();
    // A collector whose configuration cannot be read is left out and the others are still sent. If
    // that happens to all of them, the reply is "[]", not null.
    if (!cfg) continue;
    if (!first) out += ",";
    out += utils::MaskSecrets(std::move(*cfg), mgr.Types().SecretPaths(c->GetType()));
    // Set only after an entry was written, so a skipped first collector does not leave a leading
    // comma.
    first = false;
  }
  out += "]";
  return http::JSONBlob(200, std::move(out));
}

http::Response HandleListDataCollectorsTypes(DataCollectors& mgr, http::Request&) {
  Shared lock(handler_mu);
  std::map<std::string, std::string> names;  // keys in text order: "10" ... "16" before "4"
  // The names depend on the product code in the manager's options, so the list can differ between
  // products.
  for (const auto& [type, name] : mgr.Types().DisplayNames(mgr.Options().product_code)) {
    names[std::to_string(type)] = name;
  }
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  for (const auto& [k, v] : names) w.Member(k, v);
  w.EndObject();
  (void)w.Finish();
  return http::JSONBlob(200, std::move(out));
}

http::Response HandleListSerialPorts(DataCollectors& mgr, http::Request&) {
  Exclusive lock(handler_mu);
  auto ports = mgr.GetSerialPorts();
  // A failure to list the ports is answered as an empty array with status 200.
  return stringList(ports ? *ports : std::vector<std::string>());
}

http::Response HandleEnableDataCollector(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string id(req.Param("id"));
  rlog::Trace(6, "datacollectors.HandleEnableDataCollector", "Enabling data collector {}", id);
  // The id is not checked here; an error from the manager becomes the reply.
  if (auto st = mgr.EnableDataCollector(id); !st) {
    return failed("datacollectors.HandleEnableDataCollector", st.error());
  }
  return text(200, "Enabled data collector successfully");
}

http::Response HandleDisableDataCollector(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string id(req.Param("id"));
  rlog::Trace(6, "datacollectors.HandleDisableDataCollector", "Disabling data collector {}", id);
  if (auto st = mgr.DisableDataCollector(id); !st) {
    return failed("datacollectors.HandleDisableDataCollector", st.error());
  }
  return text(200, "Disabled data collector successfully");
}

http::Response HandleValidateConfigDataCollector(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  rlog::Trace(6, "datacollectors.HandleValidateConfigDataCollector", "Validating a configuration");
  DataCollectorRec rec;
  // Config is bound here as a plain field, without the object form that decodeCollectorReq encodes
  // again. The id in the path is not read: only the type and Config of the body decide the
  // verdict.
  bool ok = jsonRequest(req) && json::Bind(req.body, [&](json::Binder& b) {
                                  b.Field("ID", &rec.ID)
                                      .Field("Name", &rec.Name)
                                      .Field("Type", &rec.Type)
                                      .Field("IsEnable", &rec.IsEnable)
                                      .Field("Config", &rec.Config);
                                }).has_value();
  if (!ok) return text(500, kBadBody);
  // The collector is made only to run its own check and is not added to the manager by this
  // handler. Null stands for a type the manager does not know.
  CollectorPtr c = mgr.NewCollector(rec.Type);
  if (c == nullptr) return failed("datacollectors.HandleValidateConfigDataCollector", ErrInvalidType);
  // The form's limits are checked before the collector's own rules, and the first of the two to
  // fail gives the reply. A form failure can name several fields at once.
  if (auto st = CheckOptionFields(rec.Type, rec.Config); !st) {
    return failed("datacollectors.HandleValidateConfigDataCollector", st.error());
  }
  if (auto st = c->ValidateConfig(rec.Config); !st) {
    return failed("datacollectors.HandleValidateConfigDataCollector", st.error());
  }
  return text(200, "Valid configuration");
}

// ---- TLS files ----

namespace {

// Stores the upload in the collector's certificate folder.
base::Result<std::string> createFile(DataCollectors& mgr, const http::Request& req) {
  // The lookup comes before the folder is made, so a failed one leaves no empty folder behind. It
  // also supplies the type, which the folder's path needs.
  auto c = mgr.GetDataCollector(std::string(req.Param("id")));
  if (!c) return std::unexpected(c.error());
  const fs::path folder = mgr.CertificateDir((*c)->GetType(), (*c)->GetID());
  // CreateFile is called only after the folder has been made.
  if (!internal::MkdirAll(folder, 0755)) return base::Fail("cannot create " + folder.string());
  return utils::upload::CreateFile(req, folder.string());
}

http::Response upload(DataCollectors& mgr, http::Request& req, std::string_view done, std::string_view failure) {
  auto name = createFile(mgr, req);
  if (!name) {
    rlog::Trace(7, "datacollectors.upload", "Error creating file {}", name.error().Text());
    // The client gets the fixed failure text; the actual cause, which may hold a folder path, goes
    // to the trace only.
    return text(500, failure);
  }
  return text(200, done);
}

}  // namespace

http::Response HandleGetRootCertificate(DataCollectors& mgr, http::Request& req) {
  // Despite its name this receives a file. The three certificate handlers store into the same
  // collector folder by the same route and differ only in their reply texts.
  return upload(mgr, req, "Upload certificate successful", "Upload certificate failed");
}
http::Response HandleGetServerCertificate(DataCollectors& mgr, http::Request& req) {
  return upload(mgr, req, "Upload server certificate successful", "Upload certificate failed");
}
http::Response HandleGetServerKey(DataCollectors& mgr, http::Request& req) {
  return upload(mgr, req, "Upload server key successful", "Upload key failed");
}

// ---- Commands ----

http::Response HandleAddCommand(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string coll(req.Param("collid"));
  rlog::Trace(6, "datacollectors.HandleAddCommand", "Adding command to {}", coll);
  // The body is handed on as received, with no look at Content-Type or at its fields; making sense
  // of it is left to the manager.
  auto id = mgr.AddCommand(coll, req.body);
  if (!id) return failed("datacollectors.HandleAddCommand", id.error());
  return text(200, *id);
}

http::Response HandleDelCommand(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string coll(req.Param("collid")), cmd(req.Param("cmdid"));
  rlog::Trace(6, "datacollectors.HandleDelCommand", "Deleting command {} of {}", cmd, coll);
  // Both ids are needed, since a command is addressed within its collector.
  if (auto st = mgr.DelCommand(coll, cmd); !st) return failed("datacollectors.HandleDelCommand", st.error());
  return text(200, "Deleting command successful");
}

http::Response HandleGetCommand(DataCollectors& mgr, http::Request& req) {
  Shared lock(handler_mu);
  const std::string coll(req.Param("collid")), cmd(req.Param("cmdid"));
  rlog::Trace(6, "datacollectors.HandleGetCommand", "Getting command {} of {}", cmd, coll);
  auto c = mgr.GetCommand(coll, cmd);
  if (!c) return failed("datacollectors.HandleGetCommand", c.error());
  // Sent as a JSON string holding the command's text, so the client decodes twice, unlike a
  // collector's configuration, which is sent as plain JSON.
  return text(200, *c);
}

http::Response HandleUpdateCommand(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string coll(req.Param("collid")), cmd(req.Param("cmdid"));
  rlog::Trace(6, "datacollectors.HandleUpdateCommand", "Updating command {} of {}", cmd, coll);
  // As in adding, the raw body goes to the manager, here together with the id of the command it
  // replaces.
  if (auto st = mgr.UpdateCommand(coll, cmd, req.body); !st) {
    return failed("datacollectors.HandleUpdateCommand", st.error());
  }
  return text(200, "Updating command successful");
}

http::Response HandleListCommands(DataCollectors& mgr, http::Request& req) {
  Shared lock(handler_mu);
  const std::string coll(req.Param("collid"));
  rlog::Trace(6, "datacollectors.HandleListCommands", "Listing commands of {}", coll);
  auto list = mgr.ListCommands(coll);
  // An error is reported here, where HandleListDataCollectors would answer with an empty result.
  if (!list) return failed("datacollectors.HandleListCommands", list.error());
  return stringList(*list);
}

http::Response HandleEnableCommand(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string coll(req.Param("collid")), cmd(req.Param("cmdid"));
  rlog::Trace(6, "datacollectors.HandleEnableCommand", "Enabling command {} of {}", cmd, coll);
  if (auto st = mgr.EnableCommand(coll, cmd); !st) return failed("datacollectors.HandleEnableCommand", st.error());
  return text(200, "Enabling command successful");
}

http::Response HandleDisableCommand(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string coll(req.Param("collid")), cmd(req.Param("cmdid"));
  rlog::Trace(6, "datacollectors.HandleDisableCommand", "Disabling command {} of {}", cmd, coll);
  if (auto st = mgr.DisableCommand(coll, cmd); !st) {
    return failed("datacollectors.HandleDisableCommand", st.error());
  }
  return text(200, "Disabling command successful");
}

// ---- Targets ----

namespace {

// The fields adding and updating a target have in common. `options` is carried as text and not
// looked into here.
struct TargetReq {
  bool isEn = false;
  std::string name;
  std::string options;
};

// Used by both adding and updating, so the JSON names stay the same for the two. A new field also
// has to go into the form binder in HandleUpdateTarget.
void bindTarget(json::Binder& b, TargetReq* t) { b.Field("isEn", &t->isEn).Field("name", &t->name).Field("options", &t->options); }

}  // namespace

http::Response HandleAddTarget(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string coll(req.Param("collid"));
  rlog::Trace(6, "datacollectors.HandleAddTarget", "Adding target to {}", coll);
  TargetReq t;
  // Adding takes JSON only, checked by the header before the body is read. Its refusal text
  // differs from kBadBody.
  if (!jsonRequest(req) || !json::Bind(req.body, [&](json::Binder& b) { bindTarget(b, &t); })) {
    return text(500, "Invalid request data provided");
  }
  auto id = mgr.AddTarget(coll, t.isEn, t.name, t.options);
  if (!id) return failed("datacollectors.HandleAddTarget", id.error());
  // The reply is the new target's id.
  return text(200, *id);
}

http::Response HandleDelTarget(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string coll(req.Param("collid")), tgt(req.Param("tgtid"));
  rlog::Trace(6, "datacollectors.HandleDelTarget", "Deleting target {} of {}", tgt, coll);
  if (auto st = mgr.DelTarget(coll, tgt); !st) return failed("datacollectors.HandleDelTarget", st.error());
  return text(200, "Deleting target successful");
}

http::Response HandleGetTarget(DataCollectors& mgr, http::Request& req) {
  Shared lock(handler_mu);
  const std::string coll(req.Param("collid")), tgt(req.Param("tgtid"));
  rlog::Trace(6, "datacollectors.HandleGetTarget", "Getting target {} of {}", tgt, coll);
  auto t = mgr.GetTarget(coll, tgt);
  if (!t) return failed("datacollectors.HandleGetTarget", t.error());
  // As with commands, the target is sent as a quoted JSON string.
  return text(200, *t);
}

http::Response HandleUpdateTarget(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string coll(req.Param("collid")), tgt(req.Param("tgtid"));
  rlog::Trace(6, "datacollectors.HandleUpdateTarget", "Updating target {} of {}", tgt, coll);
  TargetReq t;
  // Two binders are given because an update may come as JSON or as a form; http::Bind picks the
  // one to run. Both fill the same `t`, so the code below need not know which it was.
  auto st = http::Bind(
      req, [&](json::Binder& b) { bindTarget(b, &t); },
      [&](http::FormBinder& f) { f.Field("isEn", &t.isEn).Field("name", &t.name).Field("options", &t.options); });
  if (!st) return text(500, kBadBody);
  // All three fields are passed on together, including those the body left out.
  if (auto up = mgr.UpdateTarget(coll, tgt, t.isEn, t.name, t.options); !up) {
    return failed("datacollectors.HandleUpdateTarget", up.error());
  }
  return text(200, "Updating target successful");
}

http::Response HandleListTargets(DataCollectors& mgr, http::Request& req) {
  Shared lock(handler_mu);
  const std::string coll(req.Param("collid"));
  rlog::Trace(6, "datacollectors.HandleListTargets", "Listing targets of {}", coll);
  auto list = mgr.ListTargets(coll);
  if (!list) return failed("datacollectors.HandleListTargets", list.error());
  // Each target is one escaped string in the array, as in the list of commands.
  return stringList(*list);
}

http::Response HandleEnableTarget(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string coll(req.Param("collid")), tgt(req.Param("tgtid"));
  rlog::Trace(6, "datacollectors.HandleEnableTarget", "Enabling target {} of {}", tgt, coll);
  // Only the target and collector ids are passed; the body of the request is not read.
  if (auto st = mgr.EnableTarget(coll, tgt); !st) return failed("datacollectors.HandleEnableTarget", st.error());
  return text(200, "Enabling target successful");
}

http::Response HandleDisableTarget(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string coll(req.Param("collid")), tgt(req.Param("tgtid"));
  rlog::Trace(6, "datacollectors.HandleDisableTarget", "Disabling target {} of {}", tgt, coll);
  if (auto st = mgr.DisableTarget(coll, tgt); !st) return failed("datacollectors.HandleDisableTarget", st.error());
  return text(200, "Disabling target successful");
}

http::Response HandleClearTargets(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string coll(req.Param("collid"));
  // The result of the call below is dropped, so the reply is the same whether or not the manager
  // reports an error.
  rlog::Trace(6, "datacollectors.HandleClearTargets", "Refreshing targets of {}", coll);
  (void)mgr.ClearTargets(coll);
  return text(200, "Refresh targets successful");
}

// ---- Debug ----

http::Response HandleGetDebug(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  // Sent as a blob so that the client gets a JSON boolean; through text it would be the string
  // "true".
  return http::JSONBlob(200, mgr.GetDebug(std::string(req.Param("collid"))) ? "true" : "false");
}

http::Response HandleStartDebug(DataCollectors& mgr, http::Request& req) {
  Exclusive lock(handler_mu);
  const std::string coll(req.Param("collid"));
  const std::string word(req.Param("status"));
  rlog::Trace(6, "datacollectors.HandleStartDebug", "Debug {} for {}", word, coll);
  // The word is compared exactly, in lower case. An error from starting is reported, while the
  // result of stopping is dropped.
  if (word == "enable") {
    if (auto st = mgr.StartDebug(coll); !st) return failed("datacollectors.HandleStartDebug", st.error());
  } else if (word == "disable") {
    (void)mgr.StopDebug(coll);
  }
  // The reply repeats the word with a capital first letter: "enable" gives "Enable debug
  // successful".
  std::string title = word;
  for (size_t i = 0; i < title.size(); ++i) {
    // toupper and tolower are undefined for negative values, which a plain char above 127 can be,
    // hence the step through unsigned char.
    unsigned char ch = static_cast<unsigned char>(title[i]);
    title[i] = static_cast<char>(i == 0 ? std::toupper(ch) : std::tolower(ch));
  }
  return text(200, title + " debug successful");
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1, std::shared_ptr<DataCollectors> manager) {
  // Makes a route callback from a plain handler function. Each callback holds its own copy of the
  // shared pointer, so the manager lives at least as long as the routes.
  auto on = [manager](http::Response (*handler)(DataCollectors&, http::Request&)) {
    return [manager, handler](http::Request& req) { return handler(*manager, req); };
  };
  v1.POST("/datacollector", on(HandleAddDataCollector));
  v1.DELETE("/datacollector/:id", on(HandleDelDataCollector));
  v1.GET("/datacollector/:id", on(HandleGetDataCollector));
  v1.PUT("/datacollector/:id", on(HandleUpdateDataCollector));
  v1.GET("/datacollectors", on(HandleListDataCollectors));
  // "types" would also fit the :id of the route for a single collector, so this path relies on the
  // router preferring a fixed segment to a parameter.
  v1.GET("/datacollector/types", on(HandleListDataCollectorsTypes));
  v1.GET("/datacollector/serial/ports", on(HandleListSerialPorts));
  v1.POST("/datacollector/enable/:id", on(HandleEnableDataCollector));
  v1.POST("/datacollector/disable/:id", on(HandleDisableDataCollector));
  v1.POST("/datacollector/config/validate/:id", on(HandleValidateConfigDataCollector));
  // The "mqtt" in these three paths is only text: the handlers take the collector's type from the
  // manager and do not compare it.
  v1.POST("/datacollector/mqtt/:id/rootcert", on(HandleGetRootCertificate));
  v1.POST("/datacollector/mqtt/:id/servercert", on(HandleGetServerCertificate));
  v1.POST("/datacollector/mqtt/:id/serverkey", on(HandleGetServerKey));
  // Parameter names here must match those the handlers ask for: "id" for collectors, "collid" with
  // "cmdid" or "tgtid" for what belongs to them.
  v1.POST("/datacollector/command/:collid", on(HandleAddCommand));
  v1.DELETE("/datacollector/command/:collid/:cmdid", on(HandleDelCommand));
  v1.GET("/datacollector/command/:collid/:cmdid", on(HandleGetCommand));
  v1.PUT("/datacollector/command/:collid/:cmdid", on(HandleUpdateCommand));
  v1.GET("/datacollector/commands/:collid", on(HandleListCommands));
  v1.POST("/datacollector/command/:collid/:cmdid/enable", on(HandleEnableCommand));
  v1.POST("/datacollector/command/:collid/:cmdid/disable", on(HandleDisableCommand));
  v1.POST("/datacollector/target/:collid", on(HandleAddTarget));
  v1.DELETE("/datacollector/target/:collid/:tgtid", on(HandleDelTarget));
  v1.GET("/datacollector/target/:collid/:tgtid", on(HandleGetTarget));
  v1.PUT("/datacollector/target/:collid/:tgtid", on(HandleUpdateTarget));
  v1.GET("/datacollector/targets/:collid", on(HandleListTargets));
  v1.POST("/datacollector/target/:collid/:tgtid/enable", on(HandleEnableTarget));
  v1.POST("/datacollector/target/:collid/:tgtid/disable", on(HandleDisableTarget));
  v1.POST("/datacollector/target/:collid/refresh", on(HandleClearTargets));
  v1.GET("/datacollector/:collid/debug/status", on(HandleGetDebug));
  // The last segment is the word HandleStartDebug acts on, so one route serves both starting and
  // stopping.
  v1.POST("/datacollector/:collid/debug/:status", on(HandleStartDebug));
}

}  // namespace vaxo::datacollectors

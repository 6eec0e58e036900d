/*
 * Serves profile packages over HTTP: listing them, showing one, applying one, and tracking whether
 * the initial setup was done. Handlers check the request, call the store, apply or configuration
 * functions, and turn failures into a JSON object with an "error" text. Applying can also change
 * simulator settings, which happens before the package and is reported in the same result. The
 * setup state lives in the configuration store, where GetSetupState may itself write it.
 */
#include "profiles/handlers.h"

#include <fmt/format.h>

#include "configs/configs.h"
#include "platform/http/router.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "profiles/apply.h"
#include "profiles/store.h"
#include "utils/utils.h"
#include "version/version.h"

namespace vaxo::profiles {

namespace {

namespace json = platform::json;

// Together these address the stored setup state; changing either would make existing installations
// read as not initialized.
constexpr std::string_view kSection = "Profiles";
constexpr std::string_view kKey = "SetupState";

// Asks for the connection to be closed after this response. The error responses and the setup
// state routes don't use it.
http::Response closing(http::Response res) {
  res.headers.Set("Connection", "close");
  return res;
}

http::Response failure(int status, std::string_view text) {
  return http::JSON(status, [&](json::Writer& w) { w.BeginObject().Member("error", text).EndObject(); });
}

}  // namespace

http::Response HandleListTRXProfiles(http::Request&) {
  auto rows = ListTRXProfiles();
  if (!rows) return failure(500, rows.error().Text());
  return closing(http::JSON(200, [&](json::Writer& w) {
    w.BeginObject().Key("profiles");
    // A listing without rows is written as null, not as [], so clients have to accept both.
    if (rows->empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const TRXProfileSummary& s : *rows) WriteSummaryJSON(w, s);
      w.EndArray();
    }
    w.EndObject();
  }));
}

http::Response HandleGetTRXProfile(http::Request& req) {
  std::string name(req.Param("name"));
  if (name.empty()) return failure(400, "profile name is required");
  // Lets a file name stand for the package name: "sample.trx" becomes "sample".
  if (name.size() >= 4 && name.ends_with(".trx")) name.resize(name.size() - 4);
  auto p = GetTRXProfile(name);
  if (!p) return failure(404, p.error().Text());
  return closing(http::JSON(200, [&](json::Writer& w) { WriteProfileJSON(w, *p); }));
}

http::Response HandleApplyTRXProfile(http::Request& req) {
  std::string profile_id;
  std::vector<std::string> include_types, resource_ids;
  base::Value settings;
  auto bound = json::Bind(req.body, [&](json::Binder& b) {
    b.Field("profile_id", &profile_id).Field("include_types", &include_types).Field("resource_ids", &resource_ids);
    b.Field("simulator_settings", &settings);
  });
  if (!bound) return failure(400, "invalid request body: " + bound.error().Text());
  // The generic value accepts any JSON kind, so the map check is done by hand. Null counts as not
  // given. This runs before anything is applied, so a malformed request changes nothing.
  if (!settings.IsNull() && !settings.IsMap()) {
    return failure(400, fmt::format("invalid request body: Unmarshal type error: expected=map, got={}, "
                                    "field=simulator_settings",
                                    base::KindName(settings.kind())));
  }

  // Kept instead of returned, so that a failure in the simulator settings doesn't prevent the
  // package from being applied.
  std::optional<std::string> simulator_error;
  if (const base::ValueMap* m = settings.IfMap()) {
    if (auto st = applySimulatorSettings(*m); !st) simulator_error = "simulator: " + st.error().Text();
  }

  std::optional<ImportResult> result;
  if (!profile_id.empty()) {
    std::optional<ApplyFilter> filter;
    // One non-empty list is enough to create a filter; with both empty the filter stays unset
    // instead of holding two empty lists.
    if (!include_types.empty() || !resource_ids.empty()) filter = ApplyFilter{include_types, resource_ids};
    auto applied = ApplyTRXProfileByName(profile_id, filter);
    if (!applied) return failure(500, applied.error().Text());
    result = std::move(*applied);
  }
  if (simulator_error) {
    // Without a package there is no result yet, so an empty one is made to carry the error. It
    // goes in front of the package's own errors, matching the order of the work, and marks the
    // whole request as unsuccessful.
    if (!result) result.emplace();
    result->errors.insert(result->errors.begin(), *simulator_error);
    result->success = false;
  }
  // Nothing failed and no package was named, as when only simulator settings were sent: the body
  // is a bare null.
  if (!result) return closing(http::JSONBlob(200, "null"));
  return closing(http::JSON(200, [&](json::Writer& w) { WriteImportResultJSON(w, *result); }));
}

std::string GetSetupState() {
  std::string recorded = configs::RecordedAppVersion();
  if (!recorded.empty() && utils::CompareVersions(recorded, version::kVersion) == 1) {
    // Stored as well as returned, so the answer stays the same on later calls even if the
    // comparison no longer gives 1.
    configs::SetString(kSection, kKey, "not_applicable");
    return "not_applicable";
  }
  auto stored = configs::GetStringWithErr(kSection, kKey);
  // A failed read and an empty text are both treated as a setup that hasn't started.
  if (!stored || stored->empty()) return "not_initialized";
  return *stored;
}

http::Response HandleGetSetupState(http::Request&) {
  std::string state = GetSetupState();
  return http::JSON(200, [&](json::Writer& w) { w.BeginObject().Member("state", state).EndObject(); });
}

http::Response HandleSetSetupState(http::Request& req) {
  std::string state;
  auto bound = json::Bind(req.body, [&](json::Binder& b) { b.Field("state", &state); });
  if (!bound) return failure(400, "invalid request body: " + bound.error().Text());
  // Clients can set these two alone; "not_applicable" and "not_initialized" come from
  // GetSetupState.
  if (state != "applied" && state != "skipped") return failure(400, "state must be 'applied' or 'skipped'");
  configs::SetString(kSection, kKey, state);
  return http::JSON(200, [&](json::Writer& w) { w.BeginObject().Member("state", state).EndObject(); });
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  v1.GET("/profiles", HandleListTRXProfiles);
  // The fixed word also fits the :name pattern of the next route, so keep the two together in mind
  // when changing paths.
  v1.GET("/profiles/onboarding", HandleGetSetupState);
  v1.GET("/profiles/:name", HandleGetTRXProfile);
  v1.POST("/profile", HandleApplyTRXProfile);
  v1.POST("/profiles/onboarding", HandleSetSetupState);
}

}  // namespace vaxo::profiles

/*
 * Connects the MCP server to the dashboard store. A registration passes from the tool's lambda
 * through checks of the name and folder name to the generator, which confines the path, inspects
 * the folder and then, under a mutex, returns a matching dashboard or adds a new one. Errors gain
 * a prefix at the layers they pass on the way back. The guide and prompt take another path: stored
 * texts are joined where needed and have their placeholders filled. File access uses the full
 * web-app path, while texts for clients get only the short folder name.
 */
#include "mcp/dashboard_tools.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "dashboards/dashboards.h"
#include "mcp/dashboard_files.h"
#include "mcp/tools.h"
#include "platform/json/codec.h"
#include "platform/text/quote.h"
#include "rlog/rlog.h"

namespace vaxo::mcp {

namespace {

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. The two bytes
// of "é" are 0xC3 and 0xA9: the first masks to 0xC0 and counts, the second masks to 0x80 and does
// not.
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends. `from` must not be empty, because an empty string is found at
// each position and the loop would not finish.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Joins with single spaces inside brackets: "a" and "b" give "[a b]", and an empty list gives
// "[]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// Puts the prefix before the cause's text and hands the cause itself on to the new error too.
base::Error Wrapped(std::string_view prefix, const base::Error& cause) {
  return base::Error(std::string(prefix) + cause.Text(), cause);
}

base::Result<std::string> registerCustomDashboard(const base::ValueMap& config) {
  constexpr std::string_view kTag = "mcp.registerCustomDashboard";
  rlog::Trace(1, kTag, "Building dashboard object from config");
  // A missing key and a value that is not a string both come out as an empty string, so neither
  // stops the registration at this point.
  auto text = [&](std::string_view key) {
    auto it = config.find(key);
    return it != config.end() && it->second.IsString() ? it->second.AsString() : std::string();
  };
  dashboards::Dashboard d;
  d.Name = text("name");
  d.Type = text("type");
  d.Description = text("desc");
  if (auto it = config.find("settings"); it != config.end()) {
    auto js = platform::json::Encode(it->second);
    if (js) d.Settings.text = *js;
  }
  rlog::Trace(1, kTag, "Dashboard object: Name={}, Type={}, Groups={}", d.Name, d.Type, ListText(d.Groups));
  rlog::Trace(1, kTag, "Calling dashboards.AddDashboard2");
  // `d` is given away here, so the trace that prints its fields has to come before.
  auto id = dashboards::AddDashboard2(std::move(d), false);
  if (!id) {
    rlog::Trace(1, kTag, "dashboards.AddDashboard2 failed: {}", id.error().Text());
    return base::Fail(Wrapped("failed to register dashboard: ", id.error()));
  }
  rlog::Trace(1, kTag, "dashboards.AddDashboard2 succeeded, ID={}", *id);
  return id;
}

}  // namespace

// Each pass runs over the whole string and also sees what earlier passes put in. A folder name
// containing "[DAPI_PORT]" would have that part replaced by the port, while a "[BT]" in it would
// stay, its pass being over.
std::string FillPlaceholders(std::string_view text, std::string_view webapps_dir, std::string_view port) {
  std::string s(text);
  ReplaceAll(s, "[BT]", "`");
  ReplaceAll(s, "[WEBAPPS_DIR]", webapps_dir);
  ReplaceAll(s, "[DAPI_PORT]", port);
  return s;
}

std::string renderRegisterDashboardToolShortDescription(std::string_view webapps_dir, std::string_view port) {
  return FillPlaceholders(RegisterDashboardDescriptionText(), webapps_dir, port);
}

// The name must match a known section exactly, including case. The flag, not an empty text, tells
// the caller that the section is unknown.
std::pair<std::string, bool> renderDashboardGuideSection(std::string_view section, std::string_view webapps_dir,
                                                         std::string_view port) {
  for (std::string_view known : kGuideSections) {
    if (known == section) return {FillPlaceholders(GuideSectionText(section), webapps_dir, port), true};
  }
  return {std::string(), false};
}

// Joins the unfilled texts first and fills them in one go at the end, so the introduction and the
// sections get the same folder name and port.
std::string renderCreateDashboardInstructions(std::string_view webapps_dir, std::string_view port) {
  std::string text(InstructionsIntroText());
  for (std::string_view section : kGuideSections) {
    text += "\n\n";
    text += GuideSectionText(section);
  }
  return FillPlaceholders(text, webapps_dir, port);
}

// Takes the last component of the normalised path. "/srv/webapps/" ends in a separator, so its
// file name is empty and the parent path "/srv/webapps" supplies "webapps". An empty path or "/"
// has no name either way and falls back to the fixed word.
std::string ShownWebAppsDir(std::string_view webapps_dir) {
  std::string name = std::filesystem::path(webapps_dir).lexically_normal().filename().string();
  if (name.empty()) name = std::filesystem::path(webapps_dir).lexically_normal().parent_path().filename().string();
  return name.empty() ? "webapps" : name;
}

// Succeeds when index.html exists and is not a directory. A missing file gets a plain message of
// its own; other failures carry the system's reason, with `shown` in place of `dir` so that the
// server's path stays out of the text.
base::Status validateDashboardStructure(const std::string& dir, std::string_view shown) {
  std::string index = dir + "/index.html";
  struct stat st;
  if (::stat(index.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Fail("index.html not found in dashboard root");
    return base::Fail(fmt::format("error checking index.html: stat {}/index.html: {}", shown, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return base::Fail("index.html is a directory, not a file");
  return {};
}

// Works from cheap refusals to the change itself: confine the path, look at the folder, check its
// start page, then search and add under the lock. `*existed` is written only when a match is
// found, so the caller must set it to false beforehand.
base::Result<std::string> DashboardGenerator::RegisterExistingDashboard(std::string_view name,
                                                                        std::string_view directoryName,
                                                                        std::string_view description,
                                                                        bool* existed) const {
  constexpr std::string_view kTag = "mcp.RegisterExistingDashboard";
  rlog::Trace(1, kTag, "name={}, directoryName={}", name, directoryName);
  // Confinement precedes the stat calls, so a refused path is not even probed on disk.
  auto dir = resolveDashboardPath(webAppsDir, directoryName);
  if (!dir) return base::Fail(dir.error());
  // The folder as the client knows it: below the web-app folder's name, not the server's full path.
  auto root = resolveDashboardPath(webAppsDir, "");
  std::string shown = ShownWebAppsDir(webAppsDir);
  // Appends what lies below the root. With the root "/srv/webapps" (12 characters) and the folder
  // "/srv/webapps/demo", the rest is "/demo" and the text shows "webapps/demo". For the root
  // itself the sizes are equal and nothing is added.
  if (root && dir->size() > root->size()) shown += dir->substr(root->size());
  struct stat st;
  // Only a missing folder is answered here. Other failures fall through to the structure check,
  // whose own stat below the folder reports them; a plain file in place of the folder ends up
  // there too.
  if (::stat(dir->c_str(), &st) != 0 && errno == ENOENT) {
    return base::Fail(fmt::format("dashboard directory does not exist: {} (expected at {})", directoryName, shown));
  }
  rlog::Trace(1, kTag, "Dashboard directory exists: {}", *dir);
  if (auto valid = validateDashboardStructure(*dir, shown); !valid) {
    return base::Fail(Wrapped("invalid dashboard structure: ", valid.error()));
  }
  rlog::Trace(1, kTag, "Dashboard structure validated successfully");
  // This exact string is both stored and compared below. Building it differently would make
  // dashboards registered earlier look new.
  const std::string webAppPath = std::string(directoryName) + "/index.html";
  // Held until the function returns, so two equal calls cannot both find nothing and both add. It
  // is taken after the disk checks to keep those out of the locked part. Copies of a generator
  // share the mutex through the pointer; a generator constructed separately has its own.
  std::lock_guard lock(*registerMu);
  // A second registration of the same name and folder (an assistant repeating a call) adds nothing.
  for (const dashboards::Dashboard& d : dashboards::ListFullDashboards("webapp")) {
    if (d.Name != name) continue;
    // Settings that do not decode, or are not a map, simply cannot match; the search goes on with
    // the next dashboard.
    auto settings = platform::json::Decode(d.Settings.text);
    const base::ValueMap* m = settings ? settings->IfMap() : nullptr;
    // Without a map the iterator is only a placeholder, and the test of `m` in the condition must
    // stay first so that it is not used.
    auto path = m ? m->find("webAppPath") : base::ValueMap::const_iterator();
    if (m && path != m->end() && path->second.IsString() && path->second.AsString() == webAppPath) {
      rlog::Trace(1, kTag, "Dashboard already registered with ID: {}", d.ID);
      if (existed) *existed = true;
      return d.ID;
    }
  }
  // The search above reads "webAppPath" back from these stored settings. Renaming the key in one
  // place only would let repeated calls add duplicates.
  base::ValueMap settings{{"customViewType", "localWebApp"},
                          {"webAppPath", webAppPath},
                          {"sendAuthentication", true},
                          {"tokenKey", "authToken"}};
  // The keys have to be those registerCustomDashboard looks up: the description travels as "desc",
  // and another key would silently leave it empty.
  base::ValueMap config{{"name", std::string(name)},
                        {"type", "webapp"},
                        {"desc", std::string(description)},
                        {"settings", base::Value(std::move(settings))}};
  auto id = registerCustomDashboard(config);
  if (!id) return base::Fail(Wrapped("failed to register dashboard: ", id.error()));
  rlog::Trace(1, kTag, "Dashboard registered successfully with ID: {}", *id);
  return id;
}

// Without a dashboard manager the list is empty rather than an error. `type` is left blank in the
// items, although only "webapp" dashboards are asked for.
std::vector<DashboardListItem> DashboardGenerator::ListCustomDashboards() const {
  std::vector<DashboardListItem> items;
  auto manager = dashboards::Manager();
  if (!manager) return items;
  for (const dashboards::ListEntry& e : manager->ListDashboards("webapp")) {
    items.push_back(DashboardListItem{.id = e.ID,
                                      .name = e.Name,
                                      .type = {},
                                      .description = e.Description,
                                      .accessUrl = "/webapps-dashboard?id=" + e.ID,
                                      .groups = e.Groups});
  }
  return items;
}

base::Result<std::string> DashboardToolHandlers::handleCreateDashboard(std::string_view name,
                                                                       std::string_view directoryName,
                                                                       std::string_view description) const {
  constexpr std::string_view kTag = "mcp.handleCreateDashboard";
  rlog::Trace(1, kTag, "called: name={}, directoryName={}", name, directoryName);
  if (name.empty()) return base::Fail("name is required");
  // The limit is in characters, not bytes: "Température de l'usine12" takes 25 bytes but has 24
  // characters and is accepted.
  size_t chars = CountChars(name);
  if (chars < 3 || chars > 24) {
    return base::Fail(fmt::format("name must be 3-24 characters (got {} characters)", chars));
  }
  if (directoryName.empty()) {
    return base::Fail(
        "directoryName is required - specify the exact directory name in webapps where you created the dashboard "
        "files");
  }
  rlog::Trace(1, kTag, "Registering existing dashboard from directory: {}", directoryName);
  // Must start as false, because the generator touches it only for a repeated registration.
  bool existed = false;
  auto id = generator.RegisterExistingDashboard(name, directoryName, description, &existed);
  if (!id) {
    rlog::Trace(1, kTag, "Dashboard registration failed: {}", id.error().Text());
    return base::Fail(Wrapped("failed to register dashboard: ", id.error()));
  }
  rlog::Trace(1, kTag, "Dashboard registered successfully with ID: {}", *id);
  std::string url = "/webapps-dashboard?id=" + *id;
  // A repeated call counts as success and returns the ID of the dashboard already there. The
  // description passed this time is not stored, and the answer does not mention it.
  if (existed) {
    return fmt::format(
        "Dashboard already registered.\n\n**Dashboard Details:**\n- ID: {}\n- Name: {}\n- Directory: {}\n\n"
        "**Access URL:** {}\n\nA dashboard of this name and directory was registered before; no second one was "
        "added. Its files are served as they are now.",
        *id, name, directoryName, url);
  }
  return fmt::format(
      "Dashboard registered successfully!\n\n**Dashboard Details:**\n- ID: {}\n- Name: {}\n- Directory: {}\n"
      "- Description: {}\n\n**Access URL:** {}\n\nThe dashboard is now registered with VAXO and accessible through "
      "the VAXO UI.",
      *id, name, directoryName, description, url);
}

// Builds Markdown text, numbered from 1. The description and groups lines are left out when empty,
// so an entry has between two and four detail lines.
std::string DashboardToolHandlers::handleListDashboards() const {
  std::vector<DashboardListItem> items = generator.ListCustomDashboards();
  if (items.empty()) {
    return "No custom dashboards found.\n\nUse the register_create_dashboard tool to create your first dashboard!";
  }
  std::string out = fmt::format("Found {} custom dashboard(s):\n\n", items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const DashboardListItem& d = items[i];
    out += fmt::format("**{}. {}**\n", i + 1, d.name);
    out += fmt::format("   - ID: {}\n", d.id);
    if (!d.description.empty()) out += fmt::format("   - Description: {}\n", d.description);
    out += fmt::format("   - Access URL: {}\n", d.accessUrl);
    if (!d.groups.empty()) out += fmt::format("   - Groups: {}\n", ListText(d.groups));
    out += "\n";
  }
  return out;
}

// Stops at the first tool that cannot be added and returns its error; tools added before it are
// not taken back.
base::Status RegisterDashboardTools(platform::mcp::Server& server, const std::string& webapps_dir,
                                    const std::string& port) {
  // The lambdas share ownership, so the handlers live as long as a tool can call them. The object
  // is const, yet registration can still lock, as the mutex sits behind a pointer.
  auto h = std::make_shared<const DashboardToolHandlers>(DashboardGenerator(webapps_dir));
  const std::string shown = ShownWebAppsDir(webapps_dir);
  if (auto st = AddTextTool(
          server, "register_create_dashboard", renderRegisterDashboardToolShortDescription(shown, port),
          [h](const base::Value& args) -> base::Result<std::string> {
            // Two levels are told apart: an argument that cannot be read is an error, while an
            // absent one becomes an empty string. The handler then refuses an empty name or folder
            // name but accepts an empty description.
            auto name = ArgString(args, "name");
            if (!name) return base::Fail(name.error());
            auto dir = ArgString(args, "directoryName");
            if (!dir) return base::Fail(dir.error());
            auto desc = ArgString(args, "description");
            if (!desc) return base::Fail(desc.error());
            return h->handleCreateDashboard(name->value_or(""), dir->value_or(""), desc->value_or(""));
          });
      !st) {
    return st;
  }
  if (auto st = AddTextTool(
          server, "get_dashboard_guide",
          "Returns long-form documentation for building VAXO web-app dashboards. Call it BEFORE "
          "register_create_dashboard whenever a user asks for a dashboard.\n\n"
          "Sections:\n"
          "- workflow: the four steps from discovering metrics to registering the folder, and the right order\n"
          "- intent: how to read the request and map widgets to data API query types\n"
          "- api: the data API reference with request and answer examples\n"
          "- best_practices: file layout, visual and layout defaults, performance and code quality\n"
          "- testing: the mandatory self-test before reporting success\n\n"
          "Tool results, unlike the register_create_dashboard description, are not cut by description-length "
          "limits: fetch the procedural detail here.",
          [shown, port](const base::Value& args) -> base::Result<std::string> {
            // The section is filled at each call, but from the folder name and port copied at
            // registration, so a later port change does not show here.
            auto section = ArgString(args, "section");
            if (!section) return base::Fail(section.error());
            std::string s = section->value_or("");
            auto [text, found] = renderDashboardGuideSection(s, shown, port);
            if (found) return text;
            std::string valid;
            for (std::string_view name : kGuideSections) valid += (valid.empty() ? "" : ", ") + std::string(name);
            return base::Fail(fmt::format("unknown section {}. Valid sections: {}", platform::text::Quote(s), valid));
          });
      !st) {
    return st;
  }
  return AddTextTool(server, "list_vaxo_dashboards",
                     "List all custom VAXO dashboards. Returns dashboard metadata including ID, name, description, "
                     "and access URL. Useful for discovering existing dashboards before creating new ones.",
                     [h](const base::Value&) -> base::Result<std::string> { return h->handleListDashboards(); });
}

// The instructions are rendered once and copied into the handler; a call only puts the user's
// request in front of them.
void RegisterDashboardPrompt(platform::mcp::Server& server, const std::string& webapps_dir, const std::string& port) {
  std::string instructions = renderCreateDashboardInstructions(ShownWebAppsDir(webapps_dir), port);
  platform::mcp::Prompt p;
  p.name = "create_webapp_dashboard";
  p.description =
      "Create a webapp or custom VAXO dashboard for the given purpose. Returns the canonical dashboard-creation "
      "instructions (API contract, pre-flight checks, verification) prefixed with the user's specific request.";
  p.arguments = {
      {"dashboardPurpose",
       "What this dashboard is for (e.g., 'temperature monitoring', 'system health check', 'CPU performance')", true},
      {"metrics", "Specific metrics to include (optional, will be discovered based on purpose if not provided)", false},
      {"chartTypes", "Preferred chart types (e.g., 'line', 'gauge', 'bar')", false},
  };
  p.handler = [instructions](const std::map<std::string, std::string>& args) -> base::Result<platform::mcp::PromptResult> {
    auto get = [&](const char* key) {
      auto it = args.find(key);
      return it == args.end() ? std::string() : it->second;
    };
    std::string purpose = get("dashboardPurpose");
    // The argument is declared as required, but a client may still send it empty, and the prompt
    // should then name some purpose.
    if (purpose.empty()) purpose = "general monitoring";
    std::string text = fmt::format("USER REQUEST: Build a VAXO webapp dashboard for: **{}**\n", purpose);
    if (std::string m = get("metrics"); !m.empty()) text += fmt::format("Requested metrics: {}\n", m);
    if (std::string c = get("chartTypes"); !c.empty()) text += fmt::format("Preferred chart types: {}\n", c);
    text +=
        "\nFollow the instructions below exactly. They are the same canonical guidance attached to the "
        "register_create_dashboard tool \u2014 do not substitute prior knowledge.\n\n---\n\n";
    text += instructions;
    return platform::mcp::PromptResult{.description = fmt::format("Create custom dashboard for {}", purpose),
                                       .messages = {{"user", std::move(text)}}};
  };
  server.AddPrompt(std::move(p));
}

}  // namespace vaxo::mcp

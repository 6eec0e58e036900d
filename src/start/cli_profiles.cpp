// The shell's profile-package commands: export and preview of the current configuration, validation and
// application of a package, and the stored packages' list, details and deletion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "flags/flags.h"
#include "platform/base/time.h"
#include "platform/json/writer.h"
#include "platform/timefmt/timefmt.h"
#include "start/cli_internal.h"
#include "start/cli_services.h"

namespace vaxo::start::cli {

namespace fs = std::filesystem;
using platform::base::Fail;
using platform::base::Ok;

namespace {

// This is only the text shown in help and errors. The spellings actually accepted are listed in
// IsExportWord, so a new type has to be added in both places.
constexpr std::string_view kAvailableTypes = "dashboards, rules, transforms, data_collectors";

// The comparison is exact and case-sensitive: "rule", "rules" and "datacollectors" pass, while
// "Rules" and an empty word do not. dumpconfig checks its words here; previewconfig and
// applyconfig hand theirs on unchecked.
bool IsExportWord(std::string_view w) {
  for (std::string_view known : {"dashboards", "dashboard", "rules", "rule", "transforms", "transform",
                                 "data_collectors", "data_collector", "datacollectors"}) {
    if (w == known) return true;
  }
  return false;
}

// Splits at commas and trims blanks around each word.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view w = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t b = w.find_first_not_of(" \t\r\n");
    size_t e = w.find_last_not_of(" \t\r\n");
    // A blank word is kept as an empty string, so "a,,b" gives "a", "" and "b", and an empty text
    // gives one empty word. The test on b must come first, since substr throws when it starts at
    // npos.
    words.emplace_back(b == std::string_view::npos ? std::string_view() : w.substr(b, e - b + 1));
    // The loop ends only after the last word is stored, so a text without a comma still yields its
    // single word.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return words;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& i : items) {
    // The separator depends on the text gathered so far, not on the item's position: {"a", "b"}
    // with ", " gives "a, b", and no separator is written while the result is still empty.
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// The default text of a list of texts: "[a b c]".
std::string ListText(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

// Anything but these two lower-case words counts as a refusal, so "Yes", "yes please" and an empty
// line cancel the import or deletion that asked.
bool AnswerIsYes(const std::string& answer) { return answer == "yes" || answer == "y"; }

// A command that needs several slots passes them all here before it prints or asks anything, so it
// does not stop halfway because one of them is empty. Callers convert each slot to bool
// explicitly.
bool ProfilesAvailable(std::initializer_list<bool> slots) {
  for (bool filled : slots) {
    if (!filled) return false;
  }
  return true;
}

// The export as a JSON object with its four lists, indented by two blanks per level.
Result<std::string> SerializeExport(const RawResourcesExport& exp) {
  std::string out;
  platform::json::Writer w(&out, platform::json::WriteOptions::Indented("  "));
  w.BeginObject();
  // The order of these pairs is the order of the keys in the output. The pairs hold pointers, so
  // the lists are not copied.
  for (const auto& [key, list] : {std::pair{"dashboards", &exp.dashboards}, std::pair{"rules", &exp.rules},
                                  std::pair{"data_collectors", &exp.data_collectors},
                                  std::pair{"transforms", &exp.transforms}}) {
    w.Key(key).BeginArray();
    // Each item is already a JSON text and goes in as a value, not as a quoted string. The writer
    // still lays it out anew: {"id":"r2"} ends up spread over three lines at the depth of its
    // list.
    for (const std::string& item : *list) w.Raw(item);
    w.EndArray();
  }
  w.EndObject();
  // Errors of the writer are collected here rather than after each call. dumpconfig serializes
  // before it opens the output file, so a failure at this point leaves an existing file as it was.
  if (auto st = w.Finish(); !st) return Fail(fmt::format("failed to serialize to JSON: {}", st.error().Text()));
  return out;
}

std::string ExportCounts(const RawResourcesExport& exp) {
  return fmt::format("  Dashboards: {}\n  Rules: {}\n  Data Collectors: {}\n  Transforms: {}\n", exp.dashboards.size(),
                     exp.rules.size(), exp.data_collectors.size(), exp.transforms.size());
}

// The numbers come from the package's directory entries, compared exactly. Entries of type
// dashboard, rule, rule and "Rule" give 1 dashboard and 2 rules; a type that matches none of the
// four words is left out of the counts.
std::string DirectoryCounts(const TRXProfile& p) {
  ResourceCounts n;
  for (const DirectoryEntry& e : p.directory) {
    if (e.type == "dashboard") ++n.dashboards;
    if (e.type == "rule") ++n.rules;
    if (e.type == "data_collector") ++n.data_collectors;
    if (e.type == "transform") ++n.transforms;
  }
  return fmt::format("  Dashboards: {}\n  Rules: {}\n  Data Collectors: {}\n  Transforms: {}\n", n.dashboards,
                     n.rules, n.data_collectors, n.transforms);
}

// A package file name: inside the folder "profiles" of the application directory unless it begins with
// "/", with ".trx" appended unless it already ends so.
std::string ProfileFilePath(const std::string& name) {
  std::string path = name;
  // With the application directory "/srv/vaxo", "demo" becomes "/srv/vaxo/profiles/demo.trx" and
  // "sub/x.trx" becomes "/srv/vaxo/profiles/sub/x.trx", while "/opt/p.trx" stays as it is. The
  // normalising works on the text alone and does not look at the disk.
  if (path.empty() || path[0] != '/') path = (fs::path(flags::Get().AppDir) / "profiles" / name).lexically_normal().string();
  if (!path.ends_with(".trx")) path += ".trx";
  return path;
}

// The export's file: relative names under the working directory; ".json" appended when the last part
// of the path has no "." in it.
std::string ExportFilePath(const std::string& name) {
  std::string path = name;
  // dumpConfigTRX has refused an empty name before this point, so there is a first character to
  // look at.
  if (path[0] != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // The overload with an error code does not throw for a failed lookup. When the working
    // directory can't be determined, "." still makes the name relative to it.
    if (ec) cwd = ".";
    // Dots are resolved in the text, so "sub/../rel" works even when "sub" does not exist. Slashes
    // at the end are then dropped, which turns "out/" into "out" and finally "out.json".
    path = (cwd / name).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
  }
  size_t slash = path.rfind('/');
  // Only the part after the last slash decides about the extension: "/data.d/out" becomes
  // "/data.d/out.json" although its folder has a dot, and "out.txt" keeps its own ending.
  std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (last.find('.') == std::string_view::npos) path += ".json";
  return path;
}

Status WriteFile(const std::string& path, std::string_view data) {
  // The export holds the collectors' and actions' settings, secrets among them: the owner's alone, also
  // when it replaces a file that others could read.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // The mode given to open counts only when the file is created; an existing file keeps its old
  // permissions. Setting them here, before the first write, means the new content goes into a file
  // already limited to its owner.
  if (::fchmod(fd, 0600) != 0) {
    // close may change errno, so the reason is saved before the descriptor is released. The write
    // error below does the same.
    int err = errno;
    ::close(fd);
    return Fail(fmt::format("chmod {}: {}", path, std::strerror(err)));
  }
  // write may accept only part of the data. The loop drops what was taken and offers the rest
  // until nothing is left; empty data skips it and leaves an empty file.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal interrupted the call before any byte was taken, so the same data is offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("write {}: {}", path, std::strerror(err)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only on close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  return Ok();
}

// The flags and every word are checked before the slot is looked up, so a typing mistake is
// reported as such even when the profile service is absent. The export runs only after all checks
// have passed, and the file is opened only once the JSON is complete.
Status dumpConfigTRX(Context& c) {
  std::string type = c.flags.Text("type");
  std::string filename = c.flags.Text("filename");
  if (type.empty()) return Fail(fmt::format("type is required. Available types: {}", kAvailableTypes));
  if (filename.empty()) return Fail("filename is required. Use -f to specify output file");
  std::vector<std::string> words = SplitList(type);
  for (const std::string& w : words) {
    // The first unknown word ends the command: "rules,Rules" is refused because of "Rules", and
    // nothing is exported for "rules" either.
    if (!IsExportWord(w)) return Fail(fmt::format("unsupported type: {}. Available types: {}", w, kAvailableTypes));
  }
  const ProfileSlots& p = CLIServices().profiles;
  if (!p.ExportRawResources) return NotAvailable("profiles");

  c.shell.Print(fmt::format("Exporting raw resources to JSON...\n  Types: {}\n", Join(words, ", ")));
  // The words go on as typed apart from the trimmed blanks, so the export receives singular forms
  // and "datacollectors" too.
  auto exp = p.ExportRawResources(words);
  if (!exp) return Fail(fmt::format("failed to export resources: {}", exp.error().Text()));
  std::string path = ExportFilePath(filename);
  auto json = SerializeExport(*exp);
  // SerializeExport has already put its own context in front of the error, so it is passed on
  // unchanged.
  if (!json) return std::unexpected(json.error());
  if (auto st = WriteFile(path, *json); !st) return Fail(fmt::format("failed to write file: {}", st.error().Text()));
  c.shell.Print(fmt::format("\nResources exported to: {} ({} bytes)\nResources exported:\n{}", path, json->size(),
                            ExportCounts(*exp)) +
                "\nUse trxforge to create .trx profile from this JSON file.\n");
  return Ok();
}

// Shares the export and the JSON layout with dumpconfig but writes no file. Its words are not
// checked against IsExportWord, so the export function decides what an unknown word yields.
Status previewConfigTRX(Context& c) {
  std::string type = c.flags.Text("type");
  // Without -t all four types are previewed, whereas dumpconfig insists on a type.
  std::vector<std::string> words =
      type.empty() ? std::vector<std::string>{"dashboards", "rules", "transforms", "data_collectors"} : SplitList(type);
  const ProfileSlots& p = CLIServices().profiles;
  if (!p.ExportRawResources) return NotAvailable("profiles");
  auto exp = p.ExportRawResources(words);
  if (!exp) return Fail(fmt::format("failed to export resources: {}", exp.error().Text()));
  auto json = SerializeExport(*exp);
  if (!json) return std::unexpected(json.error());
  c.shell.Print(fmt::format("\n--- Resources Preview ---\n{}\n--- End Preview ---\n\nResources:\n{}", *json,
                            ExportCounts(*exp)));
  return Ok();
}

Status validateConfigTRX(Context& c) {
  std::string filename = c.flags.Text("filename");
  if (filename.empty()) return Fail("filename is required. Use -f to specify profile file");
  const ProfileSlots& p = CLIServices().profiles;
  if (!ProfilesAvailable({bool(p.LoadTRXProfile), bool(p.ValidateTRXProfileDetailed)})) return NotAvailable("profiles");
  std::string path = ProfileFilePath(filename);
  c.shell.Print(fmt::format("Validating profile: {}\n", path));
  auto profile = p.LoadTRXProfile(path);
  if (!profile) return Fail(fmt::format("failed to load profile: {}", profile.error().Text()));

  // A package with errors is not a failed call: the verdict arrives in `valid`, next to the lists
  // of errors and warnings. A failure to read the package was handled above.
  ProfileValidation v = p.ValidateTRXProfileDetailed(*profile);
  std::string out = v.valid ? "\nProfile is valid!\n" : "\nProfile has errors:\n";
  if (!v.errors.empty()) {
    out += "\nErrors:\n";
    for (const std::string& e : v.errors) out += fmt::format("  - {}\n", e);
  }
  // Warnings are listed but do not change the outcome; only `valid` decides whether the command
  // fails.
  if (!v.warnings.empty()) {
    out += "\nWarnings:\n";
    for (const std::string& w : v.warnings) out += fmt::format("  - {}\n", w);
  }
  const TRXHeader& h = profile->header;
  out += fmt::format("\nProfile Summary:\n  Profile ID: {}\n  Name: {}\n  Target App: {}\n  Min Version: {}\n",
                     h.profile_id, h.name, h.target_app, h.min_app_version);
  out += DirectoryCounts(*profile);
  c.shell.Print(out);
  // The failure is returned after the report has been printed, so the operator sees the details
  // first and the error line last.
  if (!v.valid) return Fail("validation failed");
  return Ok();
}

// The order matters: slots are checked, filters echoed, and then the question is asked, so the
// operator knows what the answer covers. Nothing is handed to the import before a yes.
Status applyConfigTRX(Context& c) {
  std::string name = c.flags.Text("name");
  std::string filename = c.flags.Text("filename");
  std::string type = c.flags.Text("type");
  std::string resources = c.flags.Text("resources");
  if (name.empty() && filename.empty()) return Fail("must specify either -n (profile name) or -f (filename)");
  const ProfileSlots& p = CLIServices().profiles;
  if (!ProfilesAvailable({bool(p.ApplyTRXProfile), bool(p.ApplyTRXProfileByName)})) return NotAvailable("profiles");

  // Without -t and -r this stays empty, which tells the import that there is no filter at all.
  // With only one of them given, the other list in the filter stays empty.
  std::optional<ApplyFilter> filter;
  if (!type.empty() || !resources.empty()) {
    filter.emplace();
    if (!type.empty()) {
      filter->IncludeTypes = SplitList(type);
      c.shell.Print(fmt::format("Filtering by types: {}\n", ListText(filter->IncludeTypes)));
    }
    if (!resources.empty()) {
      filter->ResourceIDs = SplitList(resources);
      c.shell.Print(fmt::format("Filtering by resource IDs: {}\n", ListText(filter->ResourceIDs)));
    }
  }
  c.shell.Print("This will import resources into VAXO. Continue? (yes/no): ");
  // If no answer can be read, for instance because scripted input has ended, the command fails and
  // nothing is imported.
  auto answer = ReadAnswer(c);
  if (!answer) return std::unexpected(answer.error());
  if (!AnswerIsYes(*answer)) {
    c.shell.Print("Import cancelled\n");
    // A refusal is a normal outcome, so no error line follows.
    return Ok();
  }

  Result<ImportResult> result;
  // When both -n and -f are given, the name wins and the file is ignored. The name goes to its
  // slot as typed; only a file name is turned into a path.
  if (!name.empty()) {
    c.shell.Print(fmt::format("Applying profile: {}\n", name));
    result = p.ApplyTRXProfileByName(name, filter);
  } else {
    std::string path = ProfileFilePath(filename);
    c.shell.Print(fmt::format("Applying profile from file: {}\n", path));
    result = p.ApplyTRXProfile(path, filter);
  }
  // This covers an import that failed as a whole. One that ran but met errors arrives as a result
  // with `success` false; it is reported as "Completed with errors" and the command still returns
  // Ok.
  if (!result) return Fail(fmt::format("failed to apply profile: {}", result.error().Text()));

  std::string out = "\n--- Apply Results ---\n";
  out += result->success ? "Status: Success\n" : "Status: Completed with errors\n";
  out += "\nResources Applied:\n";
  for (const auto& [kind, count] : result->applied) out += fmt::format("  {}: {}\n", kind, count);
  if (!result->renamed.empty()) {
    out += "\nRenamed (due to conflicts):\n";
    for (const RenameEntry& r : result->renamed) out += fmt::format("  [{}] {} -> {}\n", r.type, r.original, r.applied);
  }
  if (!result->errors.empty()) {
    out += "\nErrors:\n";
    for (const std::string& e : result->errors) out += fmt::format("  - {}\n", e);
  }
  c.shell.Print(out);
  return Ok();
}

Status listTRXProfiles(Context& c) {
  const ProfileSlots& p = CLIServices().profiles;
  if (!ProfilesAvailable({bool(p.ListTRXProfiles), bool(p.GetProfilesDir)})) return NotAvailable("profiles");
  auto list = p.ListTRXProfiles();
  if (!list) return Fail(fmt::format("failed to list profiles: {}", list.error().Text()));
  // An empty store is not an error. The directory is printed so that the operator can see where
  // packages are looked for.
  if (list->empty()) {
    c.shell.Print(fmt::format("No .trx profiles found\nProfiles directory: {}\n", p.GetProfilesDir()));
    return Ok();
  }
  std::string out = fmt::format("Found {} profile(s):\n\n", list->size());
  // The widths are minimums and do not cut: an ID of 27 characters pushes the rest of its row two
  // places to the right. The rows below must use the same widths as this heading.
  out += fmt::format("{:<25} {:<30} {:<10} {}\n", "PROFILE ID", "NAME", "SIZE", "RESOURCES");
  out += std::string(80, '-') + "\n";
  for (const TRXProfileSummary& s : *list) {
    const ResourceCounts& r = s.resources;
    // The last column is the sum of the four kinds, so counts of 1, 2, 3 and 4 show as 10.
    out += fmt::format("{:<25} {:<30} {:<10} {}\n", s.profile_id, s.name, s.file_size,
                       r.dashboards + r.rules + r.data_collectors + r.transforms);
  }
  out += fmt::format("\nProfiles directory: {}\n", p.GetProfilesDir());
  c.shell.Print(out);
  return Ok();
}

Status showTRXProfile(Context& c) {
  std::string name = c.flags.Text("name");
  if (name.empty()) return Fail("name is required. Use -n to specify profile name");
  const ProfileSlots& p = CLIServices().profiles;
  if (!p.GetTRXProfile) return NotAvailable("profiles");
  auto profile = p.GetTRXProfile(name);
  if (!profile) return Fail(fmt::format("failed to get profile: {}", profile.error().Text()));
  const TRXHeader& h = profile->header;
  // created_at is read as seconds since the Unix epoch and shown in the server's local time zone,
  // so the same package can show a different text on another machine.
  std::string created =
      platform::timefmt::Format(platform::base::Time::Unix(h.created_at, 0).Local(), platform::timefmt::kRFC3339);
  std::string out = fmt::format(
      "Profile ID: {}\nName: {}\nDescription: {}\nVersion: {}\nTarget App: {}\nMin App Version: {}\nCreated: {}\n"
      "Created By: {}\nTags: {}\n",
      h.profile_id, h.name, h.description, h.version, h.target_app, h.min_app_version, created, h.created_by,
      Join(h.tags, ", "));
  out += "\nResources:\n" + DirectoryCounts(*profile);
  out += "\nDirectory:\n";
  // Every directory entry is listed, including types that DirectoryCounts leaves out, so there can
  // be more lines here than the counts add up to.
  for (const DirectoryEntry& e : profile->directory) out += fmt::format("  [{}] {} ({})\n", e.type, e.name, e.id);
  c.shell.Print(out);
  return Ok();
}

// The slot is checked before the question, so the operator is not asked to confirm something that
// can't be done. A failed read of the answer returns before the deletion, and a refusal ends with
// Ok.
Status deleteTRXProfile(Context& c) {
  std::string name = c.flags.Text("name");
  if (name.empty()) return Fail("name is required. Use -n to specify profile name");
  const ProfileSlots& p = CLIServices().profiles;
  if (!p.DeleteTRXProfile) return NotAvailable("profiles");
  c.shell.Print(fmt::format("Are you sure you want to delete profile '{}'? (yes/no): ", name));
  auto answer = ReadAnswer(c);
  if (!answer) return std::unexpected(answer.error());
  if (!AnswerIsYes(*answer)) {
    c.shell.Print("Deletion cancelled\n");
    return Ok();
  }
  if (auto st = p.DeleteTRXProfile(name); !st) return Fail(fmt::format("failed to delete profile: {}", st.error().Text()));
  c.shell.Print(fmt::format("Profile '{}' deleted successfully\n", name));
  return Ok();
}

}  // namespace

// Each flag lists its short letter, long name, kind, default and help text. The defaults are empty
// because the handlers take an empty text to mean that the flag was not given; a different default
// would get past their checks for required flags.
void addTRCommands(Shell& shell) {
  const std::string types_help = fmt::format("data types to export (comma-separated): {}", kAvailableTypes);
  shell.AddCommand({.name = "dumpconfig",
                    .help = "export application data to JSON file (use trxforge to create .trx profile)",
                    .flags = {{'t', "type", FlagKind::Text, "", types_help},
                              {'f', "filename", FlagKind::Text, "",
                               "output filename (required, .json extension added automatically)"}},
                    .run = dumpConfigTRX});
  shell.AddCommand({.name = "previewconfig",
                    .help = "preview profile data on console without saving to file",
                    .flags = {{'t', "type", FlagKind::Text, "",
                               fmt::format("data types to preview (comma-separated): {}", kAvailableTypes)}},
                    .run = previewConfigTRX});
  shell.AddCommand({.name = "validateconfig",
                    .help = "validate a .trx profile file",
                    .flags = {{'f', "filename", FlagKind::Text, "", "profile filename to validate"}},
                    .run = validateConfigTRX});
  // No flag is marked as required here, since either -n or -f will do; applyConfigTRX checks that
  // at least one is present.
  shell.AddCommand(
      {.name = "applyconfig",
       .help = "apply a .trx profile to VAXO",
       .flags = {{'n', "name", FlagKind::Text, "", "profile name/ID to apply (internal or external)"},
                 {'f', "filename", FlagKind::Text, "", "profile filename to apply (file path)"},
                 {'t', "type", FlagKind::Text, "",
                  "resource types to apply (comma-separated): dashboard, rule, data_collector, transform"},
                 {'r', "resources", FlagKind::Text, "", "specific resource IDs to apply (comma-separated)"}},
       .run = applyConfigTRX});
  // `profile` has no handler of its own; the work is done by its three subcommands, each with its
  // own flags.
  shell.AddCommand(
      {.name = "profile",
       .help = "profile management commands",
       .usage = "profile <subcommand>",
       .subcommands = {
           {.name = "list", .help = "list all saved .trx profiles", .run = listTRXProfiles},
           {.name = "show",
            .help = "show profile details",
            .flags = {{'n', "name", FlagKind::Text, "", "profile name (filename without .trx)"}},
            .run = showTRXProfile},
           {.name = "delete",
            .help = "delete a profile",
            .flags = {{'n', "name", FlagKind::Text, "", "profile name to delete (filename without .trx)"}},
            .run = deleteTRXProfile}}});
}

}  // namespace vaxo::start::cli

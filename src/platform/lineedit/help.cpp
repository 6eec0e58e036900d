// The shell's help listings.
#include <algorithm>

#include <fmt/format.h>

#include "platform/lineedit/shell.h"

namespace vaxo::platform::lineedit {

namespace {

// The underline is one character longer than the title so that it also runs under the colon:
// "Usage" gets six '='.
std::string Heading(std::string_view title) {
  return fmt::format("{}:\n{}\n", title, std::string(title.size() + 1, '='));
}

// Two columns: the left one padded to its longest entry plus two blanks.
std::string Columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    // The nested {} takes its width from the argument after `left`, so the arguments must stay in
    // this order. An empty right side leaves only trailing blanks, which are trimmed below.
    std::string line = fmt::format("  {:<{}}  {}", left, width, right);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string FlagLeft(const Flag& f) {
  // Without a short name, four blanks stand in for "-n, " so that the long names stay aligned.
  std::string left = f.short_name != 0 ? fmt::format("-{}, --{}", f.short_name, f.long_name)
                                       : fmt::format("    --{}", f.long_name);
  if (f.kind == FlagKind::Text) left += " string";
  if (f.kind == FlagKind::Int) left += " int";
  return left;
}

std::string FlagRight(const Flag& f) {
  // A switch never shows its default, and an empty default is left out, as a text flag would
  // otherwise end in (default: "").
  if (f.kind == FlagKind::Bool || f.default_value.empty()) return f.help;
  if (f.kind == FlagKind::Text) return fmt::format("{} (default: \"{}\")", f.help, f.default_value);
  return fmt::format("{} (default: {})", f.help, f.default_value);
}

}  // namespace

void Shell::PrintCommandList() {
  std::string out = "\n";
  if (!options_.description.empty()) out += options_.description + "\n\n";
  out += Heading("Commands");
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Command& c : commands_) rows.emplace_back(c.name, c.help);
  out += Columns(rows) + "\n";
  Print(out);
}

void Shell::PrintCommandHelp(const std::vector<const Command*>& path) {
  // `path` leads from the top-level command to the one described and must not be empty.
  const Command& cmd = *path.back();
  std::string name;
  for (const Command* c : path) name += (name.empty() ? "" : " ") + c->name;

  std::string out = "\n";
  if (!cmd.help.empty()) out += cmd.help + "\n\n";
  std::string usage = cmd.usage;
  if (usage.empty()) usage = name + (cmd.subcommands.empty() ? " [flags]" : " [flags] <subcommand>");
  out += Heading("Usage") + "  " + usage + "\n\n";
  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command& c : cmd.subcommands) rows.emplace_back(c.name, c.help);
    out += Heading("Sub Commands") + Columns(rows) + "\n";
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag& f : cmd.flags) rows.emplace_back(FlagLeft(f), FlagRight(f));
  // -h/--help is not in cmd.flags, as ParseFlags adds it while parsing, so it gets its row here.
  // The table therefore has at least one row.
  rows.emplace_back("-h, --help", "display help");
  out += Heading("Flags") + Columns(rows) + "\n";
  Print(out);
}

base::Status Shell::Help(const std::vector<std::string>& words) {
  if (words.empty()) {
    PrintCommandList();
    return base::Ok();
  }
  const std::vector<Command>* list = &commands_;
  std::vector<const Command*> path;
  // Each word is looked up among the subcommands of the one before: "help grp sub" finds grp in
  // commands_, then sub in grp's list.
  for (const std::string& w : words) {
    const Command* found = nullptr;
    for (const Command& c : *list) {
      if (c.name == w) found = &c;
    }
    if (found == nullptr) return base::Fail("unknown command, try 'help'");
    path.push_back(found);
    list = &found->subcommands;
  }
  PrintCommandHelp(path);
  return base::Ok();
}

}  // namespace vaxo::platform::lineedit

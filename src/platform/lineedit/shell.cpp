/*
 * Turns typed lines into calls of command handlers. Run reads a line from the terminal, joins
 * continued lines and passes the result to Execute, which calls Dispatch and prints the error that
 * comes back, if there is one. Dispatch splits the line into words, walks down the command tree,
 * lets ParseFlags fill in the flag values, and then shows help, reports an error or calls the
 * handler. The "exit" handler only sets exit_requested_, which Run checks before it reads again.
 * Flag values are kept as text and converted when a handler asks for them.
 */
#include "platform/lineedit/shell.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace vaxo::platform::lineedit {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

const Flag kHelpFlag{'h', "help", FlagKind::Bool, "false", "display help"};

// from_chars accepts a minus sign but no plus, so a leading '+' is taken off first. The whole text
// must be a number that fits int64_t: "12x" stops early and 99999999999999999999 overflows, and
// both give false. *out is meaningful only after true, since "12x" still stores 12.
bool ParseInt(std::string_view text, int64_t* out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseBool(std::string_view text, bool* out) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    *out = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    *out = false;
    return true;
  }
  return false;
}

// The result points into `list`, so it lasts only while that vector is unchanged.
const Command* FindIn(const std::vector<Command>& list, std::string_view name) {
  for (const Command& c : list) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string PathName(const std::vector<const Command*>& path) {
  std::string out;
  for (const Command* c : path) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

// An odd number of backslashes at the end: the last one escapes the line end.
bool Continues(std::string_view line) {
  // A line ending in one backslash continues; one ending in two holds an escaped backslash and
  // does not.
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// Flags of `cmd` (and -h/--help) from words[i...]; `i` ends at the first word that is not a flag.
Status ParseFlags(const Command& cmd, const std::vector<std::string>& words, size_t* i, FlagValues* values) {
  std::vector<const Flag*> flags;
  for (const Flag& f : cmd.flags) flags.push_back(&f);
  flags.push_back(&kHelpFlag);
  // Defaults go in first, so each flag has an entry that a given value overwrites. When a flag is
  // repeated, the last value counts.
  for (const Flag* f : flags) values->Set(f->long_name, f->default_value);

  while (*i < words.size()) {
    const std::string& word = words[*i];
    if (word == "--") {
      ++*i;
      break;
    }
    // A lone "-" is an ordinary word and ends the flags.
    if (word.size() < 2 || word[0] != '-') break;
    std::string_view body = std::string_view(word).substr(word[1] == '-' ? 2 : 1);
    std::optional<std::string> inline_value;
    // "-n=bob" becomes the name "n" and the inline value "bob". Only the first '=' splits, so
    // "-n=a=b" gives "a=b".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    const Flag* flag = nullptr;
    for (const Flag* f : flags) {
      // A long name matches after one dash as well as after two, so "-name bob" works, but a short
      // name needs exactly one dash: "--n" is invalid.
      bool short_match = word[1] != '-' && body.size() == 1 && f->short_name == body[0];
      if (short_match || (body.size() > 1 && f->long_name == body)) {
        flag = f;
        break;
      }
    }
    if (flag == nullptr) return Fail(fmt::format("invalid flag: {}", word));
    ++*i;

    std::string value;
    if (flag->kind == FlagKind::Bool) {
      value = "true";
      if (inline_value) {
        bool b = false;
        if (!ParseBool(*inline_value, &b)) {
          return Fail(fmt::format("invalid boolean value '{}' for flag: {}", *inline_value, word));
        }
        value = b ? "true" : "false";
      }
    } else if (inline_value) {
      value = *inline_value;
    } else if (*i < words.size()) {
      // The next word is the value whatever it looks like: "-l -3" gives -3, and "-n -h" sets the
      // name to "-h" instead of asking for help.
      value = words[(*i)++];
    } else {
      return Fail(fmt::format("missing value for flag: {}", word));
    }
    if (flag->kind == FlagKind::Int) {
      // Only the check matters here, as the text itself is stored. Defaults are not checked: one
      // that is no integer reads as 0 in FlagValues::Int.
      int64_t n = 0;
      if (!ParseInt(value, &n)) return Fail(fmt::format("invalid integer value '{}' for flag: {}", value, word));
    }
    values->Set(flag->long_name, value);
  }
  return Ok();
}

}  // namespace

std::string FlagValues::Text(std::string_view long_name) const {
  auto it = values_.find(long_name);
  return it == values_.end() ? std::string() : it->second;
}

int64_t FlagValues::Int(std::string_view long_name) const {
  int64_t n = 0;
  return ParseInt(Text(long_name), &n) ? n : 0;
}

bool FlagValues::Bool(std::string_view long_name) const {
  bool b = false;
  return ParseBool(Text(long_name), &b) && b;
}

Result<std::vector<std::string>> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from `word` because a word may be empty: '' starts one without adding a character.
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Within double quotes a backslash escapes only a double quote or another backslash and
    // otherwise stays in the word; within single quotes it is an ordinary character.
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word += line[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\') {
      if (i + 1 == line.size()) return Fail("line ends in an escape");
      word += line[++i];
    } else {
      word += c;
    }
  }
  if (quote != 0) return Fail("unterminated quote");
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The "exit" and "help" handlers capture `this`, so the shell has to stay at one address.
Shell::Shell(ShellOptions options, Terminal* terminal) : options_(std::move(options)), terminal_(terminal) {
  AddCommand({.name = "clear",
              .help = "clear the screen",
              .run = [](Context& c) {
                if (c.shell.terminal().OutputIsTerminal()) c.shell.Print("\033[H\033[2J");
                return Ok();
              }});
  AddCommand({.name = "exit",
              .help = "exit the shell",
              .run = [this](Context&) {
                exit_requested_ = true;
                return Ok();
              }});
  AddCommand({.name = "help",
              .help = "use 'help [command]' for command help",
              .run = [this](Context& c) { return Help(c.args); },
              .takes_args = true});
}

void Shell::AddCommand(Command command) {
  for (Command& c : commands_) {
    if (c.name == command.name) {
      c = std::move(command);
      return;
    }
  }
  commands_.push_back(std::move(command));
}

bool Shell::RemoveCommand(std::string_view name) {
  auto it = std::find_if(commands_.begin(), commands_.end(), [&](const Command& c) { return c.name == name; });
  if (it == commands_.end()) return false;
  commands_.erase(it);
  return true;
}

Status Shell::Run() {
  if (before_run_) {
    if (auto st = before_run_(*this); !st) return st;
  }
  int interrupts = 0;
  // Lets Run be called again after "exit" ended an earlier run.
  exit_requested_ = false;
  while (!exit_requested_) {
    auto in = terminal_->ReadLine(options_.prompt);
    if (!in) {
      if (!in.error().Is(kLineTooLong)) return std::unexpected(in.error());
      PrintError(in.error());
      continue;
    }
    if (in->kind == ReadKind::End) return Ok();
    if (in->kind == ReadKind::Interrupt) {
      if (on_interrupt_) on_interrupt_(*this, ++interrupts);
      continue;
    }
    // Reset before any continuation is read, so Ctrl-C at the continuation prompt counts as the
    // first in a row.
    interrupts = 0;
    std::string line = std::move(in->text);
    bool dropped = false;
    while (Continues(line)) {
      line.pop_back();
      auto more = terminal_->ReadLine(options_.continuation);
      if (!more) {
        if (!more.error().Is(kLineTooLong)) return std::unexpected(more.error());
        PrintError(more.error());
        dropped = true;
        break;
      }
      if (more->kind == ReadKind::Interrupt) {
        if (on_interrupt_) on_interrupt_(*this, ++interrupts);
        dropped = true;
        break;
      }
      // If the input ends in the middle of a continued line, what was typed so far still runs.
      if (more->kind == ReadKind::End) break;
      line += more->text;
    }
    if (dropped) continue;
    // Added before the line runs, so a command that fails can be recalled too. Continued lines are
    // stored as one.
    if (line.find_first_not_of(" \t") != std::string::npos) terminal_->AddHistory(line);
    Execute(line);
  }
  return Ok();
}

void Shell::Execute(std::string_view line) {
  if (auto st = Dispatch(line); !st) PrintError(st.error());
}

void Shell::PrintError(const base::Error& err) {
  Print(Paint(options_.error_sgr, "error: ", terminal_->Colors()) + err.Text() + "\n");
}

Status Shell::Dispatch(std::string_view line) {
  auto split = SplitWords(line);
  if (!split) return std::unexpected(split.error());
  const std::vector<std::string>& words = *split;
  if (words.empty()) return Ok();

  const Command* cmd = FindIn(commands_, words[0]);
  if (cmd == nullptr) return Fail("unknown command, try 'help'");
  std::vector<const Command*> path{cmd};
  size_t i = 1;
  // Subcommand names must follow each other directly: in "grp -h sub" the walk stops at "-h", and
  // help is shown for grp.
  while (i < words.size()) {
    const Command* sub = FindIn(cmd->subcommands, words[i]);
    if (sub == nullptr) break;
    cmd = sub;
    path.push_back(cmd);
    ++i;
  }

  FlagValues values;
  if (auto st = ParseFlags(*cmd, words, &i, &values); !st) return st;
  // Tested before leftover words, so "greet -h extra" shows help. An invalid flag has already
  // failed above.
  if (values.Bool("help")) {
    PrintCommandHelp(path);
    return Ok();
  }
  std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  if (!args.empty() && !cmd->takes_args) {
    std::string rest;
    for (const std::string& w : args) rest += (rest.empty() ? "" : " ") + w;
    return Fail(fmt::format("invalid usage of command '{}' (unconsumed input '{}'), try 'help'", PathName(path), rest));
  }
  if (!cmd->run) {
    PrintCommandHelp(path);
    return Ok();
  }
  // The context refers to locals of this call, so a handler must copy what it needs later.
  Context ctx{*this, values, args};
  return cmd->run(ctx);
}

}  // namespace vaxo::platform::lineedit

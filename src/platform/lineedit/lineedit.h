// Line input for interactive programs: a line editor with in-memory history on a terminal, plain line
// reading when the input is not a terminal (so the same program can be scripted through a pipe), hidden
// password input, and colours only where they can be seen.
//
//   auto ed = lineedit::Editor::Open({.name = "vaxo"});
//   if (!ed) return ed.error();
//   for (;;) {
//     auto in = (*ed)->ReadLine({.text = "vaxo » ", .sgr = "33;1"});
//     if (!in) return in.error();                          // the editor itself failed
//     if (in->kind == lineedit::ReadKind::End) break;      // Ctrl-D or end of the piped input
//     if (in->kind == lineedit::ReadKind::Interrupt) continue;  // Ctrl-C at the prompt
//     (*ed)->AddHistory(in->text);
//   }
//
// On a terminal, Ctrl-C at the prompt is read as a key (the terminal sends no interrupt signal while a
// line is being edited) and ReadLine reports it as ReadKind::Interrupt. Outside the prompt (a running
// command, a password read) the terminal keeps its usual settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vaxo::platform::lineedit {

using base::Result;
using base::Status;

// True when `fd` is open on a terminal.
bool IsTerminal(int fd);

// True when colours should be written to `fd`: it is a terminal, the environment variable NO_COLOR is
// empty or unset, and TERM is not "dumb".
bool ColorsWanted(int fd);

// `text` wrapped in the select-graphic-rendition sequence `sgr` ("31;1" is bold red) and a reset when
// `on`; `text` unchanged otherwise.
std::string Paint(std::string_view sgr, std::string_view text, bool on);

// A prompt: its text and the SGR parameters it is shown with when colours are on (empty: no colour).
struct Prompt {
  std::string text;
  std::string sgr;
};

enum class ReadKind {
  Line,       // a line was entered; ReadResult::text holds it without its line end
  Interrupt,  // Ctrl-C at the prompt; the line typed so far is dropped
  End,        // end of input: Ctrl-D on an empty line, or the input was closed
};

struct ReadResult {
  ReadKind kind = ReadKind::End;
  std::string text;
};

// Reading a line longer than this fails with kLineTooLong (the whole line is skipped).
inline constexpr size_t kMaxLineBytes = 64 * 1024;
// The error of a line over kMaxLineBytes; the next read starts after that line.
extern const base::Error kLineTooLong;

// What an interactive program needs of its terminal. Implemented by Editor; tests provide scripted ones.
// One thread at a time.
class Terminal {
 public:
  virtual ~Terminal() = default;

  // Shows the prompt (on a terminal only) and reads one command line. Fails only when the input cannot
  // be read at all, or with kLineTooLong.
  virtual Result<ReadResult> ReadLine(const Prompt& prompt) = 0;

  // Reads one line without editing, prompt or history (the answer to a question). The line end is
  // removed; a carriage return before it is kept. Fails with "EOF" at the end of input (also when a last
  // line had no line end), or with the read error.
  virtual Result<std::string> ReadAnswer() = 0;

  // Like ReadAnswer, but on a terminal the typed characters are not shown. Prints no newline.
  virtual Result<std::string> ReadPassword() = 0;

  // Adds a line to the in-memory history (terminal only; the oldest lines drop off past the history
  // size).
  virtual void AddHistory(std::string_view line) = 0;

  // Writes text to the output at once.
  virtual void Write(std::string_view text) = 0;

  // Whether colours are wanted on the output (ColorsWanted).
  virtual bool Colors() const = 0;

  // Whether the output is a terminal (clearing the screen makes sense).
  virtual bool OutputIsTerminal() const = 0;
};

struct Options {
  // The program's name, as libedit knows it.
  std::string name = "lineedit";
  // Input and output; the editor duplicates them, the caller keeps its own.
  int in_fd = 0;
  int out_fd = 1;
  // Lines kept in the in-memory history.
  int history_size = 500;
};

// The Terminal of a process: libedit when the input is a terminal, plain line reading otherwise.
// Writes to the output go straight to its file descriptor (standard output's C buffer is flushed first
// when out_fd is 1, so that printf-style output elsewhere stays in order). Not thread-safe.
class Editor final : public Terminal {
 public:
  // Opens the editor. On a terminal it sets the process's LC_CTYPE from the environment (C.UTF-8 when
  // that gives the plain C locale), so that the prompt and typed text are shown as UTF-8. Fails when the
  // descriptors cannot be duplicated or libedit cannot start.
  static Result<std::unique_ptr<Editor>> Open(const Options& options);
  ~Editor() override;
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // True when lines are edited (the input is a terminal).
  bool Editing() const;

  Result<ReadResult> ReadLine(const Prompt& prompt) override;
  Result<std::string> ReadAnswer() override;
  Result<std::string> ReadPassword() override;
  void AddHistory(std::string_view line) override;
  void Write(std::string_view text) override;
  bool Colors() const override;
  bool OutputIsTerminal() const override;

  struct Impl;

 private:
  explicit Editor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Puts the terminal of the most recently opened editor back into the settings it had when that editor
// was opened. For a process that ends from another thread while a line is being edited. Safe to call
// from any thread, any number of times; does nothing when no editor ever opened a terminal.
void RestoreTerminal();

}  // namespace vaxo::platform::lineedit

#include <errno.h>
#include <histedit.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/lineedit/lineedit.h"
#include "platform/lineedit/reader.h"

namespace vaxo::platform::lineedit {

using base::Fail;

const base::Error kLineTooLong = base::Error::Sentinel(fmt::format("line longer than {} bytes", kMaxLineBytes));

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

bool ColorsWanted(int fd) {
  if (!IsTerminal(fd)) return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

std::string Paint(std::string_view sgr, std::string_view text, bool on) {
  if (!on || sgr.empty()) return std::string(text);
  return fmt::format("\033[{}m{}\033[0m", sgr, text);
}

namespace {

// The terminal settings RestoreTerminal puts back.
std::mutex saved_mu;
bool saved_valid = false;
int saved_fd = -1;
struct termios saved_termios;

void RememberTerminal(int fd) {
  struct termios t;
  if (::tcgetattr(fd, &t) != 0) return;
  std::lock_guard lock(saved_mu);
  if (saved_fd >= 0 && saved_fd != fd) ::close(saved_fd);
  saved_fd = ::dup(fd);
  saved_termios = t;
  saved_valid = saved_fd >= 0;
}

// libedit decodes and shows the line in the character set of LC_CTYPE; the process starts in the "C"
// locale, where the prompt's "»" and typed non-ASCII letters would show as octal escapes.
void UseUTF8Input() {
  const char* set = std::setlocale(LC_CTYPE, "");
  if (set == nullptr || std::string_view(set) == "C" || std::string_view(set) == "POSIX") {
    (void)std::setlocale(LC_CTYPE, "C.UTF-8");
  }
}

// Character that brackets the non-printing parts of the prompt (the colour sequences).
constexpr char kPromptEscape = '\1';

}  // namespace

struct Editor::Impl {
  int in = -1;
  int out = -1;
  bool out_is_stdout = false;
  bool editing = false;
  bool colors = false;
  bool out_tty = false;
  FILE* fin = nullptr;
  FILE* fout = nullptr;
  EditLine* el = nullptr;
  History* hist = nullptr;
  std::string prompt;  // as libedit shows it
  bool interrupted = false;
  LineReader reader;

  ~Impl() {
    if (el != nullptr) el_end(el);  // also puts the terminal back
    if (hist != nullptr) history_end(hist);
    if (fin != nullptr) std::fclose(fin);
    if (fout != nullptr) std::fclose(fout);
    if (fin == nullptr && in >= 0) ::close(in);
    if (fout == nullptr && out >= 0) ::close(out);
  }

  void WriteAll(std::string_view text) {
    if (out_is_stdout) std::fflush(stdout);
    while (!text.empty()) {
      ssize_t n = ::write(out, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the output is gone; nothing sensible is left to do
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  static Impl* From(EditLine* el) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return static_cast<Impl*>(data);
  }

  static char* PromptText(EditLine* el) { return From(el)->prompt.data(); }

  // libedit's character reader, replaced so that Ctrl-C (read as a key while the terminal sends no
  // interrupt signal) ends the line as an interrupt. Decodes multi-byte characters in the LC_CTYPE
  // character set; an invalid sequence gives its bytes one by one.
  static int ReadChar(EditLine* el, wchar_t* wc) {
    Impl* self = From(el);
    std::mbstate_t state{};
    bool first = true;
    for (;;) {
      char c = 0;
      ssize_t n = ::read(self->in, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *wc = 0;
        return n == 0 ? 0 : -1;
      }
      if (first && c == '\x03') {
        self->interrupted = true;
        *wc = 0;
        return 0;
      }
      first = false;
      size_t k = std::mbrtowc(wc, &c, 1, &state);
      if (k == static_cast<size_t>(-2)) continue;
      if (k == static_cast<size_t>(-1)) *wc = static_cast<unsigned char>(c);
      return 1;
    }
  }

  // After an interrupt: the rest of the line after the cursor is written again so that "^C" lands at
  // its end, and the next prompt starts on a new line.
  void ShowInterrupt() {
    const LineInfo* li = el_line(el);
    if (li != nullptr && li->cursor < li->lastchar) {
      WriteAll(std::string_view(li->cursor, static_cast<size_t>(li->lastchar - li->cursor)));
    }
    WriteAll("^C\n");
  }
};

Editor::Editor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Editor::~Editor() = default;

Result<std::unique_ptr<Editor>> Editor::Open(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->in = ::dup(options.in_fd);
  impl->out = ::dup(options.out_fd);
  if (impl->in < 0 || impl->out < 0) return Fail(fmt::format("lineedit: dup: {}", std::strerror(errno)));
  impl->out_is_stdout = options.out_fd == STDOUT_FILENO;
  impl->editing = IsTerminal(impl->in);
  impl->out_tty = IsTerminal(impl->out);
  impl->colors = ColorsWanted(impl->out);
  impl->reader.Reset(impl->in);
  if (!impl->editing) return std::unique_ptr<Editor>(new Editor(std::move(impl)));

  UseUTF8Input();
  RememberTerminal(impl->in);
  impl->fin = ::fdopen(impl->in, "r");
  impl->fout = impl->fin == nullptr ? nullptr : ::fdopen(impl->out, "w");
  if (impl->fin == nullptr || impl->fout == nullptr) {
    return Fail(fmt::format("lineedit: fdopen: {}", std::strerror(errno)));
  }
  impl->el = el_init(options.name.c_str(), impl->fin, impl->fout, impl->fout);
  impl->hist = history_init();
  if (impl->el == nullptr || impl->hist == nullptr) return Fail("lineedit: cannot start the line editor");
  HistEvent ev;
  history(impl->hist, &ev, H_SETSIZE, options.history_size);
  el_set(impl->el, EL_CLIENTDATA, impl.get());
  el_set(impl->el, EL_EDITOR, "emacs");
  el_set(impl->el, EL_HIST, history, impl->hist);
  el_set(impl->el, EL_PROMPT_ESC, &Impl::PromptText, kPromptEscape);
  // While a line is edited, Ctrl-C is a key: no interrupt signal reaches the process.
  el_set(impl->el, EL_SETTY, "-d", "-isig", nullptr);
  el_set(impl->el, EL_GETCFN, &Impl::ReadChar);
  return std::unique_ptr<Editor>(new Editor(std::move(impl)));
}

bool Editor::Editing() const { return impl_->editing; }
bool Editor::Colors() const { return impl_->colors; }
bool Editor::OutputIsTerminal() const { return impl_->out_tty; }
void Editor::Write(std::string_view text) { impl_->WriteAll(text); }

void Editor::AddHistory(std::string_view line) {
  if (impl_->hist == nullptr || line.empty()) return;
  HistEvent ev;
  history(impl_->hist, &ev, H_ENTER, std::string(line).c_str());
}

Result<ReadResult> Editor::ReadLine(const Prompt& prompt) {
  Impl& s = *impl_;
  if (!s.editing) {
    std::string line;
    auto got = s.reader.Next(&line);
    if (!got) return std::unexpected(got.error());
    if (*got == LineReader::Got::kEnd) return ReadResult{ReadKind::End, {}};
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return ReadResult{ReadKind::Line, std::move(line)};
  }

  if (s.colors && !prompt.sgr.empty() && !prompt.text.empty()) {
    // libedit drops a non-printing part at the very end of a prompt, so the colour ends before the
    // trailing blanks (or before the last character when there are none).
    size_t body = prompt.text.find_last_not_of(' ');
    body = body == std::string::npos || body + 1 == prompt.text.size() ? prompt.text.size() - 1 : body + 1;
    s.prompt = fmt::format("{0}\033[{1}m{0}{2}{0}\033[0m{0}{3}", kPromptEscape, prompt.sgr,
                           prompt.text.substr(0, body), prompt.text.substr(body));
  } else {
    s.prompt = prompt.text;
  }
  if (s.out_is_stdout) std::fflush(stdout);
  for (;;) {
    s.interrupted = false;
    int count = 0;
    errno = 0;
    const char* line = el_gets(s.el, &count);
    if (s.interrupted) {
      s.ShowInterrupt();
      return ReadResult{ReadKind::Interrupt, {}};
    }
    if (line == nullptr || count <= 0) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return Fail(fmt::format("lineedit: read: {}", std::strerror(errno)));
      return ReadResult{ReadKind::End, {}};
    }
    std::string text(line, static_cast<size_t>(count));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return ReadResult{ReadKind::Line, std::move(text)};
  }
}

Result<std::string> Editor::ReadAnswer() {
  if (impl_->out_is_stdout) std::fflush(stdout);
  std::string line;
  auto got = impl_->reader.Next(&line);
  if (!got) return std::unexpected(got.error());
  if (*got != LineReader::Got::kLine) return Fail("EOF");
  return line;
}

Result<std::string> Editor::ReadPassword() {
  Impl& s = *impl_;
  struct termios old;
  bool hide = s.editing && ::tcgetattr(s.in, &old) == 0;
  if (hide) {
    struct termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON;
    if (::tcsetattr(s.in, TCSANOW, &quiet) != 0) {
      return Fail(fmt::format("lineedit: hiding input: {}", std::strerror(errno)));
    }
  }
  auto line = ReadAnswer();
  if (hide) (void)::tcsetattr(s.in, TCSANOW, &old);
  return line;
}

void RestoreTerminal() {
  std::lock_guard lock(saved_mu);
  if (saved_valid) (void)::tcsetattr(saved_fd, TCSANOW, &saved_termios);
}

}  // namespace vaxo::platform::lineedit

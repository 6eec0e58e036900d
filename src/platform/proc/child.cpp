/*
 * Starts a program in its own process group with posix_spawn, feeds it input from an in-memory
 * file and collects its output through two pipes. Communicate polls the pipes and the pidfd, cuts
 * standard output into lines with LineAssembler, keeps the tail of standard error and finally
 * reaps the child. The mutex ties reaping to signalling: a signal goes out only while `reaped_` is
 * false, when the process number still belongs to this child. Without a pidfd, the end is found by
 * asking waitid at short intervals.
 */
#include "platform/proc/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vaxo::platform::proc {

namespace {

#ifndef SYS_pidfd_open
// Fallback for system headers that do not define the number of this call.
#define SYS_pidfd_open 434
#endif

std::string reason(int err) { return std::strerror(err); }

// Resets the variable to -1, so closing the same one twice is harmless.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A descriptor holding `data` for the child's standard input, positioned at its start.
int stdinFile(const std::string& data) {
  if (data.empty()) return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int fd = ::memfd_create("stdin", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  // write may take only part of the data, so the loop continues from `done`.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // Writing left the offset at the end, and the child's duplicate shares that offset: without the
  // rewind it would read end of file at once.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Splits standard output into lines and enforces the line limit.
class LineAssembler {
 public:
  // Keeps a reference to `on_line`, so the function must outlive the assembler.
  LineAssembler(size_t max_line, const std::function<void(std::string_view)>& on_line)
      : max_(max_line), on_line_(on_line) {}

  // Chunks may break anywhere; `partial_` carries an unfinished line to the next call. Once
  // `skipping_` is set it stays set, and all later input is ignored.
  void Feed(std::string_view chunk) {
    while (!chunk.empty() && !skipping_) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // One byte over the limit is allowed for a carriage return that precedes the line feed.
      if (partial_.size() + part.size() > max_ + 1) {
        skipping_ = true;
        partial_.clear();
        return;
      }
      if (nl == std::string_view::npos) {
        partial_.append(part);
        return;
      }
      partial_.append(part);
      chunk.remove_prefix(nl + 1);
      Emit();
    }
  }
  // The last line, when it has no line feed.
  void Finish() {
    if (!skipping_ && !partial_.empty()) Emit();
  }
  bool Overlong() const { return skipping_; }

 private:
  void Emit() {
    std::string_view line = partial_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max_) {
      skipping_ = true;
    } else {
      // The view points into `partial_`, which is cleared right after, so the callback must copy
      // what it wants to keep.
      on_line_(line);
    }
    partial_.clear();
  }

  size_t max_;
  const std::function<void(std::string_view)>& on_line_;
  std::string partial_;
  bool skipping_ = false;
};

}  // namespace

std::string ExitStatus::Text() const {
  if (exited) return fmt::format("exit status {}", code);
  std::string name = ::strsignal(signal) ? ::strsignal(signal) : fmt::format("signal {}", signal);
  // Lowers the first letter to match the style of the other messages: "Killed" becomes "signal:
  // killed".
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return "signal: " + name;
}

// Prepares pipes, input, argument arrays and spawn attributes, starts the program, then keeps only
// the read ends of the pipes. Each failure path closes the descriptors opened so far.
base::Result<std::unique_ptr<Child>> Child::Spawn(const SpawnOptions& o) {
  if (o.argv.empty()) return base::Fail(fmt::format("exec {}: no argument vector", o.program));
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail(fmt::format("pipe: {}", reason(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved because the closes below may change errno.
    int e = errno;
    closeFd(out[0]);
    closeFd(out[1]);
    return base::Fail(fmt::format("pipe: {}", reason(e)));
  }
  int in = stdinFile(o.stdin_data);
  auto cleanup = [&] {
    closeFd(out[0]);
    closeFd(out[1]);
    closeFd(err[0]);
    closeFd(err[1]);
    closeFd(in);
  };
  if (in < 0) {
    int e = errno;
    cleanup();
    return base::Fail(fmt::format("standard input: {}", reason(e)));
  }

  // These arrays borrow the strings in `o`, which stay put until posix_spawn returns; both end
  // with the null pointer that exec expects.
  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : o.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the child in the order added: the duplicates on 0, 1 and 2 come first and
  // do not inherit close-on-exec, then the folder changes, and last everything from 3 up is
  // closed, including descriptors opened without close-on-exec.
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  // A blocked signal mask and ignored signals survive exec. An empty mask and default actions keep
  // the child from inheriting this process's choices, such as an ignored SIGPIPE.
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group numbered like the child, which is why KillGroup can address it as
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, o.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // This process must drop its write ends, or the pipes would never report end of file.
  closeFd(out[1]);
  closeFd(err[1]);
  closeFd(in);
  // posix_spawn returns the error number itself, so `rc` is used and not errno.
  if (rc != 0) {
    closeFd(out[0]);
    closeFd(err[0]);
    return base::Fail(fmt::format("exec {}: {}", o.program, reason(rc)));
  }

  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->out_fd_ = out[0];
  c->err_fd_ = err[0];
  // The child is not reaped before we wait for it, so its number still names it here.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  c->pidfd_ = fd >= 0 ? static_cast<int>(fd) : -1;
  if (c->pidfd_ >= 0) ::fcntl(c->pidfd_, F_SETFD, FD_CLOEXEC);
  return c;
}

Child::~Child() {
  // The flag is copied and the lock released because KillGroup and reap take the same
  // non-recursive mutex.
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    (void)KillGroup(SIGKILL);
    int ws = 0;
    reap(&ws);
  }
  closeFd(out_fd_);
  closeFd(err_fd_);
  closeFd(pidfd_);
}

// Holds the lock through waitpid, so KillGroup runs either before the number is released or after
// `reaped_` is set. Later calls return the stored status.
void Child::reap(int* wstatus) {
  std::lock_guard lock(mu_);
  if (reaped_) {
    *wstatus = wstatus_;
    return;
  }
  int ws = 0;
  while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  wstatus_ = ws;
  *wstatus = ws;
}

bool Child::Reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

bool Child::Running() const {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return false;
  }
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    // A pidfd becomes readable when its process ends, so nothing ready means it still runs. No
    // lock is needed, since the descriptor does not depend on the process number.
    return n == 0;
  }
  std::lock_guard lock(mu_);
  // Checked again because the lock was released in between and another thread may have reaped the
  // child.
  if (reaped_) return false;
  siginfo_t info{};
  // WNOWAIT leaves the status for reap to collect; `si_pid` stays 0 while the child has not ended.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

base::Status Child::KillGroup(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return base::Ok();
  // The negative number addresses the whole group; finding no such group counts as success.
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) return base::Fail(reason(errno));
  return base::Ok();
}

ExitStatus Child::Communicate(const OutputLimits& limits, const std::function<void(std::string_view)>& on_line) {
  LineAssembler lines(limits.max_line, on_line);
  for (int fd : {out_fd_, err_fd_}) {
    // Non-blocking reads let readSome drain a pipe until it is empty without stalling on it.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  std::string buf(64 * 1024, '\0');
  bool ended = false;

  // Reads what `fd` holds now; false at its end (or an error), which closes it.
  size_t after_end = 0;  // bytes read since the child ended; a left-behind writer gets no endless loop
  auto readSome = [&](int& fd, bool is_out) {
    // Once the child has ended, about 1 MiB is read at most, counted over both pipes together.
    while (fd >= 0 && after_end < (1u << 20)) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        closeFd(fd);
        return;
      }
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      if (ended) after_end += chunk.size();
      if (is_out) {
        lines.Feed(chunk);
      } else {
        stderr_.append(chunk);
        // Drops the oldest bytes: with 65536 kept and 10 more appended, the first 10 go.
        if (stderr_.size() > limits.max_stderr) stderr_.erase(0, stderr_.size() - limits.max_stderr);
      }
      // While the child runs, give the other descriptors a turn after each chunk.
      if (!ended) return;
    }
  };

  // Closed pipes alone do not end the loop, because a child may close its output and go on
  // running.
  while (!ended || out_fd_ >= 0 || err_fd_ >= 0) {
    if (ended) {
      // The child is gone: take what is buffered and stop; a left-behind program may hold the pipes.
      readSome(out_fd_, true);
      readSome(err_fd_, false);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out_fd_ >= 0) fds[out_i = n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[err_i = n++] = {err_fd_, POLLIN, 0};
    if (pidfd_ >= 0) fds[pid_i = n++] = {pidfd_, POLLIN, 0};
    // With a pidfd, poll wakes when the child ends and can wait without limit; otherwise it
    // returns every 100 ms for the Running check below.
    int timeout = pidfd_ >= 0 ? -1 : 100;
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      if (out_i >= 0 && fds[out_i].revents != 0) readSome(out_fd_, true);
      if (err_i >= 0 && fds[err_i].revents != 0) readSome(err_fd_, false);
      // Only noted here; the next round drains what the child wrote before it ended.
      if (pid_i >= 0 && fds[pid_i].revents != 0) ended = true;
    }
    if (pidfd_ < 0 && !Running()) ended = true;
  }
  // Comes after the last read, since only then is a line without a line feed known to be complete.
  lines.Finish();
  overlong_ = lines.Overlong();
  closeFd(out_fd_);
  closeFd(err_fd_);

  int ws = 0;
  reap(&ws);
  ExitStatus st;
  if (WIFEXITED(ws)) {
    st.exited = true;
    st.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    st.signal = WTERMSIG(ws);
  }
  return st;
}

}  // namespace vaxo::platform::proc

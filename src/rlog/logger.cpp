// The line loggers and the destination slots they write to.

#include <cstdio>
#include <shared_mutex>

#include "platform/base/time.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/internal.h"
#include "rlog/rlog.h"

namespace vaxo::rlog {

using platform::base::Ok;
using platform::base::Status;

namespace {

// Standard output, one locked write and flush per line so that lines of different loggers (and of other
// code printing through stdio) never mix.
Status writeStdout(std::string_view line) {
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
  return Ok();
}

struct Slots {
  std::shared_mutex mu;
  std::shared_ptr<const LineWriter> traceRecord, eventStore, notification, errorLog;
  std::shared_ptr<const LineWriter> console = std::make_shared<const LineWriter>(writeStdout);
};

// Never destroyed: threads may still log while the process exits.
Slots& slots() {
  static Slots* s = new Slots;
  return *s;
}

std::shared_ptr<const LineWriter>* slotOf(Slots& s, detail::Dest dest) {
  switch (dest) {
    case detail::Dest::kTraceRecord: return &s.traceRecord;
    case detail::Dest::kEventStore: return &s.eventStore;
    case detail::Dest::kNotification: return &s.notification;
    case detail::Dest::kConsole: return &s.console;
  }
  return nullptr;
}

void setSlot(std::shared_ptr<const LineWriter>* slot, LineWriter writer) {
  auto fresh = writer ? std::make_shared<const LineWriter>(std::move(writer)) : nullptr;
  std::unique_lock lock(slots().mu);
  *slot = std::move(fresh);
}

std::shared_ptr<const LineWriter> getSlot(const std::shared_ptr<const LineWriter>& slot) {
  std::shared_lock lock(slots().mu);
  return slot;
}

// "2024/05/01 13:45:10 server.cpp:42: " in local time.
void appendTraceStamp(std::string* line, const std::source_location& where) {
  line->append(platform::timefmt::Format(platform::base::Time::Now(), "2006/01/02 15:04:05"));
  line->push_back(' ');
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  line->append(file);
  line->push_back(':');
  line->append(std::to_string(where.line()));
  line->append(": ");
}

}  // namespace

void SetTraceRecordWriter(LineWriter writer) { setSlot(&slots().traceRecord, std::move(writer)); }
void SetEventStoreWriter(LineWriter writer) { setSlot(&slots().eventStore, std::move(writer)); }
void SetNotificationWriter(LineWriter writer) { setSlot(&slots().notification, std::move(writer)); }
void SetErrorLogWriter(LineWriter writer) { setSlot(&slots().errorLog, std::move(writer)); }
void SetConsoleWriter(LineWriter writer) { setSlot(&slots().console, writer ? std::move(writer) : writeStdout); }

void internal::WriteErrorLog(std::string_view jsonLine) {
  if (auto writer = getSlot(slots().errorLog)) (void)(*writer)(jsonLine);
}

void Logger::Output(std::string_view message, const std::source_location& where) {
  std::string line;
  line.reserve(prefix_.size() + message.size() + (trace_ ? 48 : 1));
  line.append(prefix_);
  if (trace_) appendTraceStamp(&line, where);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');

  std::lock_guard lock(mu_);
  for (detail::Dest dest : dests_) {
    auto writer = getSlot(*slotOf(slots(), dest));
    if (!writer) continue;
    if (Status st = (*writer)(line); !st) break;
  }
}

std::shared_ptr<Logger> NewLogger(std::string_view name) {
  using detail::Dest;
  bool console = internal::ConsoleOn();
  if (name == "trace") {
    std::vector<Dest> dests{Dest::kTraceRecord};
    if (console) dests.push_back(Dest::kConsole);
    return std::make_shared<Logger>("Trace:", true, std::move(dests));
  }
  std::string prefix(name);
  if (!prefix.empty() && prefix[0] >= 'a' && prefix[0] <= 'z') prefix[0] = static_cast<char>(prefix[0] - 'a' + 'A');
  prefix.push_back(':');
  std::vector<Dest> dests = console ? std::vector<Dest>{Dest::kEventStore, Dest::kNotification, Dest::kConsole}
                                    : std::vector<Dest>{Dest::kNotification, Dest::kEventStore};
  return std::make_shared<Logger>(std::move(prefix), false, std::move(dests));
}

}  // namespace vaxo::rlog

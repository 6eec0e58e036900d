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

// Replacing a writer swaps the slot's pointer, and a call still running keeps the old writer alive
// through its own copy. The destructor calls EndLogging before the members are destroyed, so that
// slots() answers null from then on.
struct Slots {
  std::shared_mutex mu;
  std::shared_ptr<const LineWriter> traceRecord, eventStore, notification, errorLog;
  std::shared_ptr<const LineWriter> console = std::make_shared<const LineWriter>(writeStdout);
  ~Slots() { detail::EndLogging(); }
};

// Null once logging has ended at exit.
Slots* slots() {
  if (detail::Ended()) return nullptr;
  static Slots s;
  return &s;
}

std::shared_ptr<const LineWriter> Slots::*slotOf(detail::Dest dest) {
  switch (dest) {
    case detail::Dest::kTraceRecord: return &Slots::traceRecord;
    case detail::Dest::kEventStore: return &Slots::eventStore;
    case detail::Dest::kNotification: return &Slots::notification;
    case detail::Dest::kConsole: return &Slots::console;
  }
  return nullptr;
}

// An empty writer is stored as null, which Output and WriteErrorLog take as no destination.
void setSlot(std::shared_ptr<const LineWriter> Slots::*slot, LineWriter writer) {
  Slots* s = slots();
  if (s == nullptr) return;
  auto fresh = writer ? std::make_shared<const LineWriter>(std::move(writer)) : nullptr;
  std::unique_lock lock(s->mu);
  s->*slot = std::move(fresh);
}

// Hands out a copy of the pointer, so the writer runs without mu held and may itself set a slot or
// log through another logger.
std::shared_ptr<const LineWriter> getSlot(std::shared_ptr<const LineWriter> Slots::*slot) {
  Slots* s = slots();
  if (s == nullptr) return nullptr;
  std::shared_lock lock(s->mu);
  return s->*slot;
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

void SetTraceRecordWriter(LineWriter writer) { setSlot(&Slots::traceRecord, std::move(writer)); }
void SetEventStoreWriter(LineWriter writer) { setSlot(&Slots::eventStore, std::move(writer)); }
void SetNotificationWriter(LineWriter writer) { setSlot(&Slots::notification, std::move(writer)); }
void SetErrorLogWriter(LineWriter writer) { setSlot(&Slots::errorLog, std::move(writer)); }
// An empty writer restores standard output here instead of emptying the slot.
void SetConsoleWriter(LineWriter writer) { setSlot(&Slots::console, writer ? std::move(writer) : writeStdout); }

void internal::WriteErrorLog(std::string_view jsonLine) {
  if (auto writer = getSlot(&Slots::errorLog)) (void)(*writer)(jsonLine);
}

void Logger::Output(std::string_view message, const std::source_location& where) {
  std::string line;
  // A stamp such as "2024/05/01 13:45:10 server.cpp:42: " takes 35 characters, so with the newline
  // it uses 36 of the 48. A longer file name only makes the string grow.
  line.reserve(prefix_.size() + message.size() + (trace_ ? 48 : 1));
  line.append(prefix_);
  if (trace_) appendTraceStamp(&line, where);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');

  // Held while the writers run, so the lines of one logger reach its destinations in the same
  // order; a slow writer therefore holds up the logger's other callers.
  std::lock_guard lock(mu_);
  for (detail::Dest dest : dests_) {
    auto writer = getSlot(slotOf(dest));
    if (!writer) continue;
    // An unset slot is passed over, but a failing writer keeps the line from the destinations
    // after it.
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
  // Turns "error" into "Error:"; NotificationWriter tells the level from that capital first
  // letter.
  if (!prefix.empty() && prefix[0] >= 'a' && prefix[0] <= 'z') prefix[0] = static_cast<char>(prefix[0] - 'a' + 'A');
  prefix.push_back(':');
  // The order decides who loses a line when a writer fails: with the console on, a failing event
  // store keeps it from notifications and console; with it off, notifications come first.
  std::vector<Dest> dests = console ? std::vector<Dest>{Dest::kEventStore, Dest::kNotification, Dest::kConsole}
                                    : std::vector<Dest>{Dest::kNotification, Dest::kEventStore};
  return std::make_shared<Logger>(std::move(prefix), false, std::move(dests));
}

}  // namespace vaxo::rlog

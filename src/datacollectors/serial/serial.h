// The serial collector (types 11 "SparkFun OpenLog Serial" and 12 "Serial", one implementation): reads
// comma-separated records from one serial port and hands each usable record to the data path as a
// reading of one device.
//
// Controller JSON, in this order:
//   {"id", "type", "dcName", "status", "options": {"port", "targetID", "baudRate", "stopBits", "dataBits",
//    "parity", "isSpecDynamic", "decoderType", "specString", "isHeaderTag", "headerTag", "headerContains",
//    "isServerTime", "timeStampFormat", "isUTCTimeZone", "timeStampIndex", "recordDelimiter"}}
//
// Tasks: per started port one reader task. It reads records up to the delimiter byte, discards an
// unfinished record that reached 4096 bytes at the next once-a-second check, and treats a hung-up line or
// 500 s of silence as a lost port: it reopens the port up to 30 times, 1 s apart, and then disables the
// collector (stored through the in-band callback). A read failure within 100 ms of opening fails the open.
//
// The reader reads one consistent snapshot of the options and the decoder; UpdateConfig and header
// learning publish a new snapshot whole. The reader never waits for the object's lock except to disable
// the collector, and then gives up when a stop comes in, so Stop never waits for the reader: the reader of
// a stopped port ends on its own (its port is closed) and is joined at the latest by the destructor.
//
// Lock order: the object's lock (mu_), then live_mu_, then port_mu_. Thread safety: as every Collector.
#pragma once

#include <atomic>
#include <condition_variable>
#include <optional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "datacollectors/dcutils/fields.h"
#include "msg/msg.h"
#include "platform/chan/chan.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"
#include "platform/serial/port.h"

namespace vaxo::datacollectors::serial {

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// The options record (JSON "options").
struct ControllerConfig {
  std::string Port;
  std::string TargetID;
  int64_t BaudRate = 0;
  double StopBits = 0;
  int64_t DataBits = 0;
  std::string Parity;
  bool IsSpecDynamic = false;
  int64_t DecoderType = 0;
  std::string SpecConfig;  // the JSON text of "specString": a spec string or a field list; empty: not given
  bool IsHeaderTag = false;
  std::string HeaderTag;
  std::string HeaderContains;
  bool IsServerTime = false;
  std::string TimeStampFormat;
  bool IsUTCTimeZone = false;
  std::string TimeStampIndex;
  std::string RecordDelimiter;
};

// The delimiter byte of a recordDelimiter name: "newLine", "both" and "" give LF, "carriageReturn" CR,
// anything else NUL.
char DelimiterOf(std::string_view name);

// A header line made fit for column names: every character that is not a letter, digit, underscore,
// colon, comma or white space becomes an underscore, "__" becomes "_" (one pass from the left), and an
// underscore before a comma is dropped: "Temp(C),Hum%" gives "Temp_C,Hum_".
std::string CleanHeader(std::string_view line);

// The waits and limits of the reader; tests shorten them.
struct Tunables {
  size_t max_record = 4096;                       // unfinished-record limit and read buffer
  platform::base::Duration read_timeout = platform::base::Duration::Seconds(5);
  int max_empty_reads = 100;                      // read time-outs in a row that count as a lost port
  platform::base::Duration watchdog = platform::base::Duration::Seconds(1);
  int reopen_attempts = 30;
  platform::base::Duration reopen_wait = platform::base::Duration::Seconds(1);
  platform::base::Duration probation = platform::base::Duration::Milliseconds(100);
  platform::base::Duration stop_pause = platform::base::Duration::Seconds(1);
};

class SERIAL final : public CollectorBase {
 public:
  // Hands its messages to `deps.publisher`.
  explicit SERIAL(const CollectorDeps& deps = {}, platform::chan::Clock& clock = platform::chan::SystemClock(),
                  Tunables tunables = {})
      : output_(deps.publisher), clock_(clock), tun_(tunables) {}
  ~SERIAL() override;

  base::Status UpdateConfig(const std::string& id, const std::string& json) override;
  void Status(bool enabled) override;
  void SetID(const std::string& id) override;
  void SetName(const std::string& name) override;

  // The record processing of one record without its delimiter (the reader calls it for every non-empty
  // record). Public for tests and benchmarks; call it from one task at a time.
  void ProcessRecord(std::string_view record, std::stop_token stop = {});

  // Whether a header tag line was seen and the header line is awaited.
  bool HeaderTagReceived() const { return header_tag_received_.load(); }

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<SERIAL>(CollectorDeps{.publisher = output_}, clock_, tun_); }
  void ResetController() override;
  base::Status StartController() override;
  base::Status StopController() override;
  void BindController(platform::json::Binder& b) override;
  void WriteController(platform::json::Writer& w) const override;

 private:
  // What the reader and the record processing read: replaced whole, never changed in place.
  struct Live {
    ControllerConfig opts;
    std::shared_ptr<dcutils::Decoder> decoder;
    std::vector<int64_t> indices;  // timestamp positions (1-based) from timeStampIndex
    std::string dc_name;
    std::string coll_id;
  };
  using LivePtr = std::shared_ptr<const Live>;
  // The start's wait for a read failure right after opening (the reader offers, the start waits).
  struct Probation {
    std::mutex mu;
    std::condition_variable cv;
    enum { kPending, kFailed, kSettled } state = kPending;
    base::Error err{""};

    // Hands a read failure to a start that still waits; false when the start has settled.
    bool Offer(const base::Error& e) {
      std::lock_guard lock(mu);
      if (state != kPending) return false;
      state = kFailed;
      err = e;
      cv.notify_all();
      return true;
    }
    // Waits up to `d` for a failure; without one the start settles and `running` becomes true at once, so a
    // later failure is a lost port.
    std::optional<base::Error> Wait(base::Duration d, std::atomic<bool>& running) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::nanoseconds(d.ns), [&] { return state != kPending; });
      if (state == kFailed) return err;
      state = kSettled;
      running = true;
      return std::nullopt;
    }
  };

  LivePtr live() const;
  void publish(LivePtr l);
  // Applies and checks the options just read (UpdateConfig steps 2 to 5).
  base::Status applyOptions(Live& next, const Live& prev);

  // Reader side (reader.cpp).
  base::Result<std::shared_ptr<platform::serial::Port>> openPort(const Live& l);
  void readerMain(std::stop_token stop, std::shared_ptr<platform::serial::Port> port,
                  std::shared_ptr<Probation> probation);
  base::Error readLoop(std::stop_token stop, platform::serial::Port& port, const LivePtr& at_open);
  void handleRecord(std::string_view raw, std::stop_token stop);
  void selfDisable(std::stop_token stop);
  void closeCurrentPort();

  // Record processing (process.cpp) and hand-off (handoff.cpp).
  void storeFields(std::vector<dcutils::Field> fields);
  void handOff(msg::MsgPtr m, std::string_view raw, const Live& l, std::stop_token stop);
  std::string label(const Live& l) const;

  const std::shared_ptr<processor::Publisher> output_;
  platform::chan::Clock& clock_;
  const Tunables tun_;

  // Controller members beyond the common ones (guarded by mu_).
  std::string ctrl_id_;
  int ctrl_type_ = 0;
  ControllerConfig bound_;  // the options as read by the last UpdateConfig, before the checks

  mutable std::mutex live_mu_;
  LivePtr live_;

  std::atomic<bool> running_{false};     // the controller's State, read by the reader
  std::atomic<bool> status_live_{false};  // the controller's Status, read by the reader
  std::atomic<bool> header_tag_received_{false};

  std::mutex port_mu_;
  std::shared_ptr<platform::serial::Port> port_;  // the current reader's port

  platform::chan::Task reader_;                  // guarded by mu_
  std::vector<platform::chan::Task> retired_;    // readers of earlier starts; guarded by mu_
};

// The maker of types 11 and 12 for NewCollector.
CollectorPtr New(const CollectorDeps& deps);

// The descriptions of its types for the server's type list (typelist.h).
TypeDescription OpenLogDescription();
TypeDescription Description();

}  // namespace vaxo::datacollectors::serial

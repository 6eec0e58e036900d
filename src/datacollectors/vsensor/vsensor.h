// The virtual sensor (collector type 9): replays CSV text uploaded with its configuration as the
// readings of one device, one row every `sampleRate` seconds, from the first row to the last and round
// again, for as long as it runs.
//
// Controller JSON: {"status", "dcName", "options": {"devID", "sampleRate", "csvData"}}.
// CSV text: a header row whose cells name and type the columns ("temp", "n:temp;ty:number"), then data
// rows. Types: number, bool, string, timestamp (never a value), anything else (number, else bool, else
// text). A value its column does not accept is blanked when the text is parsed, at each start.
//
// Every message goes through the normaliser to the collector's output queue (CollectorDeps: the transform
// engine's input queue). The replay task never takes the collector's lock, and its send gives
// up when the collector stops, so Stop never waits on a full queue.
//
// Thread safety: as every Collector.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "msg/msg.h"
#include "platform/chan/chan.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"

namespace vaxo::datacollectors::vsensor {

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// One column of the CSV text.
struct Field {
  std::string Name;
  std::string Type;
  bool operator==(const Field&) const = default;
};

// The parsed CSV text: one column spec per header cell and the kept data rows, each as its values
// (blanked where the column refused them) joined with commas.
struct Table {
  std::vector<Field> fields;
  std::vector<std::string> rows;
};

// Parses the CSV text. Errors: "Decoder format not set" (unreadable text, no row), "Invalid decoder
// format" (no column or no usable data row).
Result<Table> ParseCSV(std::string_view text);

// A value of a column's type; nothing when the type does not accept it.
std::optional<platform::base::Value> Convert(std::string_view type, std::string_view value);

struct Options {
  std::string DevID;
  int64_t SampleRate = 0;
  std::string CsvData;
};

class VSENSOR final : public CollectorBase, public TargetCapability {
 public:
  // Replays on `clock` (the system clock by default), which must outlive the collector, to `deps.publisher`.
  explicit VSENSOR(const CollectorDeps& deps = {}, platform::chan::Clock& clock = platform::chan::SystemClock())
      : output_(deps.publisher), clock_(clock) {}
  ~VSENSOR() override;

  // A virtual sensor keeps no targets: asked for one, it answers with the id it was given.
  Result<std::string> GetTarget(const std::string& tgt_id) override { return tgt_id; }
  Result<std::vector<std::string>> ListTargets() override { return std::vector<std::string>(); }
  void SetName(const std::string& name) override;
  base::Status UpdateConfig(const std::string& id, const std::string& json) override;

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<VSENSOR>(CollectorDeps{.publisher = output_}, clock_); }
  void ResetController() override;
  base::Status StartController() override;
  base::Status StopController() override;
  void BindController(platform::json::Binder& b) override;
  void WriteController(platform::json::Writer& w) const override;

 private:
  // What the replay task reads of the live configuration: the message name and the device id.
  struct Live {
    std::mutex mu;
    std::string dc_name;
    std::string dev_id;
  };
  void refreshLive();

  const std::shared_ptr<processor::Publisher> output_;
  platform::chan::Clock& clock_;
  Options options_;  // guarded by mu_
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
  platform::chan::Task replay_;  // guarded by mu_
};

// The maker of type 9 for NewCollector.
CollectorPtr New(const CollectorDeps& deps);

// The description of its type for the server's type list (typelist.h).
TypeDescription Description();

}  // namespace vaxo::datacollectors::vsensor

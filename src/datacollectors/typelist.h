// The collector types: each type package describes its type once (a TypeDescription: number, names, maker
// and the facts the framework acts on), and start-up hands the manager the list of the types built into
// the server, one line per type:
//
//   datacollectors::TypeList{dapi::Description(), mqttbroker::Description(), ...}
//
// The manager, the REST handlers and the store read every fact about a type from its description, never
// from its number. Adding a type is its package's description plus its line in start-up's list.
//
// A maker receives what every collector of its type needs (CollectorDeps) when the manager makes the
// collector; a collector keeps what it uses from there for its life.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datacache/events.h"
#include "datacollectors/collector.h"
#include "datacollectors/processor/processor.h"
#include "msg/msg.h"
#include "platform/base/value.h"
#include "platform/chan/chan.h"
#include "types/metric_read_writer.h"

namespace vaxo::platform::http {
class Runtime;
}

namespace vaxo::datacollectors::javascriptmanager {
class JSManager;
}

namespace vaxo::datacollectors {

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// What the framework hands every collector it makes.
// Bounds on the connections the server collectors hold (the configuration file's section Limits).
struct ConnectionLimits {
  size_t mqtt_per_address = 256;        // MQTT broker: open at once from one client address
  size_t mqtt_awaiting_connect = 1024;  // MQTT broker: not yet past CONNECT, from any address
  size_t tcpcsv_per_address = 64;       // each TCP CSV collector: open at once from one client address
};

struct CollectorDeps {
  // Where the collector's readings go: the server's publisher, which normalises them and sends them on the
  // transform engine's input queue. Null: readings are refused and dropped.
  std::shared_ptr<processor::Publisher> publisher;
  // The data cache's live-data queue, which the MQTT broker serves to its live subscribers (may be null).
  std::shared_ptr<datacache::EventQueue> live;
  // The server's data cache, as its metric read/write interface: the data listeners' metric API and
  // storage check, and the latest values the Modbus and LabJack write operations send (may be null).
  std::shared_ptr<types::MetricReadWriter> cache;
  // The server's JavaScript decoder registry (the codecs folder), which the HTTP data listeners' decoder
  // routes run (may be null: no decoder is found).
  std::shared_ptr<javascriptmanager::JSManager> decoders;
  // The I/O runtime the server's listeners share; the MQTT broker runs on its first context. Null (tests,
  // tools): a broker makes a runtime of its own.
  std::shared_ptr<platform::http::Runtime> io;
  // The data listeners' worker pool on that runtime (dapi::ListenersOn), shared by the HTTP data
  // listeners and SenseCAP. Null: each listener makes a runtime for itself at its start.
  std::shared_ptr<platform::http::Runtime> listeners;
  ConnectionLimits limits;
};

// A maker makes an empty object of one type (the manager calls its Init).
using CollectorMaker = std::function<CollectorPtr(const CollectorDeps& deps)>;

// A collector the server adds by itself on one product (once; it is left alone when one of its name exists).
struct ProductDefault {
  std::string_view product_code;  // the build's product code it is made on
  std::string_view name;          // the collector's name
  std::string_view config;        // its JSON text
  std::string_view what;          // its log lines' words: "Error in adding default <what>"
};

struct TypeDescription {
  int number = 0;
  // "tcpClient", "vSensor", ...: the status rows' "Type" and the certificate folder's name; profiles may
  // name the type by it.
  std::string_view name;
  // What the type list offers ("Virtual Sensor", ...); a type without one is not listed.
  std::string_view display_name;
  // Listed only on this product ("" for every product).
  std::string_view listed_for_product;
  // Makes an empty collector; a type without one has no implementation (a collector of it is refused as
  // an invalid type).
  CollectorMaker make;
  // Only one collector of the type may exist; adding a second one fails with this error.
  std::optional<Error> one_instance;
  // Always stored disabled when added.
  bool stored_disabled = false;
  // A start may dial for seconds: at load the collector starts on a task of its own, and an enable's start
  // failure is answered as the collector gives it.
  bool slow_start = false;
  // Its collectors run programs of their own: at load, children left over by an earlier run are cleared
  // (once per run of the server).
  bool runs_child_processes = false;
  // The type of the default HTTP listener that the settings describe (section "dapi"), whose port
  // GetDefaultDataAPIPort gives.
  bool settings_listener = false;
  // The members of a collector's JSON that hold secrets (dotted paths). Answers show them masked
  // (utils/secrets.h), and an update that sends the mask back keeps the stored secret.
  std::span<const std::string_view> secret_paths;
  // The address a collector listens on, from its controller's options, for the status rows; "" (or no
  // function) gives no row.
  std::function<std::string(const base::ValueMap& options)> listener_address;
  // Changes a stored configuration written by version 1.9.6 (given a newer program); nullopt keeps it.
  std::function<std::optional<std::string>(const std::string& config)> upgrade_from_196;
  // The collector added on one product.
  std::optional<ProductDefault> product_default;
  // The JSON Schema (draft-07) its options are checked with, when the type has one.
  std::string_view config_schema;
};

// A number kept for a type that has no implementation: it keeps its name, and a collector of it is
// refused as an invalid type.
TypeDescription Reserved(int number, std::string_view name);

// The types of one server, by number. Copies share the descriptions.
class TypeList {
 public:
  TypeList() = default;
  TypeList(std::initializer_list<TypeDescription> types);
  explicit TypeList(std::vector<TypeDescription> types);

  // The description of a type number, or null.
  const TypeDescription* Find(int number) const;
  // The first type that `fact` holds for, or null.
  const TypeDescription* FindIf(const std::function<bool(const TypeDescription&)>& fact) const;
  // The type number of a type name (exact), or nullopt.
  std::optional<int> Number(std::string_view name) const;
  // The type name of a type number, or "".
  std::string Name(int number) const;
  // The display names the type list offers on `product_code`, by number.
  std::map<int, std::string> DisplayNames(std::string_view product_code) const;
  // The secret paths of a type number (none for an unknown one).
  std::span<const std::string_view> SecretPaths(int number) const;
  // Every description, by number.
  const std::vector<TypeDescription>& All() const;

 private:
  std::shared_ptr<const std::vector<TypeDescription>> types_;
};

// The text member `key` of a collector's options ("" when absent or not a text); for listener_address.
std::string OptionText(const base::ValueMap& options, std::string_view key);
// The Boolean member `key` of a collector's options (false when absent or not a Boolean).
bool OptionBool(const base::ValueMap& options, std::string_view key);

}  // namespace vaxo::datacollectors

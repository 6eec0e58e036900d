// Records per second of the embedded database: saves (each its own durable transaction, and many in one
// transaction) and reads (by key, by a unique field, the whole bucket), in both codecs, on a record shaped
// like the server's (a device record: identifiers, a few settings, a list and a nested object).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "platform/kvdb/kvdb.h"

namespace kvdb = vaxo::platform::kvdb;
namespace fs = std::filesystem;

namespace {

// Stored only inside a Device, as a value of its Metrics map, so its schema names neither a key
// nor a unique field.
struct Metric {
  std::string Alias;
  std::string Units;
  int32_t Precision = 0;
  static const kvdb::Schema<Metric>& RecordSchema() {
    // A function-local static is built at the first call and shared afterwards, so the returned
    // reference stays valid and later calls do not build the schema again.
    static const auto s = kvdb::Schema<Metric>("Metric")
                              .Field("alias", &Metric::Alias)
                              .Field("units", &Metric::Units)
                              .Field("precision", &Metric::Precision);
    return s;
  }
};

// The record being stored. ID is the key that BM_GetByKey reads by, and DeviceID the unique field
// that BM_OneByUniqueField searches, so both must differ between records.
struct Device {
  std::string ID;
  std::string DeviceID;
  std::string Alias;
  bool Enabled = true;
  int64_t Timeout = 0;
  int64_t CreatedAt = 0;
  std::vector<std::string> Tags;
  std::map<std::string, Metric> Metrics;
  static const kvdb::Schema<Device>& RecordSchema() {
    static const auto s = kvdb::Schema<Device>("Device")
                              .Key("id", &Device::ID)
                              .Unique("deviceId", &Device::DeviceID)
                              .Field("alias", &Device::Alias)
                              .Field("enabled", &Device::Enabled)
                              .Field("timeout", &Device::Timeout)
                              .Field("createdAt", &Device::CreatedAt)
                              .Field("tags", &Device::Tags)
                              .Field("metrics", &Device::Metrics);
    return s;
  }
};

// Builds the same record for the same number, and different numbers never share an ID or DeviceID.
// For 42 the ID is a "d" and 42 padded with zeros to 19 digits, which makes text order the same as
// number order; the DeviceID is sensor-42. The read benchmarks format their lookups the same way,
// so a change here must be made there too.
Device makeDevice(int64_t i) {
  Device d;
  d.ID = fmt::format("d{:019}", i);
  d.DeviceID = fmt::format("sensor-{}", i);
  d.Alias = fmt::format("Boiler room {}", i % 97);
  d.Timeout = 300;
  d.CreatedAt = 1714557600 + i;
  d.Tags = {"site-a", "floor-2"};
  // The inner braces fill Metric in the order its members are declared: alias, units, precision.
  // Moving those members would change what is stored.
  d.Metrics = {{"temperature", {"temp", "°C", 2}}, {"humidity", {"hum", "%", 1}}};
  return d;
}

// A fresh database in a temporary folder, removed at the end of the benchmark.
class TempDB {
 public:
  TempDB() {
    std::string tmpl = (fs::temp_directory_path() / "kvdb-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so it needs writable memory, and
    // afterwards `tmpl` holds the name of the folder it made.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    db_ = *kvdb::DB::Open(dir_ + "/bench.dat");
  }
  ~TempDB() {
    // Members are destroyed only after this body has run, so without the reset the folder would be
    // removed while this object still held the database.
    db_.reset();
    fs::remove_all(dir_);
  }
  kvdb::Node node(kvdb::Codec codec) { return *db_->From("devicemgr", codec); }

 private:
  std::string dir_;
  std::shared_ptr<kvdb::DB> db_;
};

// Reads the benchmark's first argument, so a benchmark that calls this must be registered with
// one: 0 selects JSON and any other value MsgPack.
kvdb::Codec codecOf(const benchmark::State& state) {
  return state.range(0) == 0 ? kvdb::Codec::JSON : kvdb::Codec::MsgPack;
}

// Stores records 0 to count - 1 in a single transaction, which avoids a sync for each. Any failure
// aborts the process, so the read benchmarks do not go on to measure a partly filled bucket.
void fill(kvdb::Node& n, int64_t count) {
  auto st = n.RunInTx([&](const kvdb::Node& tx) -> kvdb::Status {
    for (int64_t i = 0; i < count; ++i) {
      Device d = makeDevice(i);
      // Saves go through `tx`, the node of this transaction, and the first failure leaves the loop
      // and becomes the result of the function.
      if (auto s = tx.Save(d); !s) return s;
    }
    return vaxo::platform::base::Ok();
  });
  if (!st) std::abort();
}

// Each save is a transaction of its own, on disk when Save returns.
void BM_SaveEachDurable(benchmark::State& state) {
  TempDB db;
  kvdb::Node n = db.node(codecOf(state));
  // Grows across iterations, so every save adds a new record instead of replacing one, and the
  // database gets larger as the run goes on.
  int64_t i = 0;
  for (auto _ : state) {
    Device d = makeDevice(i++);
    if (!n.Save(d)) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_SaveEachDurable)->Arg(0)->Arg(1)->ArgName("msgpack");

// Saves grouped 1000 to a transaction: the cost of encoding and indexing without the sync per record.
void BM_SaveInTransaction(benchmark::State& state) {
  TempDB db;
  kvdb::Node n = db.node(codecOf(state));
  // Counts records and not transactions: it rises by 1000 per iteration and serves as the item
  // count at the end.
  int64_t i = 0;
  for (auto _ : state) {
    auto st = n.RunInTx([&](const kvdb::Node& tx) -> kvdb::Status {
      for (int k = 0; k < 1000; ++k) {
        Device d = makeDevice(i++);
        if (auto s = tx.Save(d); !s) return s;
      }
      return vaxo::platform::base::Ok();
    });
    if (!st) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_SaveInTransaction)->Arg(0)->Arg(1)->ArgName("msgpack");

// Both the number of records stored and the modulus of the lookups, so each number looked up, 0 to
// 9999, has a record.
constexpr int64_t kStored = 10000;

void BM_GetByKey(benchmark::State& state) {
  TempDB db;
  kvdb::Node n = db.node(codecOf(state));
  fill(n, kStored);
  int64_t i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 10000, so the lookups jump about (0, 7919, 5838, 3757) and reach
    // every record once before any repeats. Formatting the key is part of the timing.
    auto d = n.Get<Device>(fmt::format("d{:019}", (i++ * 7919) % kStored));
    if (!d) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_GetByKey)->Arg(0)->Arg(1)->ArgName("msgpack");

void BM_OneByUniqueField(benchmark::State& state) {
  TempDB db;
  kvdb::Node n = db.node(codecOf(state));
  fill(n, kStored);
  int64_t i = 0;
  for (auto _ : state) {
    // Walks the records in the same scattered order as BM_GetByKey, so the two timings differ by
    // the way the record is found.
    auto d = n.One<Device>("deviceId", fmt::format("sensor-{}", (i++ * 7919) % kStored));
    if (!d) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_OneByUniqueField)->Arg(0)->Arg(1)->ArgName("msgpack");

void BM_ReadAll(benchmark::State& state) {
  TempDB db;
  kvdb::Node n = db.node(codecOf(state));
  fill(n, kStored);
  int64_t records = 0;
  for (auto _ : state) {
    // A new vector for each read, so its size counts this read alone; allocating and freeing the
    // records is timed as well.
    std::vector<Device> all;
    if (!n.All(&all)) state.SkipWithError("read failed");
    records += static_cast<int64_t>(all.size());
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_ReadAll)->Arg(0)->Arg(1)->ArgName("msgpack")->Unit(benchmark::kMillisecond);

}  // namespace

// The settings store: the server's small settings, kept in the node "AppConfig" of the database file and
// addressed by bucket (a section such as "webm" or "mdns") and key. Values are Booleans, integers, texts,
// times or raw bytes.
//
// At every start Initialize writes the default of every setting that has no stored value yet (so stored
// values survive upgrades), and checks that the file was made by a compatible version of the server. The
// bucket "AppHeader" records which version last started on the file ("Magic", "AppMagic", "AppVersion");
// "timestamp"/"ts" holds the time the file was created.
//
// Getters never fail towards their caller: a missing or unreadable value gives false, 0 or empty text
// (the *WithErr forms also return the error: "not found" for a missing key or bucket, "database not
// initialized" before Initialize). Setters never return errors; they log them. Both log unexpected errors
// under the operation's name with the text ":" bucket ":" key; a missing key is not logged.
//
// The package-level functions use one process-wide Store; a Store of one's own serves tests and tools.
// Thread safety: every function may be called from any thread. The settings take no lock of their own
// around a read or a write (the database serialises them); a skip-if-present write is two steps, a test
// and a write, so two callers may both write.
#pragma once

#include <memory>
#include <ostream>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/kvdb/kvdb.h"

namespace vaxo::configs {

using platform::base::Bytes;
using platform::base::Error;
using platform::base::Result;
using platform::base::Status;
using platform::base::Time;

// "database not initialized": every operation before Initialize.
extern const Error ErrNotInitialized;

inline constexpr std::string_view kNode = "AppConfig";

class Store {
 public:
  struct Options {
    // The running version; empty means the build's version.
    std::string version;
    // The default of "webm"/"Port"; empty means the web server address of the configuration file.
    std::string web_addr;
    // Where the compatibility messages are printed; nullptr means standard output.
    std::ostream* out = nullptr;
  };

  Store() : Store(Options{}) {}
  explicit Store(Options options) : options_(std::move(options)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the node "AppConfig" of `db`. On a new file (`new_file`): writes the application header with
  // the running version, every default and the creation time. On an existing file: runs the
  // compatibility check (printing its message and returning its error when the file cannot be used),
  // records the version that last ran on the file, then writes the missing defaults.
  // Errors: "invalid application database", "version mismatch - database was created by newer version
  // of application", "incompatible database - created by an older, unsupported version of the
  // application", or "database not initialized" when `db` is null.
  Status Initialize(const std::shared_ptr<platform::kvdb::DB>& db, bool new_file);

  bool GetBool(std::string_view bucket, std::string_view key) const;
  int64_t GetInt(std::string_view bucket, std::string_view key) const;
  std::string GetString(std::string_view bucket, std::string_view key) const;

  Result<bool> GetBoolWithErr(std::string_view bucket, std::string_view key) const;
  Result<int64_t> GetIntWithErr(std::string_view bucket, std::string_view key) const;
  Result<std::string> GetStringWithErr(std::string_view bucket, std::string_view key) const;
  Result<Bytes> GetBytesWithErr(std::string_view bucket, std::string_view key) const;

  // Write the value (nothing is written when the stored value is equal); with `skip_if_present` nothing is
  // written when the key is already stored.
  void SetBool(std::string_view bucket, std::string_view key, bool value, bool skip_if_present = false);
  void SetInt(std::string_view bucket, std::string_view key, int64_t value, bool skip_if_present = false);
  void SetString(std::string_view bucket, std::string_view key, std::string_view value,
                 bool skip_if_present = false);
  void SetBytes(std::string_view bucket, std::string_view key, const Bytes& value, bool skip_if_present = false);

  // The creation time of the database file ("timestamp"/"ts"), or the zero Time when missing.
  Time GetInitTS() const;

  // Writes the application header "AppHeader": "Magic" = "Trellivox", "AppMagic" = "VAXO",
  // "AppVersion" = `version`, overwriting what is stored.
  void createAppHeader(std::string_view version);

  // The version that last ran on the database file, read by Initialize before anything rewrote it (the
  // running version when the header has none); empty when Initialize created the file.
  std::string RecordedAppVersion() const;

 private:
  std::optional<platform::kvdb::Node> node() const;
  std::string runningVersion() const;
  Status checkCompatible(const platform::kvdb::Node& n) const;
  void setDefaultConfig(const platform::kvdb::Node& n, bool skip_if_present);
  void writeHeader(const platform::kvdb::Node& n, std::string_view version);
  template <class V>
  Result<V> get(std::string_view bucket, std::string_view key) const;
  template <class V>
  void set(std::string_view op, std::string_view bucket, std::string_view key, const V& value,
           bool skip_if_present);
  // Writes through `n` (the store's node or a transaction on it); a value equal to the stored one is not
  // written again.
  template <class V>
  void put(const platform::kvdb::Node& n, std::string_view op, std::string_view bucket, std::string_view key,
           const V& value, bool skip_if_present);

  const Options options_;
  mutable std::shared_mutex mu_;  // guards node_ and recorded_
  std::optional<platform::kvdb::Node> node_;
  std::string recorded_;
};

// The process-wide store.
Store& Default();

// The package-level operations, on Default(). Initialize opens the node on db::Handle().
Status Initialize(bool new_file);
bool GetBool(std::string_view bucket, std::string_view key);
int64_t GetInt(std::string_view bucket, std::string_view key);
std::string GetString(std::string_view bucket, std::string_view key);
Result<bool> GetBoolWithErr(std::string_view bucket, std::string_view key);
Result<int64_t> GetIntWithErr(std::string_view bucket, std::string_view key);
Result<std::string> GetStringWithErr(std::string_view bucket, std::string_view key);
Result<Bytes> GetBytesWithErr(std::string_view bucket, std::string_view key);
void SetBool(std::string_view bucket, std::string_view key, bool value, bool skip_if_present = false);
void SetInt(std::string_view bucket, std::string_view key, int64_t value, bool skip_if_present = false);
void SetString(std::string_view bucket, std::string_view key, std::string_view value, bool skip_if_present = false);
void SetBytes(std::string_view bucket, std::string_view key, const Bytes& value, bool skip_if_present = false);
Time GetInitTS();
void createAppHeader(std::string_view version);
std::string RecordedAppVersion();

// The first two dot-separated parts of a version ("4.0.1" -> "4.0"); a text without a dot unchanged.
std::string majorMinor(std::string_view version);

}  // namespace vaxo::configs

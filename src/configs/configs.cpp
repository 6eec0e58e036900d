/*
 * Reads and writes typed settings in one database node, addressed by bucket and key, and prepares
 * that node at start-up. Initialize must run first: it fills node_, and until then getters and
 * setters end in ErrNotInitialized. Reads go through get and writes through set, each working on
 * its own copy of the node, and put decides whether a write is needed. Initialize passes put a
 * node or a transaction on it, so the same code serves new and existing files. mu_ covers only
 * node_ and recorded_ and is not held during database calls.
 */
#include "configs/configs.h"

#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "db/db.h"
#include "flags/flags.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"
#include "utils/fatal.h"
#include "utils/utils.h"
#include "version/version.h"

namespace vaxo::configs {

namespace kvdb = platform::kvdb;
using platform::base::Fail;
using platform::base::Ok;

const Error ErrNotInitialized = Error::Sentinel("database not initialized");

namespace {

const Error ErrInvalidDB("invalid application database");
const Error ErrNewerDB("version mismatch - database was created by newer version of application");
const Error ErrOlderDB("incompatible database - created by an older, unsupported version of the application");

std::string where(std::string_view bucket, std::string_view key) { return fmt::format(":{}:{}", bucket, key); }

}  // namespace

// For "4.0.1" the dots are at 1 and 3, so substr(0, 3) gives "4.0". With a single dot, as in
// "4.1", second is npos and substr returns the whole text.
std::string majorMinor(std::string_view version) {
  const size_t first = version.find('.');
  if (first == std::string_view::npos) return std::string(version);
  const size_t second = version.find('.', first + 1);
  return std::string(version.substr(0, second));
}

std::optional<kvdb::Node> Store::node() const {
  std::shared_lock lock(mu_);
  return node_;
}

std::string Store::runningVersion() const {
  return options_.version.empty() ? std::string(version::kVersion) : options_.version;
}

// V has to match the type the setting was written with: reading a text as bool, for example, gives
// an error.
template <class V>
Result<V> Store::get(std::string_view bucket, std::string_view key) const {
  auto n = node();
  if (!n) return Fail(ErrNotInitialized);
  return n->GetEntry<V>(bucket, key);
}

// op is the public setter's name and serves as the log label. Setters return nothing, so a write
// without a node is logged here and dropped.
template <class V>
void Store::set(std::string_view op, std::string_view bucket, std::string_view key, const V& value,
                bool skip_if_present) {
  auto n = node();
  if (!n) {
    utils::LogIfErr(&ErrNotInitialized, op, where(bucket, key));
    return;
  }
  put(*n, op, bucket, key, value, skip_if_present);
}

// With skip_if_present only the key's presence counts, so a stored false, 0 or empty text is kept.
// Without it the old value is read as V; a failed read, whether the key is missing or holds
// another type, falls through to the write.
template <class V>
void Store::put(const kvdb::Node& n, std::string_view op, std::string_view bucket, std::string_view key,
                const V& value, bool skip_if_present) {
  if (skip_if_present) {
    auto has = n.HasEntry(bucket, key);
    if (has && *has) return;
    // A failed test is logged like a failed write and then counts as "absent": the value is written.
    if (!has && has.error().Text() != "not found") utils::LogIfErr(&has.error(), op, where(bucket, key));
  } else if (auto stored = n.GetEntry<V>(bucket, key); stored && *stored == value) {
    // The value is stored already: a read costs no commit (a commit waits for the disk), and start-up
    // sets the configuration file's values and the header on every start.
    return;
  }
  utils::LogIfErr(n.SetEntry(bucket, key, value), op, where(bucket, key));
}

// The result false may be a stored false or a failed read; callers that must tell them apart need
// GetBoolWithErr.
bool Store::GetBool(std::string_view bucket, std::string_view key) const {
  auto v = GetBoolWithErr(bucket, key);
  if (!v) utils::LogIfErr(&v.error(), "GetBool", where(bucket, key));
  return v.value_or(false);
}

int64_t Store::GetInt(std::string_view bucket, std::string_view key) const {
  auto v = GetIntWithErr(bucket, key);
  if (!v) utils::LogIfErr(&v.error(), "GetInt", where(bucket, key));
  return v.value_or(0);
}

std::string Store::GetString(std::string_view bucket, std::string_view key) const {
  auto v = GetStringWithErr(bucket, key);
  if (!v) utils::LogIfErr(&v.error(), "GetString", where(bucket, key));
  return v.value_or(std::string());
}

Result<bool> Store::GetBoolWithErr(std::string_view bucket, std::string_view key) const {
  return get<bool>(bucket, key);
}
Result<int64_t> Store::GetIntWithErr(std::string_view bucket, std::string_view key) const {
  return get<int64_t>(bucket, key);
}
Result<std::string> Store::GetStringWithErr(std::string_view bucket, std::string_view key) const {
  return get<std::string>(bucket, key);
}
Result<Bytes> Store::GetBytesWithErr(std::string_view bucket, std::string_view key) const {
  return get<Bytes>(bucket, key);
}

void Store::SetBool(std::string_view bucket, std::string_view key, bool value, bool skip_if_present) {
  set("SetBool", bucket, key, value, skip_if_present);
}
void Store::SetInt(std::string_view bucket, std::string_view key, int64_t value, bool skip_if_present) {
  set("SetInt", bucket, key, value, skip_if_present);
}
void Store::SetString(std::string_view bucket, std::string_view key, std::string_view value, bool skip_if_present) {
  set("SetString", bucket, key, std::string(value), skip_if_present);
}
void Store::SetBytes(std::string_view bucket, std::string_view key, const Bytes& value, bool skip_if_present) {
  set("SetBytes", bucket, key, value, skip_if_present);
}

// Unlike the other plain getters this one logs no error: a missing entry and a store without a
// node both give the zero Time. Within this class, only the new-file branch of Initialize writes
// the entry.
Time Store::GetInitTS() const {
  auto ts = get<Time>("timestamp", "ts");
  Time t = ts.value_or(Time());
  rlog::Trace(1, "configs.GetInitTS", "Getting init timestamp {}", platform::timefmt::FormatDefault(t));
  return t;
}

void Store::createAppHeader(std::string_view version) {
  auto n = node();
  if (!n) {
    utils::LogIfErr(&ErrNotInitialized, "SetString", where("AppHeader", "Magic"));
    return;
  }
  writeHeader(*n, version);
}

// Takes the node as a parameter so the three entries can join a new file's transaction. Repeating
// it with an unchanged version writes nothing, since put finds equal values.
void Store::writeHeader(const kvdb::Node& n, std::string_view version) {
  rlog::Trace(6, "configs.createAppHeader", "Creating application header");
  put(n, "SetString", "AppHeader", "Magic", std::string("Trellivox"), false);
  put(n, "SetString", "AppHeader", "AppMagic", std::string("VAXO"), false);
  put(n, "SetString", "AppHeader", "AppVersion", std::string(version), false);
}

std::string Store::RecordedAppVersion() const {
  std::shared_lock lock(mu_);
  return recorded_;
}

// skip is false for a new file and true for an existing one. A default added here therefore
// reaches existing files at their next start, but a changed default does not affect files that
// already hold the key.
void Store::setDefaultConfig(const kvdb::Node& n, bool skip) {
  rlog::Trace(7, "configs.setDefaultConfig", "Setting default configurations");
  const std::string web = options_.web_addr.empty() ? flags::Get().WebAddr : options_.web_addr;
  auto text = [&](std::string_view bucket, std::string_view key, std::string_view v) {
    put(n, "SetString", bucket, key, std::string(v), skip);
  };
  auto flag = [&](std::string_view bucket, std::string_view key, bool v) { put(n, "SetBool", bucket, key, v, skip); };
  auto number = [&](std::string_view bucket, std::string_view key, int64_t v) {
    put(n, "SetInt", bucket, key, v, skip);
  };
  text("webm", "Port", web);
  flag("webm", "isSSL", false);
  text("webm", "SSLCert", "");
  text("webm", "SSLKey", "");
  flag("dapi", "IsConfigFromFile", false);
  text("dapi", "Addr", "Any");
  text("dapi", "Port", "8100");
  text("dapi", "Name", "DefaultHTTPListener");
  flag("dapi", "Status", true);
  number("dapi", "ReadTimeout", 10);
  number("dapi", "WriteTimeout", 10);
  number("DataDashboard", "Size", 1);
  number("SystemDashboard", "Size", 1);
  flag("customDC", "isProcessCleared", true);
  flag("mdns", "Enabled", true);
  text("mdns", "HostName", "trvaxo");
  text("mdns", "Domain", "local.");
  flag("mdns", "UDPDiscoveryEnabled", true);
  number("mdns", "UDPDiscoveryPort", 9125);
}

// The first failing test decides the error: Magic, then the version, and AppMagic last. A file
// that is both too old and wrongly marked in AppMagic is thus reported as too old.
Status Store::checkCompatible(const kvdb::Node& n) const {
  auto magic = n.GetEntry<std::string>("AppHeader", "Magic");
  if (!magic || *magic != "Trellivox") return Fail(ErrInvalidDB);
  auto stored_full = n.GetEntry<std::string>("AppHeader", "AppVersion");
  if (!stored_full) return Fail(ErrInvalidDB);
  // Only the major and minor parts count: a 4.0.9 database opens under 4.0.1, because both become
  // "4.0". An empty version is treated as 3.0.0, which a running 4.0.1 refuses with ErrOlderDB.
  std::string stored = majorMinor(*stored_full);
  if (stored.empty()) stored = "3.0.0";

  const std::string running = runningVersion();
  std::ostream& out = options_.out != nullptr ? *options_.out : std::cout;
  // CompareVersions gives -1 when its first argument is the newer one: stored "4.1" against
  // running "4.0" stops here.
  if (utils::CompareVersions(stored, majorMinor(running)) == -1) {
    out << fmt::format(
        "Trellivox VAXO version {} cannot be used with a database created by a newer version ({}) of the "
        "software. \n\n",
        running, *stored_full);
    out.flush();
    return Fail(ErrNewerDB);
  }
  // The oldest usable version is fixed at 4.0 whatever version is running; stored "3.9" gives 1
  // here and is refused, "4.0" passes.
  if (utils::CompareVersions(stored, majorMinor("4.0.0")) == 1) {
    out << fmt::format(
        "Trellivox VAXO {} is not compatible with trvaxo.dat created by an older version ({}). Please follow "
        "the upgrade guide in the product documentation to migrate this database, or contact Trellivox "
        "support for help.\n\n",
        running, *stored_full);
    out.flush();
    return Fail(ErrOlderDB);
  }
  auto app_magic = n.GetEntry<std::string>("AppHeader", "AppMagic");
  if (!app_magic || *app_magic != "VAXO") return Fail(ErrInvalidDB);
  return Ok();
}

Status Store::Initialize(const std::shared_ptr<kvdb::DB>& db, bool new_file) {
  rlog::Trace(7, "configs.Initialize", "Initializing the configs block");
  if (!db) return Fail(ErrNotInitialized);
  auto n = db->From(kNode);
  if (!n) return std::unexpected(n.error());
  {
    // Both fields change under one lock, and clearing recorded_ leaves it empty for a new file or
    // a refused one, even if this Store was initialised before.
    std::unique_lock lock(mu_);
    node_ = *n;
    recorded_.clear();
  }
  rlog::Trace(7, "configs.Initialize", "Created {} node from the database", kNode);

  if (new_file) {
    rlog::Trace(4, "configs.Initialize", "New database instance created, setting all defaults");
    // One commit for the whole set: each commit waits for the disk, and a file that a crash left with
    // half the defaults would start with the rest missing.
    auto st = n->RunInTx([&](const kvdb::Node& tx) {
      // Writes go through tx, not n, to belong to the single commit. put logs its failures and the
      // function returns Ok regardless, so a failed entry does not by itself ask for a rollback.
      writeHeader(tx, runningVersion());
      setDefaultConfig(tx, false);
      utils::LogIfErr(tx.SetEntry("timestamp", "ts", Time::Now()), "configs.Initialize", where("timestamp", "ts"));
      return Ok();
    });
    utils::LogIfErr(st, "configs.Initialize", "defaults");
    return Ok();
  }

  // Comes before setDefaultConfig so that a refused file does not get any defaults written to it.
  if (auto st = checkCompatible(*n); !st) {
    rlog::Error("configs.Initialize", "database is not compatible: {}", st.error());
    return st;
  }
  auto recorded = n->GetEntry<std::string>("AppHeader", "AppVersion");
  {
    std::unique_lock lock(mu_);
    // checkCompatible has already required this entry, so the running version stands in only when
    // this second read fails.
    recorded_ = recorded ? *recorded : runningVersion();
  }
  // Not one transaction: each missing default is a write of its own, and if a run is cut short the
  // next start adds what is still absent.
  setDefaultConfig(*n, true);
  return Ok();
}

// ---- The process-wide store ---------------------------------------------------------------------------

Store& Default() {
  // Built on the first call, which C++ makes thread-safe, with empty options: the version comes
  // from version::kVersion and the web address from the flags.
  static Store store;
  return store;
}

Status Initialize(bool new_file) { return Default().Initialize(db::Handle(), new_file); }
bool GetBool(std::string_view bucket, std::string_view key) { return Default().GetBool(bucket, key); }
int64_t GetInt(std::string_view bucket, std::string_view key) { return Default().GetInt(bucket, key); }
std::string GetString(std::string_view bucket, std::string_view key) { return Default().GetString(bucket, key); }
Result<bool> GetBoolWithErr(std::string_view bucket, std::string_view key) {
  return Default().GetBoolWithErr(bucket, key);
}
Result<int64_t> GetIntWithErr(std::string_view bucket, std::string_view key) {
  return Default().GetIntWithErr(bucket, key);
}
Result<std::string> GetStringWithErr(std::string_view bucket, std::string_view key) {
  return Default().GetStringWithErr(bucket, key);
}
Result<Bytes> GetBytesWithErr(std::string_view bucket, std::string_view key) {
  return Default().GetBytesWithErr(bucket, key);
}
void SetBool(std::string_view bucket, std::string_view key, bool value, bool skip_if_present) {
  Default().SetBool(bucket, key, value, skip_if_present);
}
void SetInt(std::string_view bucket, std::string_view key, int64_t value, bool skip_if_present) {
  Default().SetInt(bucket, key, value, skip_if_present);
}
void SetString(std::string_view bucket, std::string_view key, std::string_view value, bool skip_if_present) {
  Default().SetString(bucket, key, value, skip_if_present);
}
void SetBytes(std::string_view bucket, std::string_view key, const Bytes& value, bool skip_if_present) {
  Default().SetBytes(bucket, key, value, skip_if_present);
}
Time GetInitTS() { return Default().GetInitTS(); }
void createAppHeader(std::string_view version) { Default().createAppHeader(version); }
std::string RecordedAppVersion() { return Default().RecordedAppVersion(); }

}  // namespace vaxo::configs

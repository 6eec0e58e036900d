/*
 * Turns the LabJack register catalogue, a JSON document, into a lookup from register name to
 * address and type, and converts values by those types. The first request for the catalogue loads
 * it under a mutex from the built-in text, the application folder or the installed path, in that
 * order; later requests share the same immutable table. Decoding expands names with a channel
 * range into one entry per channel, and these entries share one register record. Value conversion
 * goes through the register codecs, in big-endian order.
 */
#include "datacollectors/modbusclient/registers/ljm.h"

#include <re2/re2.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "datacollectors/modbusclient/registers/codecs.h"
#include "flags/flags.h"

namespace vaxo::datacollectors::modbusclient::registers {

namespace base = platform::base;
using njson = nlohmann::json;

namespace {

constexpr std::string_view kFileName = "ljm_constants.json";
constexpr std::string_view kInstalled = "/usr/local/share/LabJack/LJM/ljm_constants.json";
// Limits how many names one range pattern can produce: 0:65535 passes and 0:65536 is refused.
constexpr uint64_t kMaxRange = 65536;

// Member readers: an absent or null member leaves the target as it is; a member of the wrong kind
// fails the whole document.
bool readText(const njson& o, const char* key, std::string* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// With a null target the member is only checked. The target is replaced after all items have
// proved to be text, so a failure leaves it untouched.
bool readTexts(const njson& o, const char* key, std::vector<std::string>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> v;
  for (const njson& item : *it) {
    if (!item.is_string()) return false;
    v.push_back(item.get<std::string>());
  }
  if (out) *out = std::move(v);
  return true;
}

bool checkKind(const njson& o, const char* key, bool (njson::*is)() const noexcept) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() || ((*it).*is)();
}

// The device list: first as records {device, fwmin}, else as names; false when it is neither.
bool readDevices(const njson& r, LJMRegister* reg) {
  auto it = r.find("devices");
  // A missing list and a null one differ: missing makes DecodeLJMCatalogue drop the register,
  // while null keeps it with no devices, so IsSupportedDevice answers false for it.
  if (it == r.end()) return false;
  if (it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<LJMDeviceRec> recs;
  bool records = true;
  for (const njson& item : *it) {
    if (!item.is_object() && !item.is_null()) {
      records = false;
      break;
    }
    LJMDeviceRec rec;
    if (item.is_object()) {
      if (!readText(item, "device", &rec.Device)) {
        records = false;
        break;
      }
      auto fw = item.find("fwmin");
      if (fw != item.end() && !fw->is_null()) {
        if (!fw->is_number()) {
          records = false;
          break;
        }
        rec.FwMin = fw->get<float>();
      }
    }
    recs.push_back(std::move(rec));
  }
  if (records) {
    reg->DeviceRecs = std::move(recs);
    return true;
  }
  std::vector<std::string> names;
  for (const njson& item : *it) {
    if (item.is_null()) {
      names.emplace_back();
      continue;
    }
    // Reached when the list did not read as records. An object with a wrongly typed member also
    // lands here and fails, because it is not a name.
    if (!item.is_string()) return false;
    names.push_back(item.get<std::string>());
  }
  reg->DeviceNames = std::move(names);
  return true;
}

struct Decoded {
  LJMRegister reg;
  bool devices_ok = false;
};

// One register; nothing when a member has the wrong kind (the whole document then fails).
std::optional<Decoded> decodeRegister(const njson& r) {
  if (!r.is_object()) return std::nullopt;
  Decoded d;
  auto a = r.find("address");
  if (a != r.end() && !a->is_null()) {
    // Accepts non-negative integers only; a number written with a fraction, such as 1000.0, is a
    // float to the parser and fails the document.
    if (!a->is_number_unsigned() && !(a->is_number_integer() && a->get<int64_t>() >= 0)) return std::nullopt;
    uint64_t v = a->get<uint64_t>();
    if (v > 0xFFFF) return std::nullopt;
    d.reg.Address = static_cast<uint16_t>(v);
  }
  std::string ignored;
  // Description, tags, display names and the streamable flag are checked for their kind but not
  // kept. readText has no null-target form, hence the throwaway string.
  if (!readText(r, "name", &d.reg.Name) || !readText(r, "type", &d.reg.Type) ||
      !readText(r, "readwrite", &d.reg.ReadWrite) || !readText(r, "description", &ignored) ||
      !readTexts(r, "altnames", &d.reg.AltNames) || !readTexts(r, "tags", nullptr) ||
      !readTexts(r, "displayname", nullptr) || !checkKind(r, "streamable", &njson::is_boolean)) {
    return std::nullopt;
  }
  // A bad device list is recorded instead of returned as a failure, so it costs this one register
  // and not the document.
  d.devices_ok = readDevices(r, &d.reg);
  return d;
}

// All characters must be consumed. The range pattern passes digits only, so failure there means
// the number exceeds 64 bits.
std::optional<uint64_t> parseNumber(std::string_view digits) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string appFolderFile() {
  const std::string& dir = flags::Get().AppDir;
  return (std::filesystem::path(dir.empty() ? "." : dir) / kFileName).string();
}

// Guards the two variables below; buildTable must run with it held. A null table means not loaded
// yet.
std::mutex table_mu;
std::shared_ptr<const LJMLookupMap> table;
bool table_found = false;

void buildTable() {
  std::optional<std::string> text;
  if (std::string_view embedded = EmbeddedLJMConstants(); !embedded.empty()) text = std::string(embedded);
  if (!text) text = readFile(appFolderFile());
  if (!text) text = readFile(std::string(kInstalled));
  table_found = text.has_value();
  std::optional<LJMLookupMap> decoded;
  if (text) decoded = DecodeLJMCatalogue(*text);
  // The table is non-null even when no text was found or it did not decode, so loading is not
  // repeated on each call. In the second case table_found stays true.
  table = decoded ? std::make_shared<const LJMLookupMap>(std::move(*decoded)) : std::make_shared<const LJMLookupMap>();
}

}  // namespace

// The returned pointer refers into the map, so the caller must keep the map alive while using it.
const LJMLookupRec* LJMLookupMap::Find(std::string_view name) const {
  auto it = names_.find(name);
  return it == names_.end() ? nullptr : &it->second;
}

bool LJMLookupMap::IsSupportedDevice(std::string_view name, std::string_view device) const {
  const LJMLookupRec* rec = Find(name);
  if (rec == nullptr) return false;
  const LJMRegister& reg = RegisterOf(*rec);
  // Records take precedence over plain names, and readDevices fills at most one of the two lists.
  // The match is by exact name; the minimum firmware plays no part.
  if (!reg.DeviceRecs.empty()) {
    for (const LJMDeviceRec& d : reg.DeviceRecs) {
      if (d.Device == device) return true;
    }
    return false;
  }
  for (const std::string& d : reg.DeviceNames) {
    if (d == device) return true;
  }
  return false;
}

std::optional<std::string> LJMLookupMap::GetType(std::string_view name) const {
  const LJMLookupRec* rec = Find(name);
  if (rec == nullptr) return std::nullopt;
  return RegisterOf(*rec).Type;
}

// Also sets the address step between the channels of a range. Zero marks a type whose registers
// DecodeLJMCatalogue leaves out.
uint16_t LJMRegisterCount(std::string_view type) {
  if (type == "BYTE" || type == "UINT16") return 1;
  if (type == "INT32" || type == "UINT32" || type == "FLOAT32") return 2;
  if (type == "UINT64") return 4;
  return 0;
}

base::Result<std::vector<std::string>> ExpandLJMRangeString(std::string_view pattern) {
  // "AIN#(0:2)_X" gives AIN0_X, AIN1_X and AIN2_X. The first group is greedy, so with several
  // ranges only the last is expanded. Latin1 makes the match work byte by byte, whatever the
  // text's encoding.
  static const re2::RE2 kPattern(R"(^(.*)#\((\d+):(\d+)\)(.*)$)", re2::RE2::Latin1);
  std::string prefix, first, last, suffix;
  if (!re2::RE2::FullMatch(re2::StringPiece(pattern.data(), pattern.size()), kPattern, &prefix, &first, &last,
                           &suffix)) {
    return base::Fail("invalid input format");
  }
  auto a = parseNumber(first);
  if (!a) return base::Fail(fmt::format("invalid number \"{}\": value out of range", first));
  auto b = parseNumber(last);
  if (!b) return base::Fail(fmt::format("invalid number \"{}\": value out of range", last));
  // This has to precede the subtraction, which would wrap around for unsigned numbers.
  if (*b < *a) return base::Fail("invalid range");
  if (*b - *a >= kMaxRange) return base::Fail("range too large");
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(*b - *a + 1));
  // The end is tested after the step's work, because i <= *b would always hold if the upper bound
  // were the largest uint64_t.
  for (uint64_t i = *a;; ++i) {
    out.push_back(fmt::format("{}{}{}", prefix, i, suffix));
    if (i == *b) break;
  }
  return out;
}

std::optional<LJMLookupMap> DecodeLJMCatalogue(std::string_view text) {
  // Parsing without exceptions reports bad JSON as a discarded value. A document lacking a header
  // or registers is still valid and may give an empty map.
  njson doc = njson::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  LJMLookupMap map;
  if (auto h = doc.find("header"); h != doc.end() && !h->is_null()) {
    if (!h->is_object()) return std::nullopt;
    if (!readText(*h, "filename", &map.Header.Filename) || !readText(*h, "version", &map.Header.Version) ||
        !readText(*h, "checksum", &map.Header.Checksum) || !readText(*h, "support_url", &map.Header.SupportURL) ||
        !readText(*h, "tags_base_url", &map.Header.TagsURL)) {
      return std::nullopt;
    }
  }
  std::vector<Decoded> regs;
  if (auto r = doc.find("registers"); r != doc.end() && !r->is_null()) {
    if (!r->is_array()) return std::nullopt;
    for (const njson& item : *r) {
      auto d = decodeRegister(item);
      if (!d) return std::nullopt;
      regs.push_back(std::move(*d));
    }
  }

  // Enter the names in file order; a later entry of a name replaces the earlier one.
  for (Decoded& d : regs) {
    const uint16_t count = LJMRegisterCount(d.reg.Type);
    if (count == 0 || !d.devices_ok) continue;
    // This is the position the register will take when it is appended below, so nothing may be
    // appended in between. The append comes last because it moves out the names that are still
    // being entered.
    const auto index = static_cast<uint32_t>(map.registers_.size());
    auto enter = [&](const std::string& name) {
      auto names = ExpandLJMRangeString(name);
      if (!names) {
        map.names_[name] = LJMLookupRec{d.reg.Address, index};
        return;
      }
      // The offset counts positions, not channel numbers: a FLOAT32 range 3:5 at address 100 puts
      // channel 3 at 100, channel 4 at 102 and channel 5 at 104.
      for (size_t j = 0; j < names->size(); ++j) {
        const auto address = static_cast<uint16_t>(d.reg.Address + count * j);  // wraps as 16 bits
        map.names_[(*names)[j]] = LJMLookupRec{address, index};
      }
    };
    enter(d.reg.Name);
    for (const std::string& alt : d.reg.AltNames) enter(alt);
    map.registers_.push_back(std::move(d.reg));
  }
  return map;
}

std::shared_ptr<const LJMLookupMap> LJMCatalogue() {
  std::lock_guard lock(table_mu);
  if (!table) buildTable();
  return table;
}

bool LJMCatalogueFound() {
  std::lock_guard lock(table_mu);
  if (!table) buildTable();
  return table_found;
}

base::Error LJMCatalogueMissing() {
  return base::Error(fmt::format("LabJack register catalogue {} not found: it is not built into this program, "
                                 "nor in {} or {}",
                                 kFileName, appFolderFile(), kInstalled));
}

// Holders of the previous table keep it through their shared pointer. Passing null makes the next
// request load the catalogue again and overwrite the found flag.
void SetLJMCatalogue(std::shared_ptr<const LJMLookupMap> t, bool found) {
  std::lock_guard lock(table_mu);
  table = std::move(t);
  table_found = found;
}

base::Result<double> DecodeLJMValue(std::string_view type, const base::Bytes& b) {
  if (type == "BYTE") {
    auto v = BinDecodeByte(b);
    if (!v) return std::unexpected(v.error());
    return static_cast<double>(*v);
  }
  if (type == "UINT16") {
    auto v = BinDecodeWord(b, false);
    if (!v) return std::unexpected(v.error());
    return static_cast<double>(*v);
  }
  if (type == "INT32") {
    auto v = BinDecodeLong(b, false);
    if (!v) return std::unexpected(v.error());
    return static_cast<double>(*v);
  }
  if (type == "UINT32") {
    auto v = BinDecodeDWord(b, false);
    if (!v) return std::unexpected(v.error());
    return static_cast<double>(*v);
  }
  if (type == "UINT64") {
    auto v = BinDecodeDDWord(b, false);
    if (!v) return std::unexpected(v.error());
    // A double holds integers exactly up to 2^53; larger values are rounded.
    return static_cast<double>(*v);
  }
  // Any type not named above is read as a four-byte float, and EncodeLJMValue falls back in the
  // same way.
  auto v = BinDecodeFloat(b, false);
  if (!v) return std::unexpected(v.error());
  return static_cast<double>(*v);
}

base::Result<base::Bytes> EncodeLJMValue(std::string_view type, const base::Value& v) {
  if (type == "BYTE") return BinEncodeByte(v);
  if (type == "UINT16") return BinEncodeWord(v, false);
  if (type == "INT32") return BinEncodeLong(v, false);
  if (type == "UINT32") return BinEncodeDWord(v, false);
  if (type == "UINT64") return BinEncodeDDWord(v, false);
  return BinEncodeFloat(v, false);
}

}  // namespace vaxo::datacollectors::modbusclient::registers

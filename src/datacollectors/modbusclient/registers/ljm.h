// The LabJack register catalogue: the device maker's register constants file ("ljm_constants.json")
// turned into a table from register name to Modbus address and register description. Public (the
// collectors' internal/ljm.h gives it its names there) because the LabJack rule action looks registers up
// in the same table as the LabJack collector.
//
// The file is built into the program when the build finds it (CMake, VAXO_LJM_CONSTANTS); otherwise the
// first look-up reads it from the application folder, then from the maker's install location
// (/usr/local/share/LabJack/LJM/ljm_constants.json). Only "header" and "registers" are decoded. Every
// register of a known type (BYTE, UINT16, INT32, UINT32, UINT64, FLOAT32) whose device list reads is
// entered under its name and its alternative names; a numbered pattern such as AIN#(0:254) stands for
// AIN0 ... AIN254, each at the base address plus the type's register count times its position. A name
// entered twice keeps the later register. A file that does not decode gives an empty table.
//
//   auto cat = LJMCatalogue();
//   if (cat->IsSupportedDevice("AIN0", "T7")) { auto e = cat->Find("AIN0"); ... e->Address ... }
//
// Thread safety: the table is built once (on first use) and never changed; read it from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"

namespace vaxo::datacollectors::modbusclient::registers {

struct LJMHeader {
  std::string Filename;    // "filename"
  std::string Version;     // "version"
  std::string Checksum;    // "checksum"
  std::string SupportURL;  // "support_url"
  std::string TagsURL;     // "tags_base_url"
};

struct LJMDeviceRec {
  std::string Device;  // "device": "T4", "T7", "T8" or "DIGIT"
  float FwMin = 0;     // "fwmin"
};

// One catalogue entry, as much of it as the program uses (tags, display names and descriptions are
// checked when the file is decoded and not kept).
struct LJMRegister {
  uint16_t Address = 0;                  // "address"
  std::string Name;                      // "name", a name or a numbered pattern
  std::string Type;                      // "type"
  std::string ReadWrite;                 // "readwrite"
  std::vector<std::string> AltNames;     // "altnames"
  std::vector<LJMDeviceRec> DeviceRecs;  // "devices" as a list of objects
  std::vector<std::string> DeviceNames;  // "devices" as a list of names
};

// One table entry: the address of this name and the index of its register in the catalogue.
struct LJMLookupRec {
  uint16_t Address = 0;
  uint32_t Register = 0;
};

class LJMLookupMap {
 public:
  const LJMLookupRec* Find(std::string_view name) const;
  // The register of an entry.
  const LJMRegister& RegisterOf(const LJMLookupRec& rec) const { return registers_[rec.Register]; }
  // True when the name is in the table and its register lists the device (its device records when it
  // has any, else its device names; exact comparison).
  bool IsSupportedDevice(std::string_view name, std::string_view device) const;
  // The register's type text.
  std::optional<std::string> GetType(std::string_view name) const;
  size_t Size() const { return names_.size(); }
  bool Empty() const { return names_.empty(); }

  LJMHeader Header;

 private:
  friend std::optional<LJMLookupMap> DecodeLJMCatalogue(std::string_view text);
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<LJMRegister> registers_;
  std::unordered_map<std::string, LJMLookupRec, Hash, std::equal_to<>> names_;
};

// Expands a pattern prefix#(a:b)suffix into prefix<a>suffix ... prefix<b>suffix (the last # group when
// there are several). Errors: "invalid input format" (no pattern), "invalid range" (b < a), a number
// that does not fit, or a range of more than 65536 names.
platform::base::Result<std::vector<std::string>> ExpandLJMRangeString(std::string_view pattern);

// Registers per value of a catalogue type: BYTE, UINT16 1; INT32, UINT32, FLOAT32 2; UINT64 4; else 0.
uint16_t LJMRegisterCount(std::string_view type);

// A register reply decoded by catalogue type ("BYTE", "UINT16", "INT32", "UINT32", "UINT64"; any other
// type as "FLOAT32"), big-endian, as a double. Fails with "invalid data length" on too few bytes.
platform::base::Result<double> DecodeLJMValue(std::string_view type, const platform::base::Bytes& b);
// A value encoded by catalogue type, big-endian (codecs.h); "invalid value type" when it does not convert.
platform::base::Result<platform::base::Bytes> EncodeLJMValue(std::string_view type, const platform::base::Value& v);

// Builds the table from the text of a constants file; nothing when the text does not decode.
std::optional<LJMLookupMap> DecodeLJMCatalogue(std::string_view text);

// The constants file built into the program (empty when the build did not find it).
std::string_view EmbeddedLJMConstants();

// The process-wide table, built on first use: from the built-in file, else from the first file found
// in the application folder or the maker's install location. Never null; empty when no file was found
// or it did not decode.
std::shared_ptr<const LJMLookupMap> LJMCatalogue();
// Whether a constants file was found at all (built in or on disk).
bool LJMCatalogueFound();
// The error for a register name when no constants file was found: names the places looked in.
platform::base::Error LJMCatalogueMissing();
// For tests: replaces the process-wide table (null: build it again on next use).
void SetLJMCatalogue(std::shared_ptr<const LJMLookupMap> table, bool found = true);

}  // namespace vaxo::datacollectors::modbusclient::registers

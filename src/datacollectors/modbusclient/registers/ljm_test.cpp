/*
 * Checks the LabJack register table from pattern text up to finished look-ups. Range patterns are
 * expanded on their own first, then a small inline document is decoded and its names, addresses,
 * types and devices are looked up, then documents that must be refused whole are tried. These
 * tests work on local results and leave the process-wide table alone. The last test goes through
 * that shared table and skips itself when no constants file was found.
 */
#include "datacollectors/modbusclient/registers/ljm.h"

#include <gtest/gtest.h>

namespace vaxo::datacollectors::modbusclient::registers {
namespace {

// Both ends of a range are included, so 3:3 gives one name. 0:65536 would give 65537 names, one
// more than the limit, and must be refused.
TEST(LJMRange, Expands) {
  struct Case {
    std::string pattern;
    std::vector<std::string> names;
    // Empty when the pattern must expand; otherwise the exact error text, and names is not looked
    // at.
    std::string error;
  } cases[] = {
      {"AIN#(0:3)", {"AIN0", "AIN1", "AIN2", "AIN3"}, ""},
      {"AIN#(0:1)_CAPTURE", {"AIN0_CAPTURE", "AIN1_CAPTURE"}, ""},
      {"X#(3:3)", {"X3"}, ""},
      {"A#(0:1)B#(7:8)", {"A#(0:1)B7", "A#(0:1)B8"}, ""},  // the last group expands
      {"X#(4:2)", {}, "invalid range"},
      {"X", {}, "invalid input format"},
      {"X#(a:2)", {}, "invalid input format"},
      {"X#(0:99999999999999999999999)", {}, "invalid number \"99999999999999999999999\": value out of range"},
      {"X#(0:65536)", {}, "range too large"},
  };
  for (const Case& c : cases) {
    auto r = ExpandLJMRangeString(c.pattern);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the value, which a failed result
      // does not hold.
      ASSERT_TRUE(r) << c.pattern << ": " << r.error().Text();
      EXPECT_EQ(*r, c.names) << c.pattern;
    } else {
      ASSERT_FALSE(r) << c.pattern;
      EXPECT_EQ(r.error().Text(), c.error) << c.pattern;
    }
  }
}

// Both device forms, alternative names counted from the base, the last register winning a name, types
// outside the table and unreadable device lists left out.
TEST(LJMDecode, SmallCatalogue) {
  auto map = DecodeLJMCatalogue(R"j({
    "header": {"filename": "ljm_constants.json", "version": "1"},
    "tag_mappings": {"x": 1}, "errors": [],
    "registers": [
      {"address": 0, "name": "AIN#(0:2)", "type": "FLOAT32", "devices": ["T7", "T4"], "altnames": ["AIN#(0:2)_BIN"]},
      {"address": 2008, "name": "EIO#(0:1)", "type": "UINT16", "devices": [{"device": "T7", "fwmin": 1.2}],
       "altnames": ["DIO#(8:9)"], "tags": ["DIO"], "streamable": true, "displayname": ["EIO"], "default": 3},
      {"address": 60500, "name": "WIFI_SSID", "type": "STRING", "devices": ["T7"]},
      {"address": 7000, "name": "ODD", "type": "UINT32", "devices": 5},
      {"address": 50700, "name": "AIN#(0:2)_BIN", "type": "UINT32", "devices": [{"device": "T8"}]},
      {"address": 60020, "name": "ETHERNET_MAC", "type": "UINT64", "devices": ["T7", "DIGIT"]}
    ]})j");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->Header.Version, "1");
  struct Want {
    std::string name;
    int address;  // -1: absent
    std::string type;
  } wants[] = {{"AIN0", 0, "FLOAT32"},      {"AIN2", 4, "FLOAT32"},     {"EIO1", 2009, "UINT16"},
               {"DIO8", 2008, "UINT16"},    {"DIO9", 2009, "UINT16"},   {"AIN1_BIN", 50702, "UINT32"},
               {"ETHERNET_MAC", 60020, "UINT64"}, {"WIFI_SSID", -1, ""}, {"ODD", -1, ""}, {"ain0", -1, ""}};
  // An address is base plus position times register count, and the position counts from the start
  // of the range, not from zero. AIN2 is 0 + 2 * 2 = 4, while DIO9 is second in 8:9 and so 2008 +
  // 1 * 1 = 2009. AIN1_BIN is first entered at 2 as an alternative name of AIN1, then replaced by
  // the later register at 50700 + 1 * 2 = 50702.
  for (const Want& w : wants) {
    const LJMLookupRec* rec = map->Find(w.name);
    // Beside the two registers left out, ain0 must be missing because names are matched with their
    // case.
    if (w.address < 0) {
      EXPECT_EQ(rec, nullptr) << w.name;
      continue;
    }
    ASSERT_NE(rec, nullptr) << w.name;
    EXPECT_EQ(rec->Address, w.address) << w.name;
    EXPECT_EQ(map->GetType(w.name).value_or(""), w.type) << w.name;
  }
  EXPECT_TRUE(map->IsSupportedDevice("DIO8", "T7"));
  // EIO lists its devices as records, and its alternative name DIO8 answers from those same
  // records.
  EXPECT_FALSE(map->IsSupportedDevice("DIO8", "T4"));
  EXPECT_TRUE(map->IsSupportedDevice("AIN2_BIN", "T8"));
  EXPECT_FALSE(map->IsSupportedDevice("AIN2_BIN", "T7"));  // the later register decides
  EXPECT_TRUE(map->IsSupportedDevice("ETHERNET_MAC", "DIGIT"));
  EXPECT_FALSE(map->IsSupportedDevice("ETHERNET_MAC", "digit"));
}

TEST(LJMDecode, UndecodableDocuments) {
  // One bad register refuses the whole document, unlike an unreadable device list, which costs
  // only its own register. 70000 and -1 do not fit the 16-bit address, and tags of the wrong kind
  // count although they are not kept.
  for (const char* text : {"", "[]", "{\"registers\": 3}", "{\"header\": []}",
                           R"j({"registers": [{"address": 70000, "name": "A", "type": "UINT16", "devices": []}]})j",
                           R"j({"registers": [{"address": -1, "name": "A", "type": "UINT16", "devices": []}]})j",
                           R"j({"registers": [{"name": 5, "type": "UINT16", "devices": []}]})j",
                           R"j({"registers": [{"name": "A", "tags": "x", "type": "UINT16", "devices": []}]})j"}) {
    EXPECT_FALSE(DecodeLJMCatalogue(text)) << text;
  }
}

// The maker's file itself, when this build carries it or it is installed.
TEST(LJMCatalogue, MakersFile) {
  if (!LJMCatalogueFound()) GTEST_SKIP() << LJMCatalogueMissing().Text();
  auto cat = LJMCatalogue();
  // A file can be found and still not decode, which leaves an empty table, so this is checked
  // apart from the skip above.
  ASSERT_FALSE(cat->Empty());
  // Ties the test to one edition of the file: another one fails here even if the addresses below
  // agree.
  EXPECT_EQ(cat->Header.Version, "2023.03.08.A");
  struct Want {
    std::string name;
    int address;
    std::string type;
    // Devices that must and must not be listed for the register; an empty off list claims nothing
    // about other devices.
    std::vector<std::string> on, off;
  } wants[] = {
      {"AIN0", 0, "FLOAT32", {"T4", "T7", "T8"}, {"DIGIT"}},
      {"AIN1", 2, "FLOAT32", {"T7"}, {}},
      {"AIN254", 508, "FLOAT32", {"T7"}, {}},
      {"FIO0", 2000, "UINT16", {"T7"}, {}},
      {"DIO0", 2000, "UINT16", {"T7"}, {}},
      {"EIO0", 2008, "UINT16", {"T7"}, {}},
      {"DIO8", 2008, "UINT16", {"T7"}, {}},
      {"CIO0", 2016, "UINT16", {"T7"}, {}},
      {"DIO16", 2016, "UINT16", {"T7"}, {}},
      {"MIO0", 2020, "UINT16", {"T7"}, {"T4"}},
      {"DIO20", 2020, "UINT16", {"T7"}, {}},
      {"DAC1", 1002, "FLOAT32", {"T7"}, {}},
      {"TEMPERATURE0", 600, "FLOAT32", {"T8"}, {"T7", "T4"}},
      {"ETHERNET_MAC", 60020, "UINT64", {"T7"}, {}},
      {"SERIAL_NUMBER", 60028, "UINT32", {"T7", "DIGIT"}, {}},
      {"USER_RAM0_I32", 46080, "INT32", {"T7"}, {}},
      {"AIN0_BIN", 50700, "UINT32", {"T8"}, {"T7"}},
  };
  // The numbered names show the step by type: AIN254 is 254 * 2 = 508 for a two-register FLOAT32,
  // while DIO16 is 2000 + 16 * 1 = 2016 for a UINT16.
  for (const Want& w : wants) {
    const LJMLookupRec* rec = cat->Find(w.name);
    ASSERT_NE(rec, nullptr) << w.name;
    EXPECT_EQ(rec->Address, w.address) << w.name;
    EXPECT_EQ(cat->GetType(w.name).value_or(""), w.type) << w.name;
    for (const auto& d : w.on) EXPECT_TRUE(cat->IsSupportedDevice(w.name, d)) << w.name << " on " << d;
    for (const auto& d : w.off) EXPECT_FALSE(cat->IsSupportedDevice(w.name, d)) << w.name << " on " << d;
  }
  for (const char* absent : {"WIFI_SSID", "ain0"}) EXPECT_EQ(cat->Find(absent), nullptr) << absent;
}

}  // namespace
}  // namespace vaxo::datacollectors::modbusclient::registers

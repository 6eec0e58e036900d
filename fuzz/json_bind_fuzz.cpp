// The lenient binder: a record of every field kind, nested records and lists of records, bound from any
// text. Binding never crashes; it succeeds or names a Syntax, Type or Limit error.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include <nlohmann/json.hpp>

#include "platform/json/bind.h"

using namespace vaxo::platform;

namespace {

struct Item {
  std::string name;
  double value = 0;
  std::vector<std::string> tags;
};

struct Record {
  std::string name;
  bool on = false;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t port = 502;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  base::Duration timeout;
  std::vector<std::string> tags;
  base::Value any;
  std::string raw;
  std::string nested_name;
  int64_t nested_count = 0;
  std::vector<Item> items;
  std::string custom;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vaxo::fuzz::AsText(data, size);
  Record r;
  json::DecodeOptions opts;
  opts.max_depth = 200;
  auto st = json::Bind(
      text,
      [&](json::Binder& b) {
        b.Field("name", &r.name)
            .Field("on", &r.on)
            .Field("i8", &r.i8)
            .Field("i16", &r.i16)
            .Field("i32", &r.i32)
            .Field("i64", &r.i64)
            .Field("u8", &r.u8)
            .Field("port", &r.port)
            .Field("u32", &r.u32)
            .Field("u64", &r.u64)
            .Field("f", &r.f)
            .Field("d", &r.d)
            .Field("timeout", &r.timeout)
            .Field("tags", &r.tags)
            .Field("any", &r.any)
            .Raw("raw", &r.raw)
            .Object("nested", [&](json::Binder& n) {
              n.Field("name", &r.nested_name).Field("count", &r.nested_count);
            })
            .Records<Item>("items", &r.items, [](json::Binder& ib, Item& it) {
              ib.Field("name", &it.name).Field("value", &it.value).Field("tags", &it.tags);
            })
            .Custom("custom", "string", [&](const nlohmann::json& v) {
              if (!v.is_string()) return false;
              r.custom = v.get<std::string>();
              return true;
            });
      },
      opts);
  if (!st) {
    // Every error must be printable: the web server answers with this text.
    (void)st.error().Text();
  }
  return 0;
}

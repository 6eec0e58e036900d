// The check of a collector's options against its type's form: any text, for any type, passes or is
// refused with "Invalid configuration provided: " and one sentence a line naming the field. The first
// byte picks the type.
#include <string>

#include "datacollectors/fieldcheck.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr int kTypes[] = {4, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0};
  const int type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  const std::string_view text = vaxo::fuzz::AsText(data + 1, size - 1);
  auto st = vaxo::datacollectors::CheckOptionFields(type, text);
  if (!st) {
    const std::string& msg = st.error().Text();
    vaxo::fuzz::Require(msg.starts_with("Invalid configuration provided: ") && msg.size() > 32, "a refusal names what is wrong");
  }
  return 0;
}

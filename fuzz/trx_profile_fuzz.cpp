// Profile packages (.trx): the bytes of a package file decoded as MessagePack or TOML, then written in
// their JSON form.
#include "fuzz_input.h"
#include "profiles/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = vaxo::profiles::LoadTRXProfileFromBytes(vaxo::fuzz::AsText(data, size));
  if (!p) return 0;
  (void)vaxo::profiles::ProfileJSON(*p);
  (void)p->CountResources();
  return 0;
}

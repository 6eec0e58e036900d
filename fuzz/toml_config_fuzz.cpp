// The configuration file check: trvaxo.toml decoded into its sections, then every check the start-up
// runs on what it read. The two folder checks create the folders they name, so the folders are left
// out (an empty folder setting skips its check).
#include "flags/flags.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = vaxo::flags::DecodeConfig(vaxo::fuzz::AsText(data, size));
  if (!cfg) return 0;
  cfg->AppConfig.data_dir.clear();
  cfg->AppConfig.application_dir.clear();
  (void)vaxo::flags::ValidateConfig(*cfg);
  (void)vaxo::flags::SplitHostPort(cfg->AppConfig.management_port);
  return 0;
}

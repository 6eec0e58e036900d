#include "datacollectors/sensecap/sensecap.h"

namespace vaxo::datacollectors::sensecap {

namespace {

// The key that the integration's requests must carry: masked in answers like the other secrets.
constexpr std::string_view kSecrets[] = {"controller.options.key"};

}  // namespace

TypeDescription Description() {
  return {.number = 10, .name = "sensecap", .display_name = "Seeed Studio SenseCAP", .make = New,
          .secret_paths = kSecrets};
}

}  // namespace vaxo::datacollectors::sensecap

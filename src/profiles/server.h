// The running server's objects that applying and exporting a package reach, handed over by start-up.
#pragma once

#include <memory>

namespace vaxo::transforms {
class Transforms;
}
namespace vaxo::datacollectors {
class DataCollectors;
}

namespace vaxo::profiles {

struct ServerObjects {
  std::shared_ptr<transforms::Transforms> transforms;  // none: "transforms not initialized"
  std::shared_ptr<datacollectors::DataCollectors> collectors;  // none: "Data collectors not initialized"
};

}  // namespace vaxo::profiles

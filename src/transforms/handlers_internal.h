// What the handlers' files share.
#pragma once

#include <string_view>

#include "jsonschema/jsonschema.h"

namespace vaxo::transforms::internal {

// The schema of a transform body, and its validator (built once).
extern const std::string_view kTransformSchema;
const jsonschema::Validator& TransformValidator();

}  // namespace vaxo::transforms::internal

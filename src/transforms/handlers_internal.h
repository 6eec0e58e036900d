// What the handlers' files share.
#pragma once

#include <string_view>

#include <string>

#include "jsonschema/jsonschema.h"

namespace vaxo::transforms::internal {

// The schema of a transform body, and its validator (built once).
const std::string& TransformSchemaText();
const jsonschema::Validator& TransformValidator();

}  // namespace vaxo::transforms::internal

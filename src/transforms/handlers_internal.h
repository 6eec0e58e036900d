// What the handlers' files share.
#pragma once

#include <string_view>

#include <string>

#include "jsonschema/jsonschema.h"

namespace vaxo::transforms::internal {

// The schema of a transform body: one of three forms, by transformType, each with the fields of its kind
// and the hints of the web interface's form builder ("ui:schema", which validation ignores). Embedded from
// web/static/schemas/transform.schema.json. Its validator is built once.
std::string_view TransformSchemaText();
const jsonschema::Validator& TransformValidator();

}  // namespace vaxo::transforms::internal

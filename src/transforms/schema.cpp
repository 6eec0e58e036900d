// The validator of the JSON schema that a transform sent to the REST API must match.
#include "transforms/handlers_internal.h"

namespace vaxo::transforms::internal {

const jsonschema::Validator& TransformValidator() {
  // The schema is embedded from web/static/schemas/transform.schema.json, which a test compiles: it always reads.
  static const jsonschema::Validator v = *jsonschema::NewValidator(TransformSchemaText());
  return v;
}

}  // namespace vaxo::transforms::internal

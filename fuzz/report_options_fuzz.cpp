// The report action's options, as the rule editor sends them: the input is checked against the
// report schema and converted into a report configuration; an HTML report's template definition is then
// parsed as a run parses it. Nothing crashes; each step succeeds or returns an error.
#include "fuzz_input.h"
#include "jsonschema/jsonschema.h"
#include "rulesengine/reportgen/internal/renderer/parser.h"
#include "rulesengine/reportgen/reportgen.h"

using namespace vaxo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    // No accounts: every recipient is dropped, so the conversion goes on to the reports.
    rulesengine::reportgen::SetUserListSource([] { return std::make_shared<const std::vector<users::User>>(); });
    return true;
  }();
  (void)once;
  const std::string_view text = fuzz::AsText(data, size);
  (void)jsonschema::Validate(rulesengine::reportgen::Schema(), text);
  auto cfg = rulesengine::reportgen::ConfigConverter().ToReportConfig(text);
  if (!cfg) return 0;
  if ((*cfg)->HTMLReportConfig) {
    (void)rulesengine::reportgen::internal::renderer::Parser().ParseTemplateDefinition(*(*cfg)->HTMLReportConfig);
  }
  return 0;
}

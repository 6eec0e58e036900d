// The template parser: checks an HTML report's template definition and turns it into the TemplateConfig
// the renderer draws, resolving each table's and chart's time range at the moment of parsing (so a
// "duration" range of a report ends when that run parses its definition).
//
// The definition is only read; the resulting sections share its style tables. No state: one Parser
// serves any number of threads.
#pragma once

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "rulesengine/reportgen/pkg/types/report.h"

namespace vaxo::rulesengine::reportgen::internal::renderer {

namespace base = platform::base;
namespace rtypes = rulesengine::reportgen::pkg::types;

class Parser {
 public:
  // The parsed template, or the first section's failure as "failed to parse section: <error>", where the
  // error is "unsupported section type: <type>" or "failed to parse section content: <reason>".
  base::Result<rtypes::TemplateConfig> ParseTemplateDefinition(const rtypes::TemplateDefinition& def) const;
  // As above with `now` as the current time for "duration" ranges.
  base::Result<rtypes::TemplateConfig> ParseTemplateDefinitionAt(const rtypes::TemplateDefinition& def,
                                                                 base::Time now) const;
};

}  // namespace vaxo::rulesengine::reportgen::internal::renderer

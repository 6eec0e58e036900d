// The HTML report renderer: one self-contained page (header with the product icon and the title, one
// card per text, table or chart section, a footer with the generation time). Table and chart sections
// fetch and aggregate their data while the page is rendered; data failures become notices in the
// section, never a failed page.
//
// Every text from the configuration or the data is HTML-escaped where it enters markup, and escaped for
// a quoted script string where it enters the chart script, so no title or value can end either.
//
// The page loads its stylesheet (Tailwind CSS 2.2.19) and the chart library (Chart.js) from a
// content-delivery base set with SetCDNBase; without them it stays readable.
//
// A Renderer holds no state: renders may run on any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/chan/context.h"
#include "rulesengine/reportgen/internal/aggregator/aggregator.h"
#include "rulesengine/reportgen/pkg/datasource/datasource.h"
#include "rulesengine/reportgen/pkg/types/report.h"

namespace vaxo::rulesengine::reportgen::internal::renderer {

namespace base = platform::base;
namespace rtypes = rulesengine::reportgen::pkg::types;
using platform::chan::Context;

inline constexpr std::string_view kDefaultCDNBase = "https://cdn.jsdelivr.net";

// The base address the page loads its stylesheet and chart library from (no trailing "/"); the default
// is kDefaultCDNBase. Any thread.
void SetCDNBase(std::string base);
std::string CDNBase();

struct RenderData {
  rtypes::TemplateConfig Template;
  base::Time GeneratedAt;
  const aggregator::Aggregator* Aggregator = nullptr;  // borrowed; null: no summaries
  pkg::datasource::DataSourceInterface* DataSource = nullptr;  // borrowed; null: every fetch fails
};

class Renderer {
 public:
  // The page, or: the context's error when it is done before the head, the header, a section or the
  // footer; "failed to render section: <error>" for a section of unknown type ("unknown section type:
  // <type>") or with content of the wrong kind ("invalid text section content type", ...).
  base::Result<std::string> Render(const Context& ctx, const RenderData& data) const;
};

// The text of one value in a chart or a summary: null "N/A"; integers in decimal; true "Yes", false
// "No"; floats with two decimals; anything else its default text.
std::string formatValue(const base::Value& v);

}  // namespace vaxo::rulesengine::reportgen::internal::renderer

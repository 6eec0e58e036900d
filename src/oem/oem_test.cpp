/*
 * Runs the handler directly, without a router, first with no branding record and then with a
 * partly filled one. It compares status codes and exact JSON text.
 */
#include "oem/oem.h"

#include <gtest/gtest.h>

namespace vaxo::oem {
namespace {

TEST(OEMInfoTest, FiltersAndWholeRecord) {
  SetOEMHeader(std::nullopt);
  EXPECT_EQ(HandleOEMInfo("").status, 400);
  EXPECT_EQ(HandleOEMInfo("OEM_TagLine").body, R"("OEM Branding not available")");

  OEMHeader h;
  h.TagLine = "Data <everywhere>";
  h.HelpURL = "https://help.example";
  h.ProductName = "Gizmo";
  SetOEMHeader(h);

  // The rows cover sorted output, a whole-record key that is no filter name, an untrimmed space,
  // and a repeated name with a trailing comma.
  struct Case {
    const char* filter;
    const char* body;
  } cases[] = {
      {"OEM_TagLine,OEM_HelpURL", R"({"OEM_HelpURL":"https://help.example","OEM_TagLine":"Data \u003ceverywhere\u003e"})"},
      {"ProductNameMax32", "{}"},
      {"OEM_TagLine, OEM_HelpURL", R"({"OEM_TagLine":"Data \u003ceverywhere\u003e"})"},
      {"OEM_TagLine,OEM_TagLine,", R"({"OEM_TagLine":"Data \u003ceverywhere\u003e"})"},
  };
  for (const auto& c : cases) {
    platform::http::Response r = HandleOEMInfo(c.filter);
    EXPECT_EQ(r.status, 200) << c.filter;
    EXPECT_EQ(r.body, c.body) << c.filter;
  }
  platform::http::Response whole = HandleOEMInfo("");
  EXPECT_EQ(whole.status, 200);
  // rfind limited to position 0 tests for a prefix.
  EXPECT_EQ(whole.body.rfind(R"({"BackgroundFile":"","BlogURL":"","BrandingEnabled":false,)", 0), 0u) << whole.body;
  EXPECT_NE(whole.body.find(R"("ProductNameMax32":"Gizmo")"), std::string::npos);
  // The record is process-wide, so it is dropped again for whatever test runs next.
  SetOEMHeader(std::nullopt);
}

}  // namespace
}  // namespace vaxo::oem

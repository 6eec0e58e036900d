// Branding: the web UI can be shown under another company's name, logos, links and contact addresses.
// The branding record is held in memory (at most one); the open route GET /oeminfo gives it to the UI,
// whole or as a chosen set of named fields.
//
// Safe to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/router.h"

namespace vaxo::oem {

struct OEMHeader {
  bool BrandingEnabled = false;
  std::string EntityName;
  std::string DisplayName;
  std::string ProductName;
  std::string ProductEdition;
  std::string TagLine;
  std::string LocationAddress;
  std::string Icon;
  std::string LogoSmall;
  std::string LogoLarge;
  std::string BackgroundImage;
  std::string CompanyURL;
  std::string LegalURL;
  std::string SupportURL;
  std::string HelpURL;
  std::string InfoURL;
  std::string BlogURL;
  std::string SupportEmail;
  std::string InfoEmail;
  bool IsTextLogo = false;
  std::string RSSFeedURL;
};

// Holds `header` as the branding record, or drops it (std::nullopt).
void SetOEMHeader(std::optional<OEMHeader> header);
std::optional<OEMHeader> GetOEMHeader();

// GET /oeminfo with the query value "filter" (comma-separated filter names, empty when absent):
// 400 "OEM Branding not available" without a record; with a filter, 200 and an object holding the named
// fields under their filter names (unknown names ignored); without, 200 and the whole record under its
// JSON keys in alphabetical order.
platform::http::Response HandleOEMInfo(std::string_view filter);

// Mounts GET /oeminfo on the open router `root`.
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

}  // namespace vaxo::oem

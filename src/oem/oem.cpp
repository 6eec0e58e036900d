/*
 * Keeps at most one branding record in memory and serves it as JSON. SetOEMHeader replaces the
 * record and GetOEMHeader returns a copy, both under one mutex; HandleOEMInfo works on such a
 * copy, so a slow answer never holds the lock. A filter selects fields through a table of names
 * and member pointers, while an empty filter writes the whole record under a different set of
 * keys.
 */
#include "oem/oem.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/json/writer.h"

namespace vaxo::oem {

namespace http = platform::http;

namespace {

// Guards held.
std::mutex mu;
std::optional<OEMHeader> held;

// The text fields that a filter can name, with their filter names.
const std::vector<std::pair<std::string_view, std::string OEMHeader::*>>& FilterFields() {
  // Fields missing here, such as ProductName or the two Booleans, can't be selected by a filter
  // and appear only in the whole record. A new text field needs a row here to become selectable.
  static const std::vector<std::pair<std::string_view, std::string OEMHeader::*>> fields = {
      {"OEM_EntityName", &OEMHeader::EntityName},     {"OEM_DisplayName", &OEMHeader::DisplayName},
      {"OEM_TagLine", &OEMHeader::TagLine},           {"OEM_LocationAddress", &OEMHeader::LocationAddress},
      {"OEM_Icon", &OEMHeader::Icon},                 {"OEM_LogoSmall", &OEMHeader::LogoSmall},
      {"OEM_LogoLarge", &OEMHeader::LogoLarge},       {"OEM_CompanyURL", &OEMHeader::CompanyURL},
      {"OEM_LegalURL", &OEMHeader::LegalURL},         {"OEM_SupportURL", &OEMHeader::SupportURL},
      {"OEM_HelpURL", &OEMHeader::HelpURL},           {"OEM_InfoURL", &OEMHeader::InfoURL},
      {"OEM_BlogURL", &OEMHeader::BlogURL},           {"OEM_SupportEmail", &OEMHeader::SupportEmail},
      {"OEM_InfoEmail", &OEMHeader::InfoEmail},
  };
  return fields;
}

}  // namespace

void SetOEMHeader(std::optional<OEMHeader> header) {
  std::lock_guard lock(mu);
  held = std::move(header);
}

std::optional<OEMHeader> GetOEMHeader() {
  std::lock_guard lock(mu);
  return held;
}

http::Response HandleOEMInfo(std::string_view filter) {
  // The views collected in chosen point into this copy, so it has to live until the writer is
  // done.
  auto header = GetOEMHeader();
  if (!header) return http::JSONString(400, "OEM Branding not available");
  std::string out;
  platform::json::Writer w(&out);
  if (!filter.empty()) {
    std::map<std::string_view, std::string_view> chosen;  // sorted, each name once
    size_t start = 0;
    // With "OEM_TagLine,OEM_HelpURL" the comma is at 11, so the first piece is characters 0 to 10
    // and start becomes 12; no further comma means the rest is the last piece. After a trailing
    // comma start equals the size, which gives an empty piece that matches nothing.
    while (start <= filter.size()) {
      size_t comma = filter.find(',', start);
      std::string_view piece = filter.substr(start, comma == std::string_view::npos ? filter.npos : comma - start);
      for (const auto& [name, field] : FilterFields()) {
        // Names must match exactly: a space after a comma makes the piece unknown. For a repeated
        // name emplace keeps the first entry.
        if (piece == name) chosen.emplace(name, (*header).*field);
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    w.BeginObject();
    for (const auto& [name, value] : chosen) w.Member(name, value);
    w.EndObject();
  } else {
    const OEMHeader& h = *header;
    // The whole record under its JSON keys, in alphabetical order.
    w.BeginObject();
    // Keys and members differ in places, as here. A new field belongs at its alphabetical
    // position.
    w.Member("BackgroundFile", h.BackgroundImage);
    w.Member("BlogURL", h.BlogURL);
    w.Member("BrandingEnabled", h.BrandingEnabled);
    w.Member("CompanyURL", h.CompanyURL);
    w.Member("DisplayNameMax32", h.DisplayName);
    w.Member("EntityNameMax64", h.EntityName);
    w.Member("HelpURL", h.HelpURL);
    w.Member("IconFile32x32", h.Icon);
    w.Member("InfoEmail", h.InfoEmail);
    w.Member("InfoURL", h.InfoURL);
    w.Member("IsTextLogo", h.IsTextLogo);
    w.Member("LegalURL", h.LegalURL);
    w.Member("LocationAddress", h.LocationAddress);
    w.Member("LogoLargeFile320x64", h.LogoLarge);
    w.Member("LogoSmallFile128x128", h.LogoSmall);
    w.Member("ProductEditionMax16", h.ProductEdition);
    w.Member("ProductNameMax32", h.ProductName);
    w.Member("RSSFeedURL", h.RSSFeedURL);
    w.Member("SupportEmail", h.SupportEmail);
    w.Member("SupportURL", h.SupportURL);
    w.Member("TagLineMax64", h.TagLine);
    w.EndObject();
  }
  // Checked before out is used, so an incomplete object is not sent.
  if (!w.Finish()) return http::JSONString(500, "Error while reading OEM Branding information");
  return http::JSONBlob(200, std::move(out));
}

// The route group is unnamed because nothing is mounted on it.
void RegisterRoutes(http::Router& root, http::RouteGroup&) {
  root.GET("/oeminfo", [](http::Request& req) { return HandleOEMInfo(req.Query("filter")); });
}

}  // namespace vaxo::oem

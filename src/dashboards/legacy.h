// The legacy per-type dashboards: numbered "data" and "system" dashboards whose bodies live in the
// settings store, with each account listing the numbers that belong to it.
//
// The type word names a settings section ("data" -> "DataDashboard", "system" -> "SystemDashboard"). In
// it, "Size" holds the highest number handed to an account other than "admin", and each body is kept,
// as the bytes that were posted, under its number in decimal ("2"). The administrator's dashboard is
// always number 1; every other account gets a fresh number from 2 on, up to 127.
//
// Safe from any thread: creating and updating take one package-wide lock; the reads take none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::dashboards {

namespace base = platform::base;

// The settings section of a legacy type word, or "" when the word names none.
std::string_view LegacySection(std::string_view type);

// Stores `body` as a new dashboard of `type` for the account `login` and lists its number in the
// account. Errors: "Dashboard not found" (the type names no section or its "Size" is not stored),
// "Dashboard limit reached" (every number up to 127 is taken), "Error getting user", "Error updating
// user" (the body is stored by then). Returns the new number.
base::Result<int8_t> CreateDashboard(std::string_view login, std::string_view body, std::string_view type);

// The dashboard numbers of an account. A list of the account's own that is empty is replaced by the
// administrator's ("admin") list, and its flag says so.
struct UserDashboards {
  std::vector<int8_t> Data;
  std::vector<int8_t> System;
  bool GlobalData = false;
  bool GlobalSystem = false;
};
// Error: "Error getting user" when the account cannot be read.
base::Result<UserDashboards> GetUserDashboards(std::string_view login);

// The stored body of dashboard `number` (its decimal text) of `type`; fails when the type names no
// section or nothing is stored under `number`.
base::Result<std::string> GetLegacyDashboard(std::string_view number, std::string_view type);

// Replaces the body of dashboard `number` of `type`. Error: "Dashboard not found" when the type names no
// section or `number` is not a dashboard number (1 to 127 in plain decimal), so that no other setting of
// the section can be overwritten; a failed write is logged by the settings store.
base::Status UpdateDashboard(std::string_view number, std::string_view body, std::string_view type);

}  // namespace vaxo::dashboards

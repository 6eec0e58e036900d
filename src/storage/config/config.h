// The storage schedule settings: one record, ContainerConfig, kept in the database node
// "storageconfig" under the key 1, and the routes of the token group that read and change it:
//
//   POST   /v1/config/storage       HandleAddContainerConfig     the stored record (made when missing)
//   GET    /v1/config/storage       HandleGetContainerConfig     the stored record (made when missing)
//   GET    /v1/config/storage/:id   HandleListContainerConfig    the stored record (made when missing)
//   PUT    /v1/config/storage/:id   HandleUpdateContainerConfig  update from the body, "Updated Successful"
//   DELETE /v1/config/storage/:id   HandleDelContainerConfig     the same update, "Delete Successful"
//
// ":id" is not used: there is only the one record. Every function is safe from any thread (the database
// serialises the writes; two first reads may both store the same new record).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/message.h"
#include "platform/kvdb/schema.h"

namespace vaxo::platform::http {
class RouteGroup;
class Router;
}

namespace vaxo::storage::config {

namespace base = platform::base;
namespace http = platform::http;

inline constexpr std::string_view kNode = "storageconfig";

// JSON keys, in this order: "ID", "status", "schedule", "at".
struct ContainerConfig {
  int8_t ID = 0;         // the record's key; always 1
  bool Status = false;   // the schedule is on
  std::string Schedule;  // the schedule, as text
  std::string At;        // the time of day or moment, as text

  static const platform::kvdb::Schema<ContainerConfig>& RecordSchema();

  // The stored record. When it cannot be read (above all when none is stored yet) a record with ID 1,
  // Status false and empty texts is stored and returned; when storing it fails, that error is returned.
  base::Result<ContainerConfig> GetContainerConfig() const;

  // Sets ID to 1 and writes the fields of this record that are not empty (true, non-empty text) over the
  // stored record; the others keep their stored values. Fails when no record is stored yet or the
  // database cannot be written.
  base::Status UpdateContainerConfig();
};

// The record as JSON.
std::string ContainerConfigJSON(const ContainerConfig& c);

http::Response HandleAddContainerConfig(http::Request& req);
http::Response HandleGetContainerConfig(http::Request& req);
http::Response HandleListContainerConfig(http::Request& req);
http::Response HandleUpdateContainerConfig(http::Request& req);
http::Response HandleDelContainerConfig(http::Request& req);

// Mounts the five routes on `v1`, the token group "/v1".
void RegisterRoutes(http::Router& root, http::RouteGroup& v1);

}  // namespace vaxo::storage::config

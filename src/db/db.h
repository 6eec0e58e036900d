// The server's database file and the one handle on it that every subsystem uses.
//
// The start sequence opens the file with Initialize (from the configuration file's path, "trvaxo.dat" in
// the application directory by default) and closes it with Close as its last stop step; a restart opens
// it again. In between, each subsystem takes its own node from Handle():
//
//   auto users = db::Handle()->From("Users");
//
// Safe to call from any thread; Handle() may be called while another thread closes the file, in which
// case operations on the handle fail with "database not open".
#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/kvdb/kvdb.h"

namespace vaxo::db {

// Opens the database file at `path`, creating it with mode 0600 when it does not exist, and makes it the
// process-wide handle. Gives true when the file was created by this call. A failure writes the line
// "Database initialization failed - <reason>" on standard output and is returned (no handle is set).
platform::base::Result<bool> Initialize(const std::string& path);

// As Initialize, without the line on failure.
platform::base::Result<bool> Open(const std::string& path);

// Closes the file when it is open and forgets the handle; a failure is logged (tag "db.Close", "closing
// database failed"). Waits for a running operation or transaction to end.
void Close();

// The open database, or nullptr before Initialize and after Close. The pointer stays usable after Close
// (its operations then fail), so callers may keep it.
std::shared_ptr<platform::kvdb::DB> Handle();

}  // namespace vaxo::db

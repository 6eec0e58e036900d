// The composition root of the server: the start and stop sequences that bring every component up in a
// fixed order, handing each what it uses (the queues and services of the components before it) when it
// is made or started, and take them down again; the signal loop; the status of the running services.
//
// Start and Stop run in the caller's thread (the service wrapper's run task at start-up, the shell's
// start, stop, restart and quit commands). One lock keeps them from overlapping: a signal that arrives
// while the shell restarts the server waits for the restart to finish instead of closing the database
// twice. Stop called from inside Start (the stop hook of utils::FatalIfErr) finds the server not yet
// running and does nothing.
#pragma once

#include <memory>
#include <string>

#include "mdns/mdns.h"
#include "platform/base/error.h"

namespace vaxo::transforms {
class Transforms;
}
namespace vaxo::datacache {
class DataCache;
}

namespace vaxo::start {

// The start sequence. When a fatal step fails (its lines are out), what the steps before it started goes
// down (the stop sequence's steps, in the same order) and the failure is returned: the caller ends the
// program with status 1.
platform::base::Status Start();

// The stop sequence; does nothing unless the server is running (a second Stop does nothing).
void Stop();

// True between the end of Start and the beginning of Stop.
bool Running();

// The data path's objects that the running server owns, weakly held: all empty while nothing runs. The
// start-up test checks with them that Stop lets go of everything Start made.
struct Owned {
  std::weak_ptr<transforms::Transforms> transforms;
  std::weak_ptr<datacache::DataCache> cache;
};
Owned OwnedObjects();

// The signal loop: reports hang-up, quit and signal 7 ("Interrupt received", "exit") for ever and never
// returns. Interrupt and terminate are left to the service wrapper, which reports them the same way
// (GracefulRunning) and then stops the server.
[[noreturn]] void Graceful();
bool GracefulRunning();

// The lines printed at the end of the start that say where the web UI can be reached, for the web
// server's address `web_addr` (":9123", "127.0.0.1:9123", "[::1]:9123") and the host name that discovery
// announces (`host`, empty when none). A server bound to every interface is reached at localhost on its
// own machine and at the machine's address elsewhere; one bound to a single address only there.
std::string ConnectLines(const std::string& web_addr, const std::string& host);

// The lines printed after them that say whether LAN discovery runs and on which ports: an empty or
// missing configuration file starts mDNS and UDP discovery on their default ports, which a reader of
// the file would not guess.
std::string DiscoveryLines(const mdns::Announcement& a);

// Writes the empty file "test.log" into `dir` and removes it again.
bool IsDirWritable(const std::string& dir, std::string* error);

}  // namespace vaxo::start

// Free loopback ports for tests that start a listener.
//
// A port that was free when asked may be taken by another test program before the listener binds it, so
// a test does not just ask for a port: it hands WithFreePort what starts the listener, and a start that
// fails on a taken port is tried again on another one.
#pragma once

#include <functional>

namespace vaxo::platform::testing {

// A TCP port on 127.0.0.1 that nothing listened on at the time of the call; 0 when none could be had.
int FreePort();

// Calls `start` with free ports until it returns true (the listener is up), at most `attempts` times;
// the port it started on, or 0 when every attempt failed. `start` cleans up after a failed attempt.
int WithFreePort(const std::function<bool(int port)>& start, int attempts = 20);

}  // namespace vaxo::platform::testing

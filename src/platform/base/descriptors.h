// The process's descriptor table: its soft limit, and whether a listener should still take connections.
//
// A listener that takes every connection offered lets one client fill the table, after which nothing in
// the process can open a socket or a file. Each accept loop instead leaves a reserve free: a descriptor
// just handed out by accept() is the lowest free number, so all those below it are in use, and one at or
// past (soft limit - reserve) shows the table within the reserve of full. A listener that must answer
// to the last (the management port) keeps a small reserve, those that anyone may fill a larger one.
//
// Safe from any thread.
#pragma once

#include <cstdint>

namespace vaxo::platform::base {

// Raises the soft limit on open descriptors to the hard one. Returns the soft limit in force afterwards
// (unchanged when it could not be raised); -1 when it cannot be read.
int64_t RaiseDescriptorLimit();

// The soft limit on open descriptors; -1 when it cannot be read, or there is none.
int64_t DescriptorLimit();

// Whether `fd`, just returned by accept() or open(), lies within `reserve` of the soft limit: the caller
// should close it at once rather than keep it. Always false for a reserve of 0 or less.
bool WithinDescriptorReserve(int fd, int64_t reserve);

// The reserves of the process's listeners, as fractions of the limit with a floor, so that a board with a
// small table keeps room too: stream collectors stop first, then the data and MCP listeners, and the
// management web server last.
int64_t CollectorDescriptorReserve();  // 1/8 of the limit, at least 128
int64_t ServiceDescriptorReserve();    // 1/16 of the limit, at least 64
inline constexpr int64_t kManagementDescriptorReserve = 16;

}  // namespace vaxo::platform::base

// Loopback ports for tests that start a listener, from a block of ports the test program owns.
//
// A test never picks a free port and hands the number to a listener later: another test program can be
// handed the same number in between, or an outgoing connection can take it. Instead the first call
// leases a block of ports outside the kernel's ephemeral range for the rest of the program's life (an
// flock on a file every test on the machine shares; the end-to-end tests' helpers lease from the same
// blocks, see tests/e2e/lib.sh), and every call hands out the next port of that block.
#pragma once

namespace vaxo::platform::testing {

// The next port of this program's block that nothing listens on (on 127.0.0.1, as a server binds it:
// with SO_REUSEADDR). 0 when no block came free within a minute or the block is used up, with the reason
// on standard error.
int TestPort();

}  // namespace vaxo::platform::testing

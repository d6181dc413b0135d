// A loopback TCP port that was free a moment ago, for a server a test or a
// benchmark starts itself, or for a request that must find nothing
// listening.
#pragma once

namespace zvtest {

// The port, or 0 when none could be had.
int unused_port();

}  // namespace zvtest

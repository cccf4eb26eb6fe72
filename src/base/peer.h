// Who holds the other end of a loopback TCP connection. The workstation serves only the OS user who
// started it, and the engine's API key goes only to a listener of that user; the kernel knows the
// owner of every local socket, so the answer never depends on what the peer says about itself.
#pragma once
#include <string>

#include "base/result.h"

namespace threadle {

// One end of an IPv4 TCP connection: dotted address and port.
struct Endpoint {
  std::string ip;
  int port = 0;
};

// Whether the socket at the far end of the loopback connection local <-> remote (as seen from this
// process) belongs to the OS user running this process. A connection the far side has not accepted
// yet counts as its listener's. Error when the kernel cannot say (no such connection any more, or no
// way to ask); callers refuse on an error.
Result<bool> peerIsCurrentUser(const Endpoint& local, const Endpoint& remote);

}  // namespace threadle

// Loopback TCP as the tests need it beside the program's own (base/net.h): connecting, accepting,
// waiting for bytes, and the far end of a connection. Part of the platform layer's test library.
#pragma once
#include <chrono>

#include "base/net.h"

namespace threadle {

// The far end of a connected socket.
Result<Endpoint> remoteEndpoint(Socket::Native s);
// A connection to a loopback endpoint.
Result<Socket> connectLoopback(const Endpoint& to);
// Waits for the next connection on a listener from listenLoopback; an error ("accept: <cause>") once
// the listener is shut down or closed.
Result<Socket> acceptConnection(const Socket& listener);
// Waits up to timeout until s has bytes to read, or its far end has closed or failed (receive then
// says which); false when the time ran out first.
bool waitReadable(Socket::Native s, std::chrono::milliseconds timeout);

}  // namespace threadle

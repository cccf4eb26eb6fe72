// Small process and socket queries for a server that holds many connections.
#pragma once
#include <cstdint>
#include <optional>

namespace threadle {

// Raises this process's limit on open files to the most it may have (its hard limit), as servers do
// so that many idle connections fit; returns the limit now in force.
std::uint64_t raiseOpenFileLimit();

// How many bytes the kernel has received so far on a connected TCP socket, whether or not anyone has
// read them yet; nullopt when it cannot say.
std::optional<std::uint64_t> bytesReceived(int socket);

}  // namespace threadle

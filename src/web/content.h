// Sending a file or a piece of memory as GET and HEAD do: conditional requests and byte ranges.
//
// Threads: call it from a handler; the bytes are read later, on the server's network threads.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/file.h"
#include "web/router.h"

namespace threadle::web {

// The content to send with serveContent.
struct Content {
  std::uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modified;  // none: no Last-Modified
  File file;                                                      // read from here when open
  std::string_view memory;                                        // else from here (must outlive the response)
};

// Sends content as GET/HEAD: Last-Modified (whole seconds), If-Modified-Since (304),
// If-Unmodified-Since (412), If-Range, and single or multiple byte ranges (206, 416). Ranges that
// add up to more than the whole, or more than 64 of them, get the whole content instead.
// Content-Type must be set by the caller; multiple ranges send it with each part. The response
// takes over content.file; a read that fails cuts the connection.
void serveContent(Request& req, Response& resp, Content content);

}  // namespace threadle::web

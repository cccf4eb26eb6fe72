// A raw HTTP/1.1 client for tests: full control over every byte sent, and the answer parsed as it
// came (status, headers in order, body de-chunked). Addresses are "host:port" texts, as the
// workstation's banner prints them.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net.h"

namespace threadle::testing {

struct HttpAnswer {
  int status = 0;  // 0 when no answer came
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // everything received
  bool complete = false;

  // The first value of a header (names compare without regard to case); empty when absent.
  std::string header(std::string_view name) const;
  int count(std::string_view name) const;
  static bool same(std::string_view a, std::string_view b);
};

// "127.0.0.1:8080" as an endpoint.
Endpoint parseAddress(const std::string& addr);
// A connection to addr; an empty Socket when it cannot be made.
Socket connectTo(const std::string& addr);
bool sendAll(const Socket& s, std::string_view data);
// Reads until the peer closes or timeout passes.
std::string readAll(const Socket& s, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Parses what a server sent; head: the answer to a HEAD, which has no body whatever it states.
HttpAnswer parseAnswer(const std::string& raw, bool head = false);
// Sends raw (on a thread of its own, so a server that answers early is read all the same) and reads
// the answer until the server closes.
HttpAnswer exchange(const std::string& addr, const std::string& raw, bool head = false);

struct Req {
  Req(std::string method = "GET", std::string target = "/",
      std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "", bool chunked = false)
      : method(std::move(method)),
        target(std::move(target)),
        headers(std::move(headers)),
        body(std::move(body)),
        chunked(chunked) {}
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // Host and Connection are added unless given
  std::string body;
  bool chunked;
  std::size_t piece = 1 << 20;  // the chunk size of a chunked body
};

// The bytes of r sent to addr: "Connection: close" unless other given, and a Content-Length for a
// body or a POST unless chunked.
std::string rawRequest(const std::string& addr, const Req& r);
HttpAnswer send(const std::string& addr, const Req& r);

struct Part {
  std::string name, filename, content;
  bool file = false;
};

// A multipart/form-data body and its Content-Type.
std::pair<std::string, std::string> multipart(const std::vector<Part>& parts);

// A loopback port that was free a moment ago.
int freePort();

}  // namespace threadle::testing

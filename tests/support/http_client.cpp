/*
 * Drives raw HTTP/1.1 exchanges for tests over loopback sockets. rawRequest turns a Req into
 * bytes. exchange connects, writes those bytes on a second thread and reads until the peer closes
 * or the timeout passes, then parseAnswer splits what came back into a status, ordered headers and
 * a body. Header names are compared without regard to case through HttpAnswer::same, which
 * rawRequest also uses to decide whether to add Host and Connection. multipart builds a form body
 * with a fixed boundary, and freePort asks the system for an unused loopback port.
 */
#include "http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include "base/testing/net.h"

namespace threadle::testing {

// Scans in stored order, so when a name repeats the earliest value wins.
std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same(k, name)) return v;
  return "";
}

int HttpAnswer::count(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += same(k, name);
  return n;
}

bool HttpAnswer::same(std::string_view a, std::string_view b) {
  // The four-iterator std::equal returns false when lengths differ, so a prefix never matches.
  // Bytes are cast to unsigned char before tolower, which tolower requires for values above 127.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

Endpoint parseAddress(const std::string& addr) {
  auto colon = addr.rfind(':');
  return Endpoint{addr.substr(0, colon), std::stoi(addr.substr(colon + 1))};
}

Socket connectTo(const std::string& addr) {
  auto s = connectLoopback(parseAddress(addr));
  return s ? std::move(*s) : Socket();
}

bool sendAll(const Socket& s, std::string_view data) {
  return s.sendAll(data);
}

std::string readAll(const Socket& s, std::chrono::milliseconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The wait shrinks on each pass, so timeout bounds the whole read, not each receive.
    if (left.count() <= 0 || !waitReadable(s.native(), left)) break;
    auto n = s.receive(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

HttpAnswer parseAnswer(const std::string& raw, bool head) {
  HttpAnswer a;
  a.raw = raw;
  auto end = raw.find("\r\n\r\n");
  // Bytes 9 to 11 of "HTTP/1.1 200 OK" are the code. With fewer than 12 bytes or no blank line,
  // the answer keeps status 0 and complete false.
  if (end == std::string::npos || raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (head || a.status == 304 || a.status == 204) {
    a.body = rest;
    a.complete = true;
    return a;
  }
  if (a.header("Transfer-Encoding") == "chunked") {
    std::size_t p = 0;
    for (;;) {
      auto eol = rest.find("\r\n", p);
      if (eol == std::string::npos) return a;
      // Chunk sizes are hex. "5\r\nhello\r\n0\r\n\r\n" reads n=5, appends "hello" and moves p to
      // 10, where the zero size ends the body. A chunk cut short returns with complete still
      // false.
      std::size_t n = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      if (n == 0) break;
      if (eol + 2 + n > rest.size()) return a;
      a.body += rest.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    a.complete = true;
    return a;
  }
  a.body = rest;
  std::string len = a.header("Content-Length");
  a.complete = len.empty() || std::stoull(len) == rest.size();
  return a;
}

HttpAnswer exchange(const std::string& addr, const std::string& raw, bool head) {
  Socket s = connectTo(addr);
  if (!s) return {};
  // The writer captures s by reference, so it must be joined before s goes out of scope.
  std::thread writer([&] { sendAll(s, raw); });
  std::string got = readAll(s);
  writer.join();
  return parseAnswer(got, head);
}

std::string rawRequest(const std::string& addr, const Req& r) {
  std::string s = r.method + " " + r.target + " HTTP/1.1\r\n";
  bool host = false, conn = false;
  for (const auto& [k, v] : r.headers) {
    host |= HttpAnswer::same(k, "Host");
    conn |= HttpAnswer::same(k, "Connection");
  }
  if (!host) s += "Host: " + addr + "\r\n";
  if (!conn) s += "Connection: close\r\n";
  for (const auto& [k, v] : r.headers) s += k + ": " + v + "\r\n";
  if (r.chunked) {
    s += "Transfer-Encoding: chunked\r\n\r\n";
    // With piece 4 and a 10-byte body, the loop emits chunks of 4, 4 and 2 bytes. The reserve
    // allows 16 bytes of framing per chunk.
    s.reserve(s.size() + r.body.size() + (r.body.size() / r.piece + 1) * 16 + 64);
    const std::size_t piece = r.piece;
    char size[32];
    for (std::size_t i = 0; i < r.body.size(); i += piece) {
      std::size_t n = std::min(piece, r.body.size() - i);
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      s += size;
      s.append(r.body, i, n);
      s += "\r\n";
    }
    s += "0\r\n\r\n";
    return s;
  }
  if (!r.body.empty() || r.method == "POST") s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  s.reserve(s.size() + 2 + r.body.size());
  s.append("\r\n").append(r.body);
  return s;
}

HttpAnswer send(const std::string& addr, const Req& r) {
  return exchange(addr, rawRequest(addr, r), r.method == "HEAD");
}

std::pair<std::string, std::string> multipart(const std::vector<Part>& parts) {
  const std::string boundary = "----threadletestboundary7MA4YWxk";
  std::string body;
  std::size_t size = 64;
  for (const auto& p : parts) size += 200 + p.name.size() + p.filename.size() + p.content.size();
  body.reserve(size);
  for (const auto& p : parts) {
    body.append("--").append(boundary).append("\r\nContent-Disposition: form-data; name=\"").append(p.name);
    body.append("\"");
    if (p.file) body.append("; filename=\"").append(p.filename).append("\"\r\nContent-Type: application/octet-stream");
    body.append("\r\n\r\n").append(p.content).append("\r\n");
  }
  body += "--" + boundary + "--\r\n";
  return {body, "multipart/form-data; boundary=" + boundary};
}

int freePort() {
  auto l = listenLoopback(0);
  if (!l) return 0;
  auto at = localEndpoint(l->native());
  return at ? at->port : 0;
}

}  // namespace threadle::testing

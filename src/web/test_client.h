// A raw HTTP/1.1 client for the web tests: full control over every byte sent, and the answer
// parsed as it came (status, headers in order, body de-chunked).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace threadle::web::testing {

// status stays 0 and complete stays false when no full header block arrived. complete is also
// false when a body was cut short.
struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // everything received
  bool complete = false;

  // The first matching header wins, compared without regard to case. An absent header and an empty
  // one both give "".
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (same(k, name)) return v;
    return "";
  }
  int count(std::string_view name) const {
    int n = 0;
    // count lets a test check that a header was sent exactly once.
    for (const auto& [k, v] : headers) n += same(k, name);
    return n;
  }
  // Bytes go through unsigned char because std::tolower on a negative char (a UTF-8 byte) is
  // undefined.
  static bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
};

inline int connectTo(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that already closed into an error return instead of a SIGPIPE that
    // would end the test process. Partial sends loop until every byte is out.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes or timeout passes.
inline std::string readAll(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // The remaining time is recomputed every round, so timeout bounds the whole read rather than
    // each recv.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Reading stops on a poll timeout or error, or when recv returns 0 because the peer closed.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline HttpAnswer parseAnswer(const std::string& raw, bool head = false) {
  HttpAnswer a;
  a.raw = raw;
  auto end = raw.find("\r\n\r\n");
  // At least "HTTP/1.1 200" (12 bytes) is needed, because the status is read from bytes 9 to 11.
  if (end == std::string::npos || raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  // Header lines start after the status line. Each is split at its first colon, and only leading
  // spaces are stripped from the value.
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
  // HEAD, 304 and 204 carry no body, so anything after the headers is kept as it is and the answer
  // counts as complete.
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
      // The size line is hex, and stoul stops at the first non-hex byte, so "1a;x" gives 26. For
      // example, "5\r\nhello\r\n0\r\n\r\n" gives the body "hello"; trailers after the 0 chunk are
      // ignored.
      std::size_t n = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      if (n == 0) break;
      // A chunk that ends early leaves complete false.
      if (eol + 2 + n > rest.size()) return a;
      a.body += rest.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    a.complete = true;
    return a;
  }
  a.body = rest;
  std::string len = a.header("Content-Length");
  // Without Content-Length, reading to the close is taken as complete; with it, the body must be
  // exactly that long.
  a.complete = len.empty() || std::stoull(len) == rest.size();
  return a;
}

// Sends raw (in a thread of its own, so a server that answers early is read all the same) and reads
// the answer until the server closes.
inline HttpAnswer exchange(const std::string& addr, const std::string& raw, bool head = false) {
  int fd = connectTo(addr);
  if (fd < 0) return {};
  std::thread writer([&] { sendAll(fd, raw); });
  std::string got = readAll(fd);
  // The writer is joined before close, because it still uses fd.
  writer.join();
  ::close(fd);
  return parseAnswer(got, head);
}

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

inline std::string rawRequest(const std::string& addr, const Req& r) {
  std::string s = r.method + " " + r.target + " HTTP/1.1\r\n";
  bool host = false, conn = false;
  for (const auto& [k, v] : r.headers) {
    host |= HttpAnswer::same(k, "Host");
    conn |= HttpAnswer::same(k, "Connection");
  }
  // Connection: close is added by default, so readAll ends when the server closes instead of
  // waiting out its 30 s timeout.
  if (!host) s += "Host: " + addr + "\r\n";
  if (!conn) s += "Connection: close\r\n";
  for (const auto& [k, v] : r.headers) s += k + ": " + v + "\r\n";
  if (r.chunked) {
    s += "Transfer-Encoding: chunked\r\n\r\n";
    // Each chunk adds at most 16 bytes of framing: the hex size plus two CRLFs. A 3 MiB body in 1
    // MiB pieces reserves 4 × 16 for that.
    s.reserve(s.size() + r.body.size() + (r.body.size() / r.piece + 1) * 16 + 64);
    const std::size_t piece = r.piece;
    char size[32];
    for (std::size_t i = 0; i < r.body.size(); i += piece) {
      std::size_t n = std::min(piece, r.body.size() - i);
      // The chunk size is written in hex; a full 1 MiB piece gives "100000\r\n".
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      s += size;
      s.append(r.body, i, n);
      s += "\r\n";
    }
    s += "0\r\n\r\n";
    return s;
  }
  // A POST always gets a Content-Length, even "0" for an empty body.
  if (!r.body.empty() || r.method == "POST") s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  s.reserve(s.size() + 2 + r.body.size());
  s.append("\r\n").append(r.body);
  return s;
}

inline HttpAnswer send(const std::string& addr, const Req& r) {
  return exchange(addr, rawRequest(addr, r), r.method == "HEAD");
}

struct Part {
  std::string name, filename, content;
  bool file = false;
};

// A multipart/form-data body and its Content-Type.
inline std::pair<std::string, std::string> multipart(const std::vector<Part>& parts) {
  // The boundary is fixed, so no part's content may contain it.
  const std::string boundary = "----threadletestboundary7MA4YWxk";
  std::string body;
  std::size_t size = 64;
  for (const auto& p : parts) size += 200 + p.name.size() + p.filename.size() + p.content.size();
  body.reserve(size);
  for (const auto& p : parts) {
    body.append("--").append(boundary).append("\r\nContent-Disposition: form-data; name=\"").append(p.name);
    body.append("\"");
    // Only file parts carry a filename and a Content-Type.
    if (p.file) body.append("; filename=\"").append(p.filename).append("\"\r\nContent-Type: application/octet-stream");
    body.append("\r\n\r\n").append(p.content).append("\r\n");
  }
  body += "--" + boundary + "--\r\n";
  return {body, "multipart/form-data; boundary=" + boundary};
}

}  // namespace threadle::web::testing

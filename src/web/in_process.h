// Test helper: a request answered in this process, as the server hands it to its entry but without
// a server (no socket, no thread): the headers a client would send, the target decoded, the body
// fed to the upload in pieces, and the answer read whole. What only the server does (an empty body
// for HEAD, Date and Content-Length, the limits on the wire) is not here: tests of that talk to one.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "http_client.h"
#include "web/router.h"

namespace threadle::testing {

// r as the entry sees it: Host (host) and Connection added unless given, and Content-Length or
// Transfer-Encoding as rawRequest writes them.
inline web::Request inProcessRequest(const Req& r, const std::string& host) {
  web::Request req;
  req.method = r.method;
  req.target = r.target;
  bool hasHost = false, hasConnection = false;
  for (const auto& [k, v] : r.headers) {
    hasHost |= HttpAnswer::same(k, "Host");
    hasConnection |= HttpAnswer::same(k, "Connection");
  }
  if (!hasHost) req.headers.emplace_back("Host", host);
  if (!hasConnection) req.headers.emplace_back("Connection", "close");
  for (const auto& [k, v] : r.headers) {
    // the server drops the spaces in front of a value
    std::size_t from = v.find_first_not_of(" \t");
    req.headers.emplace_back(k, from == std::string::npos ? "" : v.substr(from));
  }
  if (r.chunked)
    req.headers.emplace_back("Transfer-Encoding", "chunked");
  else if (!r.body.empty() || r.method == "POST")
    req.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
  return req;
}

// The answer of entry to r; a chunked body arrives in pieces of r.piece bytes, any other whole.
inline HttpAnswer answerInProcess(const web::Entry& entry, const Req& r, const std::string& host = "127.0.0.1:80") {
  web::Request req = inProcessRequest(r, host);
  web::Response resp;
  HttpAnswer a;
  if (!web::decodeTarget(req)) {
    web::plainError(resp, 400, "400 Bad Request");
  } else if (auto upload = entry(req, resp)) {
    if (upload->wantsBody()) {
      const std::size_t piece = r.chunked ? r.piece : r.body.size();
      for (std::size_t i = 0; i < r.body.size(); i += piece)
        if (!upload->feed(std::string_view(r.body).substr(i, piece))) break;
    }
    upload->finish(req, resp);
  }
  a.status = resp.status;
  a.headers = resp.headers();
  if (resp.stream) {
    ADD_FAILURE() << "an endless stream is read through a server";
  } else if (resp.file) {
    a.body.resize(resp.size);
    std::uint64_t got = 0;
    while (got < resp.size) {
      auto n = resp.file.readAt(resp.fileOffset + got, a.body.data() + got, resp.size - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    a.body.resize(got);
  } else if (resp.reader) {
    a.body.resize(resp.size);
    std::uint64_t got = 0;
    while (got < resp.size) {
      long n = resp.reader(got, a.body.data() + got, resp.size - got);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    a.body.resize(got);
  } else {
    a.body = resp.body;
  }
  a.complete = a.body.size() == (resp.file || resp.reader ? resp.size : resp.body.size());
  return a;
}

}  // namespace threadle::testing

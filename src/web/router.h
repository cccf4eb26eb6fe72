// What a handler sees and fills (Request, Response, Upload), and the route table that picks the
// handler by method and path.
//
// Threads: the server runs Entry, handlers and Upload::finish on its handler threads, many at once;
// Upload::feed, Response::reader and StreamBody::pull run on its network threads and must not
// block. A Router is filled before the server starts and only read afterwards, so dispatch may run
// on many threads.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "web/url.h"

namespace threadle::web {

// A request whose headers are in, as a plain value: the server fills it, and a test can too.
// Valid only while its handler runs: handlers must not keep a Request past their return.
class Request {
 public:
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent
  std::string path;    // the target's path, percent-decoded
  Values query;        // the target's query, decoded
  // Every header in the order received, each value as the server read it (spaces and tabs in front
  // already dropped); a header sent twice appears twice.
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of a header (names compare without regard to case), without the spaces and tabs
  // around it; empty text when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  std::string queryValue(std::string_view name) const { return firstValue(query, name); }
  // The first value of a header exactly as the server read it; null when absent.
  const std::string* rawHeader(std::string_view name) const;
};

// Fills path and query from target. false, and the server answers 400 without asking anyone, when
// the path does not decode or holds a control byte, or when Host was sent more than once (the
// target would be ambiguous).
bool decodeTarget(Request& req);

// A body written while the connection stays open, as long as both ends want it (an event
// stream), sent chunked. Any thread may push and close; while nothing is queued the connection
// holds no server thread.
class StreamBody {
 public:
  // More than this unsent (a client that stopped reading) ends the stream.
  static constexpr std::size_t kMaxQueued = 1 << 20;

  // Queues bytes; false once the stream has ended: closed, the client gone, the server stopping,
  // or too much left unsent.
  bool push(std::string_view bytes);
  // Ends the stream once what is queued has gone out. Returns once the server has been told.
  void close();
  bool ended() const;

  // For the server. pull moves queued bytes into buf and returns their count; with nothing queued
  // it calls wait (which must not block) and returns 0, and the server waits until wake, given
  // first through onWake, is called; -1 once the stream has ended and everything went out. gone
  // says the client is gone: from then on nothing is queued and wake is never called.
  void onWake(std::function<void()> wake);
  long pull(char* buf, std::size_t max, const std::function<void()>& wait);
  void gone();

 private:
  // Takes the duty to wake the server, under mu_; the caller calls the result outside it.
  std::function<void()> claimWake();
  void woken();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::string queued_;
  bool closed_ = false, gone_ = false, waiting_ = false;
  int waking_ = 0;  // wakes claimed and not yet done
  std::function<void()> wake_;
};

// How a body is produced. Either text (body), a stream of size bytes read through reader, an
// endless stream, or a slice of a file.
class Response {
 public:
  int status = 200;
  // Sets a header, replacing every earlier value of that name (names compare without regard to case).
  void set(std::string_view name, std::string value);
  // Adds a header value beside earlier ones.
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  std::string body;
  // A streamed body: called with the position and a buffer; returns the bytes written (> 0) or -1
  // to cut the connection. Leaves size and body unused when empty.
  std::function<long(std::uint64_t pos, char* buf, std::size_t max)> reader;
  std::uint64_t size = 0;
  // A body of unknown length written as it comes; takes precedence over body.
  std::shared_ptr<StreamBody> stream;
  // A body sent straight from a file (offset, size).
  File file;
  std::uint64_t fileOffset = 0;

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The plain-text error answer: status, text/plain with nosniff, and the message with a line feed;
// drops any streamed or file body set before.
void plainError(Response& resp, int status, std::string_view message);

// Receives a request body as it arrives, then answers.
class Upload {
 public:
  virtual ~Upload() = default;
  // false: finish is called at once and the body is refused (see ServerOptions::dropLimit).
  virtual bool wantsBody() const { return true; }
  // One piece of the body. false refuses the rest: what remains of the body is dropped, then finish
  // is called.
  virtual bool feed(std::string_view chunk) = 0;
  // Called once, after the last piece or after feed returned false.
  virtual void finish(Request& req, Response& resp) = 0;
};

// Answers a request whose headers are in: either fills resp and returns null, or returns an
// Upload that takes the body and answers afterwards.
using Entry = std::function<std::unique_ptr<Upload>(Request&, Response&)>;
using Handler = std::function<void(Request&, Response&)>;
using UploadHandler = std::function<std::unique_ptr<Upload>(Request&, Response&)>;

// Method-and-path routing, first match in the order added. A GET route answers HEAD too. A path no
// route takes gets 404 "404 page not found"; a path taken only under other methods gets 405 with
// Allow.
class Router {
 public:
  enum class Match { Exact, Prefix };
  void handle(std::string method, std::string path, Match match, Handler h);
  // A route that reads the request body through the Upload its handler returns.
  void handleUpload(std::string method, std::string path, Match match, UploadHandler h);
  std::unique_ptr<Upload> dispatch(Request& req, Response& resp) const;

 private:
  struct Route {
    std::string method, path;
    Match match;
    Handler plain;
    UploadHandler upload;
  };
  std::vector<Route> routes_;
};

}  // namespace threadle::web

// A small HTTP/1.1 server facade over GNU libmicrohttpd: requests, responses, a route table, forms
// and a content server with ranges.
//
// Threads: a few threads serve every connection's network traffic, so idle connections cost no
// thread; handlers and upload answers run on a small pool of their own while their connection
// waits, so they run concurrently and may block (a slow one holds up only its own connection, as
// long as fewer are slow than the pool has threads). Handlers must not keep a Request past their
// return. Upload::feed and streamed bodies run on the network threads and must not block.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/peer.h"
#include "base/result.h"
#include "base/time.h"
#include "web/http_date.h"
#include "web/url.h"

struct MHD_Connection;

namespace threadle::web {

class Request {
 public:
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent
  std::string path;    // the target's path, percent-decoded
  Values query;        // the target's query, decoded

  // First value of a header (names compare without regard to case); empty text when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  std::string queryValue(std::string_view name) const { return firstValue(query, name); }

  MHD_Connection* connection = nullptr;  // for the form reader
};

// How a body is produced. Either text (body) or a stream of size bytes read through read.
class Response {
 public:
  int status = 200;
  // Sets a header, replacing every earlier value of that name.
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
  // A body sent straight from a file (offset, size); owns the descriptor.
  Fd file;
  std::uint64_t fileOffset = 0;

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The plain-text error answer: status, text/plain with nosniff, and the message with a line feed.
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

// Method-and-path routing. A GET route answers HEAD too. A path no route takes gets 404 "404 page
// not found"; a path taken only under other methods gets 405 with Allow.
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

// A form read from a request body.
struct FormFile {
  std::string filename;  // as the client sent it
  Fd fd;                 // positioned at the start; an unlinked temporary file or a memory file
  std::uint64_t size = 0;
};

struct Form {
  Values values;
  std::map<std::string, FormFile> files;  // the first file of each field
};

enum class FormStatus { Ok, BadMultipart, BadUrlencoded };

struct FormLimits {
  std::uint64_t maxBody = 0;        // the cap on the whole body, counted as it arrives
  std::uint64_t maxFileMemory = 0;  // file content held in memory; the rest goes to temporary files
};

// Reads a POST body as a form: multipart/* as multipart form data (at most maxFileMemory bytes of
// file content in memory, the rest in temporary files that vanish with the form), anything else
// as URL-encoded when the type says so. Reading past maxBody fails the parse.
// done gets the status and the form (empty unless Ok).
using FormDone = std::function<void(Request&, Response&, FormStatus, Form&)>;
std::unique_ptr<Upload> readForm(Request& req, FormLimits limits, FormDone done);

// The content to send with serveContent.
struct Content {
  std::uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modified;  // none: no Last-Modified
  Fd file;                                                        // read from here when open
  std::string_view memory;                                        // else from here (must outlive the response)
};

// Sends content as GET/HEAD: Last-Modified, If-Modified-Since (304), If-Unmodified-Since (412),
// If-Range, and single or multiple byte ranges (206, 416). Content-Type must be set by the caller.
void serveContent(Request& req, Response& resp, Content content);

// A TCP listener on 127.0.0.1:port (0 lets the system choose).
Result<Fd> listenLoopback(int port);
// The listener's address as host:port.
Result<std::string> localAddress(int fd);

struct ServerOptions {
  // The time a request has for its headers: the first from accept, every later one on a kept-alive
  // connection from its first byte.
  std::chrono::seconds readHeader{8};
  std::chrono::seconds idle{50};  // a connection that does nothing for this long is closed
  // A refused body is read and dropped before the answer (closing on unread data can lose it), up to
  // this many bytes; past it the connection is closed. A declared body longer than this, or one the
  // client holds back for "100 Continue", is answered at once instead.
  std::uint64_t dropLimit = 64ull << 20;
  // Asked with the listener's and the client's address as each connection is accepted; a connection
  // it does not allow, or that it cannot say about, is closed before anything of it is read.
  std::function<Result<bool>(const Endpoint& local, const Endpoint& remote)> allowPeer = peerIsCurrentUser;
};

class Server {
 public:
  // Serves on the listener (which it takes over) until stop. Raises the process's open-file limit
  // (raiseOpenFileLimit) and admits as many connections as that leaves room for.
  static Result<std::unique_ptr<Server>> start(Fd listener, Entry entry, ServerOptions options = {});
  ~Server();
  // Closes the listener and every open connection at once; requests in flight are cut. Returns once
  // handlers still running have returned.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace threadle::web

// The form endpoint's body parsing: multipart and URL-encoded bodies through the HTTP facade, sent
// over loopback to an in-process server. The first byte picks the transfer (Content-Length, or
// chunked in pieces of its size); the text up to the first line feed is the Content-Type, the rest
// is the body. A small body cap and memory budget put the cap and the spill to temporary files in
// reach of small inputs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/net.h"
#include "http_client.h"
#include "web/form.h"
#include "web/mhd_server.h"
#include "web/router.h"

namespace web = threadle::web;
namespace testing = threadle::testing;

namespace {

constexpr web::FormLimits kLimits{2048, 64};

// Every file the form hands over reads back as exactly its stated size.
void checkForm(web::FormStatus status, web::Form& form) {
  if (status != web::FormStatus::Ok && (!form.values.empty() || !form.files.empty())) __builtin_trap();
  for (auto& [key, f] : form.files) {
    if (!f.file) __builtin_trap();
    auto content = f.file.readAll();
    if (!content || content->size() != f.size || content->size() > kLimits.maxBody) __builtin_trap();
  }
}

struct Server {
  std::unique_ptr<web::Server> server;
  std::string addr;
};

Server& server() {
  static Server* s = [] {
    auto router = std::make_shared<web::Router>();
    router->handleUpload("POST", "/form", web::Router::Match::Exact, [](web::Request& req, web::Response&) {
      return web::readForm(req, kLimits,
                           [](web::Request&, web::Response& resp, web::FormStatus status, web::Form& form) {
                             checkForm(status, form);
                             resp.body = std::to_string(static_cast<int>(status));
                           });
    });
    auto listener = threadle::listenLoopback(0);
    if (!listener) std::abort();
    auto addr = threadle::localEndpoint(listener->native());
    if (!addr) std::abort();
    auto srv = web::Server::start(std::move(*listener),
                                  [router](web::Request& q, web::Response& p) { return router->dispatch(q, p); });
    if (!srv) std::abort();
    return new Server{std::move(*srv), addr->text()};
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Server& s = server();
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string type;
  for (char c : in.substr(0, nl))
    if (c != '\r' && c != '\0') type += c;
  std::string body(in.substr(nl + 1));

  std::string raw =
      "POST /form HTTP/1.1\r\nHost: " + s.addr + "\r\nConnection: close\r\nContent-Type: " + type + "\r\n";
  std::size_t piece = data[0];
  if (piece == 0) {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else {
    raw += "Transfer-Encoding: chunked\r\n\r\n";
    char len[32];
    for (std::size_t i = 0; i < body.size(); i += piece) {
      std::size_t n = std::min(piece, body.size() - i);
      std::snprintf(len, sizeof len, "%zx\r\n", n);
      raw += len;
      raw.append(body, i, n);
      raw += "\r\n";
    }
    raw += "0\r\n\r\n";
  }
  // A new connection for every input runs through loopback ports quickly; running out of them is
  // the harness's trouble, not a finding.
  threadle::Socket conn;
  while (!(conn = testing::connectTo(s.addr))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread writer([&] { testing::sendAll(conn, raw); });
  auto answer = testing::parseAnswer(testing::readAll(conn));
  writer.join();
  // every request gets an answer, well-formed or not
  if (answer.status == 0) __builtin_trap();
  return 0;
}

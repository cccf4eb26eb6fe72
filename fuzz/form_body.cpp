// The form endpoint's body parsing: multipart and URL-encoded bodies read by the form reader in this
// process, as the server hands them over. The first byte picks the transfer (a declared
// Content-Length and the body whole, or chunked and fed in pieces of its size); the text up to the
// first line feed is the Content-Type, the rest is the body. A small body cap and memory budget put
// the cap and the spill to temporary files in reach of small inputs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/form.h"
#include "web/router.h"

namespace web = threadle::web;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string type;
  for (char c : in.substr(0, nl))
    if (c != '\r' && c != '\0') type += c;
  std::string_view body = in.substr(nl + 1);
  const std::size_t piece = data[0];

  web::Request req;
  req.method = "POST";
  req.target = "/form";
  req.headers = {{"Host", "127.0.0.1"}, {"Content-Type", type}};
  if (piece == 0)
    req.headers.emplace_back("Content-Length", std::to_string(body.size()));
  else
    req.headers.emplace_back("Transfer-Encoding", "chunked");
  if (!web::decodeTarget(req)) __builtin_trap();

  int answers = 0;
  web::Response resp;
  auto upload =
      web::readForm(req, kLimits, [&](web::Request&, web::Response&, web::FormStatus status, web::Form& form) {
        checkForm(status, form);
        answers++;
      });
  if (upload->wantsBody()) {
    const std::size_t step = piece == 0 ? body.size() : piece;
    for (std::size_t i = 0; i < body.size(); i += step)
      if (!upload->feed(body.substr(i, step))) break;
  }
  upload->finish(req, resp);
  // every body gets exactly one answer, well-formed or not
  if (answers != 1) __builtin_trap();
  return 0;
}

// The one REST call every sync operation goes through, over libcurl.
#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <pugixml.hpp>

#include "base/file.h"
#include "base/net.h"
#include "sync/decode.h"
#include "sync/engine.h"

namespace threadle {

namespace {

constexpr const char* kNoAnswer = "同步引擎无响应";

struct Exchange {
  bool sent = false;  // the connection stood and passed the owner check: the request went out
};

// Read fresh for every request and handed only to the request header.
Result<std::string> apiKey(const std::string& home) {
  auto xml = readWholeFile(home + "/config.xml");
  if (!xml) return fail("同步引擎尚未配置");
  pugi::xml_document doc;
  if (!doc.load_buffer(xml->data(), xml->size())) return fail("同步配置不可读");
  std::string key = doc.document_element().child("gui").child("apikey").child_value();
  if (key.empty()) return fail("同步配置不可读");
  return key;
}

// A header value with a line break or other control character cannot be sent as it is.
bool sendableHeaderValue(const std::string& v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Called once the connection stands and before a byte of the request is written: the key goes only
// to a listener of this OS user, not to whoever took the port first. An unanswerable check refuses.
int ownListenerOnly(void* exchange, char* remoteIp, char* localIp, int remotePort, int localPort) {
  auto same = peerIsCurrentUser(Endpoint{localIp, localPort}, Endpoint{remoteIp, remotePort});
  if (!same || !*same) return CURL_PREREQFUNC_ABORT;
  static_cast<Exchange*>(exchange)->sent = true;
  return CURL_PREREQFUNC_OK;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Deadline after(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

Result<void> Engine::api(const std::string& method, const std::string& path, const Json* body, Json* out,
                         Deadline until) {
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto key = apiKey(home_);
  if (!key) return std::move(key).error();
  // Invalid UTF-8 is replaced rather than refused, so encoding cannot fail.
  std::string payload = body ? body->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string();
  if (!sendableHeaderValue(*key)) return fail("同步引擎尚未连接");

  // A handle of its own per request: concurrent callers share nothing.
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return fail("同步引擎尚未连接");
  curl_slist* list = nullptr;
  list = curl_slist_append(list, ("X-API-Key: " + *key).c_str());
  list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  if (!headers) return fail("同步引擎尚未连接");

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return fail(kNoAnswer);
  left = std::min<std::chrono::milliseconds>(left, kRequestLimit);

  std::string url = base_ + "/rest/" + path;
  Exchange exchange;
  std::string answer;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // a libcurl without the hook would send the key unchecked
  if (curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, ownListenerOnly) != CURLE_OK) return fail("同步引擎尚未连接");
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  if (method == "GET" && !body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // The cause (refused, another user's listener) is not shown: the one message says what the user
  // can act on. An engine that took the request and keeps it (stopped, or hung) is told apart.
  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK)
    return fail(rc == CURLE_OPERATION_TIMEDOUT && exchange.sent ? kNoAnswer : "同步引擎尚未连接");
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 300) return fail(fmt::format("同步请求失败 ({} · {})", code, path));
  if (!out) return {};
  ASSIGN_OR_RETURN(auto value, decodeFirst(answer));
  *out = std::move(value);
  return {};
}

Result<std::string> Engine::id(Deadline until) {
  Json status;
  RETURN_IF_ERROR(api("GET", "system/status", nullptr, &status, until));
  RETURN_IF_ERROR(expectRecord(status, "the system status"));
  return stringField(status, "MyID");
}

}  // namespace threadle

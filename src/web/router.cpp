/*
 * Reads, routes and answers HTTP requests. Request finds headers by case-insensitive name, and
 * decodeTarget turns the raw target into a decoded path and a parsed query. Response keeps an
 * ordered header list: set replaces a header and add appends one. StreamBody is a bounded byte
 * queue under one mutex: a producer pushes and the server pulls, and the callback given to onWake
 * tells the server when a pull that found nothing may try again. Router tries routes in
 * registration order and answers 404, or 405 with an Allow list, when none fits.
 */
#include "web/router.h"

#include <algorithm>

#include "web/text.h"

namespace threadle::web {

// Linear search; when a name repeats, the first matching header wins.
const std::string* Request::rawHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return &v;
  return nullptr;
}

// A missing header and a blank one both give an empty string; hasHeader tells them apart.
std::string Request::header(std::string_view name) const {
  const std::string* v = rawHeader(name);
  return v ? std::string(trimOWS(*v)) : "";
}

bool Request::hasHeader(std::string_view name) const {
  return rawHeader(name) != nullptr;
}

// Fails when the path does not decode, when the decoded path holds a control byte such as a
// decoded %0A, or when more than one Host header arrives; the query is parsed only after the path
// is accepted.
bool decodeTarget(Request& req) {
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  auto hosts =
      std::count_if(req.headers.begin(), req.headers.end(), [](const auto& h) { return equalFold(h.first, "Host"); });
  auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  if (!percentDecode(target.substr(0, q), false, req.path) || std::any_of(req.path.begin(), req.path.end(), control) ||
      hosts > 1)
    return false;
  if (q != std::string_view::npos) parseQuery(target.substr(q + 1), req.query);
  return true;
}

void Response::set(std::string_view name, std::string value) {
  remove(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::add(std::string_view name, std::string value) {
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::remove(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return equalFold(h.first, name); });
}

std::optional<std::string> Response::get(std::string_view name) const {
  for (const auto& h : headers_)
    if (equalFold(h.first, name)) return h.second;
  return std::nullopt;
}

// A push that would grow the queue past kMaxQueued closes the stream and returns false instead of
// queuing; the wake callback runs outside the lock.
bool StreamBody::push(std::string_view bytes) {
  std::function<void()> wake;
  bool ok;
  {
    std::lock_guard lock(mu_);
    if (closed_ || gone_) return false;
    if (queued_.size() + bytes.size() > kMaxQueued)
      closed_ = true;
    else
      queued_.append(bytes);
    ok = !closed_;
    wake = claimWake();
  }
  if (wake) {
    wake();
    woken();
  }
  return ok;
}

void StreamBody::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake = claimWake();
  }
  if (wake) {
    wake();
    woken();
  }
  // A push that claimed the wake before may still be telling the server.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return waking_ == 0; });
}

bool StreamBody::ended() const {
  std::lock_guard lock(mu_);
  return closed_ || gone_;
}

void StreamBody::onWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

// Queued bytes are drained even after close. -1 comes only once the queue is empty and the stream
// is closed or gone; 0 means wait was called and a later push or close will wake the server.
long StreamBody::pull(char* buf, std::size_t max, const std::function<void()>& wait) {
  std::lock_guard lock(mu_);
  if (!queued_.empty()) {
    std::size_t n = std::min(max, queued_.size());
    std::copy_n(queued_.data(), n, buf);
    queued_.erase(0, n);
    return static_cast<long>(n);
  }
  if (closed_ || gone_) return -1;
  // Under the lock, so that no push can slip in between and find nobody waiting.
  wait();
  waiting_ = true;
  return 0;
}

// Drops the queued bytes and the callback, so later pushes return false and nothing is woken.
void StreamBody::gone() {
  std::lock_guard lock(mu_);
  gone_ = true;
  waiting_ = false;
  queued_.clear();
  wake_ = nullptr;
}

// Called under mu_. Hands out the callback once per pull that waited, and counts it in waking_
// until woken runs, so close can wait for it.
std::function<void()> StreamBody::claimWake() {
  if (!waiting_ || !wake_) return nullptr;
  waiting_ = false;
  ++waking_;
  return wake_;
}

void StreamBody::woken() {
  std::lock_guard lock(mu_);
  --waking_;
  idle_.notify_all();
}

void plainError(Response& resp, int status, std::string_view message) {
  resp.status = status;
  resp.set("Content-Type", "text/plain; charset=utf-8");
  resp.set("X-Content-Type-Options", "nosniff");
  resp.reader = nullptr;
  resp.stream = nullptr;
  resp.file = File();
  resp.body = std::string(message) + "\n";
}

void Router::handle(std::string method, std::string path, Match match, Handler h) {
  routes_.push_back(Route{std::move(method), std::move(path), match, std::move(h), nullptr});
}

void Router::handleUpload(std::string method, std::string path, Match match, UploadHandler h) {
  routes_.push_back(Route{std::move(method), std::move(path), match, nullptr, std::move(h)});
}

// The first route in registration order whose path fits wins, and GET routes also serve HEAD. For
// a PUT to a path that has GET and POST routes, Allow becomes "GET, HEAD, POST" after sorting and
// removing duplicates.
std::unique_ptr<Upload> Router::dispatch(Request& req, Response& resp) const {
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    bool pathMatches = r.match == Match::Exact ? req.path == r.path : req.path.starts_with(r.path);
    if (!pathMatches) continue;
    bool methodMatches = req.method == r.method || (r.method == "GET" && req.method == "HEAD");
    if (methodMatches) {
      if (r.upload) return r.upload(req, resp);
      r.plain(req, resp);
      return nullptr;
    }
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.push_back("HEAD");
  }
  if (allowed.empty()) {
    plainError(resp, 404, "404 page not found");
    return nullptr;
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  plainError(resp, 405, "Method Not Allowed");
  resp.set("Allow", allow);
  return nullptr;
}

}  // namespace threadle::web

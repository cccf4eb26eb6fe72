// serve: the loopback listener, the guard, the routes, the sync engine in the background.
#include "web/server.h"

#include <map>
#include <thread>

#include "base/console.h"
#include "base/json.h"
#include "base/net.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/system.h"
#include "web/site.h"
#include "web/ui.h"

namespace threadle::web {

namespace {

constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; frame-ancestors 'none'; "
    "form-action 'self'; base-uri 'none'";

// The page assets; the template itself is not served.
constexpr std::pair<std::string_view, std::string_view> kStaticTypes[] = {
    {"style.css", "text/css; charset=utf-8"},
    {"app.js", "text/javascript; charset=utf-8"},
    {"live.js", "text/javascript; charset=utf-8"},
    {"icon.svg", "image/svg+xml"},
};

// Whether an If-None-Match value names etag (a list, or "*").
bool etagMatches(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view one = header.substr(0, comma);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == "*" || one == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string assetVersion(std::string_view name) {
  // The files are fixed for the life of the executable; their hashes are worked out once.
  static const std::map<std::string_view, std::string> versions = [] {
    std::map<std::string_view, std::string> v;
    for (const auto& [file, type] : kStaticTypes)
      if (auto content = uiFile(file)) v[file] = hexLower(sha256(*content)).substr(0, 12);
    return v;
  }();
  auto it = versions.find(name);
  return it == versions.end() ? "" : it->second;
}

Entry requestGuard(std::string listenAddr, int port, Entry next) {
  std::string localhost = "localhost:" + std::to_string(port);
  return [listenAddr = std::move(listenAddr), localhost = std::move(localhost), next = std::move(next)](
             Request& req, Response& resp) -> std::unique_ptr<Upload> {
    const std::string host = req.header("Host");
    if (host != listenAddr && host != localhost) {
      plainError(resp, 403, "仅限本机访问");
      return nullptr;
    }
    const std::string origin = req.header("Origin");
    if (!origin.empty() && origin != "http://" + host) {
      plainError(resp, 403, "来源无效");
      return nullptr;
    }
    resp.set("X-Content-Type-Options", "nosniff");
    resp.set("Referrer-Policy", "same-origin");
    resp.set("Cache-Control", "no-store");
    resp.set("Content-Security-Policy", kPolicy);
    return next(req, resp);
  };
}

void staticHandler(Request& req, Response& resp) {
  std::string_view name = std::string_view(req.path).substr(std::string_view("/static/").size());
  for (const auto& [file, type] : kStaticTypes) {
    if (name != file) continue;
    auto content = uiFile(file);
    if (!content) break;
    const std::string version = assetVersion(file);
    const std::string etag = "\"" + version + "\"";
    resp.set("ETag", etag);
    // the page links each file with its version, so such an address always means these bytes
    resp.set("Cache-Control", req.queryValue("v") == version ? "max-age=31536000, immutable" : "no-cache");
    if (etagMatches(req.header("If-None-Match"), etag)) {
      resp.status = 304;
      return;
    }
    resp.set("Content-Type", std::string(type));
    serveContent(req, resp, Content{content->size(), std::nullopt, File(), *content});
    return;
  }
  plainError(resp, 404, "404 page not found");
}

Router routes(const Site& site) {
  Router r;
  using M = Router::Match;
  const Site* s = &site;
  r.handle("GET", "/", M::Exact, [s](Request& q, Response& p) { pageHandler(*s, q, p); });
  r.handle("GET", "/static/", M::Prefix, staticHandler);
  r.handle("GET", "/brief", M::Exact, [s](Request& q, Response& p) { briefHandler(*s, q, p); });
  r.handle("GET", "/asset", M::Exact, [s](Request& q, Response& p) { assetHandler(*s, q, p); });
  r.handle("GET", "/delivery", M::Exact, [s](Request& q, Response& p) { deliveryHandler(*s, q, p); });
  r.handle("GET", "/events", M::Exact, [s](Request& q, Response& p) { eventsHandler(*s, q, p); });
  r.handle("GET", "/token", M::Exact, [s](Request& q, Response& p) { tokenHandler(*s, q, p); });
  r.handleUpload("POST", "/save", M::Exact, [s](Request& q, Response& p) { return saveHandler(*s, q, p); });
  return r;
}

void tokenHandler(const Site& site, Request&, Response& resp) {
  nlohmann::ordered_json out;
  out["run"] = site.run;
  out["token"] = site.token;
  resp.status = 200;
  resp.set("Content-Type", "application/json; charset=utf-8");
  resp.body = jsonDump(out);
}

Result<std::unique_ptr<Workstation>> Workstation::open(const App& app, int port, std::string listenAddr, bool sync) {
  auto ws = std::make_unique<Workstation>();
  auto engine = Engine::create(app.Areas);
  if (!engine) return std::move(engine).error();
  ws->engine = std::move(*engine);
  Site& site = ws->site;
  site.app = app;
  site.port = port;
  site.engine = ws->engine.get();
  auto token = randomHex(32);
  if (!token) return std::move(token).error();
  site.token = std::move(*token);
  auto run = randomHex(8);
  if (!run) return std::move(run).error();
  site.run = std::move(*run);
  site.forms = &ws->forms;
  auto page = parsePage();
  if (!page) return std::move(page).error();
  site.page = std::move(*page);
  site.host = hostName();
  site.listenAddr = std::move(listenAddr);

  // Without a watch the page simply hears of no arrivals.
  auto arrivals = Arrivals::start(app);
  if (arrivals)
    ws->arrivals = std::move(*arrivals);
  else
    writeShown(Stream::Err, "界面： " + arrivals.error().message + "\n");
  site.arrivals = ws->arrivals.get();
  // The header's sync state; with sync off it is fixed and the engine is not asked.
  ws->syncWatch = SyncWatch::start(sync ? site.engine : nullptr, std::chrono::seconds(3),
                                   [tell = site.arrivals](const SyncWatch::State& s) {
                                     if (!tell) return;
                                     nlohmann::ordered_json j{{"class", s.Class}, {"text", s.Text}};
                                     tell->tell("sync", jsonDump(j));
                                   });
  site.syncWatch = ws->syncWatch.get();

  auto router = std::make_shared<Router>(routes(site));
  ws->entry = requestGuard(site.listenAddr, port, [router](Request& q, Response& p) { return router->dispatch(q, p); });
  return ws;
}

}  // namespace threadle::web

namespace threadle {

Result<void> serve(const Context& ctx, const App& app, int port, bool sync) {
  using namespace web;
  auto listener = listenLoopback(port);
  if (!listener) {
    // Another account listening there would get the user's bookmark and every form posted to it.
    if (auto holder = loopbackPortHolder(port); holder && *holder == PortHolder::OtherUser)
      return Error{ErrorKind::HeldByOther, heldByOtherMessage(port)};
    return std::move(listener).error();
  }
  auto address = localEndpoint(listener->native());
  if (!address) return std::move(address).error();
  // Each page allocates and frees a few hundred KiB; without a high trim threshold every request
  // hands the pages back to the system and faults them in again.
  keepFreedMemory(64 << 20);
  auto station = Workstation::open(app, port, address->text(), sync);
  if (!station) return std::move(station).error();
  Workstation& ws = **station;
  Context served = ctx.child();

  std::thread starter;
  if (sync) {
    starter = std::thread([&served, eng = ws.engine.get(), hub = app.Hub] {
      auto started = eng->start(served, hub);
      if (!started) writeShown(Stream::Err, "同步： " + started.error().message + "\n");
    });
  }
  // However serve ends, the engine's context ends with it and the starter is waited for.
  struct Finally {
    Context& served;
    std::thread& starter;
    ~Finally() {
      served.cancel();
      if (starter.joinable()) starter.join();
    }
  } finally{served, starter};

  auto server = Server::start(std::move(*listener), ws.entry);
  if (!server) return std::move(server).error();

  write(Stream::Out, "线记工作站 http://" + ws.site.listenAddr + "\n");
  served.wait();
  // The server ends the event streams; the arrivals go once no handler can subscribe any more.
  (*server)->stop();
  ws.syncWatch.reset();  // before the streams it tells go
  ws.arrivals.reset();
  return {};
}

}  // namespace threadle

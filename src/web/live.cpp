// What changes while the page is open: delivery to the other devices, and records that arrive.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/json.h"
#include "hub/kind.h"
#include "hub/names.h"
#include "hub/record.h"
#include "web/site.h"

namespace threadle::web {

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(15);

std::vector<std::string> split(std::string_view rel) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = rel.find('/', start);
    parts.emplace_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool isKindLabel(std::string_view name) {
  return std::any_of(kKinds.begin(), kKinds.end(), [&](const KindInfo& k) { return k.label == name; });
}

// Publish's temporary files, the engine's, and the copies it makes of a conflict.
bool transient(std::string_view name) {
  return name.starts_with(".") || name.ends_with(".tmp") || name.find(".sync-conflict-") != std::string_view::npos;
}

}  // namespace

// Only the record folders are watched: <area>/项目/<project>/<kind label>.
Result<std::unique_ptr<Arrivals>> Arrivals::start(const App& app, std::chrono::milliseconds pollEvery) {
  std::unique_ptr<Arrivals> a(new Arrivals(app));
  WatchOptions options;
  const Registry& areas = a->app_.Areas;
  options.folder = [&areas](std::string_view rel) {
    auto parts = split(rel);
    switch (parts.size()) {
      case 1:
        return areas.has(parts[0]);
      case 2:
        return parts[1] == "项目";
      case 3:
        return validName(parts[2]);
      case 4:
        return isKindLabel(parts[3]);
      default:
        return false;
    }
  };
  options.pollEvery = pollEvery;
  Arrivals* self = a.get();
  auto watch = FolderWatch::start(
      app.Hub, [self](const std::string& rel) { self->arrived(rel); }, options);
  if (!watch) return std::move(watch).error();
  a->watch_ = std::move(*watch);
  a->ticker_ = std::thread([self] { self->keepAlive(); });
  return a;
}

Arrivals::~Arrivals() {
  watch_.reset();  // no record is announced any more
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  tick_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  for (const auto& s : streams_) s->close();
}

std::shared_ptr<StreamBody> Arrivals::subscribe(std::string_view hello) {
  auto s = std::make_shared<StreamBody>();
  // the first bytes send the headers, so the page knows the stream stands
  (void)s->push("retry: 5000\n\n");
  if (!hello.empty()) (void)s->push(hello);
  std::lock_guard lock(mu_);
  streams_.push_back(s);
  return s;
}

void Arrivals::arrived(const std::string& rel) {
  auto parts = split(rel);
  if (parts.size() != 5 || transient(parts[4]) || !parts[4].ends_with(".md")) return;
  const std::string& area = parts[0];
  const std::string& project = parts[2];
  const std::string path = parts[3] + "/" + parts[4];
  {
    std::lock_guard lock(mu_);
    // A folder that arrives is listed while its files may also be reported one by one.
    if (!announced_.insert(rel).second) return;
  }
  std::string title;
  if (auto dir = directory(app_, area, project, Create::No)) {
    Meta meta;
    if (auto data = readDocFile(*dir, path); data && parseDoc(*data, meta)) title = meta.Title;
  }
  nlohmann::ordered_json data;
  data["area"] = area;
  data["project"] = project;
  data["path"] = path;
  data["title"] = title;
  broadcast("event: record\ndata: " + jsonDump(data) + "\n\n");
}

void Arrivals::tell(std::string_view event, std::string_view data) {
  broadcast("event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n");
}

void Arrivals::broadcast(const std::string& text) {
  std::lock_guard lock(mu_);
  std::erase_if(streams_, [&](const std::shared_ptr<StreamBody>& s) { return !s->push(text); });
}

void Arrivals::keepAlive() {
  std::unique_lock lock(mu_);
  while (!tick_.wait_for(lock, kKeepAlive, [this] { return stopping_; })) {
    lock.unlock();
    // also how a stream whose client left is found: the push that resumes it fails to go out
    broadcast(":\n\n");
    lock.lock();
  }
}

void eventsHandler(const Site& site, Request&, Response& resp) {
  if (!site.arrivals) {
    plainError(resp, 503, "503 Service Unavailable");
    return;
  }
  resp.status = 200;
  resp.set("Content-Type", "text/event-stream; charset=utf-8");
  // the run first: a page from an earlier run learns that its token is stale
  nlohmann::ordered_json run;
  run["run"] = site.run;
  if (site.syncWatch) {
    auto state = site.syncWatch->current();
    run["sync"] = {{"class", state.Class}, {"text", state.Text}};
  }
  resp.stream = site.arrivals->subscribe("event: run\ndata: " + jsonDump(run) + "\n\n");
}

void deliveryHandler(const Site& site, Request& req, Response& resp) {
  const std::string area = req.queryValue("area");
  if (!site.app.Areas.has(area)) {
    plainError(resp, 400, "请选择有效主体，并使用可跨平台的项目名称");
    return;
  }
  nlohmann::ordered_json out;
  out["area"] = area;
  out["devices"] = nlohmann::ordered_json::array();
  // right after a save the engine may not have seen the new file yet
  const Rescan rescan = req.queryValue("scan") == "1" ? Rescan::Yes : Rescan::No;
  auto devices = site.engine ? site.engine->delivery(area, rescan, after(kEnginePatience))
                             : Result<std::vector<Delivery>>(fail("同步引擎尚未连接"));
  if (devices) {
    for (const auto& d : *devices) {
      // 100, not 100.0, as the engine itself writes it
      nlohmann::ordered_json completion = d.Completion;
      if (d.Completion == std::floor(d.Completion) && std::abs(d.Completion) < 1e15)
        completion = static_cast<int64_t>(d.Completion);
      out["devices"].push_back({{"id", d.ID},
                                {"name", d.Name},
                                {"connected", d.Connected},
                                {"completion", completion},
                                {"needBytes", d.NeedBytes}});
    }
  } else {
    out["error"] = devices.error().message;
  }
  resp.status = 200;
  resp.set("Content-Type", "application/json; charset=utf-8");
  resp.body = jsonDump(out);
}

}  // namespace threadle::web

// The workstation's handlers and what they share. Everything in Site is fixed before the first
// request and only read afterwards, so handlers may run concurrently; Engine serialises itself.
#pragma once
#include <kainjow/mustache.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/watch.h"
#include "brief/brief.h"
#include "hub/app.h"
#include "hub/names.h"
#include "hub/project.h"
#include "sync/engine.h"
#include "web/http.h"

namespace threadle::web {

// Record files that appear in the hub after the workstation started (synced, saved from the
// command line or another tab), told to every open event stream as an event "record" with
// {"area","project","path","title"}; a comment every 15 s keeps the streams open. Temporary files
// and the engine's conflict copies are no records. Thread-safe.
class Arrivals {
 public:
  // Watches the record folders of app's hub (pollEvery for the fallback's poll).
  static Result<std::unique_ptr<Arrivals>> start(const App& app,
                                                 std::chrono::milliseconds pollEvery = std::chrono::seconds(2));
  // Stops watching and ends every stream.
  ~Arrivals();
  // A stream that gets every record arriving from now on.
  std::shared_ptr<StreamBody> subscribe();

 private:
  explicit Arrivals(App app) : app_(std::move(app)) {}
  void arrived(const std::string& rel);
  void broadcast(const std::string& text);
  void keepAlive();

  const App app_;
  std::unique_ptr<FolderWatch> watch_;
  std::mutex mu_;
  std::condition_variable tick_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<StreamBody>> streams_;
  std::set<std::string> announced_;  // records are never rewritten: one event each
  std::thread ticker_;
};

struct Site {
  App app;
  std::string token;       // the form token: 64 hex digits, only ever in memory
  std::string host;        // the machine's host name, shown in the page header
  std::string listenAddr;  // the listener's own address, e.g. 127.0.0.1:17431
  int port = 0;            // the configured port
  Engine* engine = nullptr;
  Arrivals* arrivals = nullptr;  // none when the hub cannot be watched
  // The parsed index.html. Rendering only reads it as long as the template has no partials and the
  // data no lambdas, so all requests share it.
  std::shared_ptr<kainjow::mustache::mustache> page;
};

// Checks Host and Origin, sets the security headers, then hands over to next.
Entry requestGuard(std::string listenAddr, int port, Entry next);
// The routes of the workstation.
Router routes(const Site& site);
// The embedded page assets under /static/.
void staticHandler(Request& req, Response& resp);

// The template, parsed from the embedded index.html.
Result<std::shared_ptr<kainjow::mustache::mustache>> parsePage();

// The page's own functions.
std::string link(const Ref& ref, std::string_view view);
std::string assetURL(const Ref& ref, std::string_view path);
std::string dateText(Instant t);                 // "03.07 09:05", local time
std::string bodySnippet(std::string_view text);  // at most 480 code points, then "…"

struct Page {
  std::vector<Project> Projects;
  std::vector<std::string> Areas;
  Ref Selection;
  std::optional<threadle::Brief> Brief;
  std::string Mode;
  std::string Token;
  std::string Error;
  std::string Notice;
  std::string Host;
  std::string Week;
  std::string Query;  // the search view's text
  std::vector<SearchHit> Hits;
  std::vector<FileProblem> Unread;  // record files the search could not read
  SyncState Sync;
};

// What the template sees: every link, label and state already decided.
kainjow::mustache::data pageData(const Page& page);

void renderPage(const Site& site, Request& req, Response& resp, const std::string& area, const std::string& project,
                const std::string& mode, const std::string& error, int status);
void pageHandler(const Site& site, Request& req, Response& resp);
std::unique_ptr<Upload> saveHandler(const Site& site, Request& req, Response& resp);
void briefHandler(const Site& site, Request& req, Response& resp);
void assetHandler(const Site& site, Request& req, Response& resp);
// {"area","devices":[{"id","name","connected","completion","needBytes"}]} for ?area=, with "error"
// beside an empty list when the engine does not answer; ?scan=1 rescans the area's folder first.
void deliveryHandler(const Site& site, Request& req, Response& resp);
// The event stream of Arrivals.
void eventsHandler(const Site& site, Request& req, Response& resp);

inline constexpr std::uint64_t kMaxFormBody = 34603008;   // 33 MiB
inline constexpr std::uint64_t kMaxFormMemory = 2097152;  // 2 MiB of file content

}  // namespace threadle::web

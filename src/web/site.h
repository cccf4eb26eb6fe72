// The workstation's handlers and what they share. Everything in Site is fixed before the first
// request and only read afterwards, so handlers may run concurrently; Engine serialises itself.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <kainjow/mustache.hpp>
#include <map>
#include <memory>
#include <mutex>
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

// How long the page and /delivery wait on the engine in all.
inline constexpr std::chrono::seconds kEnginePatience{2};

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
  // A stream that starts with hello (an event of its own) and then gets every record arriving.
  std::shared_ptr<StreamBody> subscribe(std::string_view hello = {});
  // Tells every open stream one event of that name with data (one line of JSON).
  void tell(std::string_view event, std::string_view data);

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

// The form IDs of this run's successful saves, each with the address it redirected to, so that a
// form posted again (Back and save, a second press) lands on its first result instead of writing
// twice. Bounded: the oldest are forgotten first. Thread-safe.
class SavedForms {
 public:
  explicit SavedForms(std::size_t capacity = 1000) : capacity_(capacity) {}
  // Takes id for a post about to act, waiting while another post of the same id is acting. Returns
  // the first result's address when id has been saved (the caller then writes nothing); otherwise
  // the caller holds id until it calls done.
  std::optional<std::string> claim(const std::string& id);
  // Releases a claimed id: with a location the save succeeded and is remembered, without it the id
  // is free again.
  void done(const std::string& id, std::optional<std::string> location);

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::set<std::string> acting_;
  std::map<std::string, std::string> saved_;
  std::deque<std::string> order_;
  const std::size_t capacity_;
};

// What the header says about sync, kept current by a background poll of the engine so that no page
// waits on it; changes are told to the event streams as "sync" events. Thread-safe.
class SyncWatch {
 public:
  struct State {
    std::string Class;  // "on" (the dot is green), "busy", "off" or "local"
    std::string Text;   // in words, empty when all is well
    bool operator==(const State&) const = default;
  };
  // Without an engine (sync off) the state is fixed and nothing is polled. changed runs on the
  // poll's thread.
  static std::unique_ptr<SyncWatch> start(Engine* engine, std::chrono::milliseconds every,
                                          std::function<void(const State&)> changed);
  ~SyncWatch();
  // The latest state; waits briefly for the very first poll.
  State current();
  // What the header says for a status report.
  static State of(const SyncState& s);

 private:
  SyncWatch() = default;
  void loop();
  Engine* engine_ = nullptr;
  std::chrono::milliseconds every_{};
  std::function<void(const State&)> changed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool known_ = false, stopping_ = false, waited_ = false;
  State state_;
  std::thread poller_;
};

struct Site {
  App app;
  std::string token;       // the form token: 64 hex digits, only ever in memory
  std::string run;         // this run's ID, the first event of every stream: a page learns of a restart
  std::string host;        // the machine's host name, shown in the page header
  std::string listenAddr;  // the listener's own address, e.g. 127.0.0.1:17431
  int port = 0;            // the configured port
  Engine* engine = nullptr;
  Arrivals* arrivals = nullptr;  // none when the hub cannot be watched
  SavedForms* forms = nullptr;
  SyncWatch* syncWatch = nullptr;  // none: the header says nothing about sync
  // The parsed index.html. Rendering only reads it as long as the template has no partials and the
  // data no lambdas, so all requests share it.
  std::shared_ptr<kainjow::mustache::mustache> page;
};

// The workstation without its listener: the site and all it points at, and the entry that answers
// requests (the guard, then the routes). serve puts the server in front of it; tests hand it
// requests directly. The engine is created, not started.
struct Workstation {
  // listenAddr: the listener's own address, which Host must name. Fails as serve does before its
  // banner; a hub that cannot be watched is only reported ("界面： " and the cause, on stderr).
  static Result<std::unique_ptr<Workstation>> open(const App& app, int port, std::string listenAddr, bool sync);

  Site site;
  Entry entry;
  // What site points at; the sync watch goes first, before the streams it tells.
  std::unique_ptr<Engine> engine;
  SavedForms forms;
  std::unique_ptr<Arrivals> arrivals;
  std::unique_ptr<SyncWatch> syncWatch;
};

// Checks Host and Origin, sets the security headers, then hands over to next.
Entry requestGuard(std::string listenAddr, int port, Entry next);
// The routes of the workstation.
Router routes(const Site& site);
// The embedded page assets under /static/. Each carries an ETag; asked for with ?v= and its own
// version it may be kept for good, since a changed file has another version.
void staticHandler(Request& req, Response& resp);
// The version of an embedded asset: the first 12 hex digits of its SHA-256; empty when there is none.
std::string assetVersion(std::string_view name);
// {"run","token"}: the form token for a page that learnt of a restart.
void tokenHandler(const Site& site, Request& req, Response& resp);

// The template, parsed from the embedded index.html.
Result<std::shared_ptr<kainjow::mustache::mustache>> parsePage();

// The page's own functions.
std::string link(const Ref& ref, std::string_view view);
std::string assetURL(const Ref& ref, std::string_view path);
std::string dateText(Instant t);                 // "03.07 09:05", local time
std::string bodySnippet(std::string_view text);  // at most 480 code points, then "…"
// The address of one record on its project page: link with "&record=" and its path.
std::string recordLink(const Ref& ref, std::string_view path);

// A text cut into plain pieces and links.
struct Piece {
  std::string Text;
  std::string Href;  // empty for plain text
};
// The weekly review's text with links: each record path, "（<label>/<file>.md）" at the end of a
// line under its project's heading, to the record; every http(s) address to itself.
std::vector<Piece> weekPieces(std::string_view week, const std::vector<Project>& projects);
// A text with every http(s) address in it as a link.
std::vector<Piece> addressPieces(std::string_view text);
// Whether a text is an http(s) address the page may link to.
bool webAddress(std::string_view text);

// A refused post as the page shows it again: the fields as sent, and the one field the refusal is
// about (a form field name, empty when it is about none or several).
struct Posted {
  Values Fields;
  std::string FileName;  // the file the post carried, which the page cannot send back
  std::string Invalid;
};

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
  // Beyond the page's own fields:
  std::string Run;                // this run's ID
  std::optional<Posted> Refused;  // the fields of a refused post
  std::string Record;             // the record to show opened (its path)
  std::string Filter;             // the project list's filter
  std::size_t Older = 20;         // how many earlier handoffs are listed
  std::size_t Captures = 20;      // how many captures are listed
  SyncWatch::State SyncHeader;    // what the header says of sync
  bool Back = false;              // the error leaves nothing to show: offer a way back
};

// What the template sees: every link, label and state already decided.
kainjow::mustache::data pageData(const Page& page);

// What the page says of a failure: the program's own messages as they are; "找不到这个项目" for what
// is not there; for a file the system could not open, "无法读取：" and its path, the system's own
// wording staying with the command line.
std::string pageMessage(const Error& e);

void renderPage(const Site& site, Request& req, Response& resp, const std::string& area, const std::string& project,
                const std::string& mode, const std::string& error, int status,
                std::optional<Posted> refused = std::nullopt);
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

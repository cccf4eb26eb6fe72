#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/console.h"
#include "base/json.h"
#include "mcp/line.h"
#include "mcp/mcp.h"
#include "mcp/session.h"

namespace threadle {

namespace {

using json = nlohmann::json;

// What the server holds of the client's messages at once, from the line read to the answer
// written: so many messages, and so much of their estimated cost in memory.
constexpr std::size_t kMaxHeld = 64;
constexpr std::size_t kMaxHeldCost = 64u << 20;
// Threads for the calls that read the hub or ask the engine: a slow one does not hold the rest.
constexpr std::size_t kWorkers = 4;

struct Incoming {
  json Message;  // discarded when the line could not be read
  int Code = 0;  // then the error code and the cause
  std::string Failure;
  std::optional<json> Id;  // the line's id, read without parsing it
  std::size_t Cost = 0;
};

// Lines read ahead of the session and messages still being answered. The reader registers each
// cancellation as it reads it, so a request still waiting here when its cancellation arrives is
// dropped unanswered.
class Inbox {
 public:
  void push(std::vector<Incoming> batch, const std::vector<std::string>& cancels) {
    std::unique_lock lock(mu_);
    std::size_t cost = 0;
    for (const auto& m : batch) cost += m.Cost;
    room_.wait(lock, [&] {
      return closed_ || held_ == 0 || (held_ + batch.size() <= kMaxHeld && heldCost_ + cost <= kMaxHeldCost);
    });
    if (closed_) return;
    held_ += batch.size();
    heldCost_ += cost;
    for (auto& m : batch) queue_.push_back(std::move(m));
    cancelled_.insert(cancels.begin(), cancels.end());
    ready_.notify_one();
  }
  // No more input: what is queued is still taken.
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    ready_.notify_one();
  }
  // Nothing more is taken, and the reader stops waiting for room.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
  }
  // The next message, or none once input has ended and everything was taken.
  std::optional<Incoming> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || ended_ || !queue_.empty(); });
    if (closed_ || queue_.empty()) return std::nullopt;
    Incoming m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }
  // A message taken by pop has been answered (or dropped): its room is free again.
  void release(std::size_t cost) {
    std::lock_guard lock(mu_);
    --held_;
    heldCost_ -= cost;
    room_.notify_one();
  }
  // Whether the request was cancelled before its turn; forgets the cancellation either way.
  bool takeCancelled(const std::string& key) {
    std::lock_guard lock(mu_);
    return cancelled_.erase(key) > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Incoming> queue_;
  std::size_t held_ = 0, heldCost_ = 0;
  bool ended_ = false, closed_ = false;
  std::set<std::string> cancelled_;
};

// Frees a message's room in the inbox when it goes out of scope, wherever its answer was written.
class Held {
 public:
  Held(std::shared_ptr<Inbox> inbox, std::size_t cost) : inbox_(std::move(inbox)), cost_(cost) {}
  Held(Held&& o) noexcept : inbox_(std::move(o.inbox_)), cost_(o.cost_) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held& operator=(Held&&) = delete;
  ~Held() {
    if (inbox_) inbox_->release(cost_);
  }

 private:
  std::shared_ptr<Inbox> inbox_;
  std::size_t cost_;
};

Incoming readLine(std::string& line, const LineScan& scan) {
  Incoming m;
  m.Cost = scan.cost();
  auto failed = [&](int code, std::string cause) {
    m.Cost = cause.size();  // only the cause is kept
    m.Message = json(json::value_t::discarded);
    m.Code = code;
    m.Failure = std::move(cause);
    m.Id = scan.id();
    return std::move(m);
  };
  if (scan.size() > kMaxLine) return failed(kParseError, "消息超过 16 MiB");
  if (scan.tooDeep()) return failed(kParseError, "嵌套超过 " + std::to_string(kMaxDepth) + " 层");
  if (scan.tooMany()) return failed(kParseError, "消息中的值超过 " + std::to_string(kMaxValues) + " 个");
  if (scan.surrogates()) fixLoneSurrogates(line);
  try {
    m.Message = json::parse(line);
  } catch (const json::exception& e) {
    return failed(kParseError, e.what());
  }
  return m;
}

// Reads standard input until it ends. Each chunk that arrives is split into lines and handed over in
// one piece, so a request and its cancellation written together are seen together.
void readInput(Inbox& inbox, const ArrivingInput& in) {
  std::string line;
  LineScan scan;
  for (;;) {
    const std::string chunk = in.next();
    const bool end = chunk.empty();
    std::vector<Incoming> batch;
    std::vector<std::string> cancels;
    auto finish = [&] {
      if (scan.size() <= kMaxLine && !line.empty() && line.back() == '\r') line.pop_back();
      if (scan.size() > kMaxLine || line.find_first_not_of(" \t\r") != std::string::npos) {
        batch.push_back(readLine(line, scan));
        if (auto key = cancelledKey(batch.back().Message)) cancels.push_back(*key);
      }
      line.clear();
      if (line.capacity() > (1u << 20)) line.shrink_to_fit();
      scan = LineScan();
    };
    if (end) {
      if (scan.size() > 0) finish();
      inbox.push(std::move(batch), cancels);
      inbox.end();
      return;
    }
    std::size_t start = 0;
    while (start < chunk.size()) {
      std::size_t nl = chunk.find('\n', start);
      std::size_t stop = nl == std::string::npos ? chunk.size() : nl;
      std::string_view piece(chunk.data() + start, stop - start);
      scan.feed(piece);
      // past the limit the line is only scanned, never kept
      if (scan.size() <= kMaxLine)
        line.append(piece);
      else if (!line.empty()) {
        line.clear();
        line.shrink_to_fit();
      }
      if (nl == std::string::npos) break;
      finish();
      start = nl + 1;
    }
    if (!batch.empty()) inbox.push(std::move(batch), cancels);
  }
}

// Standard output, one whole message a line whichever thread writes; the first failure is kept and
// ends the session.
class Writer {
 public:
  explicit Writer(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  void write(const OJson& message) {
    std::string text = jsonDump(message) + "\n";
    std::lock_guard lock(mu_);
    if (failure_) return;
    if (auto ok = writeAll(Stream::Out, text); !ok) {
      failure_ = ok.error();
      // nobody reads the answers any more: take no further message
      inbox_->close();
    }
  }
  std::optional<Error> failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Inbox> inbox_;
  std::optional<Error> failure_;
};

// Requests being answered on the pool, and those of them cancelled since.
class InFlight {
 public:
  void start(const std::string& key) {
    std::lock_guard lock(mu_);
    running_.insert(key);
  }
  void cancel(const std::string& key) {
    std::lock_guard lock(mu_);
    if (running_.contains(key)) cancelled_.insert(key);
  }
  // Whether the answer is still wanted.
  bool finish(const std::string& key) {
    std::lock_guard lock(mu_);
    running_.erase(key);
    return cancelled_.erase(key) == 0;
  }

 private:
  std::mutex mu_;
  std::set<std::string> running_, cancelled_;
};

// A few threads taking jobs in order; the destructor waits until every job has run.
class Pool {
 public:
  explicit Pool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

Result<void> serveMcp(const App& app, const std::string& version) {
  // A host that mistyped the hub's path gets told, rather than an empty hub that its first
  // create_project would make.
  RETURN_IF_ERROR(requireHub(app.Hub));
  ignoreBrokenPipe();
  const ArrivingInput input;
  auto inbox = std::make_shared<Inbox>();
  std::thread reader([inbox, input] { readInput(*inbox, input); });
  Writer writer(inbox);
  InFlight inFlight;
  Session session(app.Hub, version);
  {
    Pool pool(kWorkers), writes(1);
    while (auto m = inbox->pop()) {
      Held held(inbox, m->Cost);
      if (!m->Failure.empty()) {
        writer.write(Session::lineError(m->Code, m->Failure, m->Id));
        continue;
      }
      auto key = requestKey(m->Message);
      if (key && inbox->takeCancelled(*key) && !isInitialize(m->Message)) continue;
      if (auto cancelled = cancelledKey(m->Message)) {
        inbox->takeCancelled(*cancelled);
        inFlight.cancel(*cancelled);
      }
      Session::Step step = session.take(m->Message);
      if (step.Answer) writer.write(*step.Answer);
      if (!step.Work) continue;
      if (key) inFlight.start(*key);
      Pool& lane = step.Work->Serial ? writes : pool;
      lane.submit([&, job = std::make_shared<Session::Job>(std::move(*step.Work)),
                   hold = std::make_shared<Held>(std::move(held)), key] {
        auto log = [&](LogLevel level, const std::string& text) {
          writer.write(Session::logNotification(level, text));
        };
        auto answer = session.run(*job, log);
        bool wanted = !key || inFlight.finish(*key);
        if (answer && wanted) writer.write(*answer);
      });
    }
  }  // every job has run
  if (auto failure = writer.failure()) {
    // The reader may wait on input that never comes.
    reader.detach();
    return *failure;
  }
  reader.join();
  return {};
}

}  // namespace threadle

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "mcp/mcp.h"
#include "mcp/session.h"

namespace threadle {

namespace {

using json = nlohmann::json;

// A longer line is skipped unread and answered as unparsable; the memory it may take stays bounded.
constexpr std::size_t kMaxLine = 16u << 20;
// Read-ahead stops while this much waits, so a fast client cannot fill memory.
constexpr std::size_t kMaxQueued = 64u << 20;

struct Incoming {
  json Message;         // discarded when the line did not parse
  std::string Failure;  // why it did not parse
  std::size_t Size = 0;
};

// Lines read ahead of the session. The reader registers each cancellation as it reads it, so a
// request still waiting here when its cancellation arrives is dropped unanswered.
class Inbox {
 public:
  void push(std::vector<Incoming> batch, const std::vector<std::string>& cancels) {
    std::unique_lock lock(mu_);
    std::size_t size = 0;
    for (const auto& m : batch) size += m.Size;
    room_.wait(lock, [&] { return queued_ == 0 || queued_ + size <= kMaxQueued; });
    for (auto& m : batch) queue_.push_back(std::move(m));
    queued_ += size;
    cancelled_.insert(cancels.begin(), cancels.end());
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_one();
  }
  // The next message, or none once input has ended and everything was taken.
  std::optional<Incoming> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    Incoming m = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= m.Size;
    room_.notify_one();
    return m;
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
  std::size_t queued_ = 0;
  bool closed_ = false;
  std::set<std::string> cancelled_;
};

// Messages nest a few levels; a deep one would only cost memory and time to build.
constexpr int kMaxDepth = 64;

bool tooDeep(std::string_view line) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Incoming parseLine(std::string_view line) {
  Incoming m;
  m.Size = line.size();
  if (tooDeep(line)) {
    m.Message = json(json::value_t::discarded);
    m.Failure = "嵌套超过 64 层";
    return m;
  }
  try {
    m.Message = json::parse(line);
  } catch (const json::exception& e) {
    m.Message = json(json::value_t::discarded);
    m.Failure = e.what();
  }
  return m;
}

// Reads standard input until it ends. Each chunk that arrives is split into lines and handed over in
// one piece, so a request and its cancellation written together are seen together.
void readInput(Inbox& inbox) {
  std::streambuf* in = std::cin.rdbuf();
  std::string line, chunk;
  bool skipping = false;  // inside a line over kMaxLine
  for (;;) {
    bool end = in->sgetc() == std::char_traits<char>::eof();  // waits for input
    std::vector<Incoming> batch;
    std::vector<std::string> cancels;
    auto finish = [&] {
      if (skipping) {
        Incoming m;
        m.Message = json(json::value_t::discarded);
        m.Failure = "消息超过 16 MiB";
        batch.push_back(std::move(m));
        skipping = false;
      } else {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t\r") != std::string::npos) {
          batch.push_back(parseLine(line));
          if (auto key = cancelledKey(batch.back().Message)) cancels.push_back(*key);
        }
      }
      line.clear();
    };
    if (end) {
      if (skipping || !line.empty()) finish();
      inbox.push(std::move(batch), cancels);
      inbox.close();
      return;
    }
    chunk.resize(static_cast<std::size_t>(in->in_avail()));
    chunk.resize(static_cast<std::size_t>(in->sgetn(chunk.data(), static_cast<std::streamsize>(chunk.size()))));
    std::size_t start = 0;
    while (start < chunk.size()) {
      std::size_t nl = chunk.find('\n', start);
      std::size_t stop = nl == std::string::npos ? chunk.size() : nl;
      if (!skipping) {
        line.append(chunk, start, stop - start);
        if (line.size() > kMaxLine) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        }
      }
      if (nl == std::string::npos) break;
      finish();
      start = nl + 1;
    }
    if (!batch.empty()) inbox.push(std::move(batch), cancels);
  }
}

bool writeLine(const OJson& answer) {
  std::string text = jsonDump(answer) + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

Result<void> serveMcp(const App& app, const std::string& version) {
  // Lets the reader see how much input has arrived without waiting for more.
  std::ios::sync_with_stdio(false);
  auto inbox = std::make_shared<Inbox>();
  std::thread reader([inbox] { readInput(*inbox); });
  Session session(app, version);
  while (auto m = inbox->pop()) {
    std::optional<OJson> answer;
    if (!m->Failure.empty()) {
      answer = Session::parseError(m->Failure);
    } else {
      auto key = requestKey(m->Message);
      if (key && inbox->takeCancelled(*key) && !isInitialize(m->Message)) continue;
      if (auto cancelled = cancelledKey(m->Message)) inbox->takeCancelled(*cancelled);
      answer = session.handle(m->Message);
    }
    if (answer && !writeLine(*answer)) {
      // Nobody reads the answers any more; the reader may wait on input forever.
      reader.detach();
      return fail("写入标准输出失败");
    }
  }
  reader.join();
  return {};
}

}  // namespace threadle

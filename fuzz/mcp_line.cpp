// The MCP request line: each line of the input as the server reads it (scanned in pieces, its
// limits and id read without parsing, lone surrogates mended, then parsed) and answered by a session
// over a small hub, every tool with whatever params the line carries. The first byte is the size
// of the pieces the scan is fed in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/random.h"
#include "base/system.h"
#include "base/testing/os.h"
#include "hub/app.h"
#include "hub/project.h"
#include "hub/save.h"
#include "mcp/line.h"
#include "mcp/session.h"

namespace {

using json = nlohmann::json;

std::string fuzzPath() {
  static const std::string path = "/dev/shm/threadle-fuzz-mcp-" + threadle::randomHex(6).value_or("0");
  return path;
}

// A hub with a project and a record in it; made afresh after an input that may have written.
const std::string& hub() {
  static const std::string path = fuzzPath() + "/hub";
  static bool once = [] {
    // the sync engine's state of this run only, which holds no engine
    threadle::setEnv("THREADLE_STATE", fuzzPath() + "/state");
    std::atexit([] { std::filesystem::remove_all(fuzzPath()); });
    return true;
  }();
  (void)once;
  return path;
}

void makeHub() {
  std::filesystem::remove_all(hub());
  threadle::App app{hub()};
  threadle::Input in;
  in.Kind = "end";
  in.Title = "限流交接";
  in.Details = "API 网关 每分钟 60 次";
  in.Next = "接入 rate limit";
  if (!threadle::init(app) || !threadle::addProject(app, "个人", "报告", "") ||
      !threadle::save(app, "个人", "报告", std::nullopt, in))
    std::abort();
}

// The scan of a line fed whole and in pieces says the same.
threadle::LineScan scanned(std::string_view line, std::size_t piece) {
  threadle::LineScan whole, pieces;
  whole.feed(line);
  for (std::size_t i = 0; i < line.size(); i += piece) pieces.feed(line.substr(i, piece));
  if (whole.size() != line.size() || pieces.size() != whole.size() || pieces.tooDeep() != whole.tooDeep() ||
      pieces.tooMany() != whole.tooMany() || pieces.surrogates() != whole.surrogates() || pieces.id() != whole.id())
    __builtin_trap();
  return whole;
}

void answerLine(threadle::Session& session, std::string line, std::size_t piece) {
  auto scan = scanned(line, piece);
  if (scan.tooDeep() || scan.tooMany()) return;
  if (scan.surrogates()) {
    std::size_t before = line.size();
    threadle::fixLoneSurrogates(line);
    if (line.size() != before) __builtin_trap();
  }
  json message;
  try {
    message = json::parse(line);
  } catch (const json::exception&) {
    (void)threadle::jsonDump(threadle::Session::lineError(threadle::kParseError, "x", scan.id()));
    return;
  }
  // The id read without parsing is the parser's. It is only a guess for lines that do not parse, so
  // keys written with escapes and ids too long to match anything are not read; lines with neither
  // must agree.
  if (line.find('\\') == std::string::npos && message.is_object() && message.contains("id")) {
    const json& id = message["id"];
    if ((id.is_string() || id.is_number_integer()) && id.dump().size() < 1000 && scan.id() != id) __builtin_trap();
  }
  auto answer = session.handle(message);
  if (!answer) return;
  // one answer, or for a batch an array of them
  if (answer->is_array() ? !message.is_array() || answer->empty() : !answer->is_object()) __builtin_trap();
  for (const auto& a : answer->is_array() ? *answer : threadle::OJson::array({*answer}))
    if (!a.is_object() || a.value("jsonrpc", "") != "2.0" || a.contains("result") == a.contains("error"))
      __builtin_trap();
  (void)threadle::jsonDump(*answer);
  // a request with a usable id gets its answer under that id
  if (auto key = threadle::requestKey(message); key && !message.is_array())
    if ((*answer)["id"].dump() != *key) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  static bool made = (makeHub(), true);
  (void)made;
  std::size_t piece = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  threadle::Session session(hub(), "0.0.0");
  bool wrote = false;
  while (!in.empty()) {
    std::size_t nl = in.find('\n');
    std::string line(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    wrote = wrote || line.find("create_project") != std::string::npos || line.find("save_record") != std::string::npos;
    answerLine(session, std::move(line), piece);
  }
  if (wrote) makeHub();
  return 0;
}

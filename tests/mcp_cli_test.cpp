// `threadle mcp` at the level of raw protocol lines: framing, lifecycle, errors, cancellation, size.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "testing.h"

namespace threadle::testing {
namespace {

using json = nlohmann::json;

const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"harness","version":"1"}}})";

std::string ping(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
}

// A hub made by init, as the server requires one.
std::string madeHub(const TempDir& t) {
  std::string hub = t / "Hub";
  EXPECT_EQ(runThreadle({"init", "-hub", hub}, {"HOME=" + t.path(), "THREADLE_HUB"}).status, 0);
  return hub;
}

// Runs one session over the lines and returns its answers; every line of standard output must be
// one JSON value, and the session must end cleanly when its input closes.
std::vector<json> session(const std::vector<std::string>& lines, const std::string& hub) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  // The lines are joined, each ending in a newline, and written as one input; closing that input
  // is what ends the session, so a status of 0 means the server quit cleanly at end of input.
  auto r = runThreadle({"mcp", "-hub", hub}, {"HOME=" + hub, "THREADLE_HUB"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  // Any text on standard error fails the test, so every problem, including a malformed line, has
  // to be reported as a JSON answer on standard output.
  EXPECT_EQ(r.err, "");
  std::vector<json> answers;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t nl = r.out.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "answer without line break";
    // A trailing fragment with no line break is flagged, and the loop stops there; otherwise
    // `start` would become npos + 1, which is 0, and the loop would start over.
    if (nl == std::string::npos) break;
    // With `allow_exceptions` false, a line that does not parse becomes a discarded value instead
    // of throwing. It is still kept, so the answer count includes it, and the next line reports
    // it.
    answers.push_back(json::parse(r.out.substr(start, nl - start), nullptr, false));
    EXPECT_FALSE(answers.back().is_discarded()) << r.out.substr(start, nl - start);
    start = nl + 1;
  }
  return answers;
}

std::string outlineOf(const json& a) {
  EXPECT_EQ(a.value("jsonrpc", ""), "2.0");
  // The id is written out as JSON text, so a string keeps its quotes. For example, the id "x"
  // gives `"x"`, a null id gives `null`, and an absent id gives `missing`.
  std::string id = a.contains("id") ? a["id"].dump() : "missing";
  // For example, `{"jsonrpc":"2.0","id":1,"error":{"code":-32601}}` becomes `1:-32601`, and
  // `{"id":"s","result":{}}` becomes `"s":ok`.
  return id + ":" + (a.contains("result") ? "ok" : a["error"].value("code", json()).dump());
}

// "<id>:ok" for a result, "<id>:<code>" for an error, in id order (calls that read the hub may be
// answered out of turn); the initialize answer (id 0) is left out, a batch's answer is one entry.
std::vector<std::string> outline(const std::vector<json>& answers) {
  std::vector<std::string> out;
  for (const auto& a : answers) {
    // A batch's answers arrive as one array. Its entries are outlined, sorted and joined with
    // spaces, for example `[1:ok 2:ok 3:-32600 null:-32600]`, so the order inside the batch does
    // not matter.
    if (a.is_array()) {
      std::vector<std::string> inner;
      for (const auto& i : a) inner.push_back(outlineOf(i));
      std::sort(inner.begin(), inner.end());
      std::string joined;
      for (const auto& i : inner) joined += (joined.empty() ? "" : " ") + i;
      out.push_back("[" + joined + "]");
      continue;
    }
    // `value` gives null when there is no id, and null does not equal 0. So only a real id 0 is
    // dropped, and answers without an id are kept.
    if (a.value("id", json()) == 0) continue;
    out.push_back(outlineOf(a));
  }
  // The strings are sorted as plain text, so "10:…" comes before "1:ok", because '0' sorts below
  // ':'. Callers sort their expected lists the same way.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives a pointer into `answers`, or null when no object answer carries `id`. Batch arrays are
// skipped, and the pointer is only good while the vector lives.
const json* answerTo(const std::vector<json>& answers, const json& id) {
  for (const auto& a : answers)
    if (a.is_object() && a.value("id", json()) == id) return &a;
  return nullptr;
}

TEST(McpProtocol, AnswersEachRequestOnceWithTheStandardErrors) {
  TempDir t;
  const std::string hub = madeHub(t);
  // `init` prepends kInit. The first case sends its own initialize halfway, so before it the
  // tools/list gets -32600 and ping is served, and a second initialize after it also gets -32600.
  struct Case {
    std::string name;
    bool init;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  } cases[] = {
      {"before initialize only ping is served",
       false,
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", ping("2"), kInit,
        R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
        R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{}})"},
       {"1:-32600", "2:ok", "3:ok", "4:-32600"}},
      // a line that does not parse is still answered with its id when the id can be read
      {"malformed lines do not end the session",
       true,
       {"not json", R"({"jsonrpc":"2.0","id":1,"method":"ping")", "\xff\xfe", ping("2"),
        R"({"jsonrpc":"2.0","method":"ping","params":{"a":tru},"id":"x"})"},
       {"\"x\":-32700", "1:-32700", "2:ok", "null:-32700", "null:-32700"}},
      {"invalid requests",
       true,
       {"[" + ping("1") + "]", "[]", "42", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", R"({"id":2,"method":"ping"})",
        R"({"jsonrpc":"1.0","id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":4,"method":7})",
        R"({"jsonrpc":"2.0","id":5})", R"({"jsonrpc":"2.0","id":6,"method":"ping","params":"x"})"},
       {"null:-32600", "null:-32600", "null:-32600", "null:-32600", "null:-32600", "2:-32600", "3:-32600", "4:-32600",
        "5:-32600", "6:-32600"}},
      {"unknown methods and bad params",
       true,
       {R"({"jsonrpc":"2.0","id":1,"method":"no/such"})",
        R"({"jsonrpc":"2.0","id":10,"method":"logging/setLevel","params":{"level":"loud"}})",
        R"({"jsonrpc":"2.0","id":11,"method":"completion/complete","params":{"ref":{"type":"ref/prompt","name":"x"},)"
        R"("argument":{"name":"area","value":""}}})",
        R"({"jsonrpc":"2.0","id":"s","method":"tools/list","params":[1]})",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})",
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})",
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"weekly_review","arguments":[1]}})",
        R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{}})",
        R"({"jsonrpc":"2.0","id":6,"method":"resources/read","params":{"uri":"file:///etc/passwd"}})",
        R"({"jsonrpc":"2.0","id":7,"method":"resources/list","params":{"cursor":"x"}})",
        R"({"jsonrpc":"2.0","id":8,"method":"prompts/get","params":{"name":"pick_up","arguments":{"area":"个人"}}})",
        R"({"jsonrpc":"2.0","id":9,"method":"prompts/get","params":{"name":"nope"}})"},
       {"\"s\":-32602", "10:-32602", "11:-32602", "1:-32601", "2:-32602", "3:-32602", "4:-32602", "5:-32602",
        "6:-32002", "7:-32602", "8:-32602", "9:-32602"}},
      {"notifications and client responses get no answer",
       true,
       {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", R"({"jsonrpc":"2.0","method":"no/such"})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
        R"({"jsonrpc":"2.0","method":7})", R"({"jsonrpc":"2.0","id":"c1","result":{}})", ping("1")},
       {"1:ok"}},
      // written in one piece, a request and its cancellation reach the server together
      {"a cancelled request gets no answer",
       true,
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"weekly_review"}})",
        R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"x"}})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a"}})",
        // a cancellation ahead of its request is settled before the request comes
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})", ping("2"), ping("3")},
       {"2:ok", "3:ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = c.lines;
    // Initialize must be the first line, because until it is done only ping is served.
    if (c.init) lines.insert(lines.begin(), kInit);
    auto want = c.want;
    std::sort(want.begin(), want.end());
    // Each case runs in its own session, but all cases share the one hub.
    EXPECT_EQ(outline(session(lines, hub)), want);
  }
}

TEST(McpProtocol, NegotiatesTheProtocolVersion) {
  TempDir t;
  const std::string hub = madeHub(t);
  struct Case {
    std::string asked, want;
  } cases[] = {{"\"2025-11-25\"", "2025-11-25"}, {"\"2025-06-18\"", "2025-06-18"}, {"\"2025-03-26\"", "2025-03-26"},
               {"\"2024-11-05\"", "2024-11-05"}, {"\"2024-10-07\"", "2025-11-25"}, {"7", "2025-11-25"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto a = session({R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" + c.asked +
                      R"(,"capabilities":{},"clientInfo":{"name":"h","version":"1"}}})"},
                     hub);
    // The session holds only the initialize request, so exactly one answer is expected.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["result"]["protocolVersion"], c.want);
    EXPECT_EQ(a[0]["result"]["serverInfo"]["name"], "threadle");
    EXPECT_EQ(a[0]["result"]["serverInfo"]["version"], "0.1.0");
    for (const char* cap : {"tools", "resources", "prompts"}) EXPECT_TRUE(a[0]["result"]["capabilities"].contains(cap));
  }
}

TEST(McpProtocol, LongLinesAndCostlyOnesAreRefusedWithTheirId) {
  TempDir t;
  // 1 << 20 = 1048576 bytes.
  const std::size_t mib = 1 << 20;
  std::string pad(10 * mib, '[');  // brackets inside a string are no nesting
  // The 5 MiB of nesting and the 65 levels of `deep` are both refused as unparsable, giving
  // null:-32700. `"[" + deep.substr(2, 126) + "]"` is 64 levels deep: 63 brackets from the slice
  // plus the wrapping pair. That one parses, but it is no request, so it gets null:-32600.
  std::string nested = std::string(5 * mib, '[') + std::string(5 * mib, ']');
  std::string deep = std::string(65, '[') + std::string(65, ']');
  // At 17 MiB this line is refused at -32700, yet it is still answered with id 9. `hugeIdLast`
  // checks that the id is found even when it comes after the padding.
  std::string huge =
      R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")" + std::string(17 * mib, 'y') + "\"}}";
  // the official client writes the id last
  std::string hugeIdLast =
      R"({"jsonrpc":"2.0","method":"ping","params":{"pad":")" + std::string(17 * mib, 'y') + R"("},"id":11})";
  std::string values;
  // 150000 empty objects, plus the final `{}` and the containing array and objects, go past the
  // 100000-value limit that is checked below.
  for (int i = 0; i < 150000; ++i) values += "{},";
  std::string costly = R"({"jsonrpc":"2.0","id":10,"method":"ping","params":{"x":[)" + values + "{}]}}";
  auto a = session({kInit, R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + pad + "\"}}",
                    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"create_project","arguments":)"
                    R"({"area":"个人","project":"p"}}})",
                    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"save_record","arguments":)"
                    R"({"kind":"capture","area":"个人","project":"p","title":"t","details":")" +
                        pad + "\"}}}",
                    nested, deep, "[" + deep.substr(2, 126) + "]", huge, costly, hugeIdLast, ping("4")},
                   madeHub(t));
  // There are ten entries from eleven answers, because the initialize answer is left out. Request
  // 1 succeeds even with 10 MiB of brackets inside its string.
  EXPECT_EQ(outline(a), (std::vector<std::string>{"10:-32700", "11:-32700", "1:ok", "2:ok", "3:ok", "4:ok", "9:-32700",
                                                  "null:-32600", "null:-32700", "null:-32700"}));
  ASSERT_EQ(a.size(), 11u);
  auto saved = answerTo(a, 3);
  ASSERT_TRUE(saved);
  // Request 3 parses, so it gets a result (3:ok), but the tool itself refuses details over 256 KiB
  // with `isError` inside that result.
  EXPECT_EQ((*saved)["result"]["isError"], true);
  EXPECT_EQ((*saved)["result"]["content"][0]["text"], "单条文字超过 256 KiB，请改用附件");
  EXPECT_EQ((*answerTo(a, 10))["error"]["message"], "读取 JSON: 消息中的值超过 100000 个");
}

TEST(McpProtocol, BatchesOnlyInTheRevisionThatHasThem) {
  TempDir t;
  const std::string hub = madeHub(t);
  // Builds an initialize request with id 0 that asks for the given protocol revision.
  auto init = [](const char* version) {
    return std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")") + version +
           R"(","capabilities":{},"clientInfo":{"name":"h","version":"1"}}})";
  };
  // The batch mixes a ping, a notification, a tool call, a second initialize and the bare value 7.
  // Under 2025-03-26 it is answered as one array of four entries, because the notification gets
  // none.
  const std::string batch = "[" + ping("1") + R"(,{"jsonrpc":"2.0","method":"notifications/initialized"},)" +
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_areas"}},)" +
                            R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}},7])";
  // A batch of notifications alone gets no answer under 2025-03-26, while "[]" is answered with
  // null:-32600.
  const std::string notes = R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])";
  struct Case {
    const char* version;
    std::vector<std::string> want;
  } cases[] = {
      {"2025-03-26", {"1:ok", "4:ok", "[1:ok 2:ok 3:-32600 null:-32600]", "null:-32600"}},
      {"2025-11-25", {"1:ok", "4:ok", "null:-32600", "null:-32600", "null:-32600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // a batch of notifications only gets no answer, an empty one the error
    auto a = session({init(c.version), ping("1"), batch, notes, "[]", ping("4")}, hub);
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(outline(a), want);
  }
}

}  // namespace
}  // namespace threadle::testing

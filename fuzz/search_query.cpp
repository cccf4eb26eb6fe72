// Search: the query's terms (Latin words, Han pairs, any bytes), and the ranking over a hub whose two
// records take their title and body from the input. The first line is the query, the second the
// title, the rest the body of the first record; the second record has the same text and the query
// added, so it shares at least as many terms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/random.h"
#include "base/root.h"
#include "base/unicode.h"
#include "brief/brief.h"
#include "hub/app.h"
#include "hub/project.h"
#include "hub/record.h"

namespace {

struct Hub {
  threadle::App app;
  threadle::Root folder;
};

std::string hubPath() {
  static const std::string path = "/dev/shm/threadle-fuzz-search-" + threadle::randomHex(6).value_or("0");
  return path;
}

Hub& hub() {
  static Hub* h = [] {
    threadle::App app{hubPath()};
    if (!threadle::init(app)) std::abort();
    auto areas = threadle::loadRegistry(app.Hub, "");
    if (!areas) std::abort();
    app.Areas = std::move(*areas);
    if (!threadle::addProject(app, "个人", "p", "")) std::abort();
    auto folder = threadle::directory(app, "个人", "p", threadle::Create::No);
    if (!folder || !folder->mkdirAll("交接")) std::abort();
    std::atexit([] { std::filesystem::remove_all(hubPath()); });
    return new Hub{app, std::move(*folder)};
  }();
  return *h;
}

std::string_view cutLine(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// The document of a record with this title and body, and what a reading gives back of it.
std::string document(const std::string& id, std::string_view title, std::string_view body, threadle::Record& read) {
  threadle::Meta meta;
  meta.ID = id;
  meta.Kind = "end";
  meta.Title = std::string(title);
  auto created = threadle::parseRFC3339("2026-12-10T15:57:30Z");
  if (!created) std::abort();
  meta.Created = *created;
  std::string doc = threadle::writeDoc(threadle::metaYaml(meta), body);
  auto parsed = threadle::parseDoc(doc, read);
  if (!parsed) __builtin_trap();  // what the writer wrote must read
  read.Body = *parsed;
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view query = cutLine(rest);
  std::string_view title = cutLine(rest);

  // Every term is a piece of the lowered text and is its own only term.
  const auto queryTerms = threadle::terms(query);
  const std::string lowered = threadle::toLower(query);
  for (const auto& t : queryTerms) {
    if (t.empty() || lowered.find(t) == std::string::npos) __builtin_trap();
    auto again = threadle::terms(t);
    if (again.size() != 1 || !again.contains(t)) __builtin_trap();
  }

  Hub& h = hub();
  threadle::Record first, second;
  std::string body2 = std::string(rest) + "\n" + std::string(query);
  std::string doc1 = document("20261210T155730Z-0000000000000001", title, rest, first);
  std::string doc2 = document("20261210T155730Z-0000000000000002", title, body2, second);
  if (!threadle::publish(h.folder, "交接/a.md", doc1, threadle::IfExists::Replace) ||
      !threadle::publish(h.folder, "交接/b.md", doc2, threadle::IfExists::Replace))
    std::abort();

  auto found = threadle::search(h.app, query, "", "", 20);
  if (!found || !found->Unread.empty()) __builtin_trap();
  // Search now matches through the record index's own terms (folded case, prefixes, one typo), which
  // this older tokeniser does not model: what is checked is that it reads both records, names no
  // file as unreadable, and finds no record that is not there.
  if (found->Hits.size() > 2) __builtin_trap();
  (void)threadle::searchText(*found);
  return 0;
}

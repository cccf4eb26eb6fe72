#include "cmd/run.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "backup/backup.h"
#include "backup/passphrase.h"
#include "base/console.h"
#include "base/json.h"
#include "base/path.h"
#include "base/system.h"
#include "base/unicode.h"
#include "brief/brief.h"
#include "cmd/flags.h"
#include "hub/app.h"
#include "hub/json_form.h"
#include "hub/names.h"
#include "hub/project.h"
#include "hub/registry.h"
#include "hub/save.h"
#include "mcp/mcp.h"
#include "sync/engine.h"
#include "web/server.h"

namespace threadle {

namespace {

constexpr const char* kVersionNumber = "0.1.0";

void out(std::string_view text) {
  write(Stream::Out, text);
}

// Text read from the hub, which other machines and editors write: on a terminal its control
// characters are shown, not obeyed; redirected it goes out byte for byte.
void outHubText(std::string_view text) {
  if (isTerminal(Stream::Out))
    out(visibleControls(text));
  else
    out(text);
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

// A relative path as typed ("./notes\\a.md" on Windows) in the form records keep; anything else
// (absolute, "..", a URL) as it was, for the record's own rules to judge.
std::string typedOrAsIs(const std::string& path) {
  if (safeRel(path)) return path;
  return typedRelPath(path).value_or(path);
}

// The source lines of a record with each path line in the form records keep; other lines, and
// the text around each line, untouched.
std::string typedSources(const std::string& sources) {
  std::string out;
  std::size_t start = 0;
  while (start <= sources.size()) {
    std::size_t nl = sources.find('\n', start);
    std::string line = sources.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::string_view piece = trimSpace(line);
    std::string_view rest = piece.starts_with("repo:") ? piece.substr(5) : piece;
    if (!rest.empty() && !rest.starts_with("https://") && !rest.starts_with("http://")) {
      std::string typed = typedOrAsIs(std::string(rest));
      std::size_t at = static_cast<std::size_t>(rest.data() - line.data());
      line.replace(at, rest.size(), typed);
    }
    out += line;
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// What every handler gets: the command word, its options and the hub.
struct Invocation {
  const std::string& command;
  const Options& options;
  const App& app;
};

Result<void> recordCommand(const Invocation& in) {
  const Options& o = in.options;
  // the decoder never sees more than 1 MiB
  ASSIGN_OR_RETURN(auto data, readInput(1048576));
  // a pipe from PowerShell or a file saved by Notepad may come with a byte-order mark, or as UTF-16
  ASSIGN_OR_RETURN(auto input, decodeInput(textFromBytes(std::move(data))));
  input.Kind = in.command;
  input.Sources = typedSources(input.Sources);
  std::optional<Attachment> attachment;
  if (!o.file.empty()) {
    // a pipe or device named here would block or never end
    ASSIGN_OR_RETURN(auto file, File::openRead(o.file));
    ASSIGN_OR_RETURN(auto a, openAttachment(baseName(o.file), file));
    attachment = std::move(a);
  }
  ASSIGN_OR_RETURN(auto rec, save(in.app, o.area, o.project, attachment, std::move(input)));
  out(jsonDump(savedJson(rec)) + "\n");
  return {};
}

Result<void> listCommand(const Invocation& in) {
  ASSIGN_OR_RETURN(auto list, projects(in.app));
  outHubText(jsonDump(projectsJson(list)) + "\n");
  // listed all the same; the document that could not be read is named where the user looks for why
  for (const auto& p : list)
    if (p.DocError) writeShown(Stream::Err, "无法读取：" + p.DocError->message + "\n");
  return {};
}

Result<void> weekCommand(const Invocation& in) {
  ASSIGN_OR_RETURN(auto text, week(in.app));
  outHubText(text);
  return {};
}

Result<void> searchCommand(const Invocation& in) {
  const Options& o = in.options;
  if (o.q.empty()) return fail("请用 -q 填写要查找的内容");
  // -area has a default for the record commands; here only a given one narrows the search
  ASSIGN_OR_RETURN(auto hits, search(in.app, o.q, o.given.contains("area") ? o.area : "", o.project));
  outHubText(searchText(hits));
  return {};
}

Result<void> continueCommand(const Invocation& in) {
  ASSIGN_OR_RETURN(auto b, brief(in.app, in.options.area, in.options.project));
  outHubText(b.Text);
  return {};
}

Result<void> projectCommand(const Invocation& in) {
  RETURN_IF_ERROR(init(in.app));
  return addProject(in.app, in.options.area, in.options.project, typedOrAsIs(in.options.repo));
}

Result<void> syncCommand(const Invocation& in) {
  const Options& o = in.options;
  ASSIGN_OR_RETURN(auto eng, Engine::create(in.app.Areas));
  if (in.command == "status") {
    auto st = eng->status();
    out(jsonDump(toJson(st)) + "\n");
    // the report says what failed; a script learns it from the exit status too
    if (!st.Error.empty()) return fail("");
    return {};
  }
  if (in.command == "unpair") return eng->pair(o.device, "", "", {});
  if (o.areas.empty()) return fail("请用 -areas 指定共享资料区");
  return eng->pair(o.device, o.name, o.address, splitComma(o.areas));
}

// Progress goes to standard error and only to a terminal, one line rewritten in place.
Result<void> waitSyncCommand(const Invocation& in) {
  const Options& o = in.options;
  ASSIGN_OR_RETURN(auto eng, Engine::create(in.app.Areas));
  const bool terminal = isTerminal(Stream::Err);
  bool shown = false;
  auto progress = [&](const std::vector<Delivery>& devices) {
    if (!terminal) return;
    std::string line;
    for (const auto& d : devices)
      if (!d.done()) line += (line.empty() ? "" : "，") + deliveryLine(d);
    write(Stream::Err, "\r" + line + "\x1b[K");
    shown = true;
  };
  auto done = eng->waitDelivered(o.area, std::chrono::seconds(std::max(o.timeout, 0L)), progress);
  if (shown) write(Stream::Err, "\r\x1b[K");
  if (!done) return std::move(done).error();
  std::string lines;
  for (const auto& d : *done) lines += deliveryLine(d) + "\n";
  out(lines);
  return {};
}

Result<void> backupCommand(const Invocation& in) {
  if (in.options.out.empty()) return fail("请通过 -out 指定备份文件");
  ASSIGN_OR_RETURN(auto password, passphraseFor(Purpose::Backup));
  // an interrupted backup removes its temporary file before it ends
  Context ctx = Context::background();
  InterruptScope scope(ctx);
  return backup(ctx, in.app, in.options.out, password);
}

Result<void> restoreCommand(const Invocation& in) {
  const Options& o = in.options;
  if (o.in.empty() || o.out.empty()) return fail("请填写 -in 备份文件和 -out 新目录");
  fixLocalZone();
  ASSIGN_OR_RETURN(auto password, passphraseFor(Purpose::Restore));
  // an interrupted restore removes its half-unpacked folder before it ends
  Context ctx = Context::background();
  InterruptScope scope(ctx);
  return restore(ctx, o.in, o.out, password);
}

Result<void> serveCommand(const Invocation& in) {
  RETURN_IF_ERROR(init(in.app));
  Context ctx = Context::background();
  InterruptScope scope(ctx);
  return serve(ctx, in.app, static_cast<int>(in.options.port), !in.options.noSync);
}

struct Command {
  std::string_view name;
  bool listed;  // named in the help text
  Result<void> (*handler)(const Invocation&);
};

// In the order the help text names them; those not listed work all the same.
constexpr Command kCommands[] = {
    {"init", true, [](const Invocation& in) { return init(in.app); }},
    {"project", true, projectCommand},
    {"list", true, listCommand},
    {"week", true, weekCommand},
    {"search", true, searchCommand},
    {kindInfo(RecordKind::Capture).word, true, recordCommand},
    {kindInfo(RecordKind::End).word, true, recordCommand},
    {"continue", true, continueCommand},
    {kindInfo(RecordKind::Decide).word, true, recordCommand},
    {kindInfo(RecordKind::Review).word, true, recordCommand},
    {"status", true, syncCommand},
    {"pair", true, syncCommand},
    {"unpair", false, syncCommand},
    {"wait-sync", true, waitSyncCommand},
    {"backup", true, backupCommand},
    {"restore", true, restoreCommand},
    {"mcp", true, [](const Invocation& in) { return serveMcp(in.app, kVersionNumber); }},
    {"serve", true, serveCommand},
};

std::string helpText() {
  std::string names;
  for (const auto& c : kCommands)
    if (c.listed) names += std::string(names.empty() ? "" : " | ") + std::string(c.name);
  return "线记 Threadle · " + names + "\n使用 threadle <命令> -h 查看选项。记录命令从标准输入读取 JSON。\n";
}

}  // namespace

Result<void> run(const std::vector<std::string>& args) {
  std::string command = args.empty() ? "serve" : args[0];
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());

  if (command == "version" || command == "--version") {
    out(std::string("Threadle ") + kVersionNumber + "\n");
    return {};
  }
  if (command == "help" || command == "--help") {
    out(helpText());
    return {};
  }
  ASSIGN_OR_RETURN(auto home, homeDir());
  Options o;
  o.hub = getEnv("THREADLE_HUB");
  if (o.hub.empty()) o.hub = home + "/kestrel/Hub";

  ASSIGN_OR_RETURN(auto parsed, parseOptions(command, rest, o));
  if (parsed.help) return {};
  if (!parsed.rest.empty()) return fail("出现未知参数");

  ASSIGN_OR_RETURN(auto hub, absPath(o.hub));
  ASSIGN_OR_RETURN(auto areas, loadRegistry(hub, command == "init" ? o.areas : ""));
  const App app{hub, std::move(areas)};

  for (const auto& c : kCommands)
    if (c.name == command) return c.handler(Invocation{command, o, app});
  return fail("未知命令，请运行 threadle help");
}

}  // namespace threadle

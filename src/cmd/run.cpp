#include "cmd/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "backup/backup.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "brief/brief.h"
#include "cmd/flags.h"
#include "hub/app.h"
#include "hub/json_form.h"
#include "hub/project.h"
#include "hub/registry.h"
#include "base/root.h"
#include "hub/save.h"
#include "mcp/mcp.h"
#include "sync/engine.h"
#include "web/server.h"

namespace threadle {

namespace {

constexpr const char* kVersionNumber = "0.1.0";
constexpr const char* kHelp =
    "线记 Threadle · init | project | list | week | capture | end | continue | decide | review | status | pair | "
    "backup | restore | mcp | serve\n使用 threadle <命令> -h 查看选项。记录命令从标准输入读取 JSON。";

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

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

// Standard input through a 1 MiB limit: the decoder never sees more.
Result<std::string> readStdinLimited() {
  constexpr std::size_t limit = 1048576;
  std::string data;
  char buf[65536];
  while (data.size() < limit) {
    ssize_t n = ::read(0, buf, std::min(sizeof buf, limit - data.size()));
    if (n > 0) data.append(buf, static_cast<std::size_t>(n));
    else if (n == 0) break;
    else if (errno != EINTR) return errnoError("read stdin", errno);
  }
  return data;
}

Result<void> recordCommand(const App& app, const std::string& kind, const Options& o) {
  auto data = readStdinLimited();
  if (!data) return std::move(data).error();
  auto input = decodeInput(*data);
  if (!input) return std::move(input).error();
  input->Kind = kind;
  std::optional<Attachment> attachment;
  if (!o.file.empty()) {
    // a pipe or device named here would block or never end
    auto file = openRegularPath(o.file);
    if (!file) return std::move(file).error();
    auto a = openAttachment(baseName(o.file), file->fd.get());
    if (!a) return std::move(a).error();
    attachment = std::move(*a);
  }
  auto rec = save(app, o.area, o.project, attachment, std::move(*input));
  if (!rec) return std::move(rec).error();
  out(jsonDump(savedJson(*rec)) + "\n");
  return {};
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
    out(std::string(kHelp) + "\n");
    return {};
  }
  auto home = homeDir();
  if (!home) return std::move(home).error();
  Options o;
  o.hub = getEnv("THREADLE_HUB");
  if (o.hub.empty()) o.hub = *home + "/kestrel/Hub";

  auto parsed = parseOptions(command, rest, o);
  if (!parsed) return std::move(parsed).error();
  if (parsed->help) return {};
  if (!parsed->rest.empty()) return fail("出现未知参数");

  auto hub = absPath(o.hub);
  if (!hub) return std::move(hub).error();
  App app{*hub};
  RETURN_IF_ERROR(subjectsFor(app.Hub, command == "init" ? o.areas : ""));

  if (command == "init") return init(app);
  if (command == "project") {
    RETURN_IF_ERROR(init(app));
    return addProject(app, o.area, o.project, o.repo);
  }
  if (command == "list") {
    auto list = projects(app);
    if (!list) return std::move(list).error();
    out(jsonDump(projectsJson(*list)) + "\n");
    return {};
  }
  if (command == "week") {
    auto text = week(app);
    if (!text) return std::move(text).error();
    out(*text);
    return {};
  }
  if (command == "capture" || command == "end" || command == "decide" || command == "review")
    return recordCommand(app, command, o);
  if (command == "continue") {
    auto b = brief(app, o.area, o.project);
    if (!b) return std::move(b).error();
    out(b->Text);
    return {};
  }
  if (command == "status" || command == "pair" || command == "unpair") {
    auto eng = Engine::create();
    if (!eng) return std::move(eng).error();
    if (command == "status") {
      out(jsonDump(toJson((*eng)->status())) + "\n");
      return {};
    }
    if (command == "unpair") return (*eng)->pair(o.device, "", "", {});
    if (o.areas.empty()) return fail("请用 -areas 指定共享资料区");
    return (*eng)->pair(o.device, o.name, o.address, splitComma(o.areas));
  }
  if (command == "backup") {
    if (o.out.empty()) return fail("请通过 -out 指定备份文件");
    return backup(app.Hub, o.out, getEnv("THREADLE_BACKUP_PASSWORD"));
  }
  if (command == "restore") {
    if (o.in.empty() || o.out.empty()) return fail("请填写 -in 备份文件和 -out 新目录");
    // an interrupted restore removes its half-unpacked folder before it ends
    Context ctx = Context::background();
    InterruptScope scope(ctx);
    return restore(ctx, o.in, o.out, getEnv("THREADLE_BACKUP_PASSWORD"));
  }
  if (command == "mcp") return serveMcp(app, kVersionNumber);
  if (command == "serve") {
    RETURN_IF_ERROR(init(app));
    Context ctx = Context::background();
    InterruptScope scope(ctx);
    return serve(ctx, app, static_cast<int>(o.port), !o.noSync);
  }
  return fail("未知命令，请运行 threadle help");
}

}  // namespace threadle

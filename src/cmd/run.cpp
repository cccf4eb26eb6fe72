#include "cmd/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "backup/backup.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "brief/brief.h"
#include "cmd/flags.h"
#include "hub/app.h"
#include "hub/project.h"
#include "hub/registry.h"
#include "hub/root.h"
#include "hub/save.h"
#include "sync/engine.h"
#include "web/server.h"

namespace threadle {

namespace {

constexpr const char* kVersion = "Threadle 0.1.0";
constexpr const char* kHelp =
    "线记 Threadle · init | project | list | week | capture | end | continue | decide | review | status | pair | "
    "backup | restore | serve\n使用 threadle <命令> -h 查看选项。记录命令从标准输入读取 JSON。";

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
  nlohmann::ordered_json j;
  j["id"] = rec->ID;
  j["path"] = rec->Path;
  out(jsonDump(j) + "\n");
  return {};
}

// SIGINT/SIGTERM cancel ctx for as long as this object lives.
class InterruptScope {
 public:
  explicit InterruptScope(Context ctx) {
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    writeFd() = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      char b = 1;
      (void)!::write(writeFd(), &b, 1);
    };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    watcher_ = std::thread([ctx, fd = fds_[0]] {
      char b = 0;
      while (::read(fd, &b, 1) < 0 && errno == EINTR) {
      }
      if (b == 1) ctx.cancel();
    });
  }
  ~InterruptScope() {
    if (!watcher_.joinable()) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    char b = 2;
    (void)!::write(fds_[1], &b, 1);
    watcher_.join();
    close(fds_[0]);
    close(fds_[1]);
  }

 private:
  static int& writeFd() {
    static int fd = -1;
    return fd;
  }
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {}, oldTerm_ {};
  std::thread watcher_;
};

}  // namespace

Result<void> run(const std::vector<std::string>& args) {
  std::string command = args.empty() ? "serve" : args[0];
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());

  if (command == "version" || command == "--version") {
    out(std::string(kVersion) + "\n");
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
    nlohmann::ordered_json j = nullptr;
    for (const auto& p : *list) {
      nlohmann::ordered_json e;
      e["Area"] = p.Key.Area;
      e["Project"] = p.Key.Project;
      e["Repo"] = p.Repo;
      j.push_back(e);
    }
    out(jsonDump(j) + "\n");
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
    return restore(o.in, o.out, getEnv("THREADLE_BACKUP_PASSWORD"));
  }
  if (command == "serve") {
    RETURN_IF_ERROR(init(app));
    Context ctx = Context::background();
    InterruptScope scope(ctx);
    return serve(ctx, app, static_cast<int>(o.port), !o.noSync);
  }
  return fail("未知命令，请运行 threadle help");
}

}  // namespace threadle

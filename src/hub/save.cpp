#include "hub/save.h"

#include <re2/re2.h>

#include <cctype>

#include "base/path.h"
#include "base/percent.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/system.h"
#include "base/time.h"
#include "base/unicode.h"
#include "hub/names.h"
#include "hub/project.h"
#include "hub/secrets.h"

namespace threadle {

namespace {

constexpr std::size_t kMaxText = 262144;
constexpr const char* kAttachmentMessage = "附件超过 32 MiB、文件名无效或含疑似密钥";
constexpr const char* kSourceMessage = "来源需为无凭据的 HTTPS 链接、资料目录相对路径或 repo:仓库内路径";
constexpr const char* kCredMessage = "凭据请使用 env:变量名 或 op://库/项目/字段";
constexpr const char* kExcludedMessage = "排除项与依据不能含控制字符";

const RE2& aliasPattern() {
  static const RE2 re("^(env:[A-Za-z_][A-Za-z0-9_]*|op://[^\\s?#]+/[^\\s?#]+/[^\\s?#]+)$");
  return re;
}

bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// The host part of an authority, with an optional port; returns the host name without the port and
// brackets, or nullopt when the host is malformed.
std::optional<std::string_view> hostName(std::string_view host) {
  std::string_view name;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos || !validPort(host.substr(close + 1))) return std::nullopt;
    name = host.substr(1, close - 1);
  } else {
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos && !validPort(host.substr(colon))) return std::nullopt;
    name = host.substr(0, colon);
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=%";
    for (unsigned char c : name)
      if (c < 0x80 && !std::isalnum(c) && allowed.find(static_cast<char>(c)) == std::string_view::npos)
        return std::nullopt;
  }
  if (!validEscapes(host)) return std::nullopt;
  return name;
}

// An absolute http(s) URL as a request target: no control bytes, a non-empty host, no user
// information, well-formed escapes in the path.
bool safeURL(std::string_view line, std::size_t schemeLen) {
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7F) return false;
  std::string_view rest = line.substr(schemeLen);  // after "https:" or "http:", starts with "//"
  auto q = rest.find('?');
  if (q != std::string_view::npos) rest = rest.substr(0, q);
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return false;
  auto name = hostName(authority);
  if (!name || name->empty()) return false;
  return validEscapes(path);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Grows s without zero-filling the new part, which read() overwrites at once.
void growUninitialized(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [](char*, std::size_t size) { return size; });
  // A 32 MiB buffer is otherwise touched in 8,192 page faults, which dominate the read.
  preferLargePages(s.data(), s.size());
}

// The stored file name is "<16 hex digits>-<name>", and a file name has at most 255 bytes.
constexpr std::size_t kMaxAssetName = 255 - 17;

// The valid name as stored and recorded, shortened at a character boundary to fit the file system,
// keeping the extension. 80 characters can still take 320 bytes.
std::string fitName(const std::string& name) {
  if (name.size() <= kMaxAssetName) return name;
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
  auto cut = [](std::string_view s, std::size_t bytes) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
      nextCodePoint(s, i);
      if (i > bytes) break;
      end = i;
    }
    // what ends the name must not be white space or a dot
    std::string_view head = trimSpace(s.substr(0, end));
    while (head.ends_with('.')) head = trimSpace(head.substr(0, head.size() - 1));
    return std::string(head);
  };
  if (ext.size() < kMaxAssetName) {
    std::string stem = cut(std::string_view(name).substr(0, dot), kMaxAssetName - ext.size());
    if (!stem.empty()) return stem + std::string(ext);
  }
  return cut(name, kMaxAssetName);
}

std::string spacesEscaped(std::string_view s) {
  std::string out;
  for (char c : s) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

// Whether text holds a control character other than tab and line breaks.
bool hasStrayControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const int32_t c = nextCodePoint(text, i);
    if (isControl(c) && c != '\t' && c != '\n' && c != '\r') return true;
  }
  return false;
}

// The message of the first field that holds a control character other than tab and line breaks: a
// record is shown on the terminals of every machine it reaches, where such a character can move the
// cursor, retitle the window or set the clipboard.
const char* controlRefusal(const Input& in, RecordKind kind) {
  const char* details = kind == RecordKind::End       ? "交接需要已验证的进展和下一步"
                        : kind == RecordKind::Capture ? "请填写原文、来源或添加附件"
                                                      : "请记录选择或实际结果";
  const std::pair<const std::string*, const char*> fields[] = {
      {&in.Title, "请输入 1 至 150 字的单行标题"},
      {&in.Details, details},
      {&in.Excluded, kExcludedMessage},
      {&in.Next, "交接需要已验证的进展和下一步"},
      {&in.Sources, kSourceMessage},
      {&in.Creds, kCredMessage},
      {&in.Due, "请选择有效复盘日期"},
      {&in.Parent, "请选择本项目中的决定"},
  };
  for (const auto& [text, message] : fields)
    if (hasStrayControl(*text)) return message;
  return nullptr;
}

}  // namespace

Result<Attachment> openAttachment(const std::string& name, File& file) {
  constexpr std::size_t limit = kMaxAttachment + 1;
  // Room for the whole file and the probe that finds its end, so a regular file is read without
  // growing the buffer; a pipe grows it by doubling.
  std::size_t room = 1 << 20;
  if (auto info = file.info(); info && info->type == EntryType::File) room = static_cast<std::size_t>(info->size) + 1;
  Attachment a{name, {}};
  std::size_t have = 0;
  growUninitialized(a.Data, std::min(room, limit));
  for (;;) {
    if (have == a.Data.size()) {
      if (have >= limit) break;
      growUninitialized(a.Data, std::min(have * 2, limit));
    }
    ASSIGN_OR_RETURN(auto n, file.read(a.Data.data() + have, a.Data.size() - have));
    if (n == 0) break;
    have += n;
  }
  if (have > kMaxAttachment) return fail("附件最大 32 MiB");
  a.Data.resize(have);
  return a;
}

bool aliasMatch(std::string_view line) {
  return RE2::PartialMatch(line, aliasPattern());
}

bool safeSource(std::string_view line) {
  if (line.starts_with("https://")) return safeURL(line, 6);
  if (line.starts_with("http://")) return safeURL(line, 5);
  if (line.starts_with("repo:")) line.remove_prefix(5);
  return safeRel(line);
}

Result<Record> save(const App& app, const std::string& area, const std::string& projectName,
                    const std::optional<Attachment>& attachment, Input in) {
  ASSIGN_OR_RETURN(auto proj, project(app, area, projectName));

  const auto kind = kindNamed(in.Kind);
  if (!kind) return fail("未知记录类型");
  const std::string label(kindInfo(*kind).label);

  in.Title = trimmed(in.Title);
  in.Details = trimmed(in.Details);

  if (in.Title.empty() || codePointCount(in.Title) > 150 || in.Title.find_first_of("\r\n") != std::string::npos)
    return fail("请输入 1 至 150 字的单行标题");
  if (auto message = controlRefusal(in, *kind)) return fail(message);
  if (kind == RecordKind::End && (trimSpace(in.Next).empty() || in.Details.empty()))
    return fail("交接需要已验证的进展和下一步");
  if ((kind == RecordKind::Decide || kind == RecordKind::Review) && in.Details.empty())
    return fail("请记录选择或实际结果");
  if (kind == RecordKind::Capture && in.Details.empty() && trimSpace(in.Sources).empty() && !attachment)
    return fail("请填写原文、来源或添加附件");
  if (kind == RecordKind::Decide && !validDate(in.Due)) return fail("请选择有效复盘日期");
  if (kind == RecordKind::Review) {
    ASSIGN_OR_RETURN(auto list, records(app, area, projectName));
    bool found = false;
    for (const auto& r : list) found = found || (r.is(RecordKind::Decide) && r.ID == in.Parent);
    if (!found) return fail("请选择本项目中的决定");
  }
  if (in.Details.size() + in.Sources.size() + in.Next.size() + in.Excluded.size() > kMaxText)
    return fail("单条文字超过 256 KiB，请改用附件");
  // A stray byte in the attachment's name is stored as the replacement character that the record holds,
  // or the record would point at a file that is not there.
  const std::string givenName = attachment ? toValidUtf8(attachment->Name) : std::string();
  const std::string storedName = fitName(givenName);
  // Every text that lands in the record or in a file name, so nothing secret-looking is stored.
  if (secretMatch(in.Title + "\n" + in.Details + "\n" + in.Sources + "\n" + in.Next + "\n" + in.Excluded + "\n" +
                  in.Creds + "\n" + in.Due + "\n" + in.Parent + "\n" + storedName))
    return fail(kSecretMessage);
  const auto sources = lines(in.Sources);
  for (const auto& s : sources)
    if (!safeSource(s)) return fail(kSourceMessage);
  const auto creds = lines(in.Creds);
  for (const auto& c : creds)
    if (!aliasMatch(c)) return fail(kCredMessage);

  ASSIGN_OR_RETURN(auto dir, directory(app, area, projectName, Create::No));

  const Instant created = now();
  ASSIGN_OR_RETURN(auto random, randomBytes(8));

  Record rec;
  rec.ID = formatUTC(created, "%Y%m%dT%H%M%SZ") + "-" + hexLower(random);
  rec.Kind = in.Kind;
  rec.Created = created;
  rec.Title = in.Title;
  rec.Sources = sources;
  rec.Creds = creds;
  rec.Due = in.Due;
  rec.Parent = in.Parent;

  if (kind == RecordKind::End && !proj.Repo.empty()) {
    // A repository that is not on this machine simply leaves no commit.
    auto where = repoLocation(app, proj.Repo);
    if (where) rec.SHA = git(*where, {"rev-parse", "--verify", "HEAD"});
  }

  if (attachment) {
    if (attachment->Data.size() > kMaxAttachment || !validName(givenName)) return fail(kAttachmentMessage);
    if (secretMatch(attachment->Data)) return fail(kAttachmentMessage);
    RETURN_IF_ERROR(dir.mkdirAll("附件"));
    rec.Asset = "附件/" + hexLower(sha256(attachment->Data).substr(0, 8)) + "-" + storedName;
    auto stored = publish(dir, rec.Asset, attachment->Data, IfExists::Fail);
    if (!stored && stored.error().kind != ErrorKind::Exists) return std::move(stored).error();
  }

  std::string body = "# " + in.Title;
  body += section("记录", in.Details);
  body += section("排除项与依据", in.Excluded);
  body += section("下一步", in.Next);
  if (!sources.empty()) body += section("来源", "- " + join(sources, "\n- "));
  if (!rec.Asset.empty()) body += section("附件", "[打开附件](<../" + spacesEscaped(rec.Asset) + ">)");

  const std::string doc = writeDoc(metaYaml(rec), body);
  // only the credentials have no limit of their own: a record that could not be read back is refused
  if (doc.size() > kMaxDocFile) return fail("单条文字超过 256 KiB，请改用附件");
  RETURN_IF_ERROR(dir.mkdirAll(label));
  const std::string name = kind == RecordKind::Capture ? hexLower(sha256(body)) : rec.ID;
  rec.Path = label + "/" + name + ".md";
  rec.Body = std::move(body);

  auto published = publish(dir, rec.Path, doc, IfExists::Fail);
  if (published) return rec;
  if (kind != RecordKind::Capture || published.error().kind != ErrorKind::Exists) return std::move(published).error();
  // The same capture was saved before: hand back the stored one.
  ASSIGN_OR_RETURN(auto data, readDocFile(dir, rec.Path));
  Record stored;
  auto storedBody = parseDoc(data, stored);
  if (!storedBody) return wrap(dir.named(rec.Path) + ": ", std::move(storedBody).error());
  stored.Body = std::move(*storedBody);
  stored.Path = rec.Path;
  return stored;
}

}  // namespace threadle

#include "hub/save.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "base/file.h"
#include "base/path.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/testing/os.h"
#include "hub/project.h"
#include "hub/registry.h"
#include "testing.h"

namespace threadle {
namespace {

using testing::fsPath;
using testing::listDir;
using testing::makeFifo;
using testing::readFile;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

TEST(Aliases, Table) {
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {
      {"env:TOKEN", true},         {"env:_x9", true},       {"env:9x", false},      {"env:", false},
      {"env:A-B", false},          {"ENV:TOKEN", false},    {"env:A B", false},     {"op://v/i/f", true},
      {"op://库/项目/字段", true}, {"op://a/b/c/d", true},  {"op://v/i", false},    {"op://v//f", false},
      {"op://v/i/f?x", false},     {"op://v/i/f#x", false}, {"op://v/i /f", false}, {" env:A", false},
      {"env:A\n", false},          {"token", false},        {"op:///i/f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(aliasMatch(c.line), c.want);
  }
}

TEST(Sources, Table) {
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"https://example.com/a/b?q=1#frag", true},
      {"http://example.com/x", true},
      {"https://example.com:8443/x", true},
      {"https://[::1]:80/x", true},
      {"https://例子.中国/路径", true},
      {"https://example.com/a%20b", true},
      {"HTTPS://example.com", false},
      {"https://user@example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://@example.com/", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:80/", false},
      {"https://example.com:x/", false},
      {"https://exa mple.com/", false},
      {"https://example.com/%zz", false},
      {"https://example.com/\x01", false},
      {"https://[::1/", false},
      {"ftp://example.com/x", false},
      {"notes/a.md", true},
      {"资料/文件 1.pdf", true},
      {"repo:src/main.cpp", true},
      {"repo:", false},
      {"repo:repo:x", false},
      {"repo:../x", false},
      {"notes/../a.md", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {"c:x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(safeSource(c.line), c.want);
  }
}

const char* const kSourceMessage = "来源需为无凭据的 HTTPS 链接、资料目录相对路径或 repo:仓库内路径";
const char* const kCredMessage = "凭据请使用 env:变量名 或 op://库/项目/字段";

class Save : public ::testing::Test {
 protected:
  void SetUp() override {
    app.Hub = t / "kestrel/Hub";
    std::filesystem::create_directories(app.Hub);
    ASSERT_TRUE(addProject(app, "个人", "p", ""));
    dir = app.Hub + "/个人/项目/p";
  }
  Result<Record> saveInput(Input in, std::optional<Attachment> a = std::nullopt, const std::string& project = "p") {
    return save(app, "个人", project, a, std::move(in));
  }
  std::vector<std::string> files() { return listDir(dir, true); }
  TempDir t;
  App app;
  std::string dir;
};

TEST_F(Save, RefusalsInOrder) {
  struct Case {
    const char* name;
    Input in;
    std::string message;
  };
  const std::string big(262144, 'x');
  std::string han151;
  for (int i = 0; i < 151; ++i) han151 += "字";
  const Case cases[] = {
      {"kind", {.Kind = "note", .Title = ""}, "未知记录类型"},
      {"kind upper", {.Kind = "END", .Title = "t"}, "未知记录类型"},
      {"empty title", {.Kind = "end", .Title = " \n "}, "请输入 1 至 150 字的单行标题"},
      {"two lines", {.Kind = "capture", .Title = "a\nb", .Details = "x"}, "请输入 1 至 150 字的单行标题"},
      {"cr", {.Kind = "capture", .Title = "a\rb", .Details = "x"}, "请输入 1 至 150 字的单行标题"},
      {"151", {.Kind = "capture", .Title = han151, .Details = "x"}, "请输入 1 至 150 字的单行标题"},
      // control characters other than tab and line breaks, with the message of their field
      {"osc title", {.Kind = "capture", .Title = "a\x1b]0;owned\x07", .Details = "x"}, "请输入 1 至 150 字的单行标题"},
      {"nul details",
       {.Kind = "capture", .Title = "t", .Details = std::string("a\0b", 3)},
       "请填写原文、来源或添加附件"},
      {"esc details, handoff",
       {.Kind = "end", .Title = "t", .Details = "\x1b[2J", .Next = "n"},
       "交接需要已验证的进展和下一步"},
      {"c1 details, decision",
       {.Kind = "decide", .Title = "t", .Details = "a\u009b31m", .Due = "2027-01-15"},
       "请记录选择或实际结果"},
      {"del excluded",
       {.Kind = "capture", .Title = "t", .Details = "x", .Excluded = "a\x7f"},
       "排除项与依据不能含控制字符"},
      {"bell next", {.Kind = "capture", .Title = "t", .Details = "x", .Next = "\a"}, "交接需要已验证的进展和下一步"},
      {"esc source", {.Kind = "capture", .Title = "t", .Sources = "notes/\x1b.md"}, kSourceMessage},
      {"esc cred", {.Kind = "capture", .Title = "t", .Details = "x", .Creds = "op://v/\x1b/f"}, kCredMessage},
      {"vertical tab due", {.Kind = "capture", .Title = "t", .Details = "x", .Due = "\v"}, "请选择有效复盘日期"},
      {"form feed parent", {.Kind = "capture", .Title = "t", .Details = "x", .Parent = "\f"}, "请选择本项目中的决定"},
      {"end without next",
       {.Kind = "end", .Title = "t", .Details = "done", .Next = " \n"},
       "交接需要已验证的进展和下一步"},
      {"end without details",
       {.Kind = "end", .Title = "t", .Details = " ", .Next = "n"},
       "交接需要已验证的进展和下一步"},
      {"decide without text", {.Kind = "decide", .Title = "t", .Due = "2027-01-15"}, "请记录选择或实际结果"},
      {"review without text", {.Kind = "review", .Title = "t"}, "请记录选择或实际结果"},
      {"empty capture",
       {.Kind = "capture", .Title = "t", .Details = " ", .Sources = "\n \n"},
       "请填写原文、来源或添加附件"},
      {"no due", {.Kind = "decide", .Title = "t", .Details = "d"}, "请选择有效复盘日期"},
      {"feb 30", {.Kind = "decide", .Title = "t", .Details = "d", .Due = "2027-02-30"}, "请选择有效复盘日期"},
      {"short", {.Kind = "decide", .Title = "t", .Details = "d", .Due = "2027-2-3"}, "请选择有效复盘日期"},
      {"space after", {.Kind = "decide", .Title = "t", .Details = "d", .Due = "2027-01-15 "}, "请选择有效复盘日期"},
      {"month 13", {.Kind = "decide", .Title = "t", .Details = "d", .Due = "2027-13-01"}, "请选择有效复盘日期"},
      {"not leap", {.Kind = "decide", .Title = "t", .Details = "d", .Due = "2100-02-29"}, "请选择有效复盘日期"},
      {"no parent", {.Kind = "review", .Title = "t", .Details = "d", .Parent = ""}, "请选择本项目中的决定"},
      {"too long",
       {.Kind = "capture", .Title = "t", .Details = big, .Excluded = "y"},
       "单条文字超过 256 KiB，请改用附件"},
      {"secret title",
       {.Kind = "capture", .Title = "AKIAIOSFODNN7EXAMPLE", .Details = "x"},
       "检测到疑似密钥原值，请用凭据别名代替"},
      {"secret source",
       {.Kind = "capture", .Title = "t", .Sources = "https://x.com/?k=ghp_" + std::string(30, 'a')},
       "检测到疑似密钥原值，请用凭据别名代替"},
      {"secret cred",
       {.Kind = "capture", .Title = "t", .Details = "x", .Creds = "sk-" + std::string(40, 'a')},
       "检测到疑似密钥原值，请用凭据别名代替"},
      {"secret in next",
       {.Kind = "capture", .Title = "t", .Details = "x", .Next = "-----BEGIN RSA PRIVATE KEY-----"},
       "检测到疑似密钥原值，请用凭据别名代替"},
      // stored unchanged for every kind, so checked for every kind
      {"secret due",
       {.Kind = "capture", .Title = "t", .Details = "x", .Due = "AKIAIOSFODNN7EXAMPLE"},
       "检测到疑似密钥原值，请用凭据别名代替"},
      {"secret parent",
       {.Kind = "end", .Title = "t", .Details = "d", .Next = "n", .Parent = "ghp_" + std::string(30, 'a')},
       "检测到疑似密钥原值，请用凭据别名代替"},
      {"source",
       {.Kind = "capture", .Title = "t", .Sources = "ok.md\n../up.md"},
       "来源需为无凭据的 HTTPS 链接、资料目录相对路径或 repo:仓库内路径"},
      {"source userinfo",
       {.Kind = "capture", .Title = "t", .Sources = "https://u@x.com/"},
       "来源需为无凭据的 HTTPS 链接、资料目录相对路径或 repo:仓库内路径"},
      // a password is a secret wherever it is written
      {"source password",
       {.Kind = "capture", .Title = "t", .Sources = "https://u:p@x.com/"},
       "检测到疑似密钥原值，请用凭据别名代替"},
      {"database url in details",
       {.Kind = "capture", .Title = "t", .Details = "postgres://admin:S3cr3t@host/db"},
       "检测到疑似密钥原值，请用凭据别名代替"},
      {"cred",
       {.Kind = "capture", .Title = "t", .Details = "x", .Creds = "env:A\n\nop://v/i"},
       "凭据请使用 env:变量名 或 op://库/项目/字段"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = saveInput(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"项目.md"}));

  auto missing = save(app, "个人", "none", std::nullopt, Input{.Kind = "nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  auto badArea = save(app, "其他", "p", std::nullopt, Input{.Kind = "capture"});
  ASSERT_FALSE(badArea);
  EXPECT_EQ(badArea.error().message, "请选择有效主体，并使用可跨平台的项目名称");
}

TEST_F(Save, TabsAndLineBreaksAreNoControlsToRefuse) {
  auto r = saveInput({.Kind = "end",
                      .Title = "a\tb",
                      .Details = "line\r\nnext\tcolumn",
                      .Excluded = "x\n\ty",
                      .Next = "n\r\n",
                      .Sources = "a.md\r\nb.md"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Title, "a\tb");
  // other scripts, symbols and emoji are no controls either
  ASSERT_TRUE(saveInput({.Kind = "capture", .Title = "标题 ✓ 😀", .Details = "€ ¥ «»"}));
}

TEST_F(Save, Limits) {
  std::string title150;
  for (int i = 0; i < 150; ++i) title150 += "字";
  auto longTitle = saveInput({.Kind = "capture", .Title = title150, .Details = "x"});
  ASSERT_TRUE(longTitle) << longTitle.error().message;
  EXPECT_EQ(longTitle->Title, title150);
  auto trailing = saveInput({.Kind = "capture", .Title = "  标题\r\n", .Details = "x"});
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->Title, "标题");

  // Details counts trimmed, the others untrimmed; title and credentials do not count
  const std::string quarter(65536, 'x');
  Input exact{.Kind = "capture",
              .Title = std::string(100, 't'),
              .Details = "  " + quarter + "\n",
              .Excluded = quarter,
              .Next = quarter,
              .Sources = std::string(65535, 'a') + " ",
              .Creds = "env:" + std::string(300000, 'A')};
  auto ok = saveInput(exact);
  ASSERT_TRUE(ok) << ok.error().message;
  exact.Next += "y";
  auto over = saveInput(exact);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "单条文字超过 256 KiB，请改用附件");

  // The largest document the texts make, every source quoted in the front matter, is read back.
  std::string quotes;
  while (quotes.size() < 262144) quotes += "\"\n";
  auto widest = saveInput({.Kind = "capture", .Title = title150, .Sources = quotes});
  ASSERT_TRUE(widest) << widest.error().message;
  const auto size = std::filesystem::file_size(fsPath(dir + "/" + widest->Path));
  EXPECT_GT(size, 1800000u);
  EXPECT_LT(size * 3, kMaxDocFile);
  auto back = readRecord(app, "个人", "p", widest->Path);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Sources.size(), 131072u);
  // Credentials have no limit of their own: a record too large to be read back is not written.
  const auto before = files();
  std::string creds;
  while (creds.size() <= kMaxDocFile) creds += "env:" + std::string(1000, 'A') + "\n";
  auto huge = saveInput({.Kind = "end", .Title = "t", .Details = "d", .Next = "n", .Creds = creds});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "单条文字超过 256 KiB，请改用附件");
  EXPECT_EQ(files(), before);
}

TEST_F(Save, HandoffRecord) {
  auto r = saveInput({.Kind = "end",
                      .Title = " 收尾 ",
                      .Details = " 测试通过 ",
                      .Excluded = "换库",
                      .Next = "发布",
                      .Sources = "notes/a.md\n\nhttps://example.com/x",
                      .Creds = "env:TOKEN\n",
                      .Due = "",
                      .Parent = ""});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Path, "交接/" + r->ID + ".md");
  EXPECT_TRUE(RE2::FullMatch(r->ID, kRecordIDPattern)) << r->ID;
  EXPECT_EQ(r->ID.substr(0, 16), formatUTC(r->Created, "%Y%m%dT%H%M%SZ"));
  EXPECT_EQ(r->Body,
            "# 收尾\n\n## 记录\n\n测试通过\n\n## 排除项与依据\n\n换库\n\n## 下一步\n\n发布\n\n## 来源\n\n"
            "- notes/a.md\n- https://example.com/x");
  EXPECT_EQ(readFile(dir + "/" + r->Path),
            "---\nid: " + r->ID + "\nkind: end\ncreated: " + formatRFC3339(r->Created) +
                "\ntitle: 收尾\nsources:\n    - notes/a.md\n    - https://example.com/x\n"
                "credentials:\n    - env:TOKEN\n---\n\n" +
                r->Body + "\n");
  auto list = records(app, "个人", "p");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, r->ID);
  EXPECT_EQ((*list)[0].Created, r->Created);
  EXPECT_EQ((*list)[0].Body, r->Body);
  EXPECT_EQ((*list)[0].Creds, std::vector<std::string>{"env:TOKEN"});

  // every handoff is a new file
  auto again = saveInput({.Kind = "end", .Title = "收尾", .Details = "测试通过", .Next = "发布"});
  ASSERT_TRUE(again);
  EXPECT_NE(again->Path, r->Path);
}

TEST_F(Save, AmbiguousTitlesRoundTrip) {
  for (const char* title : {"yes", "123", "- x", "a: b", "2027-01-15", "null", "~", "#tag", "review_on: 1"}) {
    SCOPED_TRACE(title);
    auto r = saveInput({.Kind = "capture", .Title = title, .Details = title});
    ASSERT_TRUE(r) << r.error().message;
    Meta m;
    auto body = parseDoc(readFile(dir + "/" + r->Path), m);
    ASSERT_TRUE(body);
    EXPECT_EQ(m.Title, title);
    EXPECT_EQ(*body, r->Body);
  }
  auto d = saveInput({.Kind = "decide", .Title = "选型", .Details = "PG", .Due = "2027-01-15"});
  ASSERT_TRUE(d);
  EXPECT_NE(readFile(dir + "/" + d->Path).find("\nreview_on: \"2027-01-15\"\n"), std::string::npos);
}

TEST_F(Save, CaptureIsStoredOnce) {
  Input in{.Kind = "capture", .Title = "摘录", .Details = "原文", .Sources = "a.md"};
  auto first = saveInput(in);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Path, "资料/" + hexLower(sha256(first->Body)) + ".md");
  const auto before = files();
  const std::string stored = readFile(dir + "/" + first->Path);
  auto second = saveInput(in);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Created, first->Created);
  EXPECT_EQ(second->Path, first->Path);
  EXPECT_EQ(second->Body, first->Body);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(readFile(dir + "/" + first->Path), stored);

  // a different body is a different capture
  in.Details = "原文 2";
  auto third = saveInput(in);
  ASSERT_TRUE(third);
  EXPECT_NE(third->Path, first->Path);
}

TEST_F(Save, Attachments) {
  Attachment a{"报告 v1.pdf", "%PDF content"};
  const std::string asset = "附件/" + hexLower(sha256(a.Data).substr(0, 8)) + "-报告 v1.pdf";
  auto capture = saveInput({.Kind = "capture", .Title = "附件"}, a);
  ASSERT_TRUE(capture) << capture.error().message;
  EXPECT_EQ(capture->Asset, asset);
  EXPECT_TRUE(
      capture->Body.ends_with("\n\n## 附件\n\n[打开附件](<../" + asset.substr(0, asset.size() - 7) + "%20v1.pdf>)"))
      << capture->Body;
  EXPECT_EQ(readFile(dir + "/" + asset), a.Data);
  auto handoff = saveInput({.Kind = "end", .Title = "t", .Details = "d", .Next = "n"}, a);
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->Asset, asset);
  EXPECT_EQ(listDir(dir + "/附件"), std::vector<std::string>{asset.substr(std::string("附件/").size())});

  const Attachment bad[] = {
      {".hidden", "x"},
      {"con.txt", "x"},
      {"a/b", "x"},
      {"", "x"},
      {"key.txt", "line\n-----BEGIN OPENSSH PRIVATE KEY-----\n"},
      {"x.bin", std::string(1000, '\0') + "ghp_" + std::string(36, 'Z')},
      {"big.bin", std::string(kMaxAttachment + 1, 'x')},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.Name);
    auto r = saveInput({.Kind = "capture", .Title = "t"}, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "附件超过 32 MiB、文件名无效或含疑似密钥");
  }
  EXPECT_EQ(listDir(dir + "/附件").size(), 1u);
}

TEST_F(Save, AttachmentNamesAreStoredAsRecordedAndFit) {
  auto times = [](const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name, stored;
  };
  const Case cases[] = {
      {"报告.pdf", "报告.pdf"},
      // the record can only hold valid UTF-8, so the file is stored under that name too
      {"a\xff\xfe"
       "b.txt",
       "a\uFFFD\uFFFDb.txt"},
      // 80 characters, but 240 bytes after the 17 of the digest prefix are more than a file name holds
      {times("字", 80), times("字", 79)},
      {times("\U00020000", 76) + ".pdf", times("\U00020000", 58) + ".pdf"},
      // a cut right after a space does not leave the space at the end
      {times("\U00020000", 59) + " 字", times("\U00020000", 59)},
      // no room for the extension: the name itself is cut
      {"a." + times("\U00020000", 78), "a." + times("\U00020000", 59)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Attachment a{c.name, "content " + std::to_string(n++)};
    auto r = saveInput({.Kind = "capture", .Title = "t" + std::to_string(n)}, a);
    ASSERT_TRUE(r) << r.error().message;
    const std::string asset = "附件/" + hexLower(sha256(a.Data).substr(0, 8)) + "-" + c.stored;
    EXPECT_EQ(r->Asset, asset);
    EXPECT_LE(asset.size() - std::string("附件/").size(), 255u);
    EXPECT_EQ(readFile(dir + "/" + asset), a.Data);
  }
  // what is read back points at the stored files
  auto list = records(app, "个人", "p");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), std::size(cases));
  for (const auto& r : *list) EXPECT_TRUE(testing::exists(dir + "/" + r.Asset)) << r.Asset;

  // too many characters is still refused, whatever the bytes
  auto long81 = saveInput({.Kind = "capture", .Title = "t"}, Attachment{times("字", 81), "x"});
  ASSERT_FALSE(long81);
  EXPECT_EQ(long81.error().message, "附件超过 32 MiB、文件名无效或含疑似密钥");
  // the name lands in the record and the file name, so the secret check covers it
  auto secret = saveInput({.Kind = "capture", .Title = "t"}, Attachment{"AKIAIOSFODNN7EXAMPLE.pdf", "x"});
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message, "检测到疑似密钥原值，请用凭据别名代替");
}

TEST(OpenAttachment, SizeLimit) {
  TempDir t;
  for (std::size_t size : {std::size_t{0}, kMaxAttachment, kMaxAttachment + 1}) {
    SCOPED_TRACE(size);
    writeFile(t / "f", std::string(size, 'a'));
    auto file = File::openRead(t / "f");
    ASSERT_TRUE(file);
    auto a = openAttachment("f", *file);
    if (size <= kMaxAttachment) {
      ASSERT_TRUE(a);
      EXPECT_EQ(a->Data.size(), size);
      EXPECT_EQ(a->Name, "f");
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message, "附件最大 32 MiB");
    }
    EXPECT_TRUE(*file);  // still open: the owner closes it
  }
  // a folder, a pipe or a device never gets as far as being read
#ifdef _WIN32
  testing::ListeningPipe listening;
  ASSERT_TRUE(listening);
  const std::string pipe = listening.path(), device = "//./NUL";
#else
  makeFifo(t / "pipe");
  const std::string pipe = t / "pipe", device = "/dev/null";
#endif
  for (const std::string& path : {pipe, device, t / ""}) {
    auto f = File::openRead(path);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "open " + path + ": not a regular file");
  }
}

TEST_F(Save, Reviews) {
  ASSERT_TRUE(addProject(app, "个人", "other", ""));
  auto decision = saveInput({.Kind = "decide", .Title = "d", .Details = "x", .Due = "2028-02-29"});
  ASSERT_TRUE(decision) << decision.error().message;
  auto handoff = saveInput({.Kind = "end", .Title = "e", .Details = "x", .Next = "y"});
  ASSERT_TRUE(handoff);
  auto elsewhere = saveInput({.Kind = "decide", .Title = "d", .Details = "x", .Due = "2027-01-15"}, {}, "other");
  ASSERT_TRUE(elsewhere);

  for (const std::string& parent : {handoff->ID, elsewhere->ID, decision->ID + " ", std::string("x")}) {
    SCOPED_TRACE(parent);
    auto r = saveInput({.Kind = "review", .Title = "r", .Details = "结果", .Parent = parent});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "请选择本项目中的决定");
  }
  auto review = saveInput({.Kind = "review", .Title = "r", .Details = "结果", .Parent = decision->ID});
  ASSERT_TRUE(review) << review.error().message;
  EXPECT_EQ(review->Parent, decision->ID);
  EXPECT_EQ(review->Path, "复盘/" + review->ID + ".md");
  EXPECT_NE(readFile(dir + "/" + review->Path).find("\ndecision: " + decision->ID + "\n"), std::string::npos);

  // a damaged record makes saving a review fail with the listing's error
  writeFile(dir + "/交接/broken.md", "no front matter");
  auto broken = saveInput({.Kind = "review", .Title = "r", .Details = "结果", .Parent = decision->ID});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "个人/项目/p/交接/broken.md: 记录缺少元数据");
}

TEST_F(Save, HandoffRecordsTheRepositoryHead) {
  const std::string work = t / "kestrel";
  const std::string head = testing::makeRepo(work + "/code/repo");
  ASSERT_EQ(head.size(), 40u);

  ASSERT_TRUE(addProject(app, "个人", "withrepo", "code/repo"));
  Input in{.Kind = "end", .Title = "t", .Details = "d", .Next = "n"};
  auto r = saveInput(in, std::nullopt, "withrepo");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->SHA, head);
  const std::string doc = readFile(app.Hub + "/个人/项目/withrepo/" + r->Path);
  EXPECT_NE(doc.find("\ngit_commit: " + r->SHA + "\n"), std::string::npos);

  // other kinds record no commit
  auto capture = saveInput({.Kind = "capture", .Title = "t", .Details = "d"}, std::nullopt, "withrepo");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->SHA, "");

  // not on this machine, outside the work directory, or not a repository: saved without a commit
  std::filesystem::create_directories(t / "elsewhere");
  std::filesystem::create_directory_symlink(t / "elsewhere", work + "/code/out");
  std::filesystem::create_directories(work + "/code/plain");
  for (const char* repo : {"code/missing", "code/out", "code/plain"}) {
    SCOPED_TRACE(repo);
    ASSERT_TRUE(addProject(app, "个人", std::string("r-") + baseName(repo), repo));
    auto saved = saveInput(in, std::nullopt, std::string("r-") + baseName(repo));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->SHA, "");
    EXPECT_EQ(readFile(app.Hub + "/个人/项目/r-" + baseName(repo) + "/" + saved->Path).find("git_commit"),
              std::string::npos);
  }

  // a synced project document pointing at a repository that came with it into the hub
  testing::makeRepo(app.Hub + "/个人/tools");
  writeFile(app.Hub + "/个人/项目/synced/项目.md", "---\nrepo: Hub/个人/tools\n---\n");
  auto synced = saveInput(in, std::nullopt, "synced");
  ASSERT_TRUE(synced) << synced.error().message;
  EXPECT_EQ(synced->SHA, "");
}

}  // namespace
}  // namespace threadle

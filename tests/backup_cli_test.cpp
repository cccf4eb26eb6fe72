// backup and restore as commands, against the real peers: Debian's age (driven through a
// pseudo-terminal, since it reads passphrases from a terminal only), zip and unzip.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/testing/os.h"
#include "terminal.h"
#include "testing.h"

namespace threadle::testing {
namespace {

namespace fs = std::filesystem;

// Reads n bytes at offset at as a little-endian number, so the bytes 01 02 give 0x0201. at()
// throws when the archive is shorter.
uint64_t le(const std::string& s, std::size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// flags is the general-purpose bit field. dateTime and localDateTime are the DOS time and date
// from the central and local headers. extras sums the central extra and comment lengths and the
// local extra length.
struct ZipEntry {
  std::string name;
  uint64_t flags, dateTime, localDateTime, extras;
};

// The central directory of a small archive, with what each local header says about dates.
std::vector<ZipEntry> centralDirectory(const std::string& z) {
  std::vector<ZipEntry> out;
  // Searching backwards for the end-of-central-directory signature finds it. Offset 10 holds the
  // entry count and offset 16 the start of the central directory.
  std::size_t end = z.rfind(std::string("PK\5\6", 4));
  if (end == std::string::npos) return out;
  std::size_t p = le(z, end + 16, 4);
  for (uint64_t i = 0, n = le(z, end + 10, 2); i < n; ++i) {
    // In a central header, the name, extra and comment lengths sit at 28, 30 and 32, and the local
    // header's offset at 42. In the local header, the time sits at 10 and the extra length at 28.
    std::size_t nameLen = le(z, p + 28, 2), extraLen = le(z, p + 30, 2), commentLen = le(z, p + 32, 2);
    std::size_t local = le(z, p + 42, 4);
    out.push_back({z.substr(p + 46, nameLen), le(z, p + 8, 2), le(z, p + 12, 4), le(z, local + 10, 4),
                   extraLen + commentLen + le(z, local + 28, 2)});
    // The next header follows 46 fixed bytes plus the name, extra and comment.
    p += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

// A hub with two areas, and all that a backup leaves out.
class BackupCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string blob;
    // 100,000 binary bytes from a fixed formula, the same on every run.
    for (int i = 0; i < 100000; ++i) blob.push_back(static_cast<char>((i * 7919) >> 3));
    // files holds what a restore must return byte for byte. Everything else written below is left
    // out of the backup.
    files = {
        {".threadle-subjects.json", "[\n  \"个人\",\n  \"工作\"\n]"},
        {"个人/.obsidian/app.json", "{}"},
        {"个人/项目/p/a.md", "# 交接\n\n下一步：备份\n"},
        {"个人/项目/p/附件/blob.bin", blob},
    };
    for (const auto& [rel, data] : files) writeFile(hub + "/" + rel, data);
    // An empty folder must survive as its own directory entry ("个人/项目/p/空/" in kNames).
    fs::create_directories(fsPath(hub + "/个人/项目/p/空"));
    fs::create_directories(fsPath(hub + "/工作/项目"));
    // From here on nothing appears in kNames: hub-level files, an unregistered folder, the sync
    // tool's markers, versions and temporaries, a temporary file and a symlink.
    writeFile(hub + "/.obsidian/workspace.json", "{}");
    writeFile(hub + "/top.md", "x");
    writeFile(hub + "/未登记/x.md", "x");
    writeFile(hub + "/个人/.stignore", ".td-*.tmp\n");
    fs::create_directories(fsPath(hub + "/个人/.stfolder"));
    writeFile(hub + "/个人/.stversions/a.md", "old");
    writeFile(hub + "/个人/.syncthing.a.md.tmp", "x");
    writeFile(hub + "/个人/项目/p/.td-0011223344556677.tmp", "x");
    ASSERT_TRUE(links.make("a.md", hub + "/个人/项目/p/link.md", LinkKind::File));
  }

  std::vector<std::string> env(const std::string& password) const {
    // HOME points into the temporary folder, so the command reads nothing from the real home.
    return {"HOME=" + t.path(), "THREADLE_HUB=" + hub, "THREADLE_BACKUP_PASSWORD=" + password};
  }

  // The restored tree holds exactly the backed-up names with the same bytes.
  void expectRestored(const std::string& root) {
    std::vector<std::string> want;
    // kNames marks folders with a trailing '/', which listDir does not show, so the slash is
    // stripped before comparing.
    for (const auto& n : kNames) want.push_back(n.ends_with('/') ? n.substr(0, n.size() - 1) : n);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listDir(root, true), want);
    for (const auto& [rel, data] : files) EXPECT_EQ(readFile(root + "/" + rel), data) << rel;
  }

  TempDir t;
  Links links;
  std::string hub = t / "Hub";
  std::map<std::string, std::string> files;
  // The exact order the central directory must list, each folder before its contents.
  const std::vector<std::string> kNames = {
      ".threadle-subjects.json",   "个人/",           "个人/.obsidian/",
      "个人/.obsidian/app.json",   "个人/项目/",      "个人/项目/p/",
      "个人/项目/p/a.md",          "个人/项目/p/空/", "个人/项目/p/附件/",
      "个人/项目/p/附件/blob.bin", "工作/",           "工作/项目/",
  };
};

TEST_F(BackupCli, OurBackupOpensWithAgeAndUnzip) {
  const std::string pass = "correct horse 电池 ";
  // on a terminal, progress shows on standard error; a set passphrase is not asked for
  auto b = runOnTerminal(threadleBin(), {"backup", "-out", t / "b.age"}, env(pass), countOf("备份口令："), {});
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_EQ(b.out.find("备份口令："), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("备份："), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("4 个文件"), std::string::npos) << b.out;

  std::string file = readFile(t / "b.age");
  // 22 is the length of "age-encryption.org/v1\n", so this cuts at the end of the first stanza
  // line. In age's scrypt stanza, that line ends with the work factor, here 18.
  std::string stanza = file.substr(0, file.find('\n', 22));
  EXPECT_TRUE(stanza.starts_with("age-encryption.org/v1\n-> scrypt ")) << stanza;
  EXPECT_TRUE(stanza.ends_with(" 18")) << stanza;

  auto d = runAge({"-d", "-o", t / "b.zip", t / "b.age"}, pass);
  ASSERT_EQ(d.status, 0) << d.out;
  auto u = runProgram("unzip", {"-t", t / "b.zip"});
  EXPECT_EQ(u.status, 0) << u.out << u.err;
  auto entries = centralDirectory(readFile(t / "b.zip"));
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    // Zero times in both headers and no extra fields keep the archive free of dates and platform
    // data.
    EXPECT_EQ(e.dateTime, 0u) << e.name;
    EXPECT_EQ(e.localDateTime, 0u) << e.name;
    EXPECT_EQ(e.extras, 0u) << e.name;
    bool ascii = std::all_of(e.name.begin(), e.name.end(), [](char c) { return (unsigned char)c < 0x80; });
    // Bit 11, the UTF-8 name flag, is set only for names with a byte at or above 0x80.
    // ".threadle-subjects.json" gives 0 and "个人/" gives 1.
    EXPECT_EQ((e.flags >> 11) & 1, ascii ? 0u : 1u) << e.name;
  }
  EXPECT_EQ(names, kNames);
  auto info = runProgram("zipinfo", {t / "b.zip"});
  EXPECT_EQ(info.status, 0);
  std::size_t zeroDated = 0;  // zipinfo shows a zero DOS date and time this way
  for (std::size_t p = 0; (p = info.out.find(" 80-000-00 00:00 ", p)) != std::string::npos; ++p) ++zeroDated;
  // One zero-dated line is expected per entry.
  EXPECT_EQ(zeroDated, kNames.size()) << info.out;

  // back with our restore: not a terminal, so nothing on standard error
  auto r = runThreadle({"restore", "-in", t / "b.age", "-out", t / "R"}, env(pass));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  expectRestored(t / "R");
  // or from a pipe, read as it comes
  auto piped = runThreadle({"restore", "-in", "/dev/stdin", "-out", t / "P"}, env(pass), file);
  ASSERT_EQ(piped.status, 0) << piped.err;
  expectRestored(t / "P");

  // refusals: nothing is created beside the target
  std::string factor23 = file;
  // Raising the scrypt work factor from 18 to 23 must be refused with the same message as a wrong
  // passphrase.
  factor23.replace(factor23.find(" 18\n"), 4, " 23\n");
  writeFile(t / "f23.age", factor23);
  auto before = listDir(t.path());
  struct Case {
    std::string name, in, password, out, err;
  } cases[] = {
      {"wrong passphrase", t / "b.age", "wrong", t / "W", "线记 · 备份口令不正确或文件格式不受支持\n"},
      {"work factor 23", t / "f23.age", pass, t / "W", "线记 · 备份口令不正确或文件格式不受支持\n"},
      {"existing target, missing file", t / "none.age", pass, t / "R", "线记 · 恢复目标需指定一个尚不存在的新目录\n"},
      {"no passphrase", t / "b.age", "", t / "W", "线记 · 请设置 THREADLE_BACKUP_PASSWORD\n"},
      {"a folder", hub, pass, t / "W", "线记 · -in 指向的是文件夹，不是备份文件\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = runThreadle({"restore", "-in", c.in, "-out", c.out}, env(c.password));
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err, c.err);
    // before is a snapshot of the temporary folder, so a refusal that left a file or folder behind
    // fails here.
    EXPECT_EQ(listDir(t.path()), before);
  }
  // The same output name again: backup refuses to overwrite an existing file.
  auto again = runThreadle({"backup", "-out", t / "b.age"}, env(pass));
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "线记 · 请选择新的备份文件名\n");
  // An output inside the hub is refused as well, and the check below confirms nothing was left
  // behind.
  auto inside = runThreadle({"backup", "-out", hub + "/个人/b.age"}, env(pass));
  EXPECT_EQ(inside.err, "线记 · 备份文件请放在资料目录之外\n");
  EXPECT_EQ(listDir(t.path()), before);
}

TEST_F(BackupCli, NoteNamedForAnotherPlatformIsSkippedNotFatal) {
#ifdef _WIN32
  const std::string note = "会议纪要.";  // NTFS holds it; Windows' ordinary paths drop the dot
#else
  const std::string note = "会议 10:30.md";  // legal here, not on Windows
#endif
  writeFile(hub + "/个人/项目/p/" + note, "made elsewhere");
  auto b = runThreadle({"backup", "-out", t / "b.age"}, env("pw"));
  ASSERT_EQ(b.status, 0) << b.err;
  // The unrestorable name is reported on stderr while the backup still succeeds. The restored tree
  // then equals kNames, which lacks the note.
  EXPECT_EQ(b.err, "备份已跳过（文件名无法在各平台恢复）：个人/项目/p/" + note + "\n");
  auto r = runThreadle({"restore", "-in", t / "b.age", "-out", t / "R"}, env("pw"));
  ASSERT_EQ(r.status, 0) << r.err;
  expectRestored(t / "R");
}

TEST_F(BackupCli, ArchiveFromZipAndAgeRestores) {
  const std::string pass = "peer passphrase";
  // Info-ZIP stores Unix modes and times; only names and bytes come back, with owner-only modes
  auto z = runProgram("zip", {"-qr", t / "peer.zip", ".threadle-subjects.json", "个人", "工作"}, {}, "", hub);
  ASSERT_EQ(z.status, 0) << z.err;
  auto e = runAge({"-p", "-o", t / "peer.age", t / "peer.zip"}, pass);
  ASSERT_EQ(e.status, 0) << e.out;
  auto r = runThreadle({"restore", "-in", t / "peer.age", "-out", t / "R"}, env(pass));
  ASSERT_EQ(r.status, 0) << r.err;
  // zip -r keeps what our backup leaves out; the archive is restored as it is
  EXPECT_TRUE(exists(t / "R/个人/.stignore"));
  EXPECT_TRUE(exists(t / "R/个人/项目/p/link.md"));  // zip followed the link: a plain copy
  EXPECT_FALSE(fs::is_symlink(t / "R/个人/项目/p/link.md"));
  for (const auto& [rel, data] : files) EXPECT_EQ(readFile(t / "R/" + rel), data) << rel;
  // Whatever Unix modes zip stored, a restored file comes back owner read-write only and a folder
  // owner-only.
  EXPECT_EQ(fs::status(t / "R/个人/项目/p/a.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(t / "R/个人/项目").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(BackupCli, UnsetPassphraseIsAskedForOnTheTerminal) {
  // The bare name with no '=' stands for the variable left unset, as against env(""), which sets
  // it empty.
  const std::vector<std::string> unset = {"HOME=" + t.path(), "THREADLE_HUB=" + hub, "THREADLE_BACKUP_PASSWORD"};
  const std::string pass = "终端 口令";
  // The confirmation prompt contains this text too, so a backup that asks twice counts 2.
  const auto asked = countOf("备份口令：");  // "再次输入备份口令：" counts too
  auto b = runOnTerminal(threadleBin(), {"backup", "-out", t / "b.age"}, unset, asked, {pass});
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_EQ(asked(b.out), 2u) << b.out;
  EXPECT_NE(b.out.find("再次输入备份口令："), std::string::npos) << b.out;
  // The typed passphrase must not be echoed to the terminal.
  EXPECT_EQ(b.out.find(pass), std::string::npos) << "echoed: " << b.out;
  // the same passphrase opens it, from the variable or typed once on the terminal
  auto r = runThreadle({"restore", "-in", t / "b.age", "-out", t / "R"}, env(pass));
  ASSERT_EQ(r.status, 0) << r.err;
  expectRestored(t / "R");
  auto typed = runOnTerminal(threadleBin(), {"restore", "-in", t / "b.age", "-out", t / "R2"}, unset, asked, {pass});
  ASSERT_EQ(typed.status, 0) << typed.out;
  // A restore asks only once, since nothing is confirmed.
  EXPECT_EQ(asked(typed.out), 1u) << typed.out;
  expectRestored(t / "R2");

  const std::vector<std::string> backupArgs = {"backup", "-out", t / "new.age"};
  const std::vector<std::string> restoreArgs = {"restore", "-in", t / "b.age", "-out", t / "new"};
  struct Case {
    std::string name;
    std::vector<std::string> args, env, answers;
    std::size_t prompts;
    std::string message;
  } cases[] = {
      {"two different answers", backupArgs, unset, {pass, pass + " "}, 2, "两次输入的口令不一致"},
      {"empty answer, not asked again", backupArgs, unset, {""}, 1, "备份口令不能为空"},
      {"empty answer to restore", restoreArgs, unset, {""}, 1, "备份口令不能为空"},
      {"wrong answer to restore", restoreArgs, unset, {"别的"}, 1, "备份口令不正确或文件格式不受支持"},
      {"set to empty: not asked", backupArgs, env(""), {pass}, 0, "请设置 THREADLE_BACKUP_PASSWORD"},
  };
  auto before = listDir(t.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = runOnTerminal(threadleBin(), c.args, c.env, asked, c.answers);
    EXPECT_EQ(x.status, 1) << x.out;
    EXPECT_EQ(asked(x.out), c.prompts) << x.out;
    // Messages on the terminal end in "\r\n" because the terminal's output processing turns each
    // newline into CR LF.
    EXPECT_NE(x.out.find("线记 · " + c.message + "\r\n"), std::string::npos) << x.out;
    EXPECT_EQ(listDir(t.path()), before);
  }
  // without a terminal nothing is asked: scripts fail as they always did
  for (const auto& args : {backupArgs, restoreArgs}) {
    auto x = runThreadle(args, unset);
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err, "线记 · 请设置 THREADLE_BACKUP_PASSWORD\n");
  }
  EXPECT_EQ(listDir(t.path()), before);
}

}  // namespace
}  // namespace threadle::testing

// Every command that takes a path, with each form a user types it in, run from a current folder
// that is not the target's parent: the result lands where the path says, and nowhere else. Forms
// that only Windows has (backslashes, drive letters, the verbatim prefix) run there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "base/root.h"
#include "base/testing/os.h"
#include "testing.h"

namespace threadle::testing {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// The path as a user of this system writes it.
std::string native(std::string p) {
  std::replace(p.begin(), p.end(), '/', kSep);
  return p;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

#ifdef _WIN32
void walk(const Root& root, const std::string& rel, std::set<std::string>& out) {
  auto entries = root.list(rel);
  EXPECT_TRUE(entries) << entries.error().message;
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    out.insert(path);
    if (e.type == EntryType::Dir) walk(root, path, out);
  }
}
#endif

// Every path beneath root, relative to it; long ones too. mingw's directory iterator cannot read a
// verbatim path, so there the walk goes through folder handles, which reach any length.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
#ifdef _WIN32
  auto r = Root::open(root);
  EXPECT_TRUE(r) << r.error().message;
  if (r) walk(*r, "", out);
#else
  std::error_code ec;
  const fs::path base = exactPath(root);
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(utf8Path(it->path().lexically_relative(base)));
#endif
  return out;
}

// Read through the exact (on Windows verbatim) path: its "/" form would not open there.
std::string contents(const std::string& path) {
  std::ifstream in(exactPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(exactPath(path), ec);
}

// Where a form leads: a typed path and the place it names (empty: the form is refused).
struct Place {
  std::string typed, want;
};

class PathForms : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& dir :
         {cwd, cwd + "/子 目录", t / "工作 目录/兄 弟", apart, deep, hub + "/资料 夹", work + "/仓库 夹"})
      fs::create_directories(exactPath(dir));
    ASSERT_GT(deep.size() + 12, 260u);
    ASSERT_EQ(run({"project", "-project", "项 目"}).status, 0);
    before = tree(t.path());
  }

  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return runThreadle(args, env, input, cwd);
  }

  // The forms of a path to a new entry, each named name plus its own number and suffix, relative
  // to the current folder where they are relative. A file the user names never ends in a
  // separator: that form is refused for it.
  std::vector<std::pair<std::string, Place>> forms(const std::string& name, const std::string& suffix,
                                                   bool file) const {
    using Make = std::function<Place(const std::string& leaf)>;
    std::vector<std::pair<std::string, Make>> makes = {
        {"absolute",
         [&](auto& l) {
           return Place{apart + "/" + l, apart + "/" + l};
         }},
        {"relative",
         [&](auto& l) {
           return Place{"子 目录/" + l, cwd + "/子 目录/" + l};
         }},
        {"up a folder",
         [&](auto& l) {
           return Place{"../兄 弟/" + l, t / "工作 目录/兄 弟/" + l};
         }},
        {"dot",
         [&](auto& l) {
           return Place{"./子 目录/" + l, cwd + "/子 目录/" + l};
         }},
        {"trailing separator",
         [&](auto& l) {
           return Place{native(apart + "/" + l) + kSep, file ? "" : apart + "/" + l};
         }},
        {"longer than 260",
         [&](auto& l) {
           return Place{native(deep + "/" + l), deep + "/" + l};
         }},
#ifdef _WIN32
        {"absolute with \\",
         [&](auto& l) {
           return Place{native(apart + "/" + l), apart + "/" + l};
         }},
        {"relative with \\",
         [&](auto& l) {
           return Place{"子 目录\\" + l, cwd + "/子 目录/" + l};
         }},
        {"up a folder with \\",
         [&](auto& l) {
           return Place{"..\\兄 弟\\" + l, t / "工作 目录/兄 弟/" + l};
         }},
        {"dot with \\",
         [&](auto& l) {
           return Place{".\\子 目录\\" + l, cwd + "/子 目录/" + l};
         }},
        // as Windows reads it: against that drive's current folder, here this one
        {"drive-relative",
         [&](auto& l) {
           return Place{cwd.substr(0, 2) + "子 目录\\" + l, cwd + "/子 目录/" + l};
         }},
        {"verbatim",
         [&](auto& l) {
           return Place{"\\\\?\\" + native(apart + "/" + l), apart + "/" + l};
         }},
#endif
    };
    std::vector<std::pair<std::string, Place>> out;
    for (const auto& [form, make] : makes)
      out.emplace_back(form, make(name + " " + std::to_string(out.size() + 1) + suffix));
    return out;
  }

  // The forms of a path relative to the hub or the work folder, each to its own entry, and the
  // form a record keeps (empty: refused).
  std::vector<std::pair<std::string, Place>> relativeForms(const std::string& folder, const std::string& name) const {
    using Make = std::function<Place(const std::string& rel, const std::string& leaf)>;
    std::vector<std::pair<std::string, Make>> makes = {
        {"absolute",
         [&](auto&, auto& l) {
           return Place{apart + "/" + l, ""};
         }},
        {"relative",
         [&](auto& r, auto&) {
           return Place{r, r};
         }},
        {"up a folder",
         [&](auto& r, auto&) {
           return Place{"../" + r, ""};
         }},
        {"dot",
         [&](auto& r, auto&) {
           return Place{"./" + r, r};
         }},
        {"trailing separator",
         [&](auto& r, auto&) {
           return Place{r + "/", r};
         }},
        {"longer than 260",
         [&](auto&, auto& l) {
           return Place{longRel + "/" + l, longRel + "/" + l};
         }},
#ifdef _WIN32
        {"absolute with \\",
         [&](auto&, auto& l) {
           return Place{native(apart + "/" + l), ""};
         }},
        {"relative with \\",
         [&](auto& r, auto&) {
           return Place{native(r), r};
         }},
        {"up a folder with \\",
         [&](auto& r, auto&) {
           return Place{"..\\" + native(r), ""};
         }},
        {"dot with \\",
         [&](auto& r, auto&) {
           return Place{".\\" + native(r), r};
         }},
        {"trailing \\",
         [&](auto& r, auto&) {
           return Place{native(r) + "\\", r};
         }},
        {"drive-relative",
         [&](auto& r, auto&) {
           return Place{cwd.substr(0, 2) + native(r), ""};
         }},
        {"verbatim",
         [&](auto&, auto& l) {
           return Place{"\\\\?\\" + native(apart + "/" + l), ""};
         }},
#endif
    };
    std::vector<std::pair<std::string, Place>> out;
    for (const auto& [form, make] : makes) {
      const std::string leaf = name + " " + std::to_string(out.size() + 1);
      out.emplace_back(form, make(folder + "/" + leaf, leaf));
    }
    return out;
  }

  // What the last command added: only want itself and what lies beneath it (and, given, beneath
  // also), relative to the test's folder.
  void expectOnlyAdded(const std::string& want, const std::string& also = "") {
    auto after = tree(t.path());
    const std::string rel = want.substr(t.path().size() + 1);
    const std::string alsoRel = also.empty() ? "" : also.substr(t.path().size() + 1) + "/";
    EXPECT_TRUE(after.contains(rel)) << rel;
    for (const auto& p : after) {
      if (before.contains(p)) continue;
      EXPECT_TRUE(p == rel || p.starts_with(rel + "/") || (!alsoRel.empty() && p.starts_with(alsoRel)))
          << "also made: " << p;
    }
    before = std::move(after);
  }
  void expectNothingAdded() {
    auto after = tree(t.path());
    for (const auto& p : after) EXPECT_TRUE(before.contains(p)) << "made: " << p;
  }

  TempDir t;
  const std::string cwd = t / "工作 目录/当前 位置";
  const std::string apart = t / "目标 甲";
  const std::string longRel =
      "长 路径 一/很长很长的文件夹名字 第二层 有空格/很长很长的文件夹名字 第三层 有空格/"
      "很长很长的文件夹名字 第四层 有空格/很长很长的文件夹名字 第五层 有空格/"
      "很长很长的文件夹名字 第六层 有空格/很长很长的文件夹名字 第七层 有空格/"
      "很长很长的文件夹名字 第八层 有空格/很长很长的文件夹名字 第九层 有空格/"
      "很长很长的文件夹名字 第十层 有空格/很长很长的文件夹名字 第十一层 有空格/"
      "很长很长的文件夹名字 第十二层 有空格";
  const std::string deep = t / longRel;
  const std::string work = t / "中 心";
  const std::string hub = work + "/资料 库";
  const std::string project = hub + "/个人/项目/项 目";
  std::vector<std::string> env{kHomeVariable + "=" + t.path(), "THREADLE_HUB=" + hub,
                               "THREADLE_BACKUP_PASSWORD=口令 一"};
  std::set<std::string> before;
};

TEST_F(PathForms, Hub) {
  for (const auto& [form, at] : forms("资料 库", "", false)) {
    SCOPED_TRACE(form + ": " + at.typed);
    auto r = run({"init", "-hub", at.typed});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(isFolder(at.want + "/个人/项目"));
    expectOnlyAdded(at.want);
  }
}

TEST_F(PathForms, Attachment) {
  for (const auto& [form, at] : forms("附件", ".txt", true)) {
    SCOPED_TRACE(form + ": " + at.typed);
    const std::string data = "附件内容 " + form;
    // the file itself, also where the form names none
    const std::string path = at.want.empty() ? at.typed.substr(0, at.typed.size() - 1) : at.want;
    const std::string leaf = path.substr(path.find_last_of("/\\") + 1);
    writeFile(at.want.empty() ? apart + "/" + leaf : at.want, data);
    before = tree(t.path());
    auto r = run({"capture", "-project", "项 目", "-file", at.typed}, "{\"Title\":" + jsonString(form) + "}");
    if (at.want.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.starts_with("线记 · open " + at.typed + ": ")) << r.err;
      expectNothingAdded();
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    std::string stored;
    for (const auto& name : listDir(project + "/附件"))
      if (name.ends_with("-" + leaf)) stored = project + "/附件/" + name;
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(contents(stored), data);
    expectOnlyAdded(stored, project);
  }
}

TEST_F(PathForms, BackupAndRestore) {
  const auto backups = forms("备份", ".age", false), targets = forms("恢复", "", false);
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const auto& [form, out] = backups[i];
    SCOPED_TRACE(form + ": " + out.typed);
    auto b = run({"backup", "-out", out.typed});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(contents(out.want).starts_with("age-encryption.org/v1\n"));
    expectOnlyAdded(out.want);

    std::string in = out.typed;
    if (form == "trailing separator") {
      // a file named with a separator after it is no file
      auto r = run({"restore", "-in", in, "-out", targets[i].second.typed});
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.starts_with("线记 · open " + in + ": ")) << r.err;
      expectNothingAdded();
      in = out.want;
    }
    const Place& to = targets[i].second;
    auto r = run({"restore", "-in", in, "-out", to.typed});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contents(to.want + "/个人/项目/项 目/项目.md"), contents(project + "/项目.md"));
    expectOnlyAdded(to.want);
    // and the same again is refused: the folder is there now
    auto again = run({"restore", "-in", in, "-out", to.typed});
    EXPECT_EQ(again.err, "线记 · 恢复目标需指定一个尚不存在的新目录\n");
  }
}

// A record's sources are relative to the hub, a project's repository to the hub's parent: the
// relative forms are kept in the one form records store, the others refused.
TEST_F(PathForms, SourcesAndRepository) {
  for (const auto& [form, at] : relativeForms("资料 夹", "来源")) {
    SCOPED_TRACE(form + ": " + at.typed);
    if (!at.want.empty()) writeFile(hub + "/" + at.want, "x");
    before = tree(t.path());
    auto r = run({"end", "-project", "项 目"},
                 "{\"Title\":\"交接\",\"Details\":\"d\",\"Next\":\"n\",\"Sources\":" + jsonString(at.typed) + "}");
    if (at.want.empty()) {
      EXPECT_EQ(r.err, "线记 · 来源需为无凭据的 HTTPS 链接、资料目录相对路径或 repo:仓库内路径\n");
      expectNothingAdded();
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    expectOnlyAdded(project + "/交接");
    auto c = run({"continue", "-project", "项 目"});
    EXPECT_NE(c.out.find("- 已找到来源 · " + at.want + "\n"), std::string::npos) << c.out;
  }

  int n = 0;
  for (const auto& [form, at] : relativeForms("仓库 夹", "仓库")) {
    SCOPED_TRACE(form + ": " + at.typed);
    const std::string name = "仓 " + std::to_string(++n);
    if (!at.want.empty()) fs::create_directories(exactPath(work + "/" + at.want));
    before = tree(t.path());
    auto r = run({"project", "-project", name, "-repo", at.typed});
    if (at.want.empty()) {
      EXPECT_EQ(r.err, "线记 · 仓库位置须填写相对工作目录的路径\n");
      expectNothingAdded();
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    auto list = run({"list"});
    EXPECT_NE(
        list.out.find("{\"Area\":\"个人\",\"Project\":" + jsonString(name) + ",\"Repo\":" + jsonString(at.want) + "}"),
        std::string::npos)
        << list.out;
    ASSERT_EQ(run({"end", "-project", name}, R"({"Title":"交接","Details":"d","Next":"n"})").status, 0);
    expectOnlyAdded(hub + "/个人/项目/" + name);
    // found where it was said to be: not a repository, so no commit, but not missing either
    auto c = run({"continue", "-project", name});
    EXPECT_NE(c.out.find("本次交接未记录 Git 提交"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("本机缺少仓库"), std::string::npos) << c.out;
  }
}

}  // namespace
}  // namespace threadle::testing

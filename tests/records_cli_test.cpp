// The commands project, list and the record commands, run as the built executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "base/testing/os.h"
#include "testing.h"

using namespace threadle::testing;

namespace {

class RecordsCli : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return runThreadle(args, env, input, t.path());
  }
  // A record command on the project p of the default area.
  RunResult record(const std::string& kind, const std::string& json, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{kind, "-project", "p"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, json);
  }
  void makeProject(const std::string& name = "p", const std::string& repo = "") {
    auto r = run({"project", "-project", name, "-repo", repo});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string projectDir(const std::string& name = "p") { return hub + "/个人/项目/" + name; }

  TempDir t;
  std::string hub = t / "kestrel/Hub";
  std::vector<std::string> env{"THREADLE_HUB=" + hub, "HOME=" + t.path()};
};

const std::regex kResult(R"re(\{"id":"([0-9]{8}T[0-9]{6}Z-[a-f0-9]{16})","path":"([^"]+)"\}\n)re");

TEST_F(RecordsCli, ProjectAndList) {
  auto empty = run({"list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "null\n");

  makeProject("报告");
  EXPECT_EQ(readFile(projectDir("报告") + "/项目.md"), "---\nrepo: \"\"\n---\n\n# 报告\n\n归属 · 个人\n");
  auto again = run({"project", "-project", "报告", "-repo", "code/x"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "线记 · 同一主体下已存在这个项目\n");
  auto badRepo = run({"project", "-project", "x", "-repo", "../x"});
  EXPECT_EQ(badRepo.err, "线记 · 仓库位置须填写相对工作目录的路径\n");
  auto badArea = run({"project", "-area", "其他", "-project", "x"});
  EXPECT_EQ(badArea.err, "线记 · 请选择有效主体，并使用可跨平台的项目名称\n");

  ASSERT_EQ(run({"project", "-area", "公司经营", "-project", "a&b", "-repo", "code/<x>"}).status, 0);
  makeProject("alpha", "code/alpha");
  auto list = run({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "[{\"Area\":\"个人\",\"Project\":\"alpha\",\"Repo\":\"code/alpha\"},"
            "{\"Area\":\"个人\",\"Project\":\"报告\",\"Repo\":\"\"},"
            "{\"Area\":\"公司经营\",\"Project\":\"a\\u0026b\",\"Repo\":\"code/\\u003cx\\u003e\"}]\n");

  // a damaged document leaves its project listed without a repository, named on standard error
  struct Case {
    std::string doc, err;
  } cases[] = {
      {"---\nrepo: /abs\n---\n", "个人/项目/beta/项目.md: 项目仓库路径无效"},
      {"# beta\n", "个人/项目/beta/项目.md: 项目文档缺少元数据"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    writeFile(projectDir("beta") + "/项目.md", c.doc);
    auto damaged = run({"list"});
    EXPECT_EQ(damaged.status, 0);
    EXPECT_NE(damaged.out.find("{\"Area\":\"个人\",\"Project\":\"beta\",\"Repo\":\"\"}"), std::string::npos)
        << damaged.out;
    EXPECT_NE(damaged.out.find("\"Project\":\"alpha\""), std::string::npos) << damaged.out;
    EXPECT_EQ(damaged.err, "无法读取：" + c.err + "\n");
  }
  // as Notepad saves it
  writeFile(projectDir("beta") + "/项目.md", "\xef\xbb\xbf---\r\nrepo: code/beta\r\n---\r\n\r\n# beta\r\n");
  auto bom = run({"list"});
  EXPECT_EQ(bom.status, 0) << bom.err;
  EXPECT_NE(bom.out.find("{\"Area\":\"个人\",\"Project\":\"beta\",\"Repo\":\"code/beta\"}"), std::string::npos)
      << bom.out;
}

TEST_F(RecordsCli, JsonInput) {
  makeProject();
  struct Case {
    std::string name, kind, json, err;  // err empty: saved
  };
  const std::string prefix = "线记 · 读取 JSON: ";
  const Case cases[] = {
      {"keys without letter case", "capture", R"({"title":"T1","DETAILS":"d","sOuRcEs":"a.md"})", ""},
      {"kind from the command word", "capture", R"({"Kind":"decide","Title":"T2","Details":"d"})", ""},
      {"only the first value", "capture", R"({"Title":"T3","Details":"d"} {"Title": garbage)", ""},
      {"null leaves a field empty", "capture", R"({"Title":null,"Details":"d"})",
       "线记 · 请输入 1 至 150 字的单行标题\n"},
      {"unknown key", "capture", R"({"Title":"t","Repo":"x"})", prefix},
      {"number", "capture", R"({"Title":1})", prefix},
      {"bool", "capture", R"({"Title":true})", prefix},
      {"object value", "capture", R"({"Title":{"a":"b"}})", prefix},
      {"array value", "capture", R"({"Sources":["a.md"]})", prefix},
      {"not an object", "capture", R"(["t"])", prefix},
      {"a string", "capture", R"("t")", prefix},
      {"empty input", "capture", "", prefix},
      {"cut off", "capture", R"({"Title":"t")", prefix},
      {"malformed", "capture", R"({Title:"t"})", prefix},
      {"end needs next", "end", R"({"Title":"t","Details":"d"})", "线记 · 交接需要已验证的进展和下一步\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = record(c.kind, c.json);
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(r.out, m, kResult)) << r.out;
      EXPECT_TRUE(m[2].str().starts_with("资料/")) << m[2];
      EXPECT_TRUE(exists(projectDir() + "/" + m[2].str()));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
  }
  auto unknown = record("capture", R"({"Repo":"x"})");
  EXPECT_NE(unknown.err.find("Repo"), std::string::npos) << unknown.err;

  // the kind word decides the folder: a decide with JSON kind capture is a decision
  auto d = record("decide", R"({"kind":"capture","title":"选型","details":"PG","due":"2027-01-15"})");
  ASSERT_EQ(d.status, 0) << d.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(d.out, m, kResult));
  EXPECT_EQ(m[2].str(), "决策/" + m[1].str() + ".md");
  EXPECT_NE(readFile(projectDir() + "/" + m[2].str()).find("\nkind: decide\n"), std::string::npos);
}

// What PowerShell's pipes and Notepad's files bring: a byte-order mark, or UTF-16 behind one.
TEST_F(RecordsCli, JsonWithAByteOrderMarkOrInUtf16) {
  makeProject();
  const std::u16string json = u"{\"Title\":\"中文标题 𠀋\",\"Details\":\"细节\"}";
  auto utf16 = [&](bool bigEndian) {
    std::string out;
    for (char16_t u : u"\uFEFF" + json) {
      char lo = static_cast<char>(u & 0xff), hi = static_cast<char>(u >> 8);
      out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  const std::string utf8 = "{\"Title\":\"中文标题 𠀋\",\"Details\":\"细节\"}";
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8},
      {"UTF-16LE with its mark", utf16(false)},
      {"UTF-16BE with its mark", utf16(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = record("capture", c.input);
    ASSERT_EQ(saved.status, 0) << saved.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(saved.out, m, kResult)) << saved.out;
    EXPECT_NE(readFile(projectDir() + "/" + m[2].str()).find("# 中文标题 𠀋\n"), std::string::npos);
  }
  // the three are one capture: the same text however it came
  EXPECT_EQ(listDir(projectDir() + "/资料").size(), 1u);
  // a pipe that already lost the text to "?" cannot be told apart: stored as it came
  auto lost = record("capture", "{\"Title\":\"?? ?\",\"Details\":\"??\"}");
  ASSERT_EQ(lost.status, 0) << lost.err;
}

TEST_F(RecordsCli, InputLimitIsOneMebibyte) {
  makeProject();
  // an object of exactly 1 MiB decodes (and then is too long to save); one byte more is cut off
  const std::string head = R"({"Title":"t","Details":")";
  const std::string tail = R"("})";
  std::string exact = head + std::string(1048576 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 1048576u);
  auto fits = record("capture", exact);
  EXPECT_EQ(fits.err, "线记 · 单条文字超过 256 KiB，请改用附件\n");
  std::string over = head + std::string(1048577 - head.size() - tail.size(), 'x') + tail;
  auto cut = record("capture", over);
  EXPECT_EQ(cut.status, 1);
  EXPECT_TRUE(cut.err.starts_with("线记 · 读取 JSON: ")) << cut.err;
}

TEST_F(RecordsCli, Attachment) {
  makeProject();
  writeFile(t / "in/报告 v1.txt", "attached text");
  auto r = record("capture", R"({"Title":"附件"})", {"-file", "in/报告 v1.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, kResult));
  const std::string doc = readFile(projectDir() + "/" + m[2].str());
  EXPECT_NE(doc.find("\nattachment: 附件/"), std::string::npos) << doc;
  EXPECT_NE(doc.find("-报告%20v1.txt>)\n"), std::string::npos) << doc;
  auto stored = listDir(projectDir() + "/附件");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].ends_with("-报告 v1.txt"));
  EXPECT_EQ(readFile(projectDir() + "/附件/" + stored[0]), "attached text");

  auto missing = record("capture", R"({"Title":"x"})", {"-file", "in/none.txt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "线记 · open in/none.txt: No such file or directory\n");
  writeFile(t / "in/.env", "x");
  auto dotName = record("capture", R"({"Title":"x"})", {"-file", "in/.env"});
  EXPECT_EQ(dotName.err, "线记 · 附件超过 32 MiB、文件名无效或含疑似密钥\n");
  writeFile(t / "in/key.pem", "-----BEGIN EC PRIVATE KEY-----\n");
  auto secret = record("capture", R"({"Title":"x"})", {"-file", "in/key.pem"});
  EXPECT_EQ(secret.err, "线记 · 附件超过 32 MiB、文件名无效或含疑似密钥\n");
  EXPECT_EQ(listDir(projectDir() + "/附件").size(), 1u);
}

TEST_F(RecordsCli, DecodingErrorsQuoteOnlyAnExcerpt) {
  makeProject();
  const std::string prefix = "线记 · 读取 JSON: ";
  auto key = record("capture", "{\"" + std::string(100000, 'k') + "\":\"v\"}");
  EXPECT_EQ(key.err, prefix + "json: unknown field \"" + std::string(64, 'k') + "…\"\n");
  auto open = record("capture", "{\"Title\":\"" + std::string(500000, 's'));
  EXPECT_TRUE(open.err.starts_with(prefix)) << open.err.substr(0, 200);
  EXPECT_TRUE(open.err.ends_with("last read: '\"" + std::string(63, 's') + "…'\n")) << open.err.substr(0, 400);
}

// Pipes named like hub files: nothing may wait on them, so every run has a time limit. Windows keeps
// its pipes apart from folders: there only an attachment can name one.
TEST_F(RecordsCli, PipesNamedLikeHubFilesNeitherBlockNorCount) {
  auto limited = [&](const std::vector<std::string>& args, const std::string& input = "") {
    return runThreadleWithin(std::chrono::seconds(20), args, env, input, t.path());
  };
  makeProject("p");
  ASSERT_EQ(record("end", R"({"Title":"交接","Details":"d","Next":"n"})").status, 0);
#ifdef _WIN32
  ListeningPipe listening;
  ASSERT_TRUE(listening);
  const std::string pipe = listening.path();
#else
  makeFifo(projectDir("p") + "/交接/x.md");
  std::filesystem::create_directories(projectDir("q"));
  makeFifo(projectDir("q") + "/项目.md");
  makeFifo(t / "pipe.txt");
  const std::string pipe = "pipe.txt";
#endif

  auto list = limited({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
#ifdef _WIN32
  EXPECT_EQ(list.out, "[{\"Area\":\"个人\",\"Project\":\"p\",\"Repo\":\"\"}]\n");
#else
  // the project whose document is a pipe is listed, and named with the reason
  EXPECT_EQ(
      list.out,
      "[{\"Area\":\"个人\",\"Project\":\"p\",\"Repo\":\"\"},{\"Area\":\"个人\",\"Project\":\"q\",\"Repo\":\"\"}]\n");
  EXPECT_EQ(list.err, "无法读取：open 个人/项目/q/项目.md: not a regular file\n");
#endif
  auto week = limited({"week"});
  EXPECT_EQ(week.status, 0) << week.err;
  EXPECT_NE(week.out.find("· 交接 · 交接（交接/"), std::string::npos) << week.out;
  auto brief = limited({"continue", "-project", "p"});
  EXPECT_EQ(brief.status, 0) << brief.err;
  auto attach = limited({"capture", "-project", "p", "-file", pipe}, R"({"Title":"t"})");
  EXPECT_EQ(attach.status, 1);
  EXPECT_EQ(attach.err, "线记 · open " + pipe + ": not a regular file\n");
#ifndef _WIN32
  auto q = limited({"continue", "-project", "q"});
  EXPECT_EQ(q.status, 1);
  EXPECT_EQ(q.err, "线记 · open 个人/项目/q/项目.md: not a regular file\n");

  makeFifo(hub + "/.threadle-subjects.json");
  auto areas = limited({"list"});
  EXPECT_EQ(areas.status, 1);
  EXPECT_EQ(areas.err, "线记 · open .threadle-subjects.json: not a regular file\n");
#endif
}

TEST_F(RecordsCli, HandoffRecordsHead) {
  const std::string repo = t / "kestrel/code/app";
  const std::string head = makeRepo(repo);
  makeProject("p", "code/app");
  auto r = record("end", R"({"Title":"收尾","Details":"通过","Next":"发布"})");
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, kResult));
  EXPECT_EQ(m[2].str(), "交接/" + m[1].str() + ".md");
  EXPECT_NE(readFile(projectDir() + "/" + m[2].str()).find("\ngit_commit: " + head), std::string::npos);
}

TEST_F(RecordsCli, AreaOutsideTheRegistry) {
  ASSERT_EQ(run({"init", "-areas", "工作"}).status, 0);
  auto r = record("capture", R"({"Title":"t","Details":"d"})");
  EXPECT_EQ(r.err, "线记 · 请选择有效主体，并使用可跨平台的项目名称\n");
}

// Eight processes running at once with the same input; what each wrote to standard output.
std::vector<std::string> runEight(const std::string& dir, const std::string& kind, const std::string& hub) {
  const std::string input = readFile(dir + "/input.json");
  std::vector<RunResult> runs(8);
  std::vector<std::thread> threads;
  for (auto& r : runs)
    threads.emplace_back([&] { r = runThreadle({kind, "-project", "p"}, {"THREADLE_HUB=" + hub}, input, dir); });
  for (auto& th : threads) th.join();
  std::vector<std::string> outs;
  for (const auto& r : runs) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    outs.push_back(r.out);
  }
  return outs;
}

TEST_F(RecordsCli, ConcurrentSaves) {
  makeProject();
  writeFile(t / "input.json", R"({"Title":"同一份资料","Details":"原文"})");
  auto captures = runEight(t.path(), "capture", hub);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(captures[0], m, kResult)) << captures[0];
  for (const auto& out : captures) EXPECT_EQ(out, captures[0]);
  EXPECT_EQ(listDir(projectDir() + "/资料").size(), 1u);

  writeFile(t / "input.json", R"({"Title":"交接","Details":"进展","Next":"下一步"})");
  auto handoffs = runEight(t.path(), "end", hub);
  std::set<std::string> ids;
  for (const auto& out : handoffs) {
    ASSERT_TRUE(std::regex_match(out, m, kResult)) << out;
    ids.insert(m[1].str());
  }
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(listDir(projectDir() + "/交接").size(), 8u);
  // no temporary file is left behind
  for (const auto& f : listDir(projectDir(), true)) EXPECT_EQ(f.find(".td-"), std::string::npos) << f;
}

}  // namespace

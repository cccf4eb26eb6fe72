#include "base/path.h"

#include <gtest/gtest.h>

#include "base/system.h"

namespace threadle {
namespace {

TEST(Path, CleanRelBaseDirLocal) {
  struct Case {
    const char* in;
    const char* clean;
    const char* base;
    const char* dir;
  };
  const Case cases[] = {
      {"", ".", ".", "."},
      {"a/./b//c/", "a/b/c", "c", "a/b/c"},
      {"../a/..", "..", "..", "../a"},
      {"/../x", "/x", "x", "/"},
      {"/", "/", "/", "/"},
#ifdef _WIN32
      {"C:\\Users\\x\\kestrel\\Hub", "C:/Users/x/kestrel/Hub", "Hub", "C:/Users/x/kestrel"},
      {"C:/a/../..", "C:/", "..", "C:/"},
      {"c:", "c:.", ".", "c:."},
      {"C:x\\..\\y", "C:y", "y", "C:."},
      {"//host/share/a\\b", "//host/share/a/b", "b", "//host/share/a"},
      {"//host/share", "//host/share", ".", "//host/share"},
      // the verbatim forms spell the ordinary ones
      {"\\\\?\\C:\\Users\\x", "C:/Users/x", "x", "C:/Users"},
      {"\\\\?\\UNC\\host\\share\\a", "//host/share/a", "a", "//host/share/"},
#else
      {"a\\b", "a\\b", "a\\b", "."},
      {"C:/x", "C:/x", "x", "C:"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.clean);
    EXPECT_EQ(baseName(c.in), c.base);
    EXPECT_EQ(dirName(c.in), c.dir);
  }

  struct Rel {
    const char* base;
    const char* target;
    std::optional<std::string> want;
    bool local;
  };
  const Rel rels[] = {
      {"/a/b", "/a/b/c/d", "c/d", true},
      {"/a/b", "/a/x", "../x", false},
      {"/a", "b", std::nullopt, false},
      {"a", "a", ".", true},
#ifdef _WIN32
      // one drive, whatever the case of its letter or of the folders' names
      {"C:/Users/X/Hub", "c:\\users\\x\\hub\\b.age", "b.age", true},
      {"C:/Hub", "D:/Hub/b.age", std::nullopt, false},
      {"C:/Hub", "C:/Hubs/b.age", "../Hubs/b.age", false},
      {"//host/share/Hub", "//HOST/share/Hub/x", "x", true},
      {"C:/Hub", "\\\\?\\C:\\Hub\\b.age", "b.age", true},
#endif
  };
  for (const auto& r : rels) {
    SCOPED_TRACE(std::string(r.base) + " -> " + r.target);
    auto got = relPath(r.base, r.target);
    EXPECT_EQ(got, r.want);
    if (got) {
      EXPECT_EQ(isLocal(*got), r.local);
    }
  }
#ifdef _WIN32
  for (const char* outside : {"C:/x", "C:x", "/x", "\\x", "..\\x", "//h/s/x"})
    EXPECT_FALSE(isLocal(outside)) << outside;
#endif
}

TEST(Path, JoinAndTypedRelative) {
  struct Join {
    const char* dir;
    const char* rel;
    const char* want;
  };
  const Join joins[] = {
      {"/a/b", "c/d", "/a/b/c/d"},
      {"/", "x", "/x"},
      {"/a", "/x/", "/a/x"},
#ifdef _WIN32
      {"C:/", "x", "C:/x"},
      {"C:/a", "b\\c", "C:/a/b/c"},
      {"//host/share", "x", "//host/share/x"},
#endif
  };
  for (const auto& j : joins) EXPECT_EQ(joinPath(j.dir, j.rel), j.want) << j.dir << " + " << j.rel;

  struct Typed {
    const char* in;
    std::optional<std::string> want;
  };
  const Typed typed[] = {
      {"code/app", "code/app"},
      {"./code/./app/", "code/app"},
      {"代码 目录/应用 一", "代码 目录/应用 一"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"/abs/x", std::nullopt},
      {"../x", std::nullopt},
      {"a/../x", std::nullopt},
#ifdef _WIN32
      {".\\code\\app\\", "code/app"},
      {"code\\app", "code/app"},
      {"..\\x", std::nullopt},
      {"C:\\abs\\x", std::nullopt},
      {"C:/abs/x", std::nullopt},
      {"C:x", std::nullopt},
      {"\\x", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt},
      {"\\\\host\\share\\x", std::nullopt},
#else
      // not a separator here: a name of its own, for the record's rules to judge
      {"code\\app", "code\\app"},
#endif
  };
  for (const auto& c : typed) EXPECT_EQ(typedRelPath(c.in), c.want) << c.in;
}

TEST(Path, AbsPathTakesTheCurrentFolder) {
  auto cwd = currentDir();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(absPath("a/../b").value_or(""), cleanPath(*cwd + "/b"));
  EXPECT_EQ(absPath("").value_or(""), cleanPath(*cwd));
#ifdef _WIN32
  // the current folder comes "/"-separated, on a drive
  EXPECT_EQ(cwd->find('\\'), std::string::npos) << *cwd;
  ASSERT_EQ((*cwd)[1], ':') << *cwd;
  const std::string drive = cwd->substr(0, 2);
  const char other = drive[0] == 'Q' ? 'R' : 'Q';
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"D:\\notes\\", "D:/notes"},
      {"\\notes", drive + "/notes"},
      {drive + "x", cleanPath(*cwd + "/x")},
      {std::string(1, other) + ":x", std::string(1, other) + ":/x"},
      {"//host/share/a/../b", "//host/share/b"},
      {"\\\\?\\" + std::string(1, other) + ":\\a\\b\\", std::string(1, other) + ":/a/b"},
      {"x\\..\\..\\y\\", cleanPath(*cwd + "/../y")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(absPath(c.in).value_or(""), c.want);
  }
  // "D:x" as Windows reads it: against the current folder a console keeps for drive D
  setEnv(("=" + std::string(1, other) + ":").c_str(), std::string(1, other) + ":\\kept\\there");
  EXPECT_EQ(absPath(std::string(1, other) + ":x\\y").value_or(""), std::string(1, other) + ":/kept/there/x/y");
  unsetEnv(("=" + std::string(1, other) + ":").c_str());
#else
  EXPECT_EQ(absPath("/x/./y").value_or(""), "/x/y");
#endif
}

}  // namespace
}  // namespace threadle

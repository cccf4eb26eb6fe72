/*
 * Table tests for the path functions. Each case runs through posix_rules or windows_rules by
 * function pointer on every system. A case is repeated through the unqualified functions when its
 * rules are the running system's, so both tables are covered everywhere and the dispatch is
 * checked as well. joinPath, typedRelPath and absPath are tested only with the running system's
 * rules, with cases chosen by #ifdef _WIN32.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include "base/system.h"
#include "base/testing/os.h"

namespace threadle {
namespace {

// Both systems' rules are plain text work, checked on every system; the functions without a
// namespace are the running system's.
TEST(Path, CleanRelBaseDirLocal) {
  // One system's functions as plain function pointers, so a case can carry the rules it is checked
  // with. typedRelPath is not included and is tested separately below.
  struct Rules {
    std::string (*clean)(const std::string&);
    std::optional<std::string> (*rel)(const std::string&, const std::string&);
    std::string (*base)(const std::string&);
    std::string (*dir)(const std::string&);
    bool (*local)(const std::string&);
  };
  const Rules posix{posix_rules::cleanPath, posix_rules::relPath, posix_rules::baseName, posix_rules::dirName,
                    posix_rules::isLocal};
  const Rules windows{windows_rules::cleanPath, windows_rules::relPath, windows_rules::baseName, windows_rules::dirName,
                      windows_rules::isLocal};
#ifdef _WIN32
  // running aliases the table that the unqualified functions follow; cases pick it out by address
  // comparison.
  const Rules& running = windows;
#else
  const Rules& running = posix;
#endif
  // The unqualified functions, which must give the same answers as running on running's cases.
  const Rules native{cleanPath, relPath, baseName, dirName, isLocal};

  struct Case {
    const Rules& rules;
    const char* in;
    const char* clean;
    const char* base;
    const char* dir;
  };
  // For example, windows "C:/a/../.." splits into volume "C:" and rest "/a/../..". The rest is
  // absolute, so extra ".." elements are dropped and it cleans to "/", giving "C:/". baseName
  // takes the raw last element, "..". For "c:", the volume has an empty rest, which cleans to ".",
  // giving "c:.".
  const Case cases[] = {
      {posix, "", ".", ".", "."},
      {posix, "a/./b//c/", "a/b/c", "c", "a/b/c"},
      {posix, "../a/..", "..", "..", "../a"},
      {posix, "/../x", "/x", "x", "/"},
      {posix, "/", "/", "/", "/"},
      {posix, "a\\b", "a\\b", "a\\b", "."},
      {posix, "C:/x", "C:/x", "x", "C:"},
      {windows, "", ".", ".", "."},
      {windows, "a/./b//c/", "a/b/c", "c", "a/b/c"},
      {windows, "/../x", "/x", "x", "/"},
      {windows, "C:\\Users\\x\\kestrel\\Hub", "C:/Users/x/kestrel/Hub", "Hub", "C:/Users/x/kestrel"},
      {windows, "C:/a/../..", "C:/", "..", "C:/"},
      {windows, "c:", "c:.", ".", "c:."},
      {windows, "C:x\\..\\y", "C:y", "y", "C:."},
      {windows, "//host/share/a\\b", "//host/share/a/b", "b", "//host/share/a"},
      {windows, "//host/share", "//host/share", ".", "//host/share"},
      // cleaning never turns a relative path into one on a drive
      {windows, "./C:/", "./C:", "C:", "./C:"},
      {windows, "a/../c:x/y", "./c:x/y", "y", "./c:x"},
      {posix, "./C:/", "C:", "C:", "C:"},
      // the verbatim forms spell the ordinary ones
      {windows, "\\\\?\\C:\\Users\\x", "C:/Users/x", "x", "C:/Users"},
      {windows, "\\\\?\\UNC\\host\\share\\a", "//host/share/a", "a", "//host/share/"},
  };
  for (const auto& c : cases) {
    // Labels each failure with the rules and the input.
    SCOPED_TRACE(std::string(&c.rules == &posix ? "posix " : "windows ") + c.in);
    EXPECT_EQ(c.rules.clean(c.in), c.clean);
    EXPECT_EQ(c.rules.base(c.in), c.base);
    EXPECT_EQ(c.rules.dir(c.in), c.dir);
    // The native check runs only when the case's rules are the ones this build dispatches to.
    if (&c.rules == &running) {
      EXPECT_EQ(native.clean(c.in), c.clean);
      EXPECT_EQ(native.base(c.in), c.base);
      EXPECT_EQ(native.dir(c.in), c.dir);
    }
  }

  struct Rel {
    const Rules& rules;
    const char* base;
    const char* target;
    std::optional<std::string> want;
    bool local;
  };
  // POSIX compares names by case, so "/A/b" and "/a/b/c" share nothing and give "../../a/b/c".
  // Windows compares whole elements without case, so "Hub" matches "hub" but not "Hubs".
  const Rel rels[] = {
      {posix, "/a/b", "/a/b/c/d", "c/d", true},
      {posix, "/a/b", "/a/x", "../x", false},
      {posix, "/a", "b", std::nullopt, false},
      {posix, "a", "a", ".", true},
      {posix, "/A/b", "/a/b/c", "../../a/b/c", false},
      {windows, "/a/b", "/a/b/c/d", "c/d", true},
      // one drive, whatever the case of its letter or of the folders' names
      {windows, "C:/Users/X/Hub", "c:\\users\\x\\hub\\b.age", "b.age", true},
      {windows, "C:/Hub", "D:/Hub/b.age", std::nullopt, false},
      {windows, "C:/Hub", "C:/Hubs/b.age", "../Hubs/b.age", false},
      {windows, "//host/share/Hub", "//HOST/share/Hub/x", "x", true},
      {windows, "C:/Hub", "\\\\?\\C:\\Hub\\b.age", "b.age", true},
  };
  for (const auto& r : rels) {
    SCOPED_TRACE(std::string(&r.rules == &posix ? "posix " : "windows ") + r.base + " -> " + r.target);
    auto got = r.rules.rel(r.base, r.target);
    EXPECT_EQ(got, r.want);
    // isLocal is checked only when relPath produced a path.
    if (got) {
      EXPECT_EQ(r.rules.local(*got), r.local);
    }
    if (&r.rules == &running) {
      EXPECT_EQ(native.rel(r.base, r.target), r.want);
    }
  }
  // After backslashes become slashes, each of these is either rooted, starts with a drive ("C:x"
  // too), is a share, or leads with "..", so none is local.
  for (const char* outside : {"C:/x", "C:x", "/x", "\\x", "..\\x", "//h/s/x"})
    EXPECT_FALSE(windows.local(outside)) << outside;
  // On POSIX a backslash is an ordinary byte, so "..\\x" is one name and stays local.
  EXPECT_TRUE(posix.local("..\\x"));
}

TEST(Path, JoinAndTypedRelative) {
  struct Join {
    const char* dir;
    const char* rel;
    const char* want;
  };
  // "/a" + "/x/" becomes "/a//x/", which cleans to "/a/x": a rel with a leading separator is still
  // joined under dir.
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
  // typedRelPath rejects empty and "." inputs, absolute paths, volumes and any ".." element, even
  // one that cleaning would cancel ("a/../x").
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
  // An empty path resolves to the current folder itself.
  EXPECT_EQ(absPath("").value_or(""), cleanPath(*cwd));
#ifdef _WIN32
  // the current folder comes "/"-separated, on a drive
  EXPECT_EQ(cwd->find('\\'), std::string::npos) << *cwd;
  ASSERT_EQ((*cwd)[1], ':') << *cwd;
  const std::string drive = cwd->substr(0, 2);
  // A drive letter that differs from the current one: Q, or R when the current drive is Q.
  const char other = drive[0] == 'Q' ? 'R' : 'Q';
  struct Case {
    std::string in, want;
  };
  // "\notes" is rooted on the current drive. The current drive plus "x" resolves against the
  // current folder. The other drive with no kept folder resolves against its root.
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
  // An absolute POSIX path needs no current folder and is only cleaned.
  EXPECT_EQ(absPath("/x/./y").value_or(""), "/x/y");
#endif
}

}  // namespace
}  // namespace threadle

#!/usr/bin/env bash
# The platform-layer check passes on this checkout (and its build, when given one) and fails once a
# file outside src/base includes an OS header, or a library other than base's calls the system.
#   usage: tests/check_platform_test.sh [build]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-}
bash "$src/scripts/check-platform" "$src" ${build:+"$build"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/hub" "$tmp/src/base/testing" "$tmp/tests" "$tmp/fuzz" "$tmp/bench"
printf '#include <sys/stat.h>\nint x;\n' >"$tmp/src/base/ok.cpp"
printf '#include <unistd.h>\nint t;\n' >"$tmp/src/base/testing/ok_posix.cpp"
bash "$src/scripts/check-platform" "$tmp" >/dev/null
for bad in '#include <unistd.h>' '#include <cerrno>'; do
  printf '#include <string>\n%s\nint y;\n' "$bad" >"$tmp/src/hub/bad.cpp"
  if bash "$src/scripts/check-platform" "$tmp" 2>/dev/null; then
    echo "the check passed a tree with $bad in src/hub" >&2
    exit 1
  fi
done
rm "$tmp/src/hub/bad.cpp"

# Symbols: each case is one object file in the named library of an otherwise clean build.
cxx=${CXX:-c++}
printf 'int clean(int a) { return a + 1; }\n' >"$tmp/clean.cpp"
"$cxx" -c "$tmp/clean.cpp" -o "$tmp/clean.o"
# library | code | whether the check must pass
cases=(
  'libthreadle_base.a|#include <cstdlib>
const char* home() { return std::getenv("HOME"); }|pass'
  'libthreadle_base_testing.a|#include <unistd.h>
int me() { return getpid(); }|pass'
  'libthreadle_hub.a|#include <string>
int number(const std::string& s) { return std::stoi(s) + static_cast<int>(s.size()); }|pass'
  'libthreadle_hub.a|#include <cstdlib>
const char* home() { return std::getenv("HOME"); }|fail'
  'libthreadle_brief.a|#include <ctime>
long midnight(std::tm* t) { return static_cast<long>(std::mktime(t)); }|fail'
  'libthreadle_mcp.a|#include <iostream>
int first() { return std::cin.get(); }|fail'
  'libthreadle_web.a|#include <cstdio>
void say() { std::fputs("hi", stdout); }|fail'
  'libthreadle_backup.a|#include <string>
namespace threadle { struct Error {}; Error errnoError(const std::string&, int); }
threadle::Error busy() { return threadle::errnoError("lock", 11); }|fail'
)
n=0
for c in "${cases[@]}"; do
  n=$((n + 1))
  lib=${c%%|*}
  rest=${c#*|}
  want=${rest##*|}
  code=${rest%|*}
  dir="$tmp/build$n"
  mkdir -p "$dir"
  ar rcs "$dir/libthreadle_cmd.a" "$tmp/clean.o"
  printf '%s\n' "$code" >"$dir/case.cpp"
  "$cxx" -std=c++20 -c "$dir/case.cpp" -o "$dir/case.o"
  ar rcs "$dir/$lib" "$dir/case.o"
  got=pass
  bash "$src/scripts/check-platform" "$src" "$dir" >/dev/null 2>&1 || got=fail
  if [ "$got" != "$want" ]; then
    echo "case $n ($lib): the symbol check should $want on:" >&2
    echo "$code" >&2
    exit 1
  fi
done
# a build folder without the program's libraries is an error, not a pass
mkdir "$tmp/empty"
if bash "$src/scripts/check-platform" "$src" "$tmp/empty" >/dev/null 2>&1; then
  echo "the check passed an empty build folder" >&2
  exit 1
fi
echo "the check fails when it should"

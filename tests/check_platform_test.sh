#!/usr/bin/env bash
# The platform-layer check passes on this checkout and fails once a file outside src/base includes
# an OS header.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bash "$src/scripts/check-platform" "$src"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/hub" "$tmp/src/base" "$tmp/tests" "$tmp/fuzz" "$tmp/bench"
printf '#include <sys/stat.h>\nint x;\n' >"$tmp/src/base/ok.cpp"
bash "$src/scripts/check-platform" "$tmp" >/dev/null
printf '#include <string>\n#include <unistd.h>\nint y;\n' >"$tmp/src/hub/bad.cpp"
if bash "$src/scripts/check-platform" "$tmp" 2>/dev/null; then
  echo "the check passed a tree with an OS header in src/hub" >&2
  exit 1
fi
echo "the check fails when it should"

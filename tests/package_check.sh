#!/usr/bin/env bash
# The release artifacts in <dist> (scripts/windows): the Debian package's files, dependencies and
# systemd user unit, its program run from the unpacked package, and the Windows zip's contents.
set -euo pipefail
dist=$1
deb=$(ls "$dist"/threadle_*_amd64.deb)
zip=$(ls "$dist"/threadle-*-windows-x86_64.zip)
fails=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what" >&2; fails=$((fails + 1)); fi
}
files=$(dpkg-deb -c "$deb" | awk '{print $6 ($7 ? " " $7 " " $8 : "")}')
check "deb: /usr/bin/threadle" grep -qx './usr/bin/threadle -> ../lib/threadle/threadle' <<<"$files"
check "deb: the program beside its engine launcher" grep -qx './usr/lib/threadle/syncthing' <<<"$files"
check "deb: the systemd user unit" grep -qx './usr/lib/systemd/user/threadle.service' <<<"$files"
depends=$(dpkg-deb -f "$deb" Depends)
check "deb: depends on git and syncthing" grep -qE '(^|, )git, syncthing(,|$)' <<<"$depends"
check "deb: amd64" test "$(dpkg-deb -f "$deb" Architecture)" = amd64
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"
version=$(dpkg-deb -f "$deb" Version)
check "deb: the packaged program runs" test "$("$tmp/usr/bin/threadle" version)" = "Threadle $version"
check "deb: the unit starts the workstation" grep -qx 'ExecStart=/usr/bin/threadle serve' "$tmp/usr/lib/systemd/user/threadle.service"
check "deb: no retries while another account holds the port" grep -qx 'RestartPreventExitStatus=69' "$tmp/usr/lib/systemd/user/threadle.service"
names=$(unzip -Z1 "$zip")
base=$(basename "$zip" .zip)
for f in threadle.exe README.md licences/OpenSSL.txt licences/ICU.txt licences/gcc-runtime.txt; do
  check "zip: $f" grep -qx "$base/$f" <<<"$names"
done
[ "$fails" = 0 ]

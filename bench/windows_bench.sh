#!/usr/bin/env bash
# threadle.exe under wine beside the Linux build: the handoff brief on the 10,000-record fixture
# (fixture.sh) and the backup of a generated hub (as backup_bench.sh makes it), with the ratio of
# the two. The brief's target is within 10x of Linux; wine adds its own start-up and file-system
# costs to what Windows would take.
#   usage: bench/windows_bench.sh [threadle.exe] [linux threadle]
#   env: RUNS=3 RECORDS=10000 HUB_MIB=200
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
EXE=$(realpath "${1:-build-windows/threadle.exe}")
LINUX=$(realpath "${2:-build/threadle}")
RUNS=${RUNS:-3}
RECORDS=${RECORDS:-10000}
HUB_MIB=${HUB_MIB:-200}
. "$HERE/../scripts/wine-env"
. "$HERE/fixture.sh"
TMP=$(mktemp -d /tmp/windows-bench-XXXXXX)
trap 'rm -rf "$TMP"' EXIT
export TZ=UTC THREADLE_BACKUP_PASSWORD="bench passphrase"
win() { printf 'Z:%s' "$1" | tr / '\\'; }
# ms <command...>: median wall time of RUNS runs, in ms
ms() {
  local t=()
  for _ in $(seq "$RUNS"); do
    local s=$(date +%s%N)
    "$@" >/dev/null || { echo "windows_bench: failed: $*" >&2; exit 1; }
    t+=($((($(date +%s%N) - s) / 1000000)))
  done
  printf '%s\n' "${t[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

hub=$TMP/c/kestrel/Hub
new_project "$hub" 个人 bench
write_records "$hub/个人/项目/bench" "$RECORDS" 1
mkdir -p "$hub/资料" && for s in 0 1 2 3; do echo x >"$hub/资料/来源-$s.md"; done
empty=$(ms wine "$EXE" version)
lc=$(ms "$LINUX" continue -hub "$hub" -project bench)
wc=$(ms wine "$EXE" continue -hub "$(win "$hub")" -project bench)

# the backup bench's hub, made by its own generator
sed -n "/^make_hub() {/,/^}/p" "$HERE/backup_bench.sh" >"$TMP/make_hub.sh"
. "$TMP/make_hub.sh"
make_hub "$TMP/hub" "$HUB_MIB" >/dev/null
files=$(find "$TMP/hub" -type f | wc -l)
lb=$(ms bash -c 'rm -f "$2"; "$0" backup -hub "$1" -out "$2"' "$LINUX" "$TMP/hub" "$TMP/l.age")
# the output is removed by its Linux name: rm cannot read the Z: form that the exe is given
wb=$(ms bash -c 'rm -f "$3"; wine "$0" backup -hub "$1" -out "$2"' "$EXE" "$(win "$TMP/hub")" "$(win "$TMP/w.age")" \
  "$TMP/w.age")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1fx", (b > 0 ? a / b : 0) }'; }
echo "median of $RUNS runs, wall ms; wine's start-up alone (threadle.exe version): $empty ms"
printf '%-36s %10s %14s %8s\n' case linux "exe under wine" ratio
printf '%-36s %10d %14d %8s\n' "continue, $RECORDS records" "$lc" "$wc" "$(ratio "$wc" "$lc")"
printf '%-36s %10d %14d %8s\n' "backup, $files files, $HUB_MIB MiB" "$lb" "$wb" "$(ratio "$wb" "$lb")"
echo "target: continue under wine within 10x of Linux"

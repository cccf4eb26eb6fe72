#!/usr/bin/env bash
# `capture` with a 32 MiB attachment against copying the same file: `cp`, and `dd conv=fsync` (a copy
# made durable, as saving does). Each run starts from a fresh hub, so the attachment is always new.
# Prints the median wall time, CPU time (user + system; steadier than wall time on a busy machine) and
# peak memory (all from /usr/bin/time) of RUNS runs, and the wall-time ratios.
#   usage: bench/capture_bench.sh [path/to/threadle]   (default build/threadle; RUNS=7)
set -euo pipefail
BIN=${1:-${THREADLE_BIN:-build/threadle}}
RUNS=${RUNS:-7}
[ -x "$BIN" ] || { echo "no threadle executable at $BIN" >&2; exit 1; }
BIN=$(realpath "$BIN")
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# 32 MiB of incompressible bytes with no token in them
head -c 33554432 /dev/urandom >"$TMP/attachment.bin"
echo '{"Title":"大附件","Details":"基准测试"}' >"$TMP/input.json"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# measure <name> <setup command> <command>: RUNS lines of "wall-seconds kilobytes cpu-seconds" into $TMP/<name>
measure() {
  local name=$1 setup=$2 cmd=$3
  : >"$TMP/$name"
  for i in $(seq "$RUNS"); do
    rm -rf "$TMP/run" && mkdir -p "$TMP/run"
    (cd "$TMP/run" && eval "$setup")
    (cd "$TMP/run" && /usr/bin/time -f "%e %M %U %S" -o "$TMP/t" bash -c "$cmd" >/dev/null)
    awk '{ print $1, $2, $3 + $4 }' "$TMP/t" >>"$TMP/$name"
  done
}

export THREADLE_HUB="$TMP/run/kestrel/Hub"
measure capture "\"$BIN\" project -project p" "\"$BIN\" capture -project p -file \"$TMP/attachment.bin\" <\"$TMP/input.json\""
measure cp ":" "cp \"$TMP/attachment.bin\" copy.bin"
measure dd ":" "dd if=\"$TMP/attachment.bin\" of=copy.bin bs=1M conv=fsync status=none"

printf "%-26s %9s %9s %10s %9s %9s\n" "32 MiB attachment" "wall s" "cpu s" "peak MiB" "wall/cp" "wall/dd"
cpw=$(cut -d' ' -f1 "$TMP/cp" | median)
ddw=$(cut -d' ' -f1 "$TMP/dd" | median)
for name in capture cp dd; do
  w=$(cut -d' ' -f1 "$TMP/$name" | median)
  m=$(cut -d' ' -f2 "$TMP/$name" | median)
  c=$(cut -d' ' -f3 "$TMP/$name" | median)
  case $name in
    capture) label="threadle capture -file" ;;
    cp) label="cp" ;;
    dd) label="dd conv=fsync" ;;
  esac
  awk -v l="$label" -v w="$w" -v u="$c" -v m="$m" -v c="$cpw" -v d="$ddw" \
    'BEGIN { printf "%-26s %9.3f %9.3f %10.1f %9.2f %9.2f\n", l, w, u, m / 1024, (c > 0 ? w / c : 0), (d > 0 ? w / d : 0) }'
done

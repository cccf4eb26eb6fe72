#!/usr/bin/env bash
# The handoff brief, the weekly review and search against the reading floor: `cat` of the same record files.
# Builds fixture hubs by writing record files directly, then times each command (median of RUNS) and
# takes its peak memory from /usr/bin/time -v.
#   usage: bench/brief_bench.sh [path/to/threadle]   (default build/threadle; RUNS=5, SIZES="1000 10000")
set -euo pipefail
BIN=${1:-${THREADLE_BIN:-build/threadle}}
RUNS=${RUNS:-5}
SIZES=${SIZES:-"1000 10000"}
WEEK_PROJECTS=${WEEK_PROJECTS:-100}
WEEK_RECORDS=${WEEK_RECORDS:-100}
[ -x "$BIN" ] || { echo "no threadle executable at $BIN" >&2; exit 1; }
BIN=$(realpath "$BIN")
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
export TZ=UTC

. "$(dirname "$0")/fixture.sh"

# once <out prefix> <command...>: one timed run; appends wall ms, cpu ms and peak KiB to <prefix>.{wall,cpu,rss}
once() {
  local out=$1 start; shift
  start=$(date +%s%N)
  /usr/bin/time -v -o "$TMP/time.txt" "$@" >/dev/null
  echo $(( ($(date +%s%N) - start) / 1000000 )) >>"$out.wall"
  awk -F': ' '/User time|System time/ {s += $2} END {printf "%d\n", s * 1000}' "$TMP/time.txt" >>"$out.cpu"
  awk -F': ' '/Maximum resident set size/ {print $2}' "$TMP/time.txt" >>"$out.rss"
}
median() { sort -n "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
peak() { sort -n "$1" | tail -1; }

printf '%-30s %9s %8s %7s %9s %8s %7s %9s %8s\n' case "wall ms" "cat ms" ratio "cpu ms" "cat cpu" ratio "peak KiB" "cat KiB"
# row <label> <folder> <files relative to folder...> -- <threadle args...>
# The two commands alternate run by run, so load from elsewhere on the machine hits both alike. cat reads
# the files by paths relative to their folder, the cheapest way to name them.
row() {
  local label=$1 dir=$2; shift 2
  local files=()
  while [ "$1" != "--" ]; do files+=("$1"); shift; done
  shift
  rm -f "$TMP"/t.* "$TMP"/c.*
  for _ in $(seq "$RUNS"); do
    once "$TMP/t" "$BIN" "$@"
    once "$TMP/c" env -C "$dir" cat -- "${files[@]}"
  done
  local t c tc cc
  t=$(median "$TMP/t.wall"); c=$(median "$TMP/c.wall"); tc=$(median "$TMP/t.cpu"); cc=$(median "$TMP/c.cpu")
  awk -v l="$label" -v t="$t" -v c="$c" -v tc="$tc" -v cc="$cc" -v tk="$(peak "$TMP/t.rss")" -v ck="$(peak "$TMP/c.rss")" \
    'function r(a, b) { return b > 0 ? sprintf("%.1fx", a / b) : "-" }
     BEGIN { printf "%-30s %9d %8d %7s %9d %8d %7s %9d %8d\n", l, t, c, r(t, c), tc, cc, r(tc, cc), tk, ck }'
  echo "$t $tc" >"$TMP/last"
}

declare -A cont_ms
for n in $SIZES; do
  hub="$TMP/c$n/kestrel/Hub"
  new_project "$hub" 个人 bench
  write_records "$hub/个人/项目/bench" "$n" 1
  mkdir -p "$hub/资料" && for s in 0 1 2 3; do echo x >"$hub/资料/来源-$s.md"; done
  dir="$hub/个人/项目/bench"
  row "continue, $n records" "$dir" $(cd "$dir" && echo */*.md) -- continue -hub "$hub" -project bench
  cont_ms[$n]=$(cat "$TMP/last")
done

hub="$TMP/week/kestrel/Hub"
for p in $(seq -w 1 "$WEEK_PROJECTS"); do
  new_project "$hub" 个人 "p$p"
  write_records "$hub/个人/项目/p$p" "$WEEK_RECORDS" "$((10#$p))"
done
dir="$hub/个人/项目"
row "week, ${WEEK_PROJECTS}x${WEEK_RECORDS} records" "$dir" $(cd "$dir" && echo */*/*.md) -- week -hub "$hub"
# every record of the fixture shares these words: each one is scored, the best 20 kept
row "search, ${WEEK_PROJECTS}x${WEEK_RECORDS} records" "$dir" $(cd "$dir" && echo */*/*.md) -- search -hub "$hub" -q "Redis 集群 告警阈值"

set -- $SIZES
if [ $# -ge 2 ]; then
  read -r ta ca <<<"${cont_ms[$1]}"
  read -r tb cb <<<"${cont_ms[$2]}"
  awk -v a="$1" -v b="$2" -v ta="$ta" -v tb="$tb" -v ca="$ca" -v cb="$cb" 'BEGIN {
    printf "continue growth %d -> %d records (%.0fx): wall %.1fx, cpu %.1fx\n", a, b, b / a,
      (ta > 0 ? tb / ta : 0), (ca > 0 ? cb / ca : 0) }'
fi

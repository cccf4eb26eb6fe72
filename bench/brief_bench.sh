#!/usr/bin/env bash
# The handoff brief and the weekly review against the reading floor: `cat` of the same record files.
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

# write_records <project folder> <count> <seed>: handoffs, decisions, reviews and captures in a fixed mix.
write_records() {
  awk -v dir="$1" -v n="$2" -v seed="$3" 'BEGIN {
    split("资料 交接 决策 复盘", label, " "); split("capture end decide review", kind, " ")
    for (k = 1; k <= 4; k++) system("mkdir -p \"" dir "/" label[k] "\"")
    text = "迁移缓存到新的 Redis 集群，核对监控指标与告警阈值，记录回滚步骤和负责人。"
    for (i = 0; i < n; i++) {
      m = i % 10; k = (m == 0) ? 2 : (m <= 2) ? 3 : (m == 3) ? 4 : 1
      t = 1735689600 + i * 60 + seed
      created = strftime("%Y-%m-%dT%H:%M:%SZ", t, 1)
      id = strftime("%Y%m%dT%H%M%SZ", t, 1) sprintf("-%08x%08x", seed, i)
      name = (k == 1) ? sprintf("%056x%08x", seed, i) : id
      f = dir "/" label[k] "/" name ".md"
      printf "---\nid: %s\nkind: %s\ncreated: %s\ntitle: 第 %d 条记录 Redis 集群\n", id, kind[k], created, i > f
      if (k == 1 || k == 2) printf "sources:\n    - 资料/来源-%d.md\n    - https://example.com/doc/%d\n", i % 7, i > f
      if (k == 2) printf "git_commit: %040x\ncredentials:\n    - env:BENCH_TOKEN\n", i > f
      if (k == 3) printf "review_on: \"2025-0%d-1%d\"\n", 1 + i % 9, i % 10 > f
      if (k == 4) printf "decision: %s\n", prev > f
      if (k == 3) prev = id
      printf "---\n\n# 第 %d 条记录 Redis 集群\n\n## 记录\n\n%s%s\n\n## 下一步\n\n%s\n", i, text, text, text > f
      if (k == 1 || k == 2) printf "\n## 来源\n\n- 资料/来源-%d.md\n- https://example.com/doc/%d\n", i % 7, i > f
      close(f)
    }
  }'
}

new_project() {  # <hub> <area> <name>
  local dir="$1/$2/项目/$3"
  mkdir -p "$dir"
  printf -- '---\nrepo: ""\n---\n\n# %s\n\n归属 · %s\n' "$3" "$2" >"$dir/项目.md"
}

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

set -- $SIZES
if [ $# -ge 2 ]; then
  read -r ta ca <<<"${cont_ms[$1]}"
  read -r tb cb <<<"${cont_ms[$2]}"
  awk -v a="$1" -v b="$2" -v ta="$ta" -v tb="$tb" -v ca="$ca" -v cb="$cb" 'BEGIN {
    printf "continue growth %d -> %d records (%.0fx): wall %.1fx, cpu %.1fx\n", a, b, b / a,
      (ta > 0 ? tb / ta : 0), (ca > 0 ? cb / ca : 0) }'
fi

#!/usr/bin/env bash
# The record index on a hub of PROJECTS x RECORDS record files (1,000 x 100 by default) and on a hub
# holding one project of BIG records (10,000), in one run side by side with `rg -i -F -l` and `cat`
# over the same record files. Each view is timed warm (the index current), cold (no index yet, the
# first run) and without one (no cache folder can be made, so every file is read as it was before
# the index); every figure is the median of RUNS runs, the cases alternating so that load from
# elsewhere on the machine hits all alike. Targets: search warm <= 0.2x rg; week and the page's
# week view warm <= 0.3x rg; a project page's server time < 20 ms; continue on the big project warm
# <= 0.5x cat; cold <= 1.2x without. Ends with the index's size on disk.
#   usage: bench/index_bench.sh [path/to/threadle]
#   env: RUNS=3 PROJECTS=1000 RECORDS=100 BIG=10000 BENCH_DIR=<scratch folder, default under $TMPDIR or /tmp>
set -euo pipefail
BIN=${1:-${THREADLE_BIN:-build/threadle}}
RUNS=${RUNS:-3}
PROJECTS=${PROJECTS:-1000}
RECORDS=${RECORDS:-100}
BIG=${BIG:-10000}
[ -x "$BIN" ] || { echo "no threadle executable at $BIN" >&2; exit 1; }
BIN=$(realpath "$BIN")
for tool in curl rg python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
TMP=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/index-bench-XXXXXX")
PID=
cleanup() {
  if [ -n "$PID" ]; then kill -INT "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT
export TZ=UTC HOME=$TMP THREADLE_STATE=$TMP/state XDG_CACHE_HOME=$TMP/cache
NOINDEX=$TMP/no-cache
echo "not a folder" >"$NOINDEX"

. "$(dirname "$0")/fixture.sh"

echo "writing $PROJECTS projects x $RECORDS records and one project of $BIG ..." >&2
HUB=$TMP/kestrel/Hub
write_hub "$HUB" 个人 "$PROJECTS" "$RECORDS"
(cd "$HUB" && find . -mindepth 5 -name '*.md' -print0 | sort -z) >"$TMP/records"
BIGHUB=$TMP/big/Hub
new_project "$BIGHUB" 个人 big
write_records "$BIGHUB/个人/项目/big" "$BIG" 7
(cd "$BIGHUB" && find . -mindepth 5 -name '*.md' -print0 | sort -z) >"$TMP/bigrecords"

# once <out> <command...>: one timed run, wall ms appended to <out>
once() {
  local out=$1 start; shift
  start=$(date +%s%N)
  "$@" >/dev/null
  echo $(( ($(date +%s%N) - start) / 1000000 )) >>"$out"
}
median() { sort -n "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
cold() { rm -rf "$TMP/cache"; "$@"; }
noindex() { XDG_CACHE_HOME=$NOINDEX "$@"; }

QUERY="Redis 回滚"
QENC=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$QUERY")
T=threadle
rgAll() { env -C "$HUB" xargs -0 -a "$TMP/records" rg -i -F -l -e Redis -e 回滚; }
catBig() { env -C "$BIGHUB" xargs -0 -a "$TMP/bigrecords" cat; }
week() { "$BIN" week -hub "$HUB"; }
search() { "$BIN" search -hub "$HUB" -q "$QUERY"; }
cont() { "$BIN" continue -hub "$BIGHUB" -area 个人 -project big; }

# the outputs must not depend on the index
for v in week search cont; do
  noindex $v >"$TMP/$v.none"
  cold $v >"$TMP/$v.cold"
  $v >"$TMP/$v.warm"
  cmp -s "$TMP/$v.none" "$TMP/$v.cold" && cmp -s "$TMP/$v.none" "$TMP/$v.warm" ||
    { echo "$v reads differently with the index" >&2; exit 1; }
done

rm -f "$TMP"/*.ms
for _ in $(seq "$RUNS"); do
  once "$TMP/rg.ms" rgAll
  once "$TMP/cat.ms" catBig
  for v in week search cont; do
    once "$TMP/$v-none.ms" noindex $v
    once "$TMP/$v-cold.ms" cold $v
    once "$TMP/$v-warm.ms" $v
  done
done
week >/dev/null
search >/dev/null
cont >/dev/null

# the page, served with the index warm: its week view, and a project page's server time
"$BIN" serve -port 0 -no-sync -hub "$HUB" >"$TMP/out" 2>"$TMP/err" &
PID=$!
for _ in $(seq 300); do grep -q http "$TMP/out" 2>/dev/null && break; sleep 0.1; done
ADDR=$(sed -n 's|^线记工作站 http://||p' "$TMP/out")
[ -n "$ADDR" ] || { echo "serve did not start: $(cat "$TMP/err")" >&2; exit 1; }
ms() { curl -sf -o /dev/null -w '%{time_total}\n' "http://$ADDR$1" | awk '{printf "%d\n", $1 * 1000}'; }
serverMs() { curl -sf -o /dev/null -w '%{time_starttransfer} %{time_pretransfer}\n' "http://$ADDR$1" |
  awk '{printf "%.1f\n", ($1 - $2) * 1000}'; }
ms "/?view=week" >/dev/null
ms "/?view=search&q=$QENC" >/dev/null
for _ in $(seq "$RUNS"); do
  ms "/?view=week" >>"$TMP/pageweek.ms"
  ms "/?view=search&q=$QENC" >>"$TMP/pagesearch.ms"
done
for _ in $(seq 21); do serverMs "/?area=%E4%B8%AA%E4%BA%BA&project=p0001" >>"$TMP/project.ms"; done

r=$(median "$TMP/rg.ms"); c=$(median "$TMP/cat.ms")
echo "hub: $PROJECTS x $RECORDS records, and one project of $BIG; median of $RUNS runs; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-32s %9s %9s %9s %11s %10s\n' case "warm ms" "cold ms" "none ms" "warm/peer" "cold/none"
row() {  # <name> <warm> <cold> <none> <peer ms> <peer name>
  awk -v n="$1" -v w="$2" -v c="$3" -v x="$4" -v p="$5" -v pn="$6" 'BEGIN {
    printf "%-32s %9s %9s %9s %11s %10s\n", n, w, c, x, (p > 0 ? sprintf("%.2fx %s", w / p, pn) : "-"),
      (x > 0 && c != "-" ? sprintf("%.2fx", c / x) : "-") }'
}
row "threadle search" "$(median "$TMP/search-warm.ms")" "$(median "$TMP/search-cold.ms")" "$(median "$TMP/search-none.ms")" "$r" rg
row "threadle week" "$(median "$TMP/week-warm.ms")" "$(median "$TMP/week-cold.ms")" "$(median "$TMP/week-none.ms")" "$r" rg
row "GET /?view=week (the page)" "$(median "$TMP/pageweek.ms")" - - "$r" rg
row "GET /?view=search (the page)" "$(median "$TMP/pagesearch.ms")" - - "$r" rg
row "threadle continue ($BIG records)" "$(median "$TMP/cont-warm.ms")" "$(median "$TMP/cont-cold.ms")" "$(median "$TMP/cont-none.ms")" "$c" cat
printf '%-32s %9s\n' "rg -i -F -l (the hub's records)" "$r" "cat (the big project's records)" "$c"
printf '%-32s %9s ms (median of 21; limit 20 ms)\n' "a project page, server time" "$(median "$TMP/project.ms")"
for f in "$TMP"/cache/threadle/index-*.db; do echo "index on disk: $(du -k "$f" | cut -f1) KiB ($f)"; done
echo "  (the first hub: $(( PROJECTS * RECORDS )) records; the second: $BIG)"

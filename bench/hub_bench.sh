#!/usr/bin/env bash
# A hub after ten years: PROJECTS projects of RECORDS records each (1,000 x 100 by default), built by
# writing record files directly. In one run, against `cat` of all record files (through xargs, as
# no argument list holds them all):
#   - threadle week, the page's week view (GET /?view=week on a running server), threadle search
#     and the page's search view (every body read and matched), all within 1.0x of cat; week's
#     peak memory from /usr/bin/time -v, under 64 MiB;
#   - GET / of a project page, fresh connections, median of 21, under 50 ms.
# Each timed case is the median of RUNS runs, alternating with cat so that load from elsewhere on
# the machine hits both alike.
#   usage: bench/hub_bench.sh [path/to/threadle]
#   env: RUNS=5 PROJECTS=1000 RECORDS=100 BENCH_DIR=<scratch folder, default under $TMPDIR or /tmp>
set -euo pipefail
BIN=${1:-${THREADLE_BIN:-build/threadle}}
RUNS=${RUNS:-5}
PROJECTS=${PROJECTS:-1000}
RECORDS=${RECORDS:-100}
[ -x "$BIN" ] || { echo "no threadle executable at $BIN" >&2; exit 1; }
BIN=$(realpath "$BIN")
for tool in curl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
TMP=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/hub-bench-XXXXXX")
PID=
cleanup() {
  if [ -n "$PID" ]; then kill -INT "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT
export TZ=UTC HOME=$TMP THREADLE_STATE=$TMP/state

. "$(dirname "$0")/fixture.sh"

echo "writing $PROJECTS projects x $RECORDS records ..." >&2
HUB=$TMP/kestrel/Hub
write_hub "$HUB" 个人 "$PROJECTS" "$RECORDS"
(cd "$HUB/个人/项目" && find . -mindepth 3 -name '*.md' -print0 | sort -z) >"$TMP/records"
FILES=$(tr -cd '\0' <"$TMP/records" | wc -c)

# once <out prefix> <command...>: one timed run; appends wall ms and peak KiB to <prefix>.{wall,rss}
once() {
  local out=$1 start; shift
  start=$(date +%s%N)
  /usr/bin/time -v -o "$TMP/time.txt" "$@" >/dev/null
  echo $(( ($(date +%s%N) - start) / 1000000 )) >>"$out.wall"
  awk -F': ' '/Maximum resident set size/ {print $2}' "$TMP/time.txt" >>"$out.rss"
}
median() { sort -n "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
peak() { sort -n "$1" | tail -1; }
catAll() { once "$TMP/c" env -C "$HUB/个人/项目" xargs -0 -a "$TMP/records" cat; }

"$BIN" serve -port 0 -no-sync -hub "$HUB" >"$TMP/out" 2>"$TMP/err" &
PID=$!
for _ in $(seq 300); do grep -q http "$TMP/out" 2>/dev/null && break; sleep 0.1; done
ADDR=$(sed -n 's|^线记工作站 http://||p' "$TMP/out")
[ -n "$ADDR" ] || { echo "serve did not start: $(cat "$TMP/err")" >&2; exit 1; }
get() { curl -sf -o "$TMP/page" "http://$ADDR$1"; }

# the command and the page must show the same review
"$BIN" week -hub "$HUB" >"$TMP/week.txt"
get "/?view=week"
grep -qF "$(sed -n 3p "$TMP/week.txt")" "$TMP/page" || { echo "the week view does not show the review" >&2; exit 1; }

# a query every record shares a term with, so that nothing is left out of the ranking
QUERY="回滚步骤 Redis"
QENC=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$QUERY")
"$BIN" search -hub "$HUB" -q "$QUERY" >"$TMP/search.txt"
get "/?view=search&q=$QENC"
[ "$(wc -l <"$TMP/search.txt")" = 20 ] || { echo "search did not find 20 records" >&2; exit 1; }

rm -f "$TMP"/w.* "$TMP"/v.* "$TMP"/c.* "$TMP"/s.* "$TMP"/q.*
for _ in $(seq "$RUNS"); do
  once "$TMP/w" "$BIN" week -hub "$HUB"
  catAll
  once "$TMP/v" curl -sf -o /dev/null "http://$ADDR/?view=week"
  once "$TMP/s" "$BIN" search -hub "$HUB" -q "$QUERY"
  once "$TMP/q" curl -sf -o /dev/null "http://$ADDR/?view=search&q=$QENC"
done

# fresh GET / (the first project's page, its brief over RECORDS records), median of 21
page_ms=$(python3 - "$ADDR" <<'EOF'
import socket, statistics, sys, time
host, port = sys.argv[1].split(":")
def fresh(path):
    t = time.perf_counter()
    s = socket.create_connection((host, int(port)), timeout=60)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {sys.argv[1]}\r\nConnection: close\r\n\r\n".encode())
    got = b""
    while chunk := s.recv(65536):
        got += chunk
    s.close()
    if not got.startswith(b"HTTP/1.1 200"):
        sys.exit("GET " + path + ": " + got[:80].decode(errors="replace"))
    return (time.perf_counter() - t) * 1000
for _ in range(3):
    fresh("/")
print(f"{statistics.median(fresh('/') for _ in range(21)):.1f}")
EOF
)

w=$(median "$TMP/w.wall"); v=$(median "$TMP/v.wall"); c=$(median "$TMP/c.wall")
sc=$(median "$TMP/s.wall"); q=$(median "$TMP/q.wall")
echo "hub: $PROJECTS projects x $RECORDS records ($FILES record files); median of $RUNS runs; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %9s %8s %7s %10s\n' case "wall ms" "cat ms" ratio "peak KiB"
awk -v w="$w" -v v="$v" -v c="$c" -v s="$sc" -v q="$q" -v sk="$(peak "$TMP/s.rss")" -v wk="$(peak "$TMP/w.rss")" -v ck="$(peak "$TMP/c.rss")" '
  function r(a, b) { return b > 0 ? sprintf("%.2fx", a / b) : "-" }
  BEGIN {
    printf "%-34s %9d %8d %7s %10d\n", "threadle week", w, c, r(w, c), wk
    printf "%-34s %9d %8d %7s %10s\n", "GET /?view=week (the page)", v, c, r(v, c), "-"
    printf "%-34s %9d %8d %7s %10d\n", "threadle search", s, c, r(s, c), sk
    printf "%-34s %9d %8d %7s %10s\n", "GET /?view=search (the page)", q, c, r(q, c), "-"
    printf "%-34s %9d %8s %7s %10d\n", "cat of all record files", c, "-", "-", ck
  }'
printf '%-34s %9s   (limit 50 ms: %s)\n' "GET / of a project page" "$page_ms" \
  "$(awk -v p="$page_ms" 'BEGIN {printf "%.2fx", p / 50}')"
echo "week peak memory: $(( $(peak "$TMP/w.rss") >> 10 )) MiB (limit 64 MiB)"

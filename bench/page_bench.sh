#!/usr/bin/env bash
# The workstation page in a big hub: PROJECTS projects of RECORDS records each (1,000 x 100 by
# default), spread over the four default areas and written as record files directly. For a project
# in the middle of the list it measures
#   - the server's time for GET of the project page (one kept-alive connection, median of 21),
#     against a limit of 20 ms;
#   - in Chromium (bench/page_metrics.mjs) at 1440 px wide: the page's height, against 4,000 px; the
#     first contentful paint of a navigation with the cache warm (median of RUNS), against 200 ms;
#     the static files fetched again by such a navigation; the key presses from the top of the page
#     to the primary link "收工交接" (Tab, and Enter on a skip link).
# With PEER set to another threadle executable (an earlier build), the same figures of that one are
# printed beside, and their ratio.
#   usage: bench/page_bench.sh [path/to/threadle]
#   env: PEER=<threadle> RUNS=7 PROJECTS=1000 RECORDS=100 BENCH_DIR=<scratch, default under $TMPDIR or /tmp>
#        BENCH_HUB=<folder>: the hub is written there once and kept for later runs
#   needs: python3, node and the browser tests' packages (cd tests/e2e && npm ci), /usr/bin/chromium
set -euo pipefail
BIN=${1:-${THREADLE_BIN:-build/threadle}}
PROJECTS=${PROJECTS:-1000}
RECORDS=${RECORDS:-100}
export RUNS=${RUNS:-7}
HERE=$(cd "$(dirname "$0")" && pwd)
[ -x "$BIN" ] || { echo "no threadle executable at $BIN" >&2; exit 1; }
BIN=$(realpath "$BIN")
[ -z "${PEER:-}" ] || PEER=$(realpath "$PEER")
for tool in python3 node; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
[ -d "$HERE/../tests/e2e/node_modules/playwright-core" ] || { echo "needs: cd tests/e2e && npm ci" >&2; exit 1; }
TMP=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/page-bench-XXXXXX")
PID=
stop() {
  if [ -n "$PID" ]; then kill -INT "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  PID=
}
trap 'stop; rm -rf "$TMP"' EXIT
export TZ=UTC HOME=$TMP THREADLE_STATE=$TMP/state

. "$HERE/fixture.sh"

areas=(个人 公司经营 合作-数字人 合作-Windows量化)
per=$((PROJECTS / ${#areas[@]}))
HUB=${BENCH_HUB:-$TMP/kestrel/Hub}
if [ ! -d "$HUB" ]; then
  echo "writing $PROJECTS projects x $RECORDS records ..." >&2
  for a in "${areas[@]}"; do write_hub "$HUB.part" "$a" "$per" "$RECORDS"; done
  mv "$HUB.part" "$HUB"
fi
# a project in the middle of the list: the third area's middle one
AREA=${areas[2]}
PROJ=p$(printf "%0${#per}d" $((per / 2)))
TARGET="/?area=$(python3 -c "import urllib.parse,sys;print(urllib.parse.quote_plus(sys.argv[1]))" "$AREA")&project=$PROJ"

# measure <threadle>: prints "server_ms height paint_ms static_requests tabs"
measure() {
  "$1" serve -port 0 -no-sync -hub "$HUB" >"$TMP/out" 2>"$TMP/err" &
  PID=$!
  for _ in $(seq 300); do grep -q http "$TMP/out" 2>/dev/null && break; sleep 0.1; done
  local addr
  addr=$(sed -n 's|^线记工作站 http://||p' "$TMP/out")
  [ -n "$addr" ] || { echo "serve did not start: $(cat "$TMP/err")" >&2; exit 1; }
  local server
  server=$(python3 - "$addr" "$TARGET" "$PROJ" <<'EOF'
import http.client, statistics, sys, time
host, target, proj = sys.argv[1], sys.argv[2], sys.argv[3]
c = http.client.HTTPConnection(host, timeout=60)
def once():
    t = time.perf_counter()
    c.request("GET", target)
    r = c.getresponse()
    body = r.read()
    ms = (time.perf_counter() - t) * 1000
    if r.status != 200 or f"<h1>{proj}</h1>".encode() not in body:
        sys.exit(f"the page does not show {proj}: {r.status}")
    return ms
for _ in range(5):
    once()
print(f"{statistics.median(once() for _ in range(21)):.1f}")
EOF
)
  local browser
  browser=$(node "$HERE/page_metrics.mjs" "http://$addr$TARGET" 1440)
  stop
  python3 -c 'import json,sys; m=json.loads(sys.argv[2]); print(sys.argv[1], m["height"], m["paint"], m["staticRequests"], m["keys"])' \
    "$server" "$browser"
}

read -r s_ms s_h s_paint s_static s_tabs < <(measure "$BIN")
if [ -n "${PEER:-}" ]; then read -r p_ms p_h p_paint p_static p_tabs < <(measure "$PEER"); fi

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
echo "the project page ($AREA / $PROJ) in a hub of $PROJECTS projects x $RECORDS records, Chromium at 1440 px"
printf '%-44s %12s %12s %10s\n' "" "this build" "${PEER:+peer}" "limit"
printf '%-44s %12s %12s %10s\n' "server time, GET (median of 21, ms)" "$s_ms" "${p_ms:-}" 20
printf '%-44s %12s %12s %10s\n' "page height (px)" "$s_h" "${p_h:-}" 4000
printf '%-44s %12s %12s %10s\n' "first contentful paint, warm (median, ms)" "$s_paint" "${p_paint:-}" 200
printf '%-44s %12s %12s %10s\n' "static files fetched again" "$s_static" "${p_static:-}" ""
printf '%-44s %12s %12s %10s\n' "key presses to 收工交接" "$s_tabs" "${p_tabs:-}" ""
echo "ratios to the limits: server $(ratio "$s_ms" 20), height $(ratio "$s_h" 4000), paint $(ratio "$s_paint" 200)"
if [ -n "${PEER:-}" ]; then
  echo "ratios to the peer: server $(ratio "$s_ms" "$p_ms"), height $(ratio "$s_h" "$p_h"), paint $(ratio "$s_paint" "$p_paint")"
fi
status=0
python3 -c "import sys; sys.exit(0 if $s_ms < 20 else 1)" || { echo "FAIL: server time ${s_ms} ms" >&2; status=1; }
[ "$s_h" -lt 4000 ] || { echo "FAIL: the page is ${s_h} px tall" >&2; status=1; }
[ "$s_paint" -lt 200 ] || { echo "FAIL: first paint after ${s_paint} ms" >&2; status=1; }
exit $status

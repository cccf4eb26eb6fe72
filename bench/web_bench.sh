#!/usr/bin/env bash
# The workstation under load, in one run:
#   1. wrk, 64 connections for DURATION seconds on GET / of a hub with 50 projects (the first one
#      with records, so every page composes a brief); its own static style sheet is the peer, the
#      server's ceiling for a request that composes nothing. No errors allowed.
#   2. 100 idle keep-alive connections held open (half after a finished request, half silent):
#      a fresh GET / is timed against the same request without them. It must be answered at once.
#   3. 2,000 connections held open (half silent, half trickling a request line a byte every half
#      second): a fresh GET / must be answered within a second, and the server must stay under 32
#      threads.
#   usage: bench/web_bench.sh [path/to/threadle]
#   env: DURATION=10 BENCH_DIR=<scratch folder, default under $TMPDIR or /tmp>
set -euo pipefail
BIN=${1:-${THREADLE_BIN:-build/threadle}}
DURATION=${DURATION:-10}
[ -x "$BIN" ] || { echo "no threadle executable at $BIN" >&2; exit 1; }
BIN=$(realpath "$BIN")
for tool in wrk python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
TMP=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/web-bench-XXXXXX")
PID=
cleanup() {
  if [ -n "$PID" ]; then kill -INT "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT
export HOME=$TMP THREADLE_STATE=$TMP/state
HUB=$TMP/hub
areas=(个人 公司经营 合作-数字人 合作-Windows量化)

# 50 projects over the four areas; the first project of the list gets a few records.
for i in $(seq -w 1 50); do
  "$BIN" project -hub "$HUB" -area "${areas[$((10#$i % 4))]}" -project "项目 $i" >/dev/null
done
first=(个人 "项目 04")
for n in 1 2 3; do
  echo "{\"Title\":\"资料 $n\",\"Details\":\"摘录 $n：数据库迁移的约束\",\"Sources\":\"https://example.com/$n\"}" |
    "$BIN" capture -hub "$HUB" -area "${first[0]}" -project "${first[1]}" >/dev/null
  echo "{\"Title\":\"决定 $n\",\"Details\":\"选择 $n\",\"Due\":\"2030-01-0$n\"}" |
    "$BIN" decide -hub "$HUB" -area "${first[0]}" -project "${first[1]}" >/dev/null
done
echo '{"Title":"收工","Details":"数据库迁移做了一半","Next":"写完迁移脚本"}' |
  "$BIN" end -hub "$HUB" -area "${first[0]}" -project "${first[1]}" >/dev/null

"$BIN" serve -port 0 -no-sync -hub "$HUB" >"$TMP/out" 2>"$TMP/err" &
PID=$!
for _ in $(seq 100); do grep -q http "$TMP/out" 2>/dev/null && break; sleep 0.1; done
ADDR=$(sed -n 's|^线记工作站 http://||p' "$TMP/out")
[ -n "$ADDR" ] || { echo "serve did not start: $(cat "$TMP/err")" >&2; exit 1; }
page=$(python3 -c "import urllib.request;print(urllib.request.urlopen('http://$ADDR/').read().decode())")
[[ $page == *"<h1>项目 04</h1>"* && $page == *"写完迁移脚本"* ]] ||
  { echo "the page does not show the first project's brief" >&2; exit 1; }

# run_wrk <path>: prints "reqs p50 p75 p90 p99 errors" (latencies in ms)
run_wrk() {
  wrk -t2 -c64 -d"${DURATION}s" --latency "http://$ADDR$1" >"$TMP/wrk" 2>&1
  python3 - "$TMP/wrk" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
def ms(v):
    n, unit = float(re.match(r"[\d.]+", v).group()), re.sub(r"[\d.]+", "", v)
    return n * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[unit]
reqs = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
lat = {p: ms(v) for p, v in re.findall(r"^\s+(50|75|90|99)%\s+(\S+)", text, re.M)}
errors = 0
for m in re.finditer(r"Non-2xx or 3xx responses: (\d+)", text):
    errors += int(m.group(1))
m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
if m:
    errors += sum(int(x) for x in m.groups())
print(f"{reqs:.0f} {lat['50']:.2f} {lat['75']:.2f} {lat['90']:.2f} {lat['99']:.2f} {errors}")
EOF
}

read -r page_rps page_p50 page_p75 page_p90 page_p99 page_err < <(run_wrk /)
read -r css_rps css_p50 css_p75 css_p90 css_p99 css_err < <(run_wrk /static/style.css)

# Fresh requests with and without 100 idle keep-alive connections (medians of 21 each, ms).
read -r base_ms idle_ms < <(python3 - "$ADDR" <<'EOF'
import socket, statistics, sys, time
host, port = sys.argv[1].split(":"); port = int(port)
req = f"GET / HTTP/1.1\r\nHost: {sys.argv[1]}\r\nConnection: close\r\n\r\n".encode()
def fresh():
    t = time.perf_counter()
    s = socket.create_connection((host, port), timeout=30)
    s.sendall(req)
    while s.recv(65536):
        pass
    s.close()
    return (time.perf_counter() - t) * 1000
def median():
    return statistics.median(fresh() for _ in range(21))
for _ in range(10):  # warm up
    fresh()
base = median()
idle = []
for i in range(100):
    s = socket.create_connection((host, port), timeout=30)
    if i % 2 == 0:  # a finished request, then the connection stays open
        s.sendall(f"GET /static/icon.svg HTTP/1.1\r\nHost: {sys.argv[1]}\r\n\r\n".encode())
        got = b""
        while b"</svg>" not in got:
            got += s.recv(65536)
    idle.append(s)
held = median()
for s in idle:
    s.close()
print(f"{base:.2f} {held:.2f}")
EOF
)

# Fresh requests while 2,000 connections are held open (median and worst of 21, ms), and the
# server's threads meanwhile.
read -r many_ms many_max threads < <(python3 - "$ADDR" "$PID" <<'EOF'
import os, resource, socket, statistics, sys, threading, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
host, port = sys.argv[1].split(":"); port = int(port)
req = f"GET / HTTP/1.1\r\nHost: {sys.argv[1]}\r\nConnection: close\r\n\r\n".encode()
def fresh():
    t = time.perf_counter()
    s = socket.create_connection((host, port), timeout=30)
    s.sendall(req)
    while s.recv(65536):
        pass
    s.close()
    return (time.perf_counter() - t) * 1000
held = [socket.create_connection((host, port), timeout=30) for _ in range(2000)]
stop = threading.Event()
def trickle():
    line = b"GET /" + b"a" * 1000
    i = 0
    while not stop.is_set():
        for s in held[::2]:
            try:
                s.send(line[i:i + 1])
            except OSError:
                pass
        i += 1
        stop.wait(0.5)
trickler = threading.Thread(target=trickle)
trickler.start()
time.sleep(1)
times = [fresh() for _ in range(21)]
threads = len(os.listdir(f"/proc/{sys.argv[2]}/task"))
stop.set()
trickler.join()
for s in held:
    s.close()
print(f"{statistics.median(times):.2f} {max(times):.2f} {threads}")
EOF
)

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
echo "web workstation: GET / on a hub with 50 projects, wrk -t2 -c64 -d${DURATION}s"
printf '%-34s %10s %9s %9s %9s %9s %7s\n' "request" "req/s" "p50 ms" "p75 ms" "p90 ms" "p99 ms" "errors"
printf '%-34s %10s %9s %9s %9s %9s %7s\n' "GET / (page with brief)" "$page_rps" "$page_p50" "$page_p75" "$page_p90" "$page_p99" "$page_err"
printf '%-34s %10s %9s %9s %9s %9s %7s\n' "GET /static/style.css (peer)" "$css_rps" "$css_p50" "$css_p75" "$css_p90" "$css_p99" "$css_err"
echo "page / static throughput ratio: $(ratio "$page_rps" "$css_rps")"
echo
printf '%-48s %10s\n' "fresh GET / (median of 21)" "ms"
printf '%-48s %10s\n' "no other connections" "$base_ms"
printf '%-48s %10s\n' "100 idle keep-alive connections held open" "$idle_ms"
echo "idle / baseline ratio: $(ratio "$idle_ms" "$base_ms")"
echo
printf '%-48s %10s %10s %10s\n' "fresh GET / (21 requests)" "median ms" "worst ms" "threads"
printf '%-48s %10s %10s %10s\n' "2,000 idle or trickling connections held open" "$many_ms" "$many_max" "$threads"
echo "median / 1000 ms target ratio: $(ratio "$many_ms" 1000); server threads / 32 limit: $(ratio "$threads" 32)"

status=0
if [ "$page_err" != 0 ] || [ "$css_err" != 0 ]; then echo "FAIL: errors under load" >&2; status=1; fi
if python3 -c "import sys; sys.exit(0 if $idle_ms < 1000 else 1)"; then :; else
  echo "FAIL: a fresh request waited ${idle_ms} ms behind idle connections" >&2; status=1
fi
if python3 -c "import sys; sys.exit(0 if $many_ms < 1000 else 1)"; then :; else
  echo "FAIL: a fresh request waited ${many_ms} ms behind 2,000 held connections" >&2; status=1
fi
if [ "$threads" -ge 32 ]; then echo "FAIL: the server ran $threads threads" >&2; status=1; fi
exit $status

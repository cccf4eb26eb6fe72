#!/usr/bin/env bash
# A handoff brief through `threadle mcp` against `threadle continue` on the same records: N runs of
# `continue` (a process each) alternating with N `handoff_brief` calls of one MCP session; likewise
# recent_activity against `threadle week` and read_record against `cat` of the record. Prints the
# median and 90th-percentile latency per call and the ratio of the medians (handoff_brief against the
# 1.2x target), then the server's peak memory after six 16 MiB lines it must refuse unparsed.
#   usage: bench/mcp_bench.sh [path/to/threadle]   (default build/threadle; N=21, RECORDS=10000)
set -euo pipefail
BIN=${1:-${THREADLE_BIN:-build/threadle}}
N=${N:-21}
RECORDS=${RECORDS:-10000}
[ -x "$BIN" ] || { echo "no threadle executable at $BIN" >&2; exit 1; }
BIN=$(realpath "$BIN")
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
export TZ=UTC
. "$(dirname "$0")/fixture.sh"

hub="$TMP/kestrel/Hub"
new_project "$hub" 个人 bench
write_records "$hub/个人/项目/bench" "$RECORDS" 1
mkdir -p "$hub/资料" && for s in 0 1 2 3; do echo x >"$hub/资料/来源-$s.md"; done
python3 "$(dirname "$0")/mcp_client.py" "$BIN" "$hub" "$N" "$RECORDS"

#!/usr/bin/env python3
"""The timing half of mcp_bench.sh: a minimal MCP client over stdio.

usage: mcp_client.py <threadle> <hub> <calls> <records>
"""
import json
import statistics
import subprocess
import sys
import time

TARGET = 1.2


def main():
    binary, hub, calls, records = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    server = subprocess.Popen([binary, "mcp", "-hub", hub], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    next_id = 0

    def request(method, params):
        nonlocal next_id
        next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": next_id, "method": method, "params": params}) + "\n"
        server.stdin.write(line.encode())
        server.stdin.flush()
        answer = json.loads(server.stdout.readline())
        if answer.get("id") != next_id or "result" not in answer:
            sys.exit(f"unexpected answer: {answer}")
        return answer["result"]

    request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                           "clientInfo": {"name": "bench", "version": "1"}})
    server.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    server.stdin.flush()
    args = {"name": "handoff_brief", "arguments": {"area": "个人", "project": "bench"}}
    command = [binary, "continue", "-hub", hub, "-project", "bench"]

    # one untimed round warms the page cache for both, and shows they give the same text
    text = request("tools/call", args)["content"][0]["text"]
    if text.encode() != subprocess.run(command, check=True, capture_output=True).stdout:
        sys.exit("handoff_brief and continue differ")

    cont, mcp = [], []
    for _ in range(calls):  # alternating, so load from elsewhere hits both alike
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        cont.append((time.perf_counter() - start) * 1000)
        start = time.perf_counter()
        request("tools/call", args)
        mcp.append((time.perf_counter() - start) * 1000)
    server.stdin.close()
    status = server.wait()
    if status != 0:
        sys.exit(f"threadle mcp ended with {status}")

    def p90(v):
        return sorted(v)[max(0, int(round(0.9 * len(v))) - 1)]

    print(f"{'case, ' + records + ' records':40} {'median ms':>10} {'p90 ms':>8} {'ratio':>7}")
    print(f"{'continue (one process per brief)':40} {statistics.median(cont):10.1f} {p90(cont):8.1f} {'1.00x':>7}")
    ratio = statistics.median(mcp) / statistics.median(cont)
    print(f"{'mcp handoff_brief (one session)':40} {statistics.median(mcp):10.1f} {p90(mcp):8.1f} {ratio:6.2f}x")
    print(f"target: within {TARGET}x of continue: {'met' if ratio <= TARGET else 'NOT met'} ({calls} calls each)")


if __name__ == "__main__":
    main()

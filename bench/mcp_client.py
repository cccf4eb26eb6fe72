#!/usr/bin/env python3
"""The timing half of mcp_bench.sh: a minimal MCP client over stdio.

usage: mcp_client.py <threadle> <hub> <calls> <records>

Each tool call of one session is timed against the command that does the same on its own:
handoff_brief against `threadle continue` (the target: within 1.2x), recent_activity against
`threadle week` (both read every record's front matter), read_record against `cat` of the file.
Last, six lines of 16 MiB of empty objects go to the server, which must refuse them unparsed; its
peak memory is printed.
"""
import json
import statistics
import subprocess
import sys
import time

TARGET = 1.2


def lines_peak(binary, hub):
    """A fresh session's peak memory (KiB) after lines that would take gigabytes parsed: the server
    must refuse them from a scan and hold little."""
    server = subprocess.Popen([binary, "mcp", "-hub", hub], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    server.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",'
                       b'"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n')
    objects = ("{}," * (((16 << 20) - 100) // 3 - 1)) + "{}"
    for i in range(6):
        server.stdin.write(('{"jsonrpc":"2.0","id":"m%d","method":"ping","params":{"x":[%s]}}\n' % (i, objects)).encode())
    server.stdin.flush()
    json.loads(server.stdout.readline())
    for i in range(6):
        answer = json.loads(server.stdout.readline())
        if answer.get("id") != f"m{i}" or "error" not in answer:
            sys.exit(f"unexpected answer: {answer}")
    with open(f"/proc/{server.pid}/status") as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    server.stdin.close()
    if server.wait() != 0:
        sys.exit("threadle mcp failed")
    return peak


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
    # the whole brief in one page, so that both give the same bytes
    args = {"name": "handoff_brief", "arguments": {"area": "个人", "project": "bench", "limit": 1000000}}
    command = [binary, "continue", "-hub", hub, "-project", "bench"]

    # one untimed round warms the page cache for both, and shows they give the same text
    text = request("tools/call", args)["content"][0]["text"]
    if text.encode() != subprocess.run(command, check=True, capture_output=True).stdout:
        sys.exit("handoff_brief and continue differ")

    def timed(command, method, params):
        """Alternating, so load from elsewhere hits both alike."""
        peer, ours = [], []
        for _ in range(calls):
            start = time.perf_counter()
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
            peer.append((time.perf_counter() - start) * 1000)
            start = time.perf_counter()
            result = request(method, params)
            ours.append((time.perf_counter() - start) * 1000)
            if result.get("isError"):
                sys.exit(f"{params['name']} failed: {result['content'][0]['text']}")
        return peer, ours

    cont, mcp = timed(command, "tools/call", args)

    # the fixture's records are of early 2025: look back far enough to find them
    recent_args = {"name": "recent_activity", "arguments": {"days": 3660}}
    recent = request("tools/call", recent_args)["structuredContent"]
    handoff = recent["projects"][0]["handoff"]["path"]
    record = f"{hub}/个人/项目/bench/{handoff}"
    read_args = {"name": "read_record", "arguments": {"area": "个人", "project": "bench", "path": handoff}}
    if request("tools/call", read_args)["content"][0]["text"].encode() != open(record, "rb").read():
        sys.exit("read_record and the file differ")
    cat, read = timed(["cat", record], "tools/call", read_args)
    week, activity = timed([binary, "week", "-hub", hub], "tools/call", recent_args)

    server.stdin.close()
    status = server.wait()
    if status != 0:
        sys.exit(f"threadle mcp ended with {status}")

    def p90(v):
        return sorted(v)[max(0, int(round(0.9 * len(v))) - 1)]

    def row(name, values, base):
        ratio = statistics.median(values) / statistics.median(base)
        print(f"{name:40} {statistics.median(values):10.1f} {p90(values):8.1f} {ratio:6.2f}x")
        return ratio

    print(f"{'case, ' + records + ' records':40} {'median ms':>10} {'p90 ms':>8} {'ratio':>7}")
    row("continue (one process per brief)", cont, cont)
    ratio = row("mcp handoff_brief (one session)", mcp, cont)
    row("threadle week (one process each)", week, week)
    row("mcp recent_activity", activity, week)
    row("cat of one record (one process each)", cat, cat)
    row("mcp read_record", read, cat)
    print(f"target: handoff_brief within {TARGET}x of continue: {'met' if ratio <= TARGET else 'NOT met'} "
          f"({calls} calls each)")
    print(f"peak memory of a session sent six 16 MiB lines of [{{}},...]: {lines_peak(binary, hub) / 1024:.0f} MiB")


if __name__ == "__main__":
    main()

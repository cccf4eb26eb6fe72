#!/usr/bin/env bash
# Encrypted backup and restore against the peer pipeline, in one run:
#   ours:  threadle backup / threadle restore (scrypt passphrase, work factor 18)
#   peers: zip -qr - ... | age -p   and   age -d > x.zip && unzip -q x.zip
# Both sides pay the same passphrase work: age reads a passphrase only from a terminal, so
# bench/age_tty.py gives it one and answers its prompts (unzip cannot read a pipe, so the peer
# restore stages the archive in a file, as ours does). The fixed costs (scrypt and start-up) are
# shown apart, from a hub without files and an empty archive. Then one large file shows that our
# peak memory does not grow with the data.
# With FIXTURE=records the hub is instead PROJECTS projects of RECORDS records each (1,000 x 100 by
# default: 100,000 small files, where per-file costs dominate), as hub_bench.sh writes it.
#   usage: bench/backup_bench.sh [path/to/threadle]
#   env: RUNS=3 HUB_MIB=500 BIG_MIB=1024 FIXTURE=mixed|records PROJECTS=1000 RECORDS=100
#        BENCH_DIR=<scratch folder, default under $TMPDIR or /tmp>
set -euo pipefail
BIN=${1:-${THREADLE_BIN:-build/threadle}}
RUNS=${RUNS:-3}
HUB_MIB=${HUB_MIB:-500}
BIG_MIB=${BIG_MIB:-1024}
FIXTURE=${FIXTURE:-mixed}
PROJECTS=${PROJECTS:-1000}
RECORDS=${RECORDS:-100}
[ -x "$BIN" ] || { echo "no threadle executable at $BIN" >&2; exit 1; }
BIN=$(realpath "$BIN")
for tool in age zip unzip python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
TMP=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/backup-bench-XXXXXX")
trap 'rm -rf "$TMP"' EXIT
export HOME=$TMP THREADLE_BACKUP_PASSWORD="bench passphrase"

# make_hub <hub> <MiB>: two areas; about a fifth of the bytes in Markdown records of a few KiB,
# the rest in binary attachments of 1 to 8 MiB that do not compress.
make_hub() {
  python3 - "$1" "$2" <<'EOF'
import os, random, sys
hub, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
areas = ["个人", "公司经营"]
os.makedirs(hub, exist_ok=True)
with open(os.path.join(hub, ".threadle-subjects.json"), "w") as f:
    f.write('[\n  "个人",\n  "公司经营"\n]')
for a in areas:
    os.makedirs(os.path.join(hub, a, "项目"), exist_ok=True)
    with open(os.path.join(hub, a, ".stignore"), "w") as f:
        f.write(".td-*.tmp\n/.obsidian/workspace*.json\n")
total, target = 0, mib << 20
md_target = target // 5
line = "迁移缓存到新的 Redis 集群，核对监控指标与告警阈值，记录回滚步骤和负责人。Next: verify the failover.\n"
p = 0
while total < target:
    area = areas[p % 2]
    proj = os.path.join(hub, area, "项目", f"项目-{p:03d}")
    for kind in ["资料", "交接", "决策", "复盘", "附件"]:
        os.makedirs(os.path.join(proj, kind), exist_ok=True)
    with open(os.path.join(proj, "项目.md"), "w") as f:
        f.write(f'---\nrepo: ""\n---\n\n# 项目-{p:03d}\n')
    if total < md_target:
        for i in range(200):
            kind = ["资料", "交接", "决策", "复盘"][i % 4]
            body = f"---\nid: 2025{i:04d}\nkind: {kind}\ntitle: 第 {i} 条\n---\n\n# 第 {i} 条\n\n" + line * rng.randint(10, 60)
            data = body.encode()
            with open(os.path.join(proj, kind, f"2025-{p:03d}-{i:04d}.md"), "wb") as f:
                f.write(data)
            total += len(data)
    else:
        for k in range(4):
            n = min(rng.randint(1, 8) << 20, target - total)
            if n <= 0:
                break
            with open(os.path.join(proj, "附件", f"附件-{k}.bin"), "wb") as f:
                f.write(os.urandom(n))
            total += n
    p += 1
EOF
}

# once <name> <command...>: one timed run; appends wall ms and peak KiB to $TMP/<name>.{wall,rss}
once() {
  local name=$1 start; shift
  sync
  start=$(date +%s%N)
  /usr/bin/time -v -o "$TMP/time.txt" "$@" >/dev/null
  echo $(( ($(date +%s%N) - start) / 1000000 )) >>"$TMP/$name.wall"
  awk -F': ' '/Maximum resident set size/ {print $2}' "$TMP/time.txt" >>"$TMP/$name.rss"
}
median() { sort -n "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

AGE=("$(dirname "$(realpath "$0")")/age_tty.py" "$THREADLE_BACKUP_PASSWORD" age)

if [ "$FIXTURE" = records ]; then
  echo "writing $PROJECTS projects x $RECORDS records ..." >&2
  . "$(dirname "$0")/fixture.sh"
  write_hub "$TMP/hub" 个人 "$PROJECTS" "$RECORDS"
  mkdir -p "$TMP/hub/公司经营/项目"
  printf '[\n  "个人",\n  "公司经营"\n]' >"$TMP/hub/.threadle-subjects.json"
else
  echo "building a hub of about $HUB_MIB MiB ..." >&2
  make_hub "$TMP/hub" "$HUB_MIB"
fi
mkdir -p "$TMP/empty"
printf '[\n  "个人"\n]' >"$TMP/empty/.threadle-subjects.json"
FILES=$(find "$TMP/hub" -type f | wc -l)
BYTES=$(du -sb "$TMP/hub" | cut -f1)

for ((run = 1; run <= RUNS; run++)); do
  echo "run $run of $RUNS ..." >&2
  rm -rf "$TMP/out" && mkdir -p "$TMP/out"
  once fixed_backup "$BIN" backup -hub "$TMP/empty" -out "$TMP/out/empty.age"
  once ours_backup "$BIN" backup -hub "$TMP/hub" -out "$TMP/out/ours.age"
  once peer_backup bash -c "cd '$TMP/hub' && zip -qr - .threadle-subjects.json 个人 公司经营 | ${AGE[*]@Q} -p -o '$TMP/out/peer.age'"
  once peer_fixed_backup bash -c "${AGE[*]@Q} -p -o '$TMP/out/peer-empty.age' </dev/null"
  once fixed_restore "$BIN" restore -in "$TMP/out/empty.age" -out "$TMP/out/E"
  once ours_restore "$BIN" restore -in "$TMP/out/ours.age" -out "$TMP/out/R"
  once peer_restore bash -c "${AGE[*]@Q} -d -o '$TMP/out/peer.zip' '$TMP/out/peer.age' && unzip -q '$TMP/out/peer.zip' -d '$TMP/out/P'"
  once peer_fixed_restore "${AGE[@]}" -d -o "$TMP/out/peer-empty" "$TMP/out/peer-empty.age"
  diff -r -x .stignore "$TMP/out/R" "$TMP/out/P" >/dev/null || { echo "restored trees differ" >&2; exit 1; }
  OURS_SIZE=$(stat -c %s "$TMP/out/ours.age")
  PEER_SIZE=$(stat -c %s "$TMP/out/peer.age")
done

echo
echo "hub ($FIXTURE): $FILES files, $((BYTES >> 20)) MiB; median of $RUNS runs; wall time in ms; peak memory in MiB; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %10s %10s %10s %10s %10s %10s\n' step ours peer ratio ours-fixed peer-fixed peak-MiB
for step in backup restore; do
  o=$(median "$TMP/ours_$step.wall"); p=$(median "$TMP/peer_$step.wall")
  printf '%-10s %10d %10d %10s %10d %10d %10d\n' "$step" "$o" "$p" "$(ratio "$o" "$p")" \
    "$(median "$TMP/fixed_$step.wall")" "$(median "$TMP/peer_fixed_$step.wall")" $(( $(median "$TMP/ours_$step.rss") >> 10 ))
done
echo "archive size: ours $((OURS_SIZE >> 20)) MiB, peer $((PEER_SIZE >> 20)) MiB"

[ "$BIG_MIB" -gt 0 ] || exit 0
echo
echo "one file of $BIG_MIB MiB ..." >&2
rm -rf "$TMP/out" "$TMP/hub" && mkdir -p "$TMP/out" "$TMP/big/个人/项目/p/附件"
printf '[\n  "个人"\n]' >"$TMP/big/.threadle-subjects.json"
head -c $((BIG_MIB << 20)) /dev/urandom >"$TMP/big/个人/项目/p/附件/big.bin"
once big_backup "$BIN" backup -hub "$TMP/big" -out "$TMP/out/big.age"
once big_restore "$BIN" restore -in "$TMP/out/big.age" -out "$TMP/out/R"
cmp "$TMP/big/个人/项目/p/附件/big.bin" "$TMP/out/R/个人/项目/p/附件/big.bin"
printf '%-22s %10s %10s\n' "one $BIG_MIB MiB file" wall-ms peak-MiB
printf '%-22s %10d %10d\n' backup "$(median "$TMP/big_backup.wall")" $(( $(median "$TMP/big_backup.rss") >> 10 ))
printf '%-22s %10d %10d\n' restore "$(median "$TMP/big_restore.wall")" $(( $(median "$TMP/big_restore.rss") >> 10 ))

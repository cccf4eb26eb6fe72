# Fixture hubs for the benchmarks, written directly as record files (sourced, not run).

# write_records <project folder> <count> <seed>: handoffs, decisions, reviews and captures in a fixed mix.
# The awk function behind write_records and write_hub: one project folder's records.
RECORDS_AWK='
function records(dir, n, seed,    k, i, m, t, created, id, name, f, prev) {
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
}
BEGIN {
  split("资料 交接 决策 复盘", label, " "); split("capture end decide review", kind, " ")
  text = "迁移缓存到新的 Redis 集群，核对监控指标与告警阈值，记录回滚步骤和负责人。"
}'

# write_records <project folder> <count> <seed>: handoffs, decisions, reviews and captures in a fixed mix.
write_records() {
  mkdir -p "$1"/{资料,交接,决策,复盘}
  awk -v dir="$1" -v n="$2" -v seed="$3" "$RECORDS_AWK"' BEGIN { records(dir, n, seed) }'
}

# write_hub <hub> <area> <projects> <records>: projects p0001, p0002, ... of the area, each with the
# records write_records gives it (seeded with its number), in one pass.
write_hub() {
  local hub=$1 area=$2 projects=$3 n=$4 p
  for p in $(seq -w 1 "$projects"); do
    new_project "$hub" "$area" "p$p"
    mkdir -p "$hub/$area/项目/p$p"/{资料,交接,决策,复盘}
  done
  awk -v base="$hub/$area/项目" -v projects="$projects" -v n="$n" "$RECORDS_AWK"' BEGIN {
    w = length(projects "")
    for (p = 1; p <= projects; p++) records(base "/p" sprintf("%0" w "d", p), n, p)
  }'
}

new_project() {  # <hub> <area> <name>
  local dir="$1/$2/项目/$3"
  mkdir -p "$dir"
  printf -- '---\nrepo: ""\n---\n\n# %s\n\n归属 · %s\n' "$3" "$2" >"$dir/项目.md"
}

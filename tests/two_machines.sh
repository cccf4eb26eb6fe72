#!/usr/bin/env bash
# Two machines, each in its own network namespace joined by a veth pair, each with its own home,
# hub and engine state, carry one handoff end to end through the real Syncthing.
# Needs root (ip netns); exits 77 (skipped) without it.
set -euo pipefail
bin=${THREADLE_BIN:?THREADLE_BIN must name the threadle executable}
[ "$(id -u)" = 0 ] && command -v ip >/dev/null || { echo "two machines: needs root and ip"; exit 77; }

tag=$$
nsA=tdA$tag nsB=tdB$tag
work=$(mktemp -d "${TMPDIR:-/tmp}/threadle-2m-XXXXXX")
ipA=10.231.7.1 ipB=10.231.7.2

cleanup() {
  set +e
  for ns in $nsA $nsB; do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$pids" ] && kill $pids 2>/dev/null
  done
  sleep 1
  for ns in $nsA $nsB; do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  if [ "${keep:-}" != 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

fail() {
  echo "two machines: $*" >&2
  for m in A B; do
    echo "--- $m serve stderr:" >&2; cat "$work/$m/serve.err" >&2 || true
    echo "--- $m engine.log (tail):" >&2; tail -n 30 "$work/$m/state/sync/engine.log" >&2 || true
  done
  exit 1
}

ip netns add $nsA
ip netns add $nsB
ip link add va$tag netns $nsA type veth peer name vb$tag netns $nsB
ip -n $nsA addr add $ipA/24 dev va$tag
ip -n $nsB addr add $ipB/24 dev vb$tag
for ns in $nsA $nsB; do ip -n $ns link set lo up; done
ip -n $nsA link set va$tag up
ip -n $nsB link set vb$tag up

# on M ARGS...: runs threadle on machine M
on() {
  local m=$1; shift
  local ns=$nsA; [ "$m" = B ] && ns=$nsB
  ${run:-} ip netns exec $ns env HOME="$work/$m" THREADLE_HUB="$work/$m/kestrel/Hub" THREADLE_STATE="$work/$m/state" \
    THREADLE_BACKUP_PASSWORD=two-machines "$@"
}

declare -A serving
for m in A B; do
  mkdir -p "$work/$m"
  # exec: $! is then the workstation itself, which a signal must reach
  (run=exec on $m "$bin" serve -port 17431 >"$work/$m/serve.out" 2>"$work/$m/serve.err") &
  serving[$m]=$!
done

# wait until both engines answer and hold the area 个人
ready() { on "$1" "$bin" status 2>/dev/null | grep -q '"个人 · '; }
for i in $(seq 1 120); do
  ready A && ready B && break
  sleep 0.5
done
ready A && ready B || fail "engines did not come up"
idOf() { on "$1" "$bin" status | sed -n 's/^{"ID":"\([A-Z2-7-]*\)".*/\1/p'; }
idA=$(idOf A) idB=$(idOf B)
[ -n "$idA" ] && [ -n "$idB" ] || fail "no device IDs"

# A pairs B on the command line
on A "$bin" pair -device "$idB" -name B -areas 个人 -address tcp://$ipB:22073 || fail "pair on A"

# B pairs A through the web form, with the token of the page it serves
page=$(on B curl -sf "http://127.0.0.1:17431/?view=devices") || fail "page on B"
token=$(printf '%s' "$page" | sed -n 's/.*name="token" value="\([0-9a-f]\{64\}\)".*/\1/p' | head -n 1)
[ -n "$token" ] || fail "no form token on the page"
code=$(on B curl -s -o /dev/null -w '%{http_code} %{redirect_url}' \
  --data-urlencode "token=$token" --data-urlencode kind=pair --data-urlencode name=A \
  --data-urlencode "device=$idA" --data-urlencode "address=tcp://$ipA:22073" --data-urlencode shares=个人 \
  http://127.0.0.1:17431/save)
case "$code" in "303 "*view=devices*saved=1*) ;; *) fail "pair form on B answered $code" ;; esac

# A: a project, a source in the hub, and a handoff with an attachment
on A "$bin" project -area 个人 -project 两机 || fail "project on A"
hubA="$work/A/kestrel/Hub" hubB="$work/B/kestrel/Hub"
mkdir -p "$hubA/个人/资料库" "$hubA/个人/.obsidian"
echo "来源正文" >"$hubA/个人/资料库/notes.md"
# files both machines will change while apart: outside the projects, and one beside the records
echo '{"theme":"A"}' >"$hubA/个人/.obsidian/app.json"
echo "笔记" >"$hubA/个人/项目/两机/笔记.md"
head -c 200000 /dev/urandom >"$work/现场 记录.bin"
printf '{"Title":"两机交接","Details":"已验证：同步正常","Next":"在 B 上继续","Sources":"个人/资料库/notes.md"}' |
  on A "$bin" end -area 个人 -project 两机 -file "$work/现场 记录.bin" >"$work/A/end.json" || fail "handoff on A"

# A: wait-sync says when B holds the handoff, and the page's delivery route says so too
sent=$(on A timeout 70 "$bin" wait-sync -area 个人 2>"$work/A/wait.err") || fail "wait-sync on A: $(cat "$work/A/wait.err")"
[ "$sent" = "已送达 B" ] || fail "wait-sync on A printed: $sent"
delivery=$(on A curl -sf "http://127.0.0.1:17431/delivery?area=%E4%B8%AA%E4%BA%BA") || fail "delivery route on A"
case "$delivery" in *'"name":"B","connected":true,"completion":100,"needBytes":0'*) ;; *) fail "A's delivery: $delivery" ;; esac

# B: the brief shows the handoff with its attachment and source present
brief=""
for i in $(seq 1 120); do
  brief=$(on B "$bin" continue -area 个人 -project 两机 2>/dev/null || true)
  case "$brief" in *"附件可用 · 附件/"*"已找到来源 · 个人/资料库/notes.md"* | *"已找到来源 · 个人/资料库/notes.md"*"附件可用 · 附件/"*) break ;; esac
  sleep 0.5
done
case "$brief" in *"## 最近交接 · "*) ;; *) fail "no handoff on B within 60 s: $brief" ;; esac
case "$brief" in *"附件可用 · 附件/"*) ;; *) fail "attachment missing on B: $brief" ;; esac
case "$brief" in *"已找到来源 · 个人/资料库/notes.md"*) ;; *) fail "source missing on B: $brief" ;; esac

# B records something; A sees it
printf '{"Title":"乙机资料","Details":"从 B 记下"}' | on B "$bin" capture -area 个人 -project 两机 >/dev/null || fail "capture on B"
for i in $(seq 1 120); do
  on A "$bin" continue -area 个人 -project 两机 2>/dev/null | grep -q '乙机资料' && break
  sleep 0.5
done
on A "$bin" continue -area 个人 -project 两机 | grep -q '乙机资料' || fail "B's capture never reached A"

# wait until B holds every file of A's area, then back up on B and compare with A
want=$(cd "$hubA/个人" && find . -type f ! -name '.st*' ! -name '.td-*' ! -name '.syncthing.*' | sort)
for i in $(seq 1 60); do
  have=$(cd "$hubB/个人" && find . -type f ! -name '.st*' ! -name '.td-*' ! -name '.syncthing.*' | sort)
  [ "$have" = "$want" ] && break
  sleep 0.5
done
on B "$bin" backup -out "$work/b.age" || fail "backup on B"
on B "$bin" restore -in "$work/b.age" -out "$work/restored" || fail "restore"

listing() {
  (cd "$1" && find . \( -name .stfolder -o -name .stignore -o -name .stversions -o -name '.syncthing.*' \
    -o -name '.td-*' \) -prune -o -print | LC_ALL=C sort)
}
diff <(listing "$hubA") <(listing "$work/restored") || fail "restored tree differs from A's areas"
while IFS= read -r f; do
  [ -f "$hubA/$f" ] && { cmp -s "$hubA/$f" "$work/restored/$f" || fail "content differs: $f"; }
done < <(listing "$hubA")
# B's open event stream hears of A's next handoff
on B curl -sN --max-time 120 http://127.0.0.1:17431/events >"$work/B/events" 2>/dev/null &
for i in $(seq 1 50); do grep -q '^retry:' "$work/B/events" 2>/dev/null && break; sleep 0.2; done
grep -q '^retry:' "$work/B/events" || fail "no event stream on B"
printf '{"Title":"第二份交接","Details":"再次验证","Next":"继续"}' | on A "$bin" end -area 个人 -project 两机 >/dev/null ||
  fail "second handoff on A"
for i in $(seq 1 120); do grep -q '"title":"第二份交接"' "$work/B/events" && break; sleep 0.5; done
grep -q '^data: {"area":"个人","project":"两机","path":"交接/[0-9TZ-]*[0-9a-f]*\.md","title":"第二份交接"}$' "$work/B/events" ||
  fail "B's event stream: $(cat "$work/B/events")"
grep -q '^event: record$' "$work/B/events" || fail "no record event on B"

# with B's workstation (and its engine) stopped, A's next handoff cannot be delivered
kill -TERM "${serving[B]}"
wait "${serving[B]}" || fail "B's workstation did not end cleanly"
printf '{"Title":"第三份交接","Details":"B 已关机","Next":"稍后同步"}' | on A "$bin" end -area 个人 -project 两机 >/dev/null ||
  fail "third handoff on A"
if on A "$bin" wait-sync -area 个人 -timeout 5 >"$work/A/wait.out" 2>"$work/A/wait.err"; then
  fail "wait-sync succeeded with B stopped: $(cat "$work/A/wait.out")"
fi
grep -Eq '^线记 · 同步未完成：B( 未连接| [0-9]{1,2}%)$' "$work/A/wait.err" || fail "wait-sync with B stopped: $(cat "$work/A/wait.err")"

# Both change the same three files while apart (A cites one of them in a new capture); when B comes
# back the engine keeps the losing side of each as a conflict copy, on both machines.
printf '{"Title":"引用笔记","Details":"见来源","Sources":"个人/资料库/notes.md"}' |
  on A "$bin" capture -area 个人 -project 两机 >/dev/null || fail "capture citing the notes on A"
conflicted=(个人/资料库/notes.md 个人/.obsidian/app.json 个人/项目/两机/笔记.md)
for f in "${conflicted[@]}"; do echo "A 改的 $f" >"$hubA/$f"; done
sleep 3 # A's watcher takes its changes in before B's come
for f in "${conflicted[@]}"; do echo "B 改的 $f" >"$hubB/$f"; done
(run=exec on B "$bin" serve -port 17431 >"$work/B/serve2.out" 2>"$work/B/serve2.err") &
serving[B]=$!
copies() { (cd "$1" && find 个人 -name '*.sync-conflict-*' | LC_ALL=C sort); }
for i in $(seq 1 180); do
  [ "$(copies "$hubA" | wc -l)" = 3 ] && [ "$(copies "$hubB")" = "$(copies "$hubA")" ] && break
  sleep 0.5
done
[ "$(copies "$hubA" | wc -l)" = 3 ] || fail "conflict copies on A: $(copies "$hubA")"
[ "$(copies "$hubB")" = "$(copies "$hubA")" ] || fail "conflict copies differ: A $(copies "$hubA") B $(copies "$hubB")"
for m in A B; do
  week=$(on $m "$bin" week) || fail "week on $m"
  case "$week" in *"同步冲突副本 3 个（其中 2 个在项目之外），请在资料库中处理"*) ;; *) fail "week on $m: $week" ;; esac
done
notesCopy=$(copies "$hubA" | grep '^个人/资料库/notes\.sync-conflict-.*\.md$') || fail "no copy of the notes: $(copies "$hubA")"
for i in $(seq 1 60); do
  brief=$(on B "$bin" continue -area 个人 -project 两机 2>/dev/null || true)
  case "$brief" in *"引用笔记"*) break ;; esac
  sleep 0.5
done
case "$brief" in *"- 已找到来源 · 个人/资料库/notes.md"$'\n'"- 来源有同步冲突副本：$notesCopy"$'\n'*) ;; *) fail "brief on B: $brief" ;; esac

echo "two machines: handoff carried A → B, capture B → A, B's backup restores A's areas, delivery and arrivals seen, conflict copies named"

#!/usr/bin/env bash
# threadle.exe end to end under wine: the commands a user types, a backup read by Linux's age and
# unzip, a Linux backup restored by the exe, and the workstation answering Linux's curl.
#   usage: tests/windows_e2e.sh path/to/threadle.exe path/to/linux/threadle
# What wine cannot show (it is not Windows): git cannot be started from a Windows program (wine
# gives no process handle for a host program), so the brief's repository check is seen without a
# repository here and the command line's quoting is tested in base's unit tests.
set -euo pipefail
EXE=$(realpath "$1")
LINUX=$(realpath "$2")
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/scripts/wine-env"
TMP=$(mktemp -d /tmp/threadle-win-e2e.XXXXXX)
SERVER=
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
fails=0
ok() { echo "ok   $*"; }
bad() {
  echo "FAIL $*" >&2
  fails=$((fails + 1))
}
check() {  # <what> <command...>: passes when the command does
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
win() { printf 'Z:%s' "$1" | tr / '\\'; }  # the Windows name of a host path
has() { grep -qF -- "$2" <<<"$1"; }
# exe <args...>: threadle.exe with the hub of this test; output in $out, status in $rc
exe() {
  set +e
  out=$(wine "$EXE" "$@" 2>"$TMP/err")
  rc=$?
  set -e
}

HUB=$TMP/hub
H=$(win "$HUB")
cd "$TMP"

exe version
check "version" has "$out" "Threadle $("$LINUX" version | cut -d' ' -f2)"
exe help
check "help" has "$out" "线记 Threadle · init | project"

exe init -hub "$H"
check "init" test "$rc" = 0 -a -d "$HUB/个人/项目" -a -f "$HUB/个人/.stignore"
exe project -hub "$H" -area 个人 -project 演示
check "project" test "$rc" = 0 -a -f "$HUB/个人/项目/演示/项目.md"

printf '报告内容\r\n第二行\n' >"报告 v1.txt"
exe capture -hub "$H" -area 个人 -project 演示 -file "报告 v1.txt" <<<'{"Title":"资料一","Details":"细节"}'
attached=$(find "$HUB/个人/项目/演示/附件" -name '*-报告 v1.txt' 2>/dev/null | head -1)
check "capture with an attachment (bytes kept)" test "$rc" = 0 -a -n "$attached" -a "$(cat "$attached" 2>/dev/null)" = "$(cat "报告 v1.txt")"
exe end -hub "$H" -area 个人 -project 演示 <<<'{"Title":"交接","Details":"进展","Next":"发布"}'
check "end" test "$rc" = 0
exe decide -hub "$H" -area 个人 -project 演示 <<<'{"Title":"选型","Details":"用 A","Due":"2030-01-02"}'
decision=$(sed -n 's/.*"id":"\([^"]*\)".*/\1/p' <<<"$out")
check "decide" test "$rc" = 0 -a -n "$decision"
exe review -hub "$H" -area 个人 -project 演示 <<<"{\"Title\":\"复盘\",\"Details\":\"可行\",\"Parent\":\"$decision\"}"
check "review" test "$rc" = 0
check "four kinds on disk" test "$(ls "$HUB/个人/项目/演示" | sort | tr '\n' ' ')" = "交接 决策 复盘 资料 附件 项目.md "

exe list -hub "$H"
check "list" test "$out" = '[{"Area":"个人","Project":"演示","Repo":""}]'
exe continue -hub "$H" -area 个人 -project 演示
check "continue: latest handoff and next step" has "$out" "## 下一步

发布"
check "continue: the attachment checked on this device" has "$out" "附件可用 · 附件/"
exe project -hub "$H" -area 个人 -project 代码 -repo owner/app
exe continue -hub "$H" -area 个人 -project 代码
check "continue: a repository missing here is named" has "$out" "owner/app"
exe week -hub "$H"
check "week" has "$out" "## 个人 / 演示"

# backup by the exe, read by Linux's age (passphrase on a terminal) and unzip
export THREADLE_BACKUP_PASSWORD="口令 one"
exe backup -hub "$H" -out "$(win "$TMP/win.age")"
check "backup" test "$rc" = 0 -a -s "$TMP/win.age"
# age asks for a passphrase only on a terminal
cat >"$TMP/age-d.py" <<'EOF'
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execvp("age", ["age", "-d", "-o", sys.argv[2], sys.argv[1]])
out = b""
while b"passphrase" not in out.lower():
    out += os.read(fd, 1024)
os.write(fd, sys.argv[3].encode() + b"\n")
try:
    while os.read(fd, 1024):
        pass
except OSError:
    pass
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
EOF
age_d() { python3 "$TMP/age-d.py" "$1" "$2" "$THREADLE_BACKUP_PASSWORD"; }
check "age -d opens the exe's backup" age_d "$TMP/win.age" "$TMP/win.zip"
mkdir -p "$TMP/unzipped"
check "unzip reads it whole" unzip -tq "$TMP/win.zip"
# Debian's unzip 6.0 reads the names of entries made on MS-DOS in its code page even when they are
# flagged UTF-8, so Python's reader, which honours the flag, unpacks them for the comparison
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$TMP/win.zip" "$TMP/unzipped"
# the engine's ignore files are made again by init, not backed up
same() { diff -r -x .stignore "$HUB" "$1"; }
check "the unzipped backup is the hub" same "$TMP/unzipped"
exe restore -in "$(win "$TMP/win.age")" -out "$(win "$TMP/back-win")"
check "the exe restores its own backup" same "$TMP/back-win"
"$LINUX" backup -hub "$HUB" -out "$TMP/linux.age"
exe restore -in "$(win "$TMP/linux.age")" -out "$(win "$TMP/back-linux")"
check "the exe restores a Linux backup" same "$TMP/back-linux"
"$LINUX" restore -in "$TMP/win.age" -out "$TMP/linux-from-win"
age_d "$TMP/linux.age" "$TMP/linux.zip"
check "the same hub makes the same archive on both systems" cmp "$TMP/win.zip" "$TMP/linux.zip"
check "Linux restores the exe's backup" same "$TMP/linux-from-win"
exe restore -in "$(win "$TMP/linux.age")" -out "$(win "$TMP/back-linux")"
check "restore never writes into an existing folder" test "$rc" != 0
unset THREADLE_BACKUP_PASSWORD

# the workstation inside wine, asked from Linux
PORT=$((20000 + RANDOM % 20000))
wine "$EXE" serve -hub "$H" -port "$PORT" -no-sync >"$TMP/serve.out" 2>&1 &
SERVER=$!
URL=http://127.0.0.1:$PORT
for _ in $(seq 150); do
  curl -sf -o "$TMP/page.html" "$URL/" && break
  sleep 0.2
done
check "serve answers GET /" grep -qF "演示" "$TMP/page.html"
curl -sf -o "$TMP/form.html" "$URL/?area=%E4%B8%AA%E4%BA%BA&project=%E6%BC%94%E7%A4%BA&view=capture"
token=$(sed -n 's/.*name="token" value="\([0-9a-f]*\)".*/\1/p' "$TMP/form.html" | head -1)
printf 'from the form\n' >"$TMP/表单.txt"
code=$(curl -s -o "$TMP/post.html" -w '%{http_code}' -F token="$token" -F kind=capture -F area=个人 -F project=演示 \
  -F title=表单资料 -F details=网页 -F "file=@$TMP/表单.txt;filename=表单.txt" "$URL/save")
check "a form post with an attachment saves (303)" test "$code" = 303
[ "$code" = 303 ] || { echo "token '$token'"; head -c 600 "$TMP/post.html"; } >&2
check "the posted attachment is in the hub" test -n "$(find "$HUB/个人/项目/演示/附件" -name '*-表单.txt')"
code=$(curl -s -o /dev/null -w '%{http_code}' -F token=wrong -F kind=capture -F area=个人 -F project=演示 \
  -F title=x "$URL/save")
check "a post without the page's token is refused (403)" test "$code" = 403
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  # wine's own table names no owner; the host's names this other user, so the server refuses
  code=$(setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -o /dev/null -w '%{http_code}' "$URL/" || true)
  check "another user's connection is refused" test "$code" = 000
else
  echo "skip another user's connection: needs root to act as another user"
fi
# SIGINT reaches a wine program's console handler (SIGTERM would kill it without one)
kill -INT "$SERVER"
for _ in $(seq 100); do kill -0 "$SERVER" 2>/dev/null || break; sleep 0.1; done
check "Ctrl+C ends the server" test -z "$(kill -0 "$SERVER" 2>/dev/null && echo running)"
SERVER=

echo "$fails failed"
[ "$fails" = 0 ]

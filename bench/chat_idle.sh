#!/usr/bin/env bash
# Whole-command figures of the chat, resuming a conversation of 1,000 messages from the
# local substitute server in a real terminal (tmux): time from start to the first frame
# that shows the conversation, then CPU use and resident memory while it sits idle.
#
#   bench/chat_idle.sh [build-dir] [idle-seconds]
set -euo pipefail
BUILD=${1:-build}
IDLE=${2:-10}
TMP=$(mktemp -d)
SOCK=ta-chat-bench-$$
trap 'tmux -L "$SOCK" kill-server 2>/dev/null || true; kill "$DS_PID" 2>/dev/null || true; rm -rf "$TMP"' EXIT

coproc DS { "$BUILD/tesmiro-devserver" --port 0 --exit-after $((IDLE + 60)); }
DS_PID=$!
read -r URL <&"${DS[0]}"
PORT=${URL##*:}
exec 3<>"/dev/tcp/127.0.0.1/$PORT"
printf 'POST /_dev/chats?id=chat-bench&messages=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n' >&3
cat <&3 >/dev/null
exec 3<&-
mkdir -p "$TMP/home"

now_ms() { date +%s%3N; }
start=$(now_ms)
tmux -L "$SOCK" -f /dev/null new-session -d -x 120 -y 40 -s bench \
  "env -i HOME=$TMP/home PATH=/usr/bin:/bin TERM=\$TERM LANG=C.UTF-8 TESMIRO_URL=$URL TESMIRO_SA_TOKEN=bench \
   $(realpath "$BUILD")/tesmiro-assistant chat --context chat-bench"
until tmux -L "$SOCK" capture-pane -p -t bench | grep -q "Answer 499"; do
  if (( $(now_ms) - start > 20000 )); then echo "no first frame within 20 s" >&2; exit 1; fi
  sleep 0.005
done
echo "first frame after start: $(( $(now_ms) - start )) ms (includes tmux start and polling)"

# The pane's shell runs the command in its place, so the pane's process is the chat.
PID=$(tmux -L "$SOCK" display -p -t bench '#{pane_pid}')
ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
sleep 2
t0=$(ticks)
sleep "$IDLE"
t1=$(ticks)
hz=$(getconf CLK_TCK)
echo "idle CPU over ${IDLE} s: $(( (t1 - t0) * 1000 / hz )) ms (cursor blinking)"
grep VmRSS "/proc/$PID/status"

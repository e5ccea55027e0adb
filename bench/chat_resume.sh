#!/usr/bin/env bash
# Whole-command figures of resuming a long conversation, in a real terminal (tmux, 120x40)
# against the local substitute server's seeded conversations of 1,000, 10,000 and 100,000
# messages: the fetch of the messages alone, the time from start to the first frame that
# shows the conversation's end, the resident memory then, and the CPU time of a resize.
#
#   bench/chat_resume.sh [build-dir] [message counts...]
# The program measured can be another build's: PROGRAM=/path/to/tesmiro-assistant.
set -euo pipefail
BUILD=${1:-build}
shift || true
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(1000 10000 100000)
PROGRAM=${PROGRAM:-$(realpath "$BUILD")/tesmiro-assistant}
RESIZES=10
TMP=$(mktemp -d)
SOCK=ta-chat-resume-$$
DS_PID=
trap 'tmux -L "$SOCK" kill-server 2>/dev/null || true; [ -n "$DS_PID" ] && kill "$DS_PID" 2>/dev/null; rm -rf "$TMP"' EXIT

coproc DS { "$BUILD/tesmiro-devserver" --port 0 --exit-after 900; }
DS_PID=$!
read -r URL <&"${DS[0]}"
mkdir -p "$TMP/home"

now_ms() { date +%s%3N; }
hz=$(getconf CLK_TCK)

for n in "${COUNTS[@]}"; do
  id="chat-resume-$n"
  curl -sf -o /dev/null -d '' "$URL/_dev/chats?id=$id&messages=$n"
  # The fetch alone (the server answers from its encoded copy), best of three.
  fetch=
  for _ in 1 2 3; do
    t=$(curl -s -o /dev/null -w '%{time_total}' -H 'Authorization: Bearer bench' \
      "$URL/api/plugins/tesmiro-assistant-app/resources/api/v1/chats/$id/all-messages")
    ms=$(awk -v t="$t" 'BEGIN { printf "%d", t * 1000 }')
    if [ -z "$fetch" ] || [ "$ms" -lt "$fetch" ]; then fetch=$ms; fi
  done
  last="Answer $((n / 2)):"
  start=$(now_ms)
  tmux -L "$SOCK" -f /dev/null new-session -d -x 120 -y 40 -s "b$n" \
    "env -i HOME=$TMP/home PATH=/usr/bin:/bin TERM=\$TERM LANG=C.UTF-8 TESMIRO_URL=$URL TESMIRO_SA_TOKEN=bench \
     $PROGRAM chat --context $id"
  until tmux -L "$SOCK" capture-pane -p -t "b$n" | grep -q "$last"; do
    if (( $(now_ms) - start > 60000 )); then echo "$n: no first frame within 60 s" >&2; exit 1; fi
    sleep 0.005
  done
  first=$(( $(now_ms) - start ))
  PID=$(tmux -L "$SOCK" display -p -t "b$n" '#{pane_pid}')
  rss=$(awk '/VmRSS/ { print int($2 / 1024) }' "/proc/$PID/status")
  ticks() { awk '{ print $14 + $15 }' "/proc/$PID/stat"; }
  sleep 1
  # What the screen spends idle (the cursor blinks) over as long, taken off below.
  t0=$(ticks)
  sleep "$(awk -v n=$RESIZES 'BEGIN { print n * 0.3 }')"
  idle=$(( $(ticks) - t0 ))
  t0=$(ticks)
  for ((i = 0; i < RESIZES; i++)); do
    width=$(( i % 2 == 0 ? 119 : 120 ))
    tmux -L "$SOCK" resize-window -t "b$n" -x "$width" -y 40
    sleep 0.3
  done
  t1=$(ticks)
  resize=$(( (t1 - t0 - idle) * 1000 / hz / RESIZES ))
  echo "$n messages: fetch ${fetch} ms; first frame ${first} ms after start (tmux start and polling included); RSS ${rss} MB; resize ${resize} ms CPU each"
  tmux -L "$SOCK" kill-session -t "b$n"
done

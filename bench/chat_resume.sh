#!/usr/bin/env bash
# Whole-command figures of resuming a long conversation, in a real terminal (tmux, 120x40)
# against the local substitute server's seeded conversations of 1,000, 10,000 and 100,000
# messages: the fetch of the messages alone, the time from start to the first frame that
# shows the conversation's end, the resident memory then, and the CPU time of a resize.
#
#   bench/chat_resume.sh [build-dir] [message counts...]
# RUNS=N starts the command N times per size (default 3) and reports the best and the median
# first frame. The program measured can be another build's: PROGRAM=/path/to/tesmiro-assistant.
# Every wait is bounded; what did not come is said on stderr and the script fails.
set -euo pipefail
BUILD=${1:-build}
shift || true
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(1000 10000 100000)
PROGRAM=${PROGRAM:-$(realpath "$BUILD")/tesmiro-assistant}
DEVSERVER=$(realpath "$BUILD")/tesmiro-devserver
RUNS=${RUNS:-3}
RESIZES=10
FRAME_WAIT_MS=30000
for bin in "$PROGRAM" "$DEVSERVER"; do
  [ -x "$bin" ] || { echo "chat_resume: $bin is missing (build first)" >&2; exit 1; }
done
command -v tmux >/dev/null || { echo "chat_resume: tmux is not installed" >&2; exit 1; }

TMP=$(mktemp -d)
SOCK=ta-chat-resume-$$
DS_PID=
cleanup() {
  tmux -L "$SOCK" kill-server 2>/dev/null || true
  if [ -n "$DS_PID" ]; then kill "$DS_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

# The server's output goes to files, never to this script's own output: a reader of this
# script's output would otherwise wait for the server to end too.
"$DEVSERVER" --port 0 --exit-after 900 >"$TMP/devserver.out" 2>"$TMP/devserver.err" </dev/null &
DS_PID=$!
URL=
for _ in $(seq 100); do
  URL=$(head -n 1 "$TMP/devserver.out" 2>/dev/null || true)
  [ -n "$URL" ] && break
  kill -0 "$DS_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$URL" ]; then
  echo "chat_resume: the substitute server gave no address within 10 s: $(cat "$TMP/devserver.err")" >&2
  exit 1
fi
mkdir -p "$TMP/home"

now_ms() { date +%s%3N; }
hz=$(getconf CLK_TCK)
CURL=(curl -s --max-time 60)

# The best and the median of numbers, one a line.
best() { sort -n | head -n 1; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The pane notes when the program starts (bash's clock, no process of its own), then becomes it.
printf '%s\n' '#!/bin/bash' 'echo "${EPOCHREALTIME/[.,]/}" >"$1"' 'shift' 'exec "$@"' >"$TMP/started"
chmod +x "$TMP/started"

# Starts the chat in session $1 on conversation $2 and waits for the frame that shows the
# line $3; prints the milliseconds from starting tmux to that frame, and from the program's
# start to it.
first_frame() {
  local session=$1 id=$2 last=$3 start seen
  start=$(now_ms)
  tmux -L "$SOCK" -f /dev/null new-session -d -x 120 -y 40 -s "$session" \
    "exec $TMP/started $TMP/start-$session env -i HOME=$TMP/home PATH=/usr/bin:/bin TERM=\$TERM LANG=C.UTF-8 \
     TESMIRO_URL=$URL TESMIRO_SA_TOKEN=bench $PROGRAM chat --context $id"
  until tmux -L "$SOCK" capture-pane -p -t "$session" 2>/dev/null | grep -qF "$last"; do
    if (($(now_ms) - start > FRAME_WAIT_MS)); then
      {
        echo "chat_resume: no frame showing \"$last\" within $((FRAME_WAIT_MS / 1000)) s; the screen:"
        tmux -L "$SOCK" capture-pane -p -t "$session" 2>/dev/null || echo "(the session has ended)"
      } >&2
      return 1
    fi
    sleep 0.005
  done
  seen=$(now_ms)
  echo "$((seen - start)) $((seen - $(cat "$TMP/start-$session") / 1000))"
}

ROWS=()
for n in "${COUNTS[@]}"; do
  id="chat-resume-$n"
  if ! "${CURL[@]}" -f -o /dev/null -d '' "$URL/_dev/chats?id=$id&messages=$n"; then
    echo "chat_resume: the substitute server did not seed $n messages" >&2
    exit 1
  fi
  # The fetch alone (the server answers from its encoded copy), best of three.
  fetch=
  size=0
  for _ in 1 2 3; do
    read -r t size < <("${CURL[@]}" -f -o /dev/null -w '%{time_total} %{size_download}\n' \
      -H 'Authorization: Bearer bench' \
      "$URL/api/plugins/tesmiro-assistant-app/resources/api/v1/chats/$id/all-messages") ||
      { echo "chat_resume: fetching the $n messages failed" >&2; exit 1; }
    ms=$(awk -v t="$t" 'BEGIN { printf "%d", t * 1000 }')
    if [ -z "$fetch" ] || [ "$ms" -lt "$fetch" ]; then fetch=$ms; fi
  done
  last="Answer $((n / 2)):"
  frames=()
  own=()
  for ((run = 1; run <= RUNS; run++)); do
    session="b$n-$run"
    read -r frame since_start < <(first_frame "$session" "$id" "$last") || exit 1
    frames+=("$frame")
    own+=("$since_start")
    if ((run < RUNS)); then tmux -L "$SOCK" kill-session -t "$session"; fi
  done
  PID=$(tmux -L "$SOCK" display -p -t "$session" '#{pane_pid}')
  rss=$(awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$PID/status")
  ticks() { awk '{ print $14 + $15 }' "/proc/$PID/stat"; }
  sleep 1
  # What the screen spends idle (the cursor blinks) over as long, taken off below.
  t0=$(ticks)
  sleep "$(awk -v n=$RESIZES 'BEGIN { print n * 0.3 }')"
  idle=$(($(ticks) - t0))
  t0=$(ticks)
  for ((i = 0; i < RESIZES; i++)); do
    width=$((i % 2 == 0 ? 119 : 120))
    tmux -L "$SOCK" resize-window -t "$session" -x "$width" -y 40
    sleep 0.3
  done
  t1=$(ticks)
  resize=$(awk -v t=$((t1 - t0 - idle)) -v hz="$hz" -v n=$RESIZES 'BEGIN { printf "%.1f", (t < 0 ? 0 : t) * 1000 / hz / n }')
  tmux -L "$SOCK" kill-session -t "$session"
  ROWS+=("$(printf '| %d | %.1f | %d | %d | %d | %d | %d | %s | %s |' "$n" \
    "$(awk -v b="$size" 'BEGIN { print b / 1e6 }')" "$fetch" \
    "$(printf '%s\n' "${own[@]}" | best)" "$(printf '%s\n' "${own[@]}" | median)" \
    "$(printf '%s\n' "${frames[@]}" | best)" "$(printf '%s\n' "${frames[@]}" | median)" "$rss" "$resize")")
  echo "$n messages done" >&2
done

echo "Resuming a conversation in tmux 120x40 (load: $(cut -d' ' -f1-3 /proc/loadavg); $RUNS starts per size)."
echo "First frame: from the program's start to the conversation's end on screen (5 ms polling included);"
echo "with tmux: the same from starting tmux (its own start included)."
echo "Fetch: the messages alone with curl, best of three. RSS: after the first frame of the last start."
echo
echo "| messages | body MB | fetch ms | first frame best ms | first frame median ms | with tmux best ms | with tmux median ms | RSS MB | resize ms CPU each |"
echo "|---------:|--------:|---------:|--------------------:|----------------------:|------------------:|--------------------:|-------:|-------------------:|"
printf '%s\n' "${ROWS[@]}"

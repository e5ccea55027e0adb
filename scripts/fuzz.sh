#!/usr/bin/env bash
# Fuzz targets (fuzz/), in build directories of their own, AddressSanitizer and
# UndefinedBehaviorSanitizer on:
#   scripts/fuzz.sh replay               replays every seed and regression input
#                                        through every target (build-fuzz-replay)
#   scripts/fuzz.sh run NAME [SECONDS]   coverage-guided fuzzing of one target
#                                        (build-fuzz), 60 seconds by default
# Only the libraries the targets need are built. New inputs that reach new
# code go to build-fuzz/corpus/NAME; a finding is written to
# build-fuzz/findings/NAME/ and ends the run with a non-zero status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc)}
targets=(event_stream json_reader shell_check config_codec markdown key_decoder glob chart chat_messages json_pieces chat_stream)
sanitize="-DTA_SANITIZE=address,undefined"

configure() {  # dir engine [extra cmake args]
  local dir=$1 engine=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTA_BUILD_TESTS=OFF -DTA_BUILD_BENCH=OFF \
    -DTA_FUZZ=ON -DTA_FUZZ_ENGINE="$engine" "$sanitize" ${CMAKE_ARGS:-} "$@" >/dev/null
}

# Leaks and other reports end the run with the sanitizer's message.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

case ${1:-} in
  replay)
    dir=build-fuzz-replay
    configure "$dir" replay
    cmake --build "$dir" -j "$jobs" --target fuzz_targets
    total=0
    for t in "${targets[@]}"; do
      inputs=()
      for d in fuzz/corpus/"$t" fuzz/regressions/"$t"; do
        [[ -d $d ]] && inputs+=("$d")
      done
      if ! out=$("$dir/fuzz/fuzz_$t" "${inputs[@]}" 2>"$dir/replay-$t.log"); then
        echo "fuzz replay: $t failed on the last input named in:" >&2
        tail -n 40 "$dir/replay-$t.log" >&2
        exit 1
      fi
      n=${out%% *}
      total=$((total + n))
      printf 'fuzz replay %-13s %s\n' "$t" "$out"
    done
    echo "fuzz replay: ${#targets[@]} targets, $total inputs, no finding"
    ;;
  run)
    name=${2:?usage: scripts/fuzz.sh run NAME [SECONDS]}
    seconds=${3:-60}
    [[ " ${targets[*]} " == *" $name "* ]] || { echo "unknown fuzz target: $name (one of: ${targets[*]})" >&2; exit 2; }
    dir=build-fuzz
    configure "$dir" libfuzzer
    cmake --build "$dir" -j "$jobs" --target "fuzz_$name"
    mkdir -p "$dir/corpus/$name" "$dir/findings/$name"
    seeds=()
    for d in fuzz/corpus/"$name" fuzz/regressions/"$name"; do
      [[ -d $d ]] && seeds+=("$root/$d")
    done
    # New corpus entries go to the first directory; the seeds are only read.
    "$dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$dir/findings/$name/" "$dir/corpus/$name" "${seeds[@]}"
    ;;
  *)
    echo "usage: scripts/fuzz.sh replay | run NAME [SECONDS]" >&2
    exit 2
    ;;
esac

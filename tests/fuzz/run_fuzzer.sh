#!/usr/bin/env bash
# Runs a libFuzzer target for a number of seconds on a working corpus that
# starts from the given seed directories, keeps what it finds there (and any
# crashing input in CORPUS.crashes/), and prints its speed.
#
#   run_fuzzer.sh FUZZER SECONDS CORPUS_DIR SEED_DIR...
set -euo pipefail
fuzzer=$1
seconds=$2
corpus=$3
shift 3
seeds=()
for dir in "$@"; do
  if [ -d "$dir" ]; then seeds+=("$dir"); fi
done
mkdir -p "$corpus" "$corpus.crashes"
log="$corpus.log"
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$corpus.crashes/" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
echo "$(basename "$fuzzer"): ${runs:-?} runs in ${took:-?} s, ${speed:-?} exec/s, corpus $(ls "$corpus" | wc -l) inputs"
if [ "$status" -ne 0 ]; then
  tail -n 80 "$log"
  echo "$(basename "$fuzzer") failed (status $status); the input is in $corpus.crashes/"
fi
exit "$status"

#!/usr/bin/env bash
# Instructions per evaluation of every evaluation loop of the peer comparison,
# counted by callgrind around the loop only (the loop's own few instructions
# included: see the "empty" row). Counts do not vary with the load of the
# machine, unlike times; they do not show an instruction's cost either (fsin
# counts as one). A loop that valgrind cannot run (its x87 emulation lacks ftst,
# which Quorix's power uses) shows "-".
#
#   bench/instruction_counts.sh [PEERS_BENCH] [RESULTS.md] [PASSES]
# prints the table, and with RESULTS.md writes it between the file's
# <!-- instructions:begin --> and <!-- instructions:end --> markers.
set -euo pipefail

bench=${1:-build/bench/peers_bench}
results=${2:-}
passes=${3:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --list | while read -r id peer; do
  rm -f "$work/out"
  if (valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/out" \
      "$bench" --count="$id:$peer" --count-passes="$passes" >"$work/stdout") 2>/dev/null; then
    evaluations=$(awk '/^evaluations/ {print $2}' "$work/stdout")
    total=$(awk '/^totals:/ {print $2; exit}' "$work/out")
    echo "$id $peer $total $evaluations"
  else
    echo "$id $peer - -"
  fi
done | awk '
  { if (!($1 in seen)) { seen[$1] = 1; order[++rows] = $1 }
    count[$1, $2] = $3 == "-" ? "-" : sprintf("%.1f", $3 / $4) }
  END {
    n = split("calc calc_double muparser matheval gcc_ld gcc_double empty", peers, " ")
    printf "| Formula | Quorix Calc | Quorix CalcDouble | muparser | libmatheval | g++ long double | g++ double | empty loop |\n"
    printf "|---|--:|--:|--:|--:|--:|--:|--:|\n"
    for (r = 1; r <= rows; ++r) {
      printf "| %s |", order[r]
      for (p = 1; p <= n; ++p) printf " %s |", ((order[r], peers[p]) in count) ? count[order[r], peers[p]] : (peers[p] == "empty" ? "" : "n/a")
      printf "\n"
    }
  }' >"$work/table"
cat "$work/table"

if [ -n "$results" ]; then
  awk -v table="$work/table" '
    /<!-- instructions:end -->/ { while ((getline line < table) > 0) print line; skipping = 0 }
    !skipping { print }
    /<!-- instructions:begin -->/ { skipping = 1 }' "$results" >"$work/results"
  cp "$work/results" "$results"
fi

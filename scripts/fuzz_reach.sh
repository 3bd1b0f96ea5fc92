#!/usr/bin/env bash
# Counts what a fuzz corpus reaches: replays each unit of CORPUS alone through
# the fuzz target's program (built by scripts/fuzz_zrb.sh) with the runtime's
# log kept at error level, and prints, for each value check of the host
# layers and each bound the inference target sets on them (the tensor
# allowance, the host layer check), the number of units whose log holds that
# check's line, then the number of units. VY_JOBS replays run at once (2).
set -euo pipefail
usage() {
  echo "usage: bash scripts/fuzz_reach.sh PROGRAM CORPUS"
  echo "Replays each file of CORPUS through the fuzz target PROGRAM (e.g."
  echo "build/fuzz/tests/vyruntime/infer_fuzzer) and counts the files whose error lines"
  echo "reach each value check of the host layers."
}
case "$#:${1:-}" in
  1:-h|1:--help) usage; exit 0 ;;
  2:-*) echo "fuzz_reach: unknown option $1" >&2; usage >&2; exit 2 ;;
  2:*) ;;
  *) echo "fuzz_reach: a program and a corpus, not $# arguments" >&2; usage >&2; exit 2 ;;
esac
program=$1 corpus=$2
[[ -x "$program" ]] || { echo "fuzz_reach: no program $program" >&2; exit 2; }
[[ -d "$corpus" ]] || { echo "fuzz_reach: no corpus folder $corpus" >&2; exit 2; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# One log per unit, named after it; a unit that stops its replay keeps its log.
export program logs
find "$corpus" -maxdepth 1 -type f -print0 |
  xargs -0 -r -P "${VY_JOBS:-2}" -n 1 sh -c \
    'VY_FUZZ_LOG=1 VYRUNTIME_LOG_LEVEL=error timeout 60 "$program" "$1" >"$logs/$(basename "$1").log" 2>&1 || true' _

# Each check: its name and the pattern of its error line (extended regex).
checks=(
  "rank bound|more than the 32 a tensor may have"
  "list rank bound|more than the 32 of a list of dimensions or axes"
  "axis check|is outside .*dimensions"
  "checkedCast refusal|does not fit a (32|64)-bit integer|past the 32-bit indices|finite value within 32 bits"
  "values against their shape|values?, which do(es)? not fit \""
  "tensor-library failure|an operation of the tensor library failed"
  "Split's sum|does not add up to the size"
  "refused tensor block|Failed to allocate memory of bytesize"
  "host layer check|was refused by the host layer check"
)
units=$(find "$logs" -name '*.log' | wc -l)
for check in "${checks[@]}"; do
  name=${check%%|*} pattern=${check#*|}
  count=$(grep -E -l -- "$pattern" "$logs"/*.log 2>/dev/null | wc -l || true)
  printf '%-28s %6d\n' "$name" "$count"
done
printf '%-28s %6d\n' "units" "$units"

#!/usr/bin/env bash
# Sets up, builds everything in release mode (benchmarks and examples too, a
# compiler warning failing the build) and runs its tests but the fuzz corpus
# replays, then every benchmark program once, briefly (CTest label `bench`:
# a benchmark that throws, aborts or fails its own check fails the command);
# then builds every test under AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings failing,
# and runs them all (CTest, then pytest when the Python tests exist); then builds
# the runtime's, the file utilities' and the driver layer's test programs and
# the card-sharing checker under ThreadSanitizer and runs their concurrency
# tests and the checker's seeds (warnings failing there too);
# then builds the three fuzz targets (the loader's, model creation's,
# inference's) with clang, warnings failing, and runs each for a few seconds.
# VY_JOBS sets the build's jobs (nproc). The first step that fails ends the
# command; one line on stderr names it and the steps it left out.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: bash scripts/test.sh"
  echo "The whole test command (CI): builds build/release-all, build/asan, build/tsan and"
  echo "build/fuzz and runs their tests. No arguments; VY_JOBS sets the build jobs. How"
  echo "long it takes, and shorter passes: README, \"Tests and how long they take\"."
}
case "$#:${1:-}" in
  0:) ;;
  1:-h|1:--help) usage; exit 0 ;;
  *) echo "test: unknown argument: $*" >&2; usage >&2; exit 2 ;;
esac

# The steps in order; `step NAME` marks where each begins. Whatever ends the
# command early (a failing command under set -e, or an exit), the exit trap
# names the step under way and those after it.
steps=("set-up" "release build" "release tests" "benchmark smoke runs" "sanitizer build" "sanitizer tests" "pytest"
       "ThreadSanitizer build" "ThreadSanitizer concurrency tests" "checker seeds" "fuzz smoke runs")
current=-1
step() {
  local i
  for i in "${!steps[@]}"; do
    if [[ "${steps[$i]}" == "$1" ]]; then
      current=$i
      return
    fi
  done
  echo "test: no step named $1" >&2
  exit 1
}
report() {
  local status=$1 left="" i
  ((status != 0 && current >= 0)) || return 0
  for ((i = current + 1; i < ${#steps[@]}; i++)); do left+="${left:+, }${steps[$i]}"; done
  echo "test: step \"${steps[$current]}\" failed (exit status $status); not run: ${left:-none}" >&2
}
trap 'report $?' EXIT

step "set-up"
bash scripts/setup.sh --fuzz

jobs=${VY_JOBS:-$(nproc)}
# Release: the optimizer's inlining shows warnings the sanitizer builds do not,
# and the kernels run vectorized. The fuzz corpus replays run under the
# sanitizers only.
step "release build"
cmake -S . -B build/release-all -G Ninja -DCMAKE_BUILD_TYPE=Release -DVY_BUILD_BENCH=ON -DVY_WERROR=ON >/dev/null
cmake --build build/release-all -j "$jobs"
step "release tests"
ctest --test-dir build/release-all -j "$jobs" --output-on-failure --timeout 600 -LE 'concurrency|bench' -E FuzzReplay
# Each benchmark program (bench/CMakeLists.txt) runs every benchmark of it with
# the least minimum time; the figures mean nothing, the run's end does.
step "benchmark smoke runs"
ctest --test-dir build/release-all -j "$jobs" --output-on-failure -L bench

# The sanitizer builds compile sixteen sources of a target as one unit: a
# fraction of the time, the same code. The release build above keeps one unit
# per source, so every file still compiles on its own includes.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
step "sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVY_SANITIZE=ON -DVY_WERROR=ON "${unity[@]}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
cmake --build build/asan -j "$jobs"
step "sanitizer tests"
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600 -LE concurrency

step "pytest"
if [[ -d tests/python ]] && ls tests/python/test_*.py >/dev/null 2>&1; then
  bash scripts/pytest.sh
fi

# Concurrency under ThreadSanitizer: three test programs, the labelled tests
# only (the runtime's from a program of only the files that hold them), and
# the card-sharing checker's few seeds.
step "ThreadSanitizer build"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVY_SANITIZE_THREAD=ON -DVY_WERROR=ON "${unity[@]}" \
  -DVY_BUILD_PYTHON=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
cmake --build build/tsan -j "$jobs" --target vyruntime_concurrency_tests fenwix_tests driver_tests vyruntime_checker
step "ThreadSanitizer concurrency tests"
ctest --test-dir build/tsan -L concurrency --output-on-failure --timeout 900
step "checker seeds"
ctest --test-dir build/tsan -L checker --output-on-failure --timeout 900

# Each fuzz target mutates for a few seconds, so that none stops building
# unseen. Each target's build and progress lines go to a log of its own, shown
# when the run fails. A compiler warning in any log fails the command even
# where the fuzz build was not told to fail on one (scripts/fuzz_log_check.sh).
# The script runs as the README gives it: it builds its own seed writer in
# build/fuzz, so a fault of that build fails here as in a fresh clone.
step "fuzz smoke runs"
for target in zrb_load_fuzzer create_fuzzer infer_fuzzer; do
  log=build/fuzz_smoke_$target.log
  if ! bash scripts/fuzz_zrb.sh 5 "$target" >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz smoke run of $target failed ($log)" >&2
    exit 1
  fi
  if ! bash scripts/fuzz_log_check.sh "$log"; then
    echo "fuzz smoke run of $target failed the check of its log ($log)" >&2
    exit 1
  fi
  echo "fuzz smoke run of $target passed"
done

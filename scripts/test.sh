#!/usr/bin/env bash
# Sets up, builds every test under AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs them all (CTest, then pytest when the Python tests exist); then builds
# the loader's fuzz target with clang and runs it for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --fuzz

jobs=$(nproc)
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVY_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600

if [[ -d tests/python ]] && ls tests/python/test_*.py >/dev/null 2>&1; then
  bash scripts/pytest.sh
fi

# The fuzzers' progress lines go to a log, shown when a run fails.
for target in zrb_load_fuzzer create_fuzzer; do
  if ! bash scripts/fuzz_zrb.sh 5 "$target" >"build/fuzz_smoke_$target.log" 2>&1; then
    tail -n 80 "build/fuzz_smoke_$target.log"
    echo "fuzz smoke run of $target failed (build/fuzz_smoke_$target.log)" >&2
    exit 1
  fi
done
echo "fuzz smoke runs passed"

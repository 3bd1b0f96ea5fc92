#!/usr/bin/env bash
# Sets up, builds every test under AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs them all (CTest, then pytest when the Python tests exist).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVY_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600

if [[ -d tests/python ]] && ls tests/python/test_*.py >/dev/null 2>&1; then
  bash scripts/pytest.sh
fi

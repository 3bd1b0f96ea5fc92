#!/usr/bin/env bash
# Sets up, builds the runtime in release mode and runs its demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVY_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target vyruntime_demo
build/release/demo/vyruntime_demo

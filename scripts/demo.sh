#!/usr/bin/env bash
# Sets up, builds the runtime in release mode and runs its demo.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: bash scripts/demo.sh"
  echo "Installs what the build needs (scripts/setup.sh), builds the demo in build/release and"
  echo "runs it; it writes build/release/demo/demo_model.zrb. No arguments."
}
case "$#:${1:-}" in
  0:) ;;
  1:-h|1:--help) usage; exit 0 ;;
  *) echo "demo: unknown argument: $*" >&2; usage >&2; exit 2 ;;
esac
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVY_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target vyruntime_demo
build/release/demo/vyruntime_demo

#!/usr/bin/env bash
# Fuzzes with libFuzzer for a while (seconds, default 600) on one core: builds
# the clang fuzz configuration in build/fuzz (only the fuzz target and the
# writer), writes the writer's seed files into the target's corpus and runs
# the fuzzer on it. The target is the model-file loader (zrb_load_fuzzer, the
# default) or model creation (create_fuzzer, seeded with the creation
# fixtures). CI runs the loader's for a few seconds, not creation's.
# VY_SEED_WRITER may name a writer built elsewhere (its seeds are the same
# whatever the compiler), which saves building it here.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
target=${2:-zrb_load_fuzzer}
case "$target" in
  zrb_load_fuzzer) binary=tests/zrb/zrb_load_fuzzer seeds=--seeds name=zrb ;;
  create_fuzzer) binary=tests/vyruntime/create_fuzzer seeds=--create-seeds name=create ;;
  *) echo "usage: $0 [SECONDS] [zrb_load_fuzzer|create_fuzzer]" >&2; exit 2 ;;
esac
bash scripts/setup.sh --fuzz

cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DVY_BUILD_FUZZ=ON -DVY_BUILD_PYTHON=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
writer=${VY_SEED_WRITER:-}
if [[ -n "$writer" && -x "$writer" ]]; then
  cmake --build build/fuzz -j 2 --target "$target"
else
  cmake --build build/fuzz -j 2 --target "$target" zrb_write
  writer=build/fuzz/tests/zrb_write
fi

corpus=build/fuzz/${name}_corpus
mkdir -p "$corpus" "build/fuzz/${name}_artifacts"
"$writer" "$seeds" "$corpus"
"build/fuzz/$binary" "$corpus" -max_total_time="$seconds" -max_len=4096 \
  -rss_limit_mb=2048 -timeout=10 -close_fd_mask=3 -print_final_stats=1 \
  -dict=tests/zrb/fuzz/zrb.dict -artifact_prefix="build/fuzz/${name}_artifacts/"

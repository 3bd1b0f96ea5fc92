#!/usr/bin/env bash
# Fuzzes the model-file loader with libFuzzer for a while (seconds, default 600)
# on one core: builds the clang fuzz configuration in build/fuzz (only the fuzz
# target and the writer), writes the writer's seed files into the corpus and
# runs the fuzzer on it. CI runs it for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
bash scripts/setup.sh --fuzz

cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DVY_BUILD_FUZZ=ON -DVY_BUILD_PYTHON=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build/fuzz -j 2 --target zrb_load_fuzzer zrb_write

corpus=build/fuzz/zrb_corpus
mkdir -p "$corpus" build/fuzz/zrb_artifacts
build/fuzz/tests/zrb_write --seeds "$corpus"
build/fuzz/tests/zrb/zrb_load_fuzzer "$corpus" -max_total_time="$seconds" -max_len=4096 \
  -rss_limit_mb=2048 -timeout=10 -close_fd_mask=3 -print_final_stats=1 \
  -dict=tests/zrb/fuzz/zrb.dict -artifact_prefix=build/fuzz/zrb_artifacts/

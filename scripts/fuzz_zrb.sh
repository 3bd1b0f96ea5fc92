#!/usr/bin/env bash
# Fuzzes with libFuzzer for a while (seconds, default 600) on one core: builds
# the clang fuzz configuration in build/fuzz (the fuzz target and the seed
# writer zrb_write, nothing else; a compiler warning fails the build, as in
# the GCC builds), writes the writer's seed files into the target's corpus and
# runs the fuzzer on it. The target is the model-file loader (zrb_load_fuzzer,
# the default), model creation (create_fuzzer, seeded with the creation
# fixtures) or inference on the emulated card (infer_fuzzer, seeded with
# host-layer graphs and models that run). CI runs each for a few seconds,
# through this script as it is, so that it builds what a fresh clone's run
# builds. VY_JOBS sets the build's jobs (2).
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: bash scripts/fuzz_zrb.sh [SECONDS [zrb_load_fuzzer|create_fuzzer|infer_fuzzer]]"
  echo "Builds the fuzz target in build/fuzz with clang and fuzzes for SECONDS (a whole"
  echo "number from 1, default 600) the model-file loader (zrb_load_fuzzer, the default),"
  echo "model creation (create_fuzzer) or inference on the emulated card (infer_fuzzer)."
  echo "Findings go to build/fuzz/<zrb|create|infer>_artifacts/ (VY_FUZZ_BUILD sets the folder)."
}
refuse() {
  echo "fuzz: $1" >&2
  usage >&2
  exit 2
}
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  -*) refuse "unknown option $1" ;;
esac
(($# <= 2)) || refuse "two arguments at most, not $#"
seconds=${1:-600}
target=${2:-zrb_load_fuzzer}
# libFuzzer takes 0, or a time it cannot read, for no limit at all.
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" =~ [1-9] ]] || refuse "SECONDS is a whole number from 1, not $seconds"
# The targets that read model descriptions take their words too.
words=(tests/zrb/fuzz/zrb.dict)
case "$target" in
  zrb_load_fuzzer) binary=tests/zrb/zrb_load_fuzzer seeds=--seeds name=zrb ;;
  create_fuzzer) binary=tests/vyruntime/create_fuzzer seeds=--create-seeds name=create ;;
  infer_fuzzer) binary=tests/vyruntime/infer_fuzzer seeds=--infer-seeds name=infer ;;
  *) refuse "unknown fuzz target $target" ;;
esac
[[ "$name" == zrb ]] || words+=(tests/vyruntime/fuzz/model_desc.dict)
build=${VY_FUZZ_BUILD:-build/fuzz}
bash scripts/setup.sh --fuzz

# Line tables are enough for the stack of a finding. Sixteen sources of a
# target compile as one unit, as in the test command's sanitizer builds.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DVY_BUILD_FUZZ=ON -DVY_BUILD_PYTHON=OFF -DVY_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "${VY_JOBS:-2}" --target "$target" zrb_write
writer=$build/tests/zrb_write

# The limits below rely on AddressSanitizer's defaults of the targets
# (tests/zrb/fuzz/fuzzer_init.cc): a bounded quarantine, so that a long run's
# memory is its live heap, and a refused malloc returned as null rather than
# reported. A target built without them is not fuzzed.
asan_help=$(ASAN_OPTIONS=help=1 "$build/$binary" -runs=0 2>&1 || true)
for option in quarantine_size_mb=64 thread_local_quarantine_size_kb=256 allocator_may_return_null=1 \
  max_allocation_size_mb=2048; do
  flag=${option%%=*} wanted=${option#*=}
  value=$(grep -A1 -x $'\t'"$flag" <<<"$asan_help" | sed -n 's/.*(Current Value: \(.*\))$/\1/p' || true)
  case "$value" in true) value=1 ;; false) value=0 ;; 0x*) value=$((value)) ;; esac
  if [[ "$value" != "$wanted" ]]; then
    echo "fuzz: $binary runs with $flag=${value:-?}, not its default $wanted (tests/zrb/fuzz/fuzzer_init.cc)" >&2
    exit 1
  fi
done

corpus=$build/${name}_corpus
mkdir -p "$corpus" "$build/${name}_artifacts"
"$writer" "$seeds" "$corpus"
# libFuzzer reads one dictionary.
cat "${words[@]}" >"$build/${name}.dict"
"$build/$binary" "$corpus" -max_total_time="$seconds" -max_len=4096 \
  -rss_limit_mb=2048 -timeout=10 -close_fd_mask=3 -print_final_stats=1 \
  -dict="$build/${name}.dict" -artifact_prefix="$build/${name}_artifacts/"

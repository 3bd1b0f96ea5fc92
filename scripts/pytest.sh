#!/usr/bin/env bash
# Runs the Python module's tests (tests/python) with CPython 3.10 against the
# module of one build folder (default build/asan; further arguments go to
# pytest). A module built with a sanitizer is loaded into the uninstrumented
# interpreter with the sanitizer's runtime preloaded; the interpreter's own
# allocations are not leak-checked.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: bash scripts/pytest.sh [BUILD_FOLDER [PYTEST_ARGUMENTS...]]"
  echo "Runs tests/python against the vyruntime module of BUILD_FOLDER (default build/asan),"
  echo "for example: bash scripts/pytest.sh build/release-all -k cache. VY_PYTHON names the"
  echo "interpreter (/root/.pyenv/versions/3.10.13/bin/python3)."
}
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  -*) echo "pytest: unknown option $1 (a build folder comes first)" >&2; usage >&2; exit 2 ;;
esac
build=${1:-build/asan}
shift || true
if [[ ! -d "$build" ]]; then
  echo "pytest: no build folder $build; configure and build one first (README, \"Start here\")" >&2
  exit 1
fi
PYTHON=${VY_PYTHON:-/root/.pyenv/versions/3.10.13/bin/python3}

if [[ ! -x "$PYTHON" ]]; then
  echo "pytest: $PYTHON not found; the Python tests are skipped" >&2
  exit 0
fi
module=$(find "$build/python" -maxdepth 1 -name 'vyruntime.cpython-310*.so' 2>/dev/null | head -n 1 || true)
if [[ -z "$module" ]]; then
  echo "pytest: no vyruntime module under $build/python; build the target vyruntime_python" >&2
  exit 1
fi

# A sanitizer's runtime goes first; the C++ runtime is preloaded with it, since
# the sanitizer intercepts __cxa_throw only when libstdc++ is there at start-up.
preload=$(ldd "$module" | awk '$1 ~ /^lib(asan|tsan)\.so/ { print $3; exit }')
stdcxx=$(ldd "$module" | awk '$1 ~ /^libstdc\+\+\.so/ { print $3; exit }')
export PYTHONPATH="$PWD/$build/python${PYTHONPATH:+:$PYTHONPATH}"
export VY_BUILD_DIR="$PWD/$build"
export PYTHONDONTWRITEBYTECODE=1
if [[ -n "$preload" ]]; then
  export LD_PRELOAD="$preload${stdcxx:+:$stdcxx}${LD_PRELOAD:+:$LD_PRELOAD}"
  export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
fi
exec "$PYTHON" -m pytest -q -p no:cacheprovider tests/python "$@"

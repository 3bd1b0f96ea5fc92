#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages and, for CPython
# 3.10, numpy, pytest and the pinned pybind11 release the module builds
# against (python/CMakeLists.txt finds it there). With --fuzz also clang 14 and
# its fuzzing runtime, for the loader's fuzz target. Does nothing that is
# already in place. The interpreter must be there already: without it, it says
# so, and the Python module and its tests are skipped.
set -euo pipefail
usage() {
  echo "usage: bash scripts/setup.sh [--fuzz]"
  echo "Installs the Debian packages the build needs and, into CPython 3.10 at VY_PYTHON"
  echo "(/root/.pyenv/versions/3.10.13/bin/python3), numpy, pytest and pybind11; --fuzz adds"
  echo "clang 14 and its fuzzing runtime. The interpreter itself is not installed."
}
fuzz=false
case "$#:${1:-}" in
  0:) ;;
  1:--fuzz) fuzz=true ;;
  1:-h|1:--help) usage; exit 0 ;;
  *) echo "setup: unknown argument: $*" >&2; usage >&2; exit 2 ;;
esac

PACKAGES=(g++ cmake ninja-build git libspdlog-dev libfmt-dev nlohmann-json3-dev
          libgtest-dev libgmock-dev libbenchmark-dev)
if $fuzz; then
  PACKAGES+=(clang libclang-rt-14-dev)
fi
PYTHON=${VY_PYTHON:-/root/.pyenv/versions/3.10.13/bin/python3}
PYBIND11_VERSION=2.13.6

missing=()
for package in "${PACKAGES[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The module is built for CPython 3.10 only (python/CMakeLists.txt).
version=""
if [[ -x "$PYTHON" ]]; then
  version=$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)
fi
if [[ "$version" == "3.10" ]]; then
  if ! "$PYTHON" -c 'import numpy, pytest' >/dev/null 2>&1; then
    echo "setup: installing numpy and pytest into $PYTHON"
    "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore numpy pytest
  fi
  if [[ "$("$PYTHON" -m pybind11 --version 2>/dev/null)" != "$PYBIND11_VERSION" ]]; then
    echo "setup: installing pybind11 $PYBIND11_VERSION into $PYTHON"
    "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore "pybind11==$PYBIND11_VERSION"
  fi
else
  if [[ -x "$PYTHON" ]]; then
    echo "setup: $PYTHON is Python ${version:-of unknown version}, not CPython 3.10;" >&2
  else
    echo "setup: CPython 3.10 not found: no interpreter at $PYTHON;" >&2
  fi
  echo "setup: the Python module and its tests are skipped. For them, install CPython 3.10 there" >&2
  echo "setup: (this script does not) or name one with VY_PYTHON (tests/README.md); the C++ build" >&2
  echo "setup: and tests do without." >&2
fi

#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages and, for CPython
# 3.10, numpy, pytest and the pinned pybind11 release the module builds
# against (python/CMakeLists.txt finds it there). With --fuzz also clang 14 and
# its fuzzing runtime, for the loader's fuzz target. Does nothing that is
# already in place.
set -euo pipefail

PACKAGES=(g++ cmake ninja-build git libspdlog-dev libfmt-dev nlohmann-json3-dev
          libgtest-dev libgmock-dev libbenchmark-dev)
if [[ "${1:-}" == "--fuzz" ]]; then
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

if [[ -x "$PYTHON" ]]; then
  if ! "$PYTHON" -c 'import numpy, pytest' >/dev/null 2>&1; then
    echo "setup: installing numpy and pytest into $PYTHON"
    "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore numpy pytest
  fi
  if [[ "$("$PYTHON" -m pybind11 --version 2>/dev/null)" != "$PYBIND11_VERSION" ]]; then
    echo "setup: installing pybind11 $PYBIND11_VERSION into $PYTHON"
    "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore "pybind11==$PYBIND11_VERSION"
  fi
else
  echo "setup: $PYTHON not found; the Python module and its tests are skipped" >&2
fi

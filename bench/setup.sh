#!/usr/bin/env bash
# Creates the benchmark's own virtual environment (build/venv-bench): the
# package built from this checkout plus its benchmark-only peers (the `bench`
# extra: faiss-cpu and matplotlib). The library itself never depends on them.
#
# NATIVE=1 builds the package for this machine's processor instead
# (QUIBRE_NATIVE, -march=native), into build/venv-bench-native by default and
# from a CMake build directory of its own, so that the portable and the native
# build can be benchmarked side by side. VENV names another environment.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
build_options=()
if [ "${NATIVE:-0}" = 1 ]; then
  venv=${VENV:-build/venv-bench-native}
  build_options=(--config-settings=cmake.define.QUIBRE_NATIVE=ON --config-settings=build-dir=build/native/bench-build)
else
  venv=${VENV:-build/venv-bench}
fi

[ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
# Two compile jobs at most: the benchmark machine is usually shared.
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} \
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall "${build_options[@]}" ".[bench]"
"$venv/bin/python" -c "import quibre, faiss, matplotlib; print('benchmark environment ready:', '$venv')"

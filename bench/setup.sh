#!/usr/bin/env bash
# Creates the benchmark's own virtual environment (build/venv-bench): the
# package built from this checkout plus its benchmark-only peers (the `bench`
# extra: faiss-cpu and matplotlib). The library itself never depends on them.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
venv=${VENV:-build/venv-bench}

[ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
# Two compile jobs at most: the benchmark machine is usually shared.
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} \
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall ".[bench]"
"$venv/bin/python" -c "import quibre, faiss, matplotlib; print('benchmark environment ready:', '$venv')"

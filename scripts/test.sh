#!/usr/bin/env bash
# Runs every test: the engine's GoogleTest suite, the stable-ABI check of one
# abi3 wheel and the Python tests against it under NumPy 2.x and under NumPy
# 1.x, then the sanitizer builds (scripts/sanitize.sh) and a short fuzz run of
# the file readers (scripts/fuzz.sh, QUIBRE_FUZZ_SECONDS per format).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
py=${PYTHON:-python3}

if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/local/include/gtest/gtest.h ]; then
  echo "== installing GoogleTest from the system's packages"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq libgtest-dev
fi

echo "== engine tests"
cmake -S . -B build/test -G Ninja -DQUIBRE_BUILD_TESTS=ON -DQUIBRE_BUILD_MODULE=OFF >/dev/null
ninja -C build/test engine_tests >/dev/null
build/test/engine_tests --gtest_brief=1 2>build/test/engine_tests.stderr

echo "== building the wheel"
rm -rf build/wheel
"$py" -m pip wheel --no-deps -q . -w build/wheel
wheel=$(ls build/wheel/quibre-*.whl)

echo "== checking the wheel's stable ABI"
[ -x build/venv-abi3audit/bin/abi3audit ] || {
  "$py" -m venv build/venv-abi3audit
  build/venv-abi3audit/bin/python -m pip install -q --disable-pip-version-check abi3audit
}
build/venv-abi3audit/bin/abi3audit --strict --summary "$wheel"

for numpy_spec in "numpy>=2" "numpy==1.26.4"; do
  name=$(echo "$numpy_spec" | tr -c 'a-z0-9.\n' '_')
  venv="build/venv-$name"
  echo "== python tests with $numpy_spec"
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "$numpy_spec" pytest
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-deps --force-reinstall "$wheel"
  (cd "$root/tests/python" && "$root/$venv/bin/python" -m pytest -q -p no:cacheprovider .)
done

./scripts/sanitize.sh
./scripts/fuzz.sh "${QUIBRE_FUZZ_SECONDS:-45}"
echo "== all tests passed"

#!/usr/bin/env bash
# Runs every test: the engine's GoogleTest suite, the stable-ABI check of one
# abi3 wheel and the Python tests against it under NumPy 2.x and under NumPy
# 1.x and under the oldest and the newest CPython the machine has, the engine
# and Python suites again on the portable scalar kernels and on a build for
# this machine's processor (where that enables more than the baseline), the
# engine suite on aarch64 under qemu (scripts/cross-test.sh), then the
# sanitizer builds (scripts/sanitize.sh) and a short fuzz run of the file
# readers (scripts/fuzz.sh, QUIBRE_FUZZ_SECONDS per format).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
py=${PYTHON:-python3}

if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/local/include/gtest/gtest.h ]; then
  source scripts/install-packages.sh
  install_packages GoogleTest libgtest-dev
fi
# The write tests compare files' access lists as getfacl prints them.
if ! command -v getfacl >/dev/null 2>&1; then
  source scripts/install-packages.sh
  install_packages "getfacl and setfacl" acl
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

# Runs the Python tests against the wheel WHEEL in the virtual environment
# VENV, made with the interpreter PYTHON where it is missing, with NUMPY and
# pytest.
wheel_tests() {
  local wheel=$1 venv=$2 python=$3 numpy_spec=$4
  [ -x "$venv/bin/python" ] || "$python" -m venv --clear "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "$numpy_spec" pytest
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-deps --force-reinstall "$wheel"
  (cd "$root/tests/python" && "$root/$venv/bin/python" -m pytest -q -p no:cacheprovider .)
}

for numpy_spec in "numpy>=2" "numpy==1.26.4"; do
  echo "== python tests with $numpy_spec"
  wheel_tests "$wheel" "build/venv-$(echo "$numpy_spec" | tr -c 'a-z0-9.\n' '_')" "$py" "$numpy_spec"
done

# The one wheel serves every CPython from 3.10 on: its tests run again under
# the oldest and the newest release the machine has, found among python3.N on
# the PATH and pyenv's versions, each with the NumPy pip chooses for it.
# Lists them as "MAJOR.MINOR.MICRO PATH", oldest first.
cpythons() {
  local dirs dir c pyenv_root candidates
  pyenv_root=$(pyenv root 2>/dev/null) || pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
  candidates=("$pyenv_root"/versions/*/bin/python3)
  IFS=: read -ra dirs <<<"$PATH"
  for dir in "${dirs[@]}"; do candidates+=("$dir"/python3.*); done
  for c in "${candidates[@]}"; do
    [[ -x $c && $c =~ /python3(\.[0-9]+)?$ ]] || continue
    # Free-threaded builds have no stable ABI, and pre-releases often no NumPy.
    "$c" -c 'import sys, sysconfig
if (sys.implementation.name == "cpython" and sys.version_info >= (3, 10) and sys.version_info.releaselevel == "final"
        and not sysconfig.get_config_var("Py_GIL_DISABLED")):
    print("%d.%d.%d" % sys.version_info[:3], sys.argv[1])' "$c" 2>/dev/null || true
  done | sort -t. -k1,1n -k2,2n -k3,3n
}
found=$(cpythons)
read -r old_version old_python <<<"$(echo "$found" | head -n 1)"
read -r new_version new_python <<<"$(echo "$found" | tail -n 1)"
if [ "${old_version%.*}" = "${new_version%.*}" ]; then
  echo "== only one CPython version found (${old_version:-none from 3.10 on}): skipping the tests under the oldest and the newest"
else
  for pair in "$old_version $old_python" "$new_version $new_python"; do
    read -r version python <<<"$pair"
    echo "== python tests under CPython $version"
    wheel_tests "$wheel" "build/venv-cpython${version%.*}" "$python" numpy
  done
fi

# Runs the engine tests and the Python tests (under NumPy 2.x) on the build
# that the CMake option DEFINE turns on, described as WHAT: the engine tests
# in build/NAME/engine, one wheel built in build/NAME/wheel-build and tested in
# build/venv-NAME, with JOBS parallel compile jobs.
variant_tests() {
  local name=$1 define=$2 jobs=$3 what=$4
  echo "== engine tests on $what"
  cmake -S . -B "build/$name/engine" -G Ninja -DQUIBRE_BUILD_TESTS=ON -DQUIBRE_BUILD_MODULE=OFF "-D$define=ON" >/dev/null
  ninja -C "build/$name/engine" -j"$jobs" engine_tests >/dev/null
  "build/$name/engine/engine_tests" --gtest_brief=1 2>"build/$name/engine/engine_tests.stderr"

  echo "== python tests on $what with numpy>=2"
  rm -rf "build/$name/wheel"
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$py" -m pip wheel --no-deps -q . -w "build/$name/wheel" \
    --config-settings="cmake.define.$define=ON" --config-settings="build-dir=build/$name/wheel-build"
  wheel_tests "$(ls "build/$name/wheel"/quibre-*.whl)" "build/venv-$name" "$py" "numpy>=2"
}

# The portable scalar path of every kernel, which processors other than
# x86-64 take, on this machine, with SCALAR_BUILD_JOBS parallel jobs (2 unless
# set).
variant_tests scalar QUIBRE_SCALAR_ONLY "${SCALAR_BUILD_JOBS:-2}" "the scalar kernels"

# The C++ compiler CMake would pick: $CXX, else the first of c++, g++ and
# clang++ on the PATH.
if [ -n "${CXX:-}" ]; then
  read -ra cxx <<<"$CXX"
else
  cxx=("$(command -v c++ || command -v g++ || command -v clang++ || echo c++)")
fi

# Prints the macros that tell which instructions the compiler may use with the
# flags given: those spelled without lower-case letters (__AVX2__, __BMI2__,
# __ARM_FEATURE_SVE, __BIGGEST_ALIGNMENT__, ...). The processor's name and
# tuning (__znver3__, __tune_znver3__) are left out, as they add no
# instruction that a test could exercise.
isa_macros() {
  "${cxx[@]}" "$@" -dM -E -x c++ /dev/null | awk '$2 !~ /[a-z]/' | sort
}

# The build tuned for this machine's processor (QUIBRE_NATIVE, -march=native),
# with NATIVE_BUILD_JOBS parallel jobs (2 unless set); skipped where it enables
# no instruction beyond the portable baseline: -march=x86-64-v2 on x86-64, the
# compiler's default elsewhere.
case $(uname -m) in
  x86_64 | amd64 | AMD64) baseline=(-march=x86-64-v2) baseline_name=-march=x86-64-v2 ;;
  *) baseline=() baseline_name="the compiler's default" ;;
esac
if ! native_macros=$(isa_macros -march=native 2>/dev/null); then
  echo "== ${cxx[*]} does not take -march=native: skipping the tests on the native build"
elif [ "$native_macros" = "$(isa_macros "${baseline[@]}")" ]; then
  echo "== -march=native enables nothing beyond $baseline_name here: skipping the tests on the native build"
else
  variant_tests native QUIBRE_NATIVE "${NATIVE_BUILD_JOBS:-2}" "the native build (-march=native)"
fi

./scripts/cross-test.sh
./scripts/sanitize.sh
./scripts/fuzz.sh "${QUIBRE_FUZZ_SECONDS:-45}"
echo "== all tests passed"

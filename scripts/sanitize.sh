#!/usr/bin/env bash
# Sanitizer builds of the test suite, each in a build directory of its own:
#   - build/asan: the engine tests and the Python tests through the extension
#     module under AddressSanitizer and UndefinedBehaviorSanitizer (any report
#     fails the run);
#   - build/tsan: the engine tests, the worker pool's among them, under
#     ThreadSanitizer.
# The sanitizer flags come in through CMake's cache variables; the project's
# own flags stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
py=${PYTHON:-python3}
jobs=${SANITIZE_BUILD_JOBS:-2}

asan_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
tsan_flags="-fsanitize=thread -fno-omit-frame-pointer -g"

# A Python with NumPy's headers (for the build) and pytest (for the run).
venv=build/venv-sanitize
[ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check "numpy>=2" pytest

echo "== address and undefined-behaviour sanitizers: building"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUIBRE_BUILD_TESTS=ON -DQUIBRE_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$root/$venv/bin/python" \
  -DCMAKE_CXX_FLAGS="$asan_flags" -DCMAKE_EXE_LINKER_FLAGS="$asan_flags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$asan_flags" -DCMAKE_SHARED_LINKER_FLAGS="$asan_flags" >/dev/null
ninja -C build/asan -j"$jobs" >/dev/null

echo "== engine tests under address and undefined-behaviour sanitizers"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  build/asan/engine_tests --gtest_brief=1 2>build/asan/engine_tests.stderr || {
    tail -n 40 build/asan/engine_tests.stderr >&2
    exit 1
  }
if grep -q -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' build/asan/engine_tests.stderr; then
  grep -m5 -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' build/asan/engine_tests.stderr >&2
  exit 1
fi

echo "== python tests under address and undefined-behaviour sanitizers"
# The interpreter itself is not instrumented: the runtime is preloaded (with
# the C++ library, whose exception entry points it must find at start-up),
# and leak checking is off because CPython keeps much of its memory until exit.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
rm -f build/asan/asan.* build/asan/ubsan.*
(cd tests/python &&
  QUIBRE_SANITIZER=address LD_PRELOAD="$preload" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$root/build/asan/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$root/build/asan/ubsan" \
  PYTHONPATH="$root/build/asan/python" PYTHONFAULTHANDLER=1 \
  "$root/$venv/bin/python" -m pytest -q -p no:cacheprovider .)
if ls build/asan/asan.* build/asan/ubsan.* >/dev/null 2>&1; then
  echo "sanitizer reports from the python tests:" >&2
  cat build/asan/asan.* build/asan/ubsan.* >&2
  exit 1
fi

echo "== thread sanitizer: building"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUIBRE_BUILD_TESTS=ON -DQUIBRE_BUILD_MODULE=OFF \
  -DCMAKE_CXX_FLAGS="$tsan_flags" -DCMAKE_EXE_LINKER_FLAGS="$tsan_flags" >/dev/null
ninja -C build/tsan -j"$jobs" engine_tests >/dev/null

echo "== engine tests (the worker pool and every parallel loop) under thread sanitizer"
# ThreadSanitizer needs the address-space layout it was built for; without
# ASLR it works on kernels with more mmap randomisation bits as well. It
# cannot follow a child that starts threads after a fork, so the tests that fork
# run in the other builds only (their children start pool threads).
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  setarch "$(uname -m)" -R build/tsan/engine_tests --gtest_brief=1 \
  --gtest_filter='-Pool.ForkedChildUsesThePoolAgain:Pool.SizeFollowsTheCpusTheProcessMayRunOn' 2>build/tsan/engine_tests.stderr || {
    tail -n 60 build/tsan/engine_tests.stderr >&2
    exit 1
  }
if grep -q 'WARNING: ThreadSanitizer' build/tsan/engine_tests.stderr; then
  grep -A20 -m3 'WARNING: ThreadSanitizer' build/tsan/engine_tests.stderr >&2
  exit 1
fi
echo "== sanitizer runs passed"

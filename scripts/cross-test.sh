#!/usr/bin/env bash
# The engine's GoogleTest suite on 64-bit Arm (aarch64), where every kernel
# takes its portable scalar path: cross-built with Debian's GCC cross compiler
# (cmake/aarch64-linux-gnu.cmake) and run under qemu's user-mode emulation.
# GoogleTest is built for the target from its source package into
# build/aarch64/googletest, the tests into build/aarch64/engine.
#
# Installs the cross compiler, qemu and GoogleTest's sources where they are
# missing; without root or sudo to install them, says so in one line and skips.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${CROSS_BUILD_JOBS:-2}
target=/usr/aarch64-linux-gnu
gtest_src=/usr/src/googletest

missing=()
command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null 2>&1 || missing+=(qemu-user)
[ -f "$gtest_src/CMakeLists.txt" ] || missing+=(googletest)
if [ ${#missing[@]} -gt 0 ]; then
  source scripts/install-packages.sh
  what="What the engine tests on aarch64 need"
  if ! can_install_packages; then
    echo "== $(what_to_install "$what" "${missing[@]}"); skipping them"
    exit 0
  fi
  install_packages "$what" "${missing[@]}"
fi

toolchain="$root/cmake/aarch64-linux-gnu.cmake"
out=build/aarch64

echo "== aarch64: building GoogleTest and the engine tests"
cmake -S "$gtest_src" -B "$out/googletest" -G Ninja -Wno-deprecated -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$root/$out/googletest/install" >/dev/null
ninja -C "$out/googletest" -j"$jobs" install >/dev/null
cmake -S . -B "$out/engine" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DQUIBRE_BUILD_TESTS=ON -DQUIBRE_BUILD_MODULE=OFF \
  -DGTest_DIR="$root/$out/googletest/install/lib/cmake/GTest" >/dev/null
ninja -C "$out/engine" -j"$jobs" engine_tests >/dev/null

echo "== engine tests on aarch64 under qemu-aarch64"
# Left out, as qemu cannot emulate them (the native builds run them):
#   Pool.ForkedChildUsesThePoolAgain, Pool.SizeFollowsTheCpusTheProcessMayRunOn:
#     each forks a child after the pool's threads have started, and the child
#     starts a pool of its own; qemu's user-mode emulation does not handle
#     threads started after such a fork, and its own assertions fire in the
#     child.
# The two tests that refuse system calls through a filter skip themselves:
# qemu does not install system-call filters.
skip='Pool.ForkedChildUsesThePoolAgain:Pool.SizeFollowsTheCpusTheProcessMayRunOn'
qemu-aarch64 -L "$target" "$out/engine/engine_tests" --gtest_brief=1 --gtest_filter="-$skip" \
  2>"$out/engine/engine_tests.stderr" || {
    tail -n 40 "$out/engine/engine_tests.stderr" >&2
    exit 1
  }

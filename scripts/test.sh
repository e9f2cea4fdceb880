#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds with warnings as
# errors, runs every test, then builds and runs them again under
# AddressSanitizer and UndefinedBehaviorSanitizer and once more under
# ThreadSanitizer, then runs each fuzz target for a short bounded time and
# the quick start, then cross-builds for 32-bit ARM and runs the tests under
# qemu-user.  Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# JOBS=2 bash scripts/test.sh builds and tests with two jobs; every core by default.
jobs=${JOBS:-$(nproc)}

echo "== formatting"
bash scripts/check-format.sh

echo "== build (warnings are errors)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPIUTIL_WERROR=ON -DAPIUTIL_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs"
echo "== tests"
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 300

echo "== build with AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DAPIUTIL_WERROR=ON -DAPIUTIL_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"
echo "== tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
G_SLICE=always-malloc G_DEBUG=gc-friendly \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600

echo "== build with ThreadSanitizer"
CC=clang CXX=clang++ cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPIUTIL_WERROR=ON \
  -DAPIUTIL_TSAN=ON >/dev/null
cmake --build build/tsan -j "$jobs"
echo "== tests under ThreadSanitizer"
# The installed-library test links a plain C program against the library,
# which cannot carry the sanitizer's runtime.  What GLib's own code does to
# memory through the C library is not checked (ignore_noninstrumented_modules:
# GLib guards its internals with locks the sanitizer cannot see); our code's
# accesses all are.  Suppressions cover races inside GLib only, each with
# its reason.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 600 -E '^InstalledLibrary\.'

echo "== codec tests without the SSE2 scanner paths"
cmake -S . -B build/scalar -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPIUTIL_WERROR=ON \
  -DAPIUTIL_SCALAR=ON -DAPIUTIL_EXAMPLES=OFF >/dev/null
cmake --build build/scalar -j "$jobs" --target test_codecs
build/scalar/tests/test_codecs

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets (bounded)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAPIUTIL_FUZZ=ON -DAPIUTIL_TESTS=OFF -DAPIUTIL_EXAMPLES=OFF >/dev/null
  cmake --build build/fuzz -j "$jobs"
  bash fuzz/run.sh build/fuzz "${FUZZ_SECONDS:-30}"
fi
JOBS=$jobs bash scripts/quickstart.sh

# 32-bit ARM, the device's processor: cross-built, every test run under
# qemu-user (plain build; the sanitizers run on x86-64 above).  Then the
# conversions and codecs once more with the C library's 32-bit time_t, where
# dates past 2038 must be refused rather than wrapped.
echo "== build for armhf"
cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPIUTIL_WERROR=ON >/dev/null
cmake --build build/armhf -j "$jobs"
echo "== tests for armhf under qemu-user"
ctest --test-dir build/armhf -j "$jobs" --output-on-failure --timeout 300
echo "== armhf with a 32-bit time_t: conversions and codecs under qemu-user"
cmake -S . -B build/armhf-time32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPIUTIL_WERROR=ON -DAPIUTIL_TIME64=OFF \
  -DAPIUTIL_EXAMPLES=OFF >/dev/null
cmake --build build/armhf-time32 -j "$jobs" --target apiutil test_foundation test_codecs
ctest --test-dir build/armhf-time32 -j "$jobs" --output-on-failure --timeout 300 -L '^(foundation|codecs)$'
echo "== all tests passed"

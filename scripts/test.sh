#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds with warnings as
# errors, runs every test, then builds and runs them again under
# AddressSanitizer and UndefinedBehaviorSanitizer and once more under
# ThreadSanitizer, then runs each fuzz target for a short bounded time.
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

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
# which cannot carry the sanitizer's runtime.  Suppressions cover races
# inside GLib only; each one says why it is GLib's.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 600 -E '^InstalledLibrary\.'

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets (bounded)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAPIUTIL_FUZZ=ON -DAPIUTIL_TESTS=OFF -DAPIUTIL_EXAMPLES=OFF >/dev/null
  cmake --build build/fuzz -j "$jobs"
  bash fuzz/run.sh build/fuzz "${FUZZ_SECONDS:-30}"
fi
bash scripts/quickstart.sh
echo "== all tests passed"

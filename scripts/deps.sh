#!/usr/bin/env bash
# Installs, through apt-get, whatever the build, the tests, the fuzzers and the
# benchmarks need and this machine lacks.  Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
# The fuzzers' runtime must match the clang that builds them: the installed
# clang, or the one the clang package would install.
clang_version=$(clang --version 2>/dev/null | head -n 1 || true)
[ -n "$clang_version" ] ||
  clang_version=$(apt-cache depends clang 2>/dev/null |
                  sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/clang version \1/p' | head -n 1 || true)
clang_major=$(echo "$clang_version" | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p')
pkgs=(cmake make g++ pkg-config libglib2.0-dev googletest libgtest-dev
      libbenchmark-dev clang "libclang-rt-${clang_major:-14}-dev" curl libxml2-utils systemd
      clang-format rapidjson-dev libsimdjson-dev libjson-glib-dev
      python3-requests httpie python3-jsonschema strace linux-perf locales)
command -v python3 >/dev/null 2>&1 || pkgs+=(python3)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# install_missing WHAT PACKAGE...: installs those of the packages that are
# not installed yet.
install_missing() {
  local what=$1 p
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing$what: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
install_missing "" "${pkgs[@]}"

# Cross-building for 32-bit ARM (armhf) and running its tests under
# qemu-user: Debian's cross toolchain and the armhf multiarch packages (the
# architecture is added to dpkg first).  libstdc++6:armhf gives the test
# programs a C++ runtime beside the multiarch libc that qemu runs them on.
armhf=(g++-arm-linux-gnueabihf qemu-user-static libglib2.0-dev:armhf libgtest-dev:armhf
       libgmock-dev:armhf libstdc++6:armhf)
dpkg --print-foreign-architectures | grep -qx armhf || $sudo dpkg --add-architecture armhf
install_missing " for armhf" "${armhf[@]}"

# Real clients and validators the end-to-end tests run (jayson, json-rpc-2.0,
# ajv, the OpenAPI and OpenRPC validators), pinned in tests/npm.
command -v npm >/dev/null 2>&1 || install_missing "" nodejs npm
# The versions are exact in package.json; no lock file is kept.
if [ ! -f tests/npm/node_modules/.package-lock.json ] ||
   [ tests/npm/package.json -nt tests/npm/node_modules/.package-lock.json ]; then
  (cd tests/npm && npm install --no-package-lock --no-audit --no-fund --loglevel=error)
fi

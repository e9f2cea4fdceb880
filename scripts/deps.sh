#!/usr/bin/env bash
# Installs, through apt-get, whatever the build, the tests, the fuzzers and the
# benchmarks need and this machine lacks.  Safe to run again.
set -euo pipefail
pkgs=(cmake make g++ pkg-config libglib2.0-dev googletest libgtest-dev
      libbenchmark-dev clang libclang-rt-14-dev curl libxml2-utils systemd
      clang-format rapidjson-dev libsimdjson-dev libjson-glib-dev)
command -v python3 >/dev/null 2>&1 || pkgs+=(python3)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

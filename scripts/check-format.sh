#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what .clang-format makes
# of it.  Run clang-format -i on the files it names to fix them.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"

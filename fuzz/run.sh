#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR in parallel for SECONDS each, on a
# scratch copy of its seed corpus, and fails if any target fails (a crash,
# a leak, a time-out of one input or too much memory).
#   bash fuzz/run.sh build/fuzz 30
set -uo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/apiutil-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

names=()
pids=()
for src in "$here"/*_fuzz.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" _fuzz.cpp)
  bin=""
  for candidate in "$build/fuzz/fuzz_$name" "$build/fuzz_$name"; do
    if [ -x "$candidate" ]; then bin=$candidate; break; fi
  done
  if [ -z "$bin" ]; then
    echo "fuzz_$name: not built in $build" >&2
    exit 1
  fi
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  if [ -d "$here/corpus/$name" ]; then
    cp -r "$here/corpus/$name/." "$work/$name/corpus/"
  fi
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" \
    >"$work/$name/log" 2>&1 &
  names+=("$name")
  pids+=($!)
done

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$')
    echo "fuzz_$name: ok (${runs:-?} runs in ${seconds}s)"
  else
    failed=1
    echo "fuzz_$name: FAILED" >&2
    tail -n 60 "$work/$name/log" >&2
    for a in "$work/$name/artifacts/"*; do
      [ -e "$a" ] || continue
      echo "--- input $(basename "$a") (base64):" >&2
      base64 "$a" >&2
    done
  fi
done
exit $failed

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every fuzz target for the given number of seconds from its committed
# seed corpus, keeping what it finds in a scratch corpus beside the build.
set -euo pipefail
bin=$1
seconds=${2:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for target in "$bin"/fuzz_*; do
  name=$(basename "$target")
  seeds="$root/fuzz/corpus/$name"
  work="$bin/../fuzz-work/$name"
  mkdir -p "$seeds" "$work"
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
      "$work" "$seeds" >"$work.log" 2>&1; then
    echo "fuzz: $name FAILED; see $work.log and the crash file in $work/"
    tail -20 "$work.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$work.log" || true
  fi
done
exit $status

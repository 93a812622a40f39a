#!/usr/bin/env bash
# Usage: scripts/demo.sh BIN_DIR
#
# Runs iodemo against a simulated PortBank board: starts kestrim-sim on a
# private board directory, runs iodemo (which attaches, prints the board's
# identity and counts, blinks output 0 and reports every change), unplugs the
# board near the end of the run so the detach line shows too, then removes
# everything it made. Nothing is left running, whatever happens.
set -euo pipefail

bin=${1:?usage: $0 BIN_DIR}
for program in kestrim-sim iodemo; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program is not built (run make demo)" >&2
    exit 1
  fi
done

serial=31415
dir=$(mktemp -d "${TMPDIR:-/tmp}/kestrim-demo-XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The board directory lives under XDG_RUNTIME_DIR: a fresh one is a private
# bus that no other program's boards appear on.
export XDG_RUNTIME_DIR=$dir
"$bin/kestrim-sim" portbank --serial "$serial" >"$dir/sim.out" 2>"$dir/sim.err" &
sim_pid=$!

# The simulator prints "ready" once its board is listed.
for _ in $(seq 100); do
  grep -qx ready "$dir/sim.out" && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "demo: kestrim-sim stopped before it was ready:" >&2
    cat "$dir/sim.err" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -qx ready "$dir/sim.out"; then
  echo "demo: kestrim-sim was not ready after 10 seconds" >&2
  exit 1
fi

echo "demo: simulated PortBank board, serial $serial, is plugged in; running iodemo"
echo "demo: ----------------------------------------------------------------"

# iodemo sleeps 5 seconds after its last output command before closing the
# board; unplugging 5 seconds after its counts line falls inside that pause.
"$bin/iodemo" | {
  unplug=
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case $line in
      Sensors:*)
        (sleep 5 && echo "demo: -- unplugging the board --" &&
          kill -TERM "$sim_pid" 2>/dev/null) &
        unplug=$!
        ;;
    esac
  done
  if [ -n "$unplug" ]; then wait "$unplug" 2>/dev/null || true; fi
}

echo "demo: ----------------------------------------------------------------"
echo "demo: iodemo exited with status 0; board directory removed"

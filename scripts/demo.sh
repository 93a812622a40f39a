#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: scripts/demo.sh BIN_DIR
#
# Runs iodemo (built as kestrim-iodemo) against a simulated PortBank board:
# starts kestrim-sim on a private board directory, runs iodemo (which
# attaches, prints the board's identity and counts, blinks output 0 and
# reports every change), unplugs the
# board near the end of the run so the detach line shows too, then removes
# everything it made. Nothing is left running, whatever happens.
#
# The board is told to send one message of an unknown kind right after it
# describes itself, so the error line shows as well: the library drops the
# message, reports it and goes on.
set -euo pipefail

bin=${1:?usage: $0 BIN_DIR}
for program in kestrim-sim kestrim-iodemo; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program is not built (run make demo)" >&2
    exit 1
  fi
done

serial=31415
dir=$(mktemp -d "${TMPDIR:-/tmp}/kestrim-demo-XXXXXX")
sim_pid=
demo_pid=
stop() {
  if [ -n "$1" ]; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  stop "$demo_pid"
  stop "$sim_pid"
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The board directory lives under XDG_RUNTIME_DIR: a fresh one is a private
# bus that no other program's boards appear on (KESTRIM_BOARD_DIR would
# take it elsewhere).
export XDG_RUNTIME_DIR=$dir
unset KESTRIM_BOARD_DIR
"$bin/kestrim-sim" portbank --serial "$serial" --malformed kind >"$dir/sim.out" 2>"$dir/sim.err" &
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

echo "demo: simulated PortBank board, serial $serial, plugged in (it sends one bad message)"
echo "demo: running iodemo"
echo "demo: ----------------------------------------------------------------"

# iodemo writes into a pipe of our own, so that an interrupted demo can stop
# it too. It sleeps 5 seconds after its last output command before closing
# the board; unplugging 4 to 5 seconds after its counts line (SECONDS counts
# whole seconds) falls inside that pause.
mkfifo "$dir/iodemo.out"
"$bin/kestrim-iodemo" >"$dir/iodemo.out" &
demo_pid=$!
unplug_at=
while :; do
  if IFS= read -r -t 0.2 line; then
    printf '%s\n' "$line"
    if [[ $line == Sensors:* ]]; then unplug_at=$((SECONDS + 5)); fi
  elif [ $? -le 128 ]; then
    break # iodemo closed its output
  fi
  if [ -n "$unplug_at" ] && [ "$SECONDS" -ge "$unplug_at" ]; then
    echo "demo: -- unplugging the board --"
    stop "$sim_pid"
    sim_pid=
    unplug_at=
  fi
done <"$dir/iodemo.out"
status=0
wait "$demo_pid" || status=$?
demo_pid=

echo "demo: ----------------------------------------------------------------"
echo "demo: iodemo exited with status $status"
exit "$status"

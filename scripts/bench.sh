#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: scripts/bench.sh BUILD_DIR
#
# Runs every benchmark program of BUILD_DIR/bin and prints one table: each
# figure, its floor measured in the same run, the ratio, the target, and
# "met" or "missed" as the row's last word. The table, the machine and the
# command also replace the part of bench/README.md between its
# "bench-table" markers. The raw results (Google Benchmark JSON) and each
# program's log stay in BUILD_DIR/bench-results.
#
# Environment:
#   KESTRIM_BENCH_LOAD_SECONDS        window of each realistic-load run (10;
#                                     30 for the full length)
#   KESTRIM_BENCH_THROUGHPUT_SECONDS  window of each throughput phase (2)
#   KESTRIM_BENCH_REPETITIONS         repetitions of the micro-benchmarks,
#                                     whose medians are used (3)
#   KESTRIM_BENCH_README=0            leave bench/README.md alone
#
# Exit status: 0 when every benchmark ran (met or not), 1 when one failed to
# run.
set -euo pipefail
# The benchmarks make private board directories through XDG_RUNTIME_DIR.
unset KESTRIM_BOARD_DIR

build=${1:?usage: $0 BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$build/bin
out=$build/bench-results
mkdir -p "$out"
repetitions=${KESTRIM_BENCH_REPETITIONS:-3}
load_seconds=${KESTRIM_BENCH_LOAD_SECONDS:-10}
export KESTRIM_BENCH_LOAD_SECONDS=$load_seconds
command -v jq >/dev/null || {
  echo "bench: jq is missing (apt-get install jq)" >&2
  exit 1
}

failed=0
# run RESULT PROGRAM [ARGS...]: one benchmark program to out/RESULT.json.
run() {
  local result=$1 program=$2
  shift 2
  if [ ! -x "$bin/$program" ]; then
    echo "bench: $bin/$program is not built" >&2
    failed=1
    return
  fi
  echo "bench: running $program $*" >&2
  if ! "$bin/$program" --benchmark_format=json "$@" >"$out/$result.json" 2>"$out/$result.log"; then
    echo "bench: $program failed; see $out/$result.log" >&2
    failed=1
  fi
}

rm -f "$out"/*.json
micro=(--benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true)
run gyroscope bench_gyroscope "${micro[@]}"
run list bench_list "${micro[@]}"
run throughput bench_throughput
run roundtrip bench_roundtrip --benchmark_filter='^BM_RoundTrip/'
run roundtrip-idle bench_roundtrip --benchmark_filter='^BM_RoundTripIdleHandles/'
run attach bench_attach
run open-all bench_open --benchmark_filter='^BM_OpenAll/'
run reopen bench_open --benchmark_filter='^BM_Reopen/'
# One process per load, so that each starts from a fresh heap.
run load-256-125 bench_load --benchmark_filter='RealisticLoad/256/125/'
run load-256-1000 bench_load --benchmark_filter='RealisticLoad/256/1000/'
run load-1024-1000 bench_load --benchmark_filter='RealisticLoad/1024/1000/'
run receive bench_receive_paths
run local-io bench_local_io
run network bench_network --benchmark_filter='^BM_Network/'
run network-handles bench_network --benchmark_filter='^BM_NetworkHandles/'
run network-trigger bench_network --benchmark_filter='^BM_RemoteTrigger/'
run panel bench_panel
run deploy bench_deploy
run idle bench_idle

# Rows, one a line, tab-separated: figure, value, floor, unit, test, bound.
# test is one of ratio<= ratio>= value< value<= value>= value==; a missing floor is
# "-", and a figure that could not be measured is "error".
rows() {
  local file=$out/$1.json filter=$2
  if [ ! -s "$file" ] || ! jq -e '.benchmarks' "$file" >/dev/null 2>&1; then
    printf '%s\terror\t-\t\tvalue==\t0\n' "$1: did not run"
    return
  fi
  jq -r "$filter | @tsv" "$file"
}

# bench_* programs report times in their own unit; this turns one into
# nanoseconds.
ns='(if .time_unit == "ns" then 1 elif .time_unit == "us" then 1e3 elif .time_unit == "ms" then 1e6 else 1e9 end)'
errors='.benchmarks[] | select(.error_occurred == true) | [.name + ": " + .error_message, "error", "-", "", "value==", 0]'

{
  rows gyroscope "
    ([.benchmarks[] | select((.aggregate_name // \"median\") == \"median\") | {key: .run_name, value: (.real_time * $ns)}]
      | from_entries) as \$t
    | ([\"decode, no handler (ns/packet)\", \$t.BM_DataInput_NoHandler, \$t.BM_Floor_NoHandler, \"ns\", \"ratio<=\", 1.5],
       [\"decode, 3 events (ns/packet)\", \$t.BM_DataInput_Handler, \$t.BM_Floor_Handler, \"ns\", \"ratio<=\", 1.5],
       [\"delivery, handler reads the stamps (ns/packet; floor: handler)\", \$t.BM_Delivery_HandlerReadsStamp, \$t.BM_Delivery_Handler, \"ns\", \"ratio<=\", 1.1],
       [\"delivery, queue instead of handler (ns/packet; floor: handler)\", \$t.BM_Delivery_Queue, \$t.BM_Delivery_Handler, \"ns\", \"ratio<=\", 1.1],
       [\"delivery, C++ handler taking the event (ns/packet; floor: handler)\", \$t.BM_Delivery_CxxHandlerWithEvent, \$t.BM_Delivery_Handler, \"ns\", \"ratio<=\", 1.1])"
  rows list "
    ([.benchmarks[] | select((.aggregate_name // \"median\") == \"median\") | {key: .run_name, value: (.per_list * 1e9)}]
      | from_entries) as \$t
    | \$t | keys_unsorted[] | select(startswith(\"BM_CList_\")) as \$k
    | (\$k | sub(\"BM_CList_\"; \"\")) as \$case
    | [\"list \" + (\$case | sub(\"/0\$\"; \" oldest first\") | sub(\"/1\$\"; \" newest first\")
        | sub(\"/2\$\"; \" shuffled\")) + \" vs GSList (ns/list)\",
       \$t[\$k], \$t[\"BM_GSList_\" + \$case], \"ns\", \"ratio<=\", 1.0]"
  rows throughput "
    ($errors),
    ([.benchmarks[] | select(.error_occurred != true)] | (map(select(.boards == 1))[0].lib_cpu_s_per_Mpkt) as \$one
    | .[] | (.boards | tostring) as \$k
    | [\"local K=\" + \$k + \" packets/s (floor: recvmmsg reader)\", .lib_pps, .plain_pps, \"/s\", \"ratio>=\", 0.95],
      [\"local K=\" + \$k + \" packets lost\", .lib_lost, .plain_lost, \"\", \"value==\", 0],
      [\"local K=\" + \$k + \" CPU s/M packets (floor: plain reader)\", .lib_cpu_s_per_Mpkt, .plain_cpu_s_per_Mpkt, \"s\", \"ratio<=\", 1.3],
      (if .boards != 1 then [\"local K=\" + \$k + \" CPU s/M packets (floor: library at K=1)\", .lib_cpu_s_per_Mpkt, \$one, \"s\", \"ratio<=\", 1.2] else empty end),
      [\"local K=\" + \$k + \" packets/s through the queue (floor: handler)\", .queue_pps, .lib_pps, \"/s\", \"ratio>=\", 0.91],
      [\"local K=\" + \$k + \" CPU s/M packets through the queue (floor: handler)\", .queue_cpu_s_per_Mpkt, .lib_cpu_s_per_Mpkt, \"s\", \"ratio<=\", 1.1])"
  rows roundtrip "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true)
    | [\"round trip p50 (us)\", .lib_p50_us, .plain_p50_us, \"us\", \"ratio<=\", 2.0],
      [\"round trip p99 (us)\", .lib_p99_us, .plain_p99_us, \"us\", \"ratio<=\", 2.0])"
  rows roundtrip-idle "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true)
    | [\"round trip p50, 1024 idle handles (us; floor: 1 handle)\", .idle_p50_us, .one_p50_us, \"us\", \"ratio<=\", 1.1],
      [\"output command CPU, 1024 idle handles (us/round trip; floor: 1 handle)\", .idle_cpu_us, .one_cpu_us, \"us\", \"ratio<=\", 1.1])"
  rows attach "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true)
    | [\"attach p50 (ms)\", .lib_p50_ms, .plain_p50_ms, \"ms\", \"value<\", 5],
      [\"attach p99 (ms)\", .lib_p99_ms, .plain_p99_ms, \"ms\", \"value<\", 5])"
  rows open-all "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true)
    | [\"open 1024 boards until all attached (ms; floor: connect-and-read loop)\", .lib_ms, .plain_ms, \"ms\", \"ratio<=\", 1.2])"
  rows reopen "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true)
    | [\"re-open 1 among 1024 streaming, p50 (ms; floor: plain connect)\", .lib_p50_ms, .plain_p50_ms, \"ms\", \"ratio<=\", 2.0])"
  for load in 256-125 256-1000; do
    rows load-$load "
      ($errors),
      (.benchmarks[] | select(.error_occurred != true) | (\"load \" + (.boards | tostring) + \"x\" + (.rate | tostring) + \"/s \") as \$p
      | [\$p + \"CPU s in \" + (.seconds | tostring) + \" s (floor: best plain reader)\", .lib_cpu_s, .plain_cpu_s, \"s\", \"ratio<=\", 1.3],
        [\$p + \"packets lost\", .lib_lost, .plain_lost, \"\", \"value==\", 0],
        [\$p + \"RSS per board (KiB)\", .rss_per_board_kib, \"-\", \"KiB\", \"value<\", 64],
        [\$p + \"RSS growth over the run (KiB)\", .rss_growth_kib, \"-\", \"KiB\", \"value<=\", 256])"
  done
  rows load-1024-1000 "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true) | \"load 1024x1000/s \" as \$p
    | [\$p + \"delivered fraction of offered\", .lib_delivered, .plain_delivered, \"\", \"value>=\", 0.99],
      [\$p + \"packets lost\", .lib_lost, .plain_lost, \"\", \"value==\", 0],
      [\$p + \"CPU us/packet (floor: best plain reader that keeps up, on \" + (if .plain_threads == 1 then \"one thread\" else (.plain_threads | tostring) + \" threads\" end) + \")\", .lib_cpu_us_per_pkt, .plain_cpu_us_per_pkt, \"us\", \"ratio<=\", 1.1],
      (if .spread_threads then [\$p + \"CPU us/packet (floor: recvmmsg reader on \" + (.spread_threads | tostring) + \" threads)\", .lib_cpu_us_per_pkt, .spread_cpu_us_per_pkt, \"us\", \"ratio<=\", 1.1] else empty end),
      (if .spread_threads then [\$p + \"delivered fraction, recvmmsg reader on \" + (.spread_threads | tostring) + \" threads\", .spread_delivered, \"-\", \"\", \"value>=\", 0.99] else empty end),
      [\$p + \"RSS per board (KiB)\", .rss_per_board_kib, \"-\", \"KiB\", \"value<\", 64])"
  rows receive "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true)
    | \"io_uring 256x1000/s, \" as \$p
    | (\"waits of up to \" + (.batch | tostring) + \" or \" + (.batch_wait_us | tostring) + \" us\") as \$b
    | [\$p + \"waits of one: CPU us/packet (floor: epoll reader)\", .uring_cpu_us, .epoll_cpu_us, \"us\", \"ratio<=\", 0.8],
      [\$p + \"waits of one: p99 latency (us; floor: epoll reader)\", .uring_p99_us, .epoll_p99_us, \"us\", \"ratio<=\", 2.0],
      [\$p + \$b + \": CPU us/packet (floor: epoll reader)\", .batched_cpu_us, .epoll_cpu_us, \"us\", \"ratio<=\", 0.8],
      [\$p + \$b + \": p99 latency (us; floor: epoll reader)\", .batched_p99_us, .epoll_p99_us, \"us\", \"ratio<=\", 2.0],
      [\$p + \"delivered fraction, epoll reader\", .epoll_delivered, \"-\", \"\", \"value>=\", 0.99])"
  rows local-io "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true)
    | \"library 256x1000/s\" as \$p
    | [\$p + \" on io_uring: CPU us/packet (floor: library on epoll)\", .uring_cpu_us, .epoll_cpu_us, \"us\", \"ratio<=\", 0.8],
      [\$p + \" on io_uring: p99 latency (us; floor: library on epoll)\", .uring_p99_us, .epoll_p99_us, \"us\", \"ratio<=\", 2.0],
      [\$p + \": the KESTRIM_IO=uring rounds ran on io_uring\", .uring_used, \"-\", \"\", \"value==\", 1],
      [\$p + \" on epoll: delivered fraction\", .epoll_delivered, \"-\", \"\", \"value>=\", 0.99])"
  # An idle handle among 20 000 dead sockets costs what it costs among none,
  # give or take a hundredth of a core.
  rows idle "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true)
    | [\"idle handle, 20000 dead sockets (CPU s)\", .idle_cpu_s, .empty_cpu_s, \"s\", \"value<\", 0.1],
      [\"idle handle, reports of dead sockets\", .errors, \"-\", \"\", \"value==\", 20000])"
  # At least 0.7 of a floor: for a rate, ratio >= 0.7; for a latency,
  # ratio <= 1/0.7.
  rows network "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true)
    | [\"network rate events/s\", .lib_events_per_s, .plain_events_per_s, \"/s\", \"ratio>=\", 0.7],
      [\"network rate event p50 (us)\", .lib_p50_us, .plain_p50_us, \"us\", \"ratio<=\", 1.43],
      [\"network rate event p99 (us)\", .lib_p99_us, .plain_p99_us, \"us\", \"ratio<=\", 1.43],
      [\"network kdc_async_set acknowledged sets/s\", .kdc_sets_per_s, .plain_qos1_per_s, \"/s\", \"ratio>=\", 0.7])"
  rows network-handles "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true)
    | [\"network receive CPU us/packet, 1 remote handle (floor: plain subscriber)\", .one_cpu_us, .plain_cpu_us, \"us\", \"ratio<=\", 1.1],
      [\"network receive CPU us/packet, 64 remote handles (floor: plain subscriber)\", .many_cpu_us, .plain_cpu_us, \"us\", \"ratio<=\", 1.1],
      [\"network receive CPU us/packet, 64 remote handles (floor: 1 handle)\", .many_cpu_us, .one_cpu_us, \"us\", \"ratio<=\", 1.1])"
  rows network-trigger "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true)
    | [\"remote trigger set round trips/s (floor: plain client and responder)\", .lib_per_s, .plain_per_s, \"/s\", \"ratio>=\", 0.8],
      [\"remote trigger set round trip p50 (us)\", .lib_p50_us, .plain_p50_us, \"us\", \"ratio<=\", 1.25])"
  # Each update within 200 ms of the change, at most 20 a second per board.
  rows panel "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true)
    | [\"panel set to page p50 (ms)\", .set_p50_ms, \"-\", \"ms\", \"value<\", 200],
      [\"panel set to page p99 (ms)\", .set_p99_ms, \"-\", \"ms\", \"value<\", 200],
      [\"panel updates/s of a 1000/s gyroscope\", .gyro_updates_per_s, \"-\", \"/s\", \"value<=\", 20])"
  rows deploy "
    ($errors),
    (.benchmarks[] | select(.error_occurred != true)
    | if (.name | startswith(\"BM_StalledBroker\")) then
        [\"server RSS, broker stopped \" + (.stall_seconds | tostring) + \" s, board flooding (MiB)\", .server_rss_peak_mib, .server_rss_before_mib, \"MiB\", \"value<\", 32]
      else
        [\"serial -1 attach among \" + (.retained_boards | tostring) + \" retained boards (s)\", .attach_s, \"-\", \"s\", \"value<\", 0.5]
      end)"
} >"$out/rows.tsv"

table=$(awk -F'\t' '
  function show(v, unit) {
    if (v == "-" || v == "") return "-"
    if (v == "error") return "error"
    a = v < 0 ? -v : v
    if (a >= 100000) s = sprintf("%.0fk", v / 1000)
    else if (a >= 1000) s = sprintf("%.0f", v)
    else if (a >= 100) s = sprintf("%.1f", v)
    else if (a >= 1 || a == 0) s = sprintf("%.2f", v)
    else s = sprintf("%.3f", v)
    return s
  }
  BEGIN {
    print "| figure | value | floor | ratio | target | result |"
    print "|---|---:|---:|---:|---|---|"
  }
  {
    name = $1; value = $2; floor = $3; test = $5; bound = $6
    ratio = "-"
    if (value == "error") { ok = 0 }
    else {
      if (floor != "-" && floor != "" && floor + 0 != 0) ratio = value / floor
      if (test == "ratio<=") { ok = ratio != "-" && ratio <= bound; target = "ratio <= " bound }
      else if (test == "ratio>=") { ok = ratio != "-" && ratio >= bound; target = "ratio >= " bound }
      else if (test == "value<") { ok = value < bound; target = "< " bound }
      else if (test == "value<=") { ok = value <= bound; target = "<= " bound }
      else if (test == "value>=") { ok = value >= bound; target = ">= " bound }
      else { ok = value == bound; target = "= " bound }
    }
    if (value == "error") target = "runs"
    printf "| %s | %s | %s | %s | %s | %s |\n", name, show(value), show(floor),
      (ratio == "-" ? "-" : sprintf("%.2f", ratio)), target, (ok ? "met" : "missed")
  }' "$out/rows.tsv")

cores=$(nproc)
cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
machine="$cores cores, $cpu, $(uname -sr)"
echo
echo "Machine: $machine"
echo "Command: make bench (KESTRIM_BENCH_LOAD_SECONDS=$load_seconds, KESTRIM_BENCH_REPETITIONS=$repetitions)"
echo
echo "$table"
missed=$(grep -c '| missed |$' <<<"$table" || true)
echo
echo "bench: $(grep -c '^| ' <<<"$table" | awk '{print $1 - 2}') figures, $missed missed"

readme=$root/bench/README.md
if [ "${KESTRIM_BENCH_README:-1}" != 0 ] && grep -q '^<!-- bench-table:begin -->$' "$readme"; then
  {
    echo "Machine: $machine."
    echo
    echo "Command: \`make bench\` (KESTRIM_BENCH_LOAD_SECONDS=$load_seconds, KESTRIM_BENCH_REPETITIONS=$repetitions)."
    echo
    echo "$table"
  } >"$out/table.md"
  awk -v table="$out/table.md" '
    /^<!-- bench-table:end -->$/ { skip = 0 }
    !skip { print }
    /^<!-- bench-table:begin -->$/ { while ((getline line < table) > 0) print line; skip = 1 }
  ' "$readme" >"$out/README.md.new" && mv "$out/README.md.new" "$readme"
  echo "bench: table written to bench/README.md"
fi
exit $failed

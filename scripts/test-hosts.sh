#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: scripts/test-hosts.sh BIN_DIR
#
# Remote boards between hosts: the broker, kestrim-server (with a simulated
# gyroscope) and two applications (kestrim-host-app) each get a network
# namespace of their own, joined by a bridge in a further namespace, so that
# nothing of it touches this machine's own network. Then:
# 1. partition: the server's namespace drops all traffic to and from the
#    broker for 10 s (nftables). The applications' handles detach within the
#    server's keep-alive (the broker gives the server up after 1.5 times it
#    and publishes its last will), attach again once it heals, and every set
#    they made meanwhile is refused with a result or applied (a later set of
#    the same key supersedes an earlier one);
# 2. slow links: the server's and the applications' links go through
#    wirefilter, 50 ms +- 10 ms each way; new applications open, attach, get
#    rate events and have their sets applied. The figures are printed.
# Exits 77 (skipped) with the reason when namespaces cannot be made here
# (not root, no `ip netns`, no nft, vde_switch or wirefilter). Everything it
# makes is named uniquely for the run and removed on exit, failed or not.
set -u

BIN=${1:?usage: scripts/test-hosts.sh BIN_DIR}
skip() {
  echo "hosts_apart: skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to make network namespaces"
for tool in ip nft vde_switch wirefilter mosquitto mosquitto_sub; do
  PATH=$PATH:/usr/sbin:/sbin command -v "$tool" >/dev/null ||
    skip "$tool is missing (scripts/install-deps.sh hosts)"
done
PATH=$PATH:/usr/sbin:/sbin
for program in kestrim-sim kestrim-server kestrim-host-app; do
  [ -x "$BIN/$program" ] || { echo "hosts_apart: $BIN/$program is not built" >&2; exit 1; }
done

RUN=kh$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
SW=$RUN-sw
HOSTS=(brk srv a1 a2)
declare -A ADDRESS=([brk]=10.214.0.1 [srv]=10.214.0.2 [a1]=10.214.0.3 [a2]=10.214.0.4)
BROKER=${ADDRESS[brk]}
DIR=$(mktemp -d /tmp/kestrim-hosts-XXXXXX)
KEEPALIVE=5
failures=0

cleanup() {
  for ns in "$SW" "${HOSTS[@]/#/$RUN-}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  done
  sleep 0.5
  for ns in "$SW" "${HOSTS[@]/#/$RUN-}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "hosts_apart: FAIL: $*"
  failures=$((failures + 1))
}
in_ns() {
  local host=$1
  shift
  ip netns exec "$RUN-$host" "$@"
}
# waits up to $2 seconds for a line matching $3 in file $1
wait_for() {
  local file=$1 seconds=$2 pattern=$3 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The network: a bridge in the switch namespace, a veth to each host.
ip netns add "$SW" 2>/dev/null || skip "cannot make network namespaces here"
ip -n "$SW" link set lo up
ip -n "$SW" link add br0 type bridge 2>/dev/null || skip "cannot make a bridge here"
# What a container may lack: veth pairs, tap devices, nftables.
ip -n "$SW" link add probe0 type veth peer name probe1 2>/dev/null ||
  skip "cannot make veth pairs here"
ip -n "$SW" link del probe0
ip netns exec "$SW" ip tuntap add dev probe2 mode tap 2>/dev/null ||
  skip "cannot make tap devices here (no /dev/net/tun?)"
ip -n "$SW" link del probe2
ip netns exec "$SW" nft add table inet probe 2>/dev/null || skip "nftables does not work here"
ip netns exec "$SW" nft delete table inet probe
ip -n "$SW" link set br0 up
for host in "${HOSTS[@]}"; do
  ip netns add "$RUN-$host"
  ip -n "$RUN-$host" link set lo up
  ip -n "$SW" link add "h-$host" type veth peer name eth0 netns "$RUN-$host"
  ip -n "$SW" link set "h-$host" master br0 up
  ip -n "$RUN-$host" addr add "${ADDRESS[$host]}/24" dev eth0
  ip -n "$RUN-$host" link set eth0 up
done

cat >"$DIR/mosquitto.conf" <<EOF
listener 1883 $BROKER
allow_anonymous true
persistence false
user root
log_dest file $DIR/broker.log
connection_messages true
EOF
in_ns brk mosquitto -c "$DIR/mosquitto.conf" </dev/null >"$DIR/broker.out" 2>&1 &
mkdir -m 0700 "$DIR/run"
export XDG_RUNTIME_DIR=$DIR/run KESTRIM_BOARD_DIR=
in_ns srv "$BIN/kestrim-sim" gyroscope --serial 42 </dev/null >"$DIR/sim.out" 2>&1 &
wait_for "$DIR/sim.out" 10 ready || { fail "the simulator did not start"; exit 1; }
in_ns srv "$BIN/kestrim-server" --broker "$BROKER:1883" --keepalive $KEEPALIVE \
  </dev/null >"$DIR/server.out" 2>"$DIR/server.err" &
wait_for "$DIR/server.out" 20 ready || { fail "the server did not reach the broker"; cat "$DIR/server.err"; exit 1; }
in_ns brk mosquitto_sub -h "$BROKER" -v -t '/KCK/KestrimGyroscope/42/Applied/#' \
  </dev/null >"$DIR/applied.log" 2>&1 &

# app NAME HOST AXIS: starts an application; its lines go to DIR/NAME.log.
app() {
  in_ns "$2" "$BIN/kestrim-host-app" "$BROKER" 1883 42 "$3" 120 500 "$DIR/stop-$1" \
    </dev/null >"$DIR/$1.log" 2>&1 &
}
stop_apps() {
  local name
  for name in "$@"; do touch "$DIR/stop-$name"; done
  for name in "$@"; do wait_for "$DIR/$name.log" 10 " end " || fail "$name did not end"; done
}
# the milliseconds of the first line of DIR/NAME.log matching a pattern
# after a given time (as the application counts it)
first_after() {
  awk -v after="$2" -v what="$3" '$1 >= after && $2 == what { print $1; exit }' "$DIR/$1.log"
}

# 1. The partition.
app a1 a1 0
app a2 a2 1
for name in a1 a2; do
  wait_for "$DIR/$name.log" 20 " attach" || fail "$name did not attach"
done
sleep 2
start_a1=$(awk 'END { print $1 }' "$DIR/a1.log")
start_a2=$(awk 'END { print $1 }' "$DIR/a2.log")
in_ns srv nft -f - <<EOF
table inet partition {
  chain in { type filter hook input priority 0; policy accept; ip saddr $BROKER drop; }
  chain out { type filter hook output priority 0; policy accept; ip daddr $BROKER drop; }
}
EOF
sleep 10
in_ns srv nft delete table inet partition
for name in a1 a2; do
  wait_for "$DIR/$name.log" 1 " detach" || fail "$name did not detach during the partition"
done
# Re-attached: an attach after the detach.
for name in a1 a2; do
  for ((i = 0; i < 300; i++)); do
    [ "$(grep -c ' attach$' "$DIR/$name.log")" -ge 2 ] && break
    sleep 0.1
  done
  [ "$(grep -c ' attach$' "$DIR/$name.log")" -ge 2 ] || fail "$name did not attach again after the partition"
done
sleep 3
stop_apps a1 a2

partition_figures=()
for name in a1 a2; do
  start=$([ $name = a1 ] && echo "$start_a1" || echo "$start_a2")
  detach=$(first_after $name "$start" detach)
  attach=$(first_after $name "${detach:-0}" attach)
  if [ -n "$detach" ] && [ -n "$attach" ]; then
    # The cut came within 500 ms of the application's last line before it.
    # The broker gives the server up after 1.5 keep-alives, checking about
    # once a second; the rest is a margin for a loaded machine.
    took=$((detach - start))
    [ $took -le $((KEEPALIVE * 2000 + 3000)) ] ||
      fail "$name detached $took ms after the cut, later than the broker's $((KEEPALIVE * 1500)) ms and a margin"
    partition_figures+=("$name: detached ${took} ms after the cut, attached again $((attach - start - 10000)) ms after it healed")
  fi
  # Every set: refused with a result, or applied, or superseded by a later
  # applied set of its key. So the last set that went out must be applied.
  last_ok=$(awk '$2 == "set" && $4 == 0 { v = $3 } END { print v }' "$DIR/$name.log")
  refused=$(awk '$2 == "set" && $4 != 0' "$DIR/$name.log" | wc -l)
  made=$(awk '$2 == "set"' "$DIR/$name.log" | wc -l)
  applied=$(awk '$2 == "set" && $4 == 0 { print $3 }' "$DIR/$name.log" |
    grep -c -F -x -f <(awk '{ print $2 }' "$DIR/applied.log"))
  ended=$(awk '$2 == "end" { print $3 }' "$DIR/$name.log")
  grep -q -F " $last_ok" "$DIR/applied.log" || fail "$name's last set ($last_ok) was never applied"
  [ "$ended" = "$last_ok" ] || fail "$name's trigger ends at $ended, not at its last set $last_ok"
  partition_figures+=("$name: $made sets, $applied applied, $refused refused with a result, $((made - applied - refused)) superseded by a later set of the key")
done

# 2. Slow links: each of the server's and the applications' links goes from
# the bridge through tap A, a hub, wirefilter and tap B back to it.
for host in srv a1 a2; do
  ip netns exec "$SW" ip tuntap add dev "ta-$host" mode tap
  ip netns exec "$SW" ip tuntap add dev "tb-$host" mode tap
  ip -n "$SW" link add "bx-$host" type bridge
  ip -n "$SW" link set "bx-$host" up
  ip -n "$SW" link set "h-$host" nomaster
  ip -n "$SW" link set "h-$host" master "bx-$host"
  ip -n "$SW" link set "ta-$host" master "bx-$host" up
  ip -n "$SW" link set "tb-$host" master br0 up
  ip netns exec "$SW" vde_switch --daemon --hub --tap "ta-$host" --sock "$DIR/vde-$host" \
    </dev/null >"$DIR/vde-$host.log" 2>&1
  ip netns exec "$SW" setsid -f sh -c \
    "sleep infinity | wirefilter -v $DIR/vde-$host:tap://tb-$host -d 50+10" \
    </dev/null >"$DIR/wirefilter-$host.log" 2>&1
done
app b1 a1 0
app b2 a2 2
for name in b1 b2; do
  wait_for "$DIR/$name.log" 30 " attach" || fail "$name did not attach over the slow links"
done
sleep 8
stop_apps b1 b2
slow_figures=()
for name in b1 b2; do
  attach=$(first_after $name 0 attach)
  rates=$(awk '$2 == "end" { print $4 }' "$DIR/$name.log")
  awk '$2 == "set" && $5 == "applied" { print $6 }' "$DIR/$name.log" | sort -n >"$DIR/$name.rtt"
  count=$(wc -l <"$DIR/$name.rtt")
  made=$(awk '$2 == "set"' "$DIR/$name.log" | wc -l)
  [ "${rates:-0}" -gt 0 ] || fail "$name got no rate events over the slow links"
  [ "$count" -gt 0 ] || fail "$name had no set applied over the slow links"
  median=$(awk '{ a[NR] = $1 } END { if (NR) print a[int((NR + 1) / 2)] }' "$DIR/$name.rtt")
  worst=$(tail -n 1 "$DIR/$name.rtt")
  slow_figures+=("$name: attached ${attach:-never} ms after its start, $rates rate events, $count of $made sets applied within 500 ms, round trip median ${median:-none} ms, worst ${worst:-none} ms")
done

echo "hosts_apart: partition of the server from the broker for 10 s (keep-alive $KEEPALIVE s):"
printf '  %s\n' "${partition_figures[@]}"
echo "hosts_apart: links of 50 ms +- 10 ms each way (server and applications):"
printf '  %s\n' "${slow_figures[@]}"
if [ $failures -gt 0 ]; then
  for file in a1 a2 b1 b2; do
    echo "--- $file"
    grep -v ' rate$' "$DIR/$file.log" | tail -n 40
  done
  echo "--- server"
  tail -n 20 "$DIR/server.err"
  exit 1
fi
echo "hosts_apart: passed"
